// Measures the whole coding pipeline (decorrelation, zero zones, zigzag,
// entropy coder) at q levels 0 to 9 over a folder of raw images, one core,
// and checks that every alternative level decodes back to the pixels.
// Not part of the build; compile by hand against a built library (BUILD is
// the build directory):
//   g++ -std=c++20 -O2 -ffp-contract=off -I. -Iinclude bench/alternative_levels.cpp BUILD/librwc.a BUILD/librwc_decoder.a -o /tmp/alternative_levels
//   /tmp/alternative_levels ../shared/corpus [repeats]
// Prints, per level, the bits per pixel of every group of
// ../shared/corpus/manifest.csv and of the whole folder, and megapixels per
// second of the coding pipeline (processor time, best of the repeats per
// image).
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/raw_image.h"
#include "rwc/codec.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Processor time of this thread: steadier than the wall clock on a shared
// machine.
double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Result {
  int64_t bytes = 0;
  double seconds = 0;
  bool ok = true;
};

// Codes one image at one level; returns the size of the file and, with
// verify, whether it decodes back to the pixels.
Result CodeOnce(const std::vector<uint8_t>& raw, int level, bool verify) {
  Result r;
  std::unique_ptr<Image> image = ReadImage(raw);
  std::unique_ptr<Image> original = ReadImage(raw);
  EncodeOptions options;
  options.level = level;
  EncodedFile encoded;
  const double start = CpuSeconds();
  const EncodeStatus status = EncodeImage(*image, options, encoded);
  r.seconds = CpuSeconds() - start;
  if (status != EncodeStatus::kOk) {
    r.ok = false;
    return r;
  }
  r.bytes = static_cast<int64_t>(encoded.bytes.size());
  if (verify) {
    DecodedImage back;
    if (DecodeImage(encoded.bytes, DecodeOptions{}, back) != DecodeStatus::kOk) return r.ok = false, r;
    r.ok = back.image->pixels == original->pixels && back.image->colour == original->colour;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = fs::absolute(argc > 1 ? argv[1] : "../shared/corpus");
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  const int firstLevel = argc > 3 ? std::atoi(argv[3]) : 0;
  const int lastLevel = argc > 4 ? std::atoi(argv[4]) : 9;
  std::map<std::string, std::string> groupOf;
  {
    std::ifstream manifest(folder / "manifest.csv");
    std::string line;
    std::getline(manifest, line);
    while (std::getline(manifest, line)) {
      std::stringstream fields(line);
      std::string name, group;
      std::getline(fields, name, ',');
      std::getline(fields, group, ',');
      groupOf[name] = group;
    }
  }
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".rw") files.emplace_back(entry.path().stem().string(), ReadAll(entry.path()));
  std::sort(files.begin(), files.end());

  std::vector<std::string> groups = {"photo-colour", "photo-grey", "graphics", "paletted", "odd"};
  std::printf("%-6s", "level");
  for (const auto& g : groups) std::printf(" %12s", g.c_str());
  std::printf(" %12s %10s %8s\n", "all bpp", "bytes", "MP/s");
  for (int level = firstLevel; level <= lastLevel; ++level) {
    std::map<std::string, int64_t> bytes, pixels;
    int64_t totalBytes = 0, totalPixels = 0;
    double seconds = 0;
    bool ok = true;
    for (const auto& [name, raw] : files) {
      Result best;
      for (int k = 0; k < repeats; ++k) {
        const Result r = CodeOnce(raw, level, k == 0);
        if (k == 0 || r.seconds < best.seconds) best.seconds = r.seconds;
        best.bytes = r.bytes;
        if (k == 0) best.ok = r.ok;
      }
      if (!best.ok) {
        std::printf("level %d: %s does not round-trip\n", level, name.c_str());
        ok = false;
      }
      std::unique_ptr<Image> image = ReadImage(raw);
      const int64_t px = int64_t{image->width} * image->height;
      bytes[groupOf[name]] += best.bytes;
      pixels[groupOf[name]] += px;
      totalBytes += best.bytes;
      totalPixels += px;
      seconds += best.seconds;
    }
    std::printf("%-6d", level);
    for (const auto& g : groups) std::printf(" %12.3f", pixels[g] ? 8.0 * bytes[g] / pixels[g] : 0.0);
    std::printf(" %12.3f %10lld %8.2f%s\n", 8.0 * totalBytes / totalPixels, static_cast<long long>(totalBytes),
                totalPixels / seconds / 1e6, ok ? "" : "  (round-trip FAILED)");
  }
  return 0;
}
