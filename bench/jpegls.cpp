// JPEG-LS peer for bench/run.sh: codes one binary PGM/PPM losslessly with
// CharLS (colour: pixel-interleaved with the HP1 colour transform) and
// writes the result. Not part of the build; bench/run.sh compiles it when
// libcharls-dev is installed:
//   g++ -std=c++17 -O2 bench/jpegls.cpp -lcharls -o jpegls
//   jpegls IN.ppm OUT.jls
#include <charls/charls.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool ReadPnm(const char* path, int& width, int& height, int& channels, std::vector<unsigned char>& pixels) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxValue = 0;
  in >> magic >> width >> height >> maxValue;
  if (!in || (magic != "P5" && magic != "P6") || maxValue != 255 || width < 1 || height < 1) return false;
  in.get();
  channels = magic == "P6" ? 3 : 1;
  pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels));
  in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  return static_cast<size_t>(in.gcount()) == pixels.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: jpegls IN.pnm OUT.jls\n");
    return 2;
  }
  int width = 0, height = 0, channels = 0;
  std::vector<unsigned char> pixels;
  if (!ReadPnm(argv[1], width, height, channels, pixels)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  try {
    charls::jpegls_encoder encoder;
    encoder.frame_info({static_cast<uint32_t>(width), static_cast<uint32_t>(height), 8, channels});
    if (channels == 3) {
      encoder.interleave_mode(charls::interleave_mode::sample);
      encoder.color_transformation(charls::color_transformation::hp1);
    }
    std::vector<unsigned char> out(encoder.estimated_destination_size());
    encoder.destination(out);
    out.resize(encoder.encode(pixels));
    std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                   static_cast<std::streamsize>(out.size()));
  } catch (const charls::jpegls_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
