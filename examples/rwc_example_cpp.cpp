// Compresses a generated picture with the C++ interface, counting the stage
// reports through an observer, decodes it and checks every pixel. Exit status
// 0 when the pixels came back.
#include <rwc/codec.h>

#include <cstdio>
#include <string_view>

namespace {

class CountingObserver final : public EncodeObserver {
 public:
  void Message(std::string_view, bool) override { ++messages; }
  int messages = 0;
};

}  // namespace

int main() {
  std::unique_ptr<Image> image = CreateImage(120, 80, 1);
  if (!image) return 1;
  for (int32_t y = 0; y < image->height; ++y)
    for (int32_t x = 0; x < image->width; ++x)
      image->At(x, y) = Pixel{{static_cast<uint8_t>(x + y), static_cast<uint8_t>(x * y / 16), static_cast<uint8_t>(255 - x)}};
  const PixelBuffer original = image->pixels;

  CountingObserver observer;
  EncodeOptions options;
  options.level = 0;
  options.observer = &observer;
  EncodedFile encoded;
  if (const EncodeStatus s = EncodeImage(*image, options, encoded); s != EncodeStatus::kOk) {
    std::fprintf(stderr, "encode: %s\n", EncodeStatusText(s));
    return 1;
  }
  DecodedImage decoded;
  if (const DecodeStatus s = DecodeImage(encoded.bytes, DecodeOptions{}, decoded); s != DecodeStatus::kOk) {
    std::fprintf(stderr, "decode: %s\n", DecodeStatusText(s));
    return 1;
  }
  const bool same = decoded.image->pixels == original;
  std::printf("rwc %s: %zu pixels in %zu bytes, %d stage reports, %s\n", CodecVersion(), original.size(),
              encoded.bytes.size(), observer.messages, same ? "identical" : "DIFFERENT");
  return same && observer.messages > 0 ? 0 : 1;
}
