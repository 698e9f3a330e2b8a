// Fuzz target: a small image made from the input is encoded through the whole
// pipeline, decoded, and must come back pixel for pixel.
//
// Input: byte 0 width - 1 (mod 64), byte 1 height - 1 (mod 64) in its low six
// bits, byte 2 the kind (bit 0: colour, bit 1: values from a palette of up to
// 16 colours taken from the data, bit 2: the data repeats to fill the picture
// instead of leaving the rest black, bits 3-4: quantise every value to a
// multiple of 1, 4, 16 or 64), then the pixel data. The top two bits of byte
// 1 and of byte 0 give the coding level (mod 10; 0 is the default path).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rwc/codec.h"
#include "image/image.h"

namespace {

int g_level = 0;

[[noreturn]] void Fail(const char* what, const Image& image) {
  std::fprintf(stderr, "round trip failed: %s (%dx%d colour %d level %d)\n", what, image.width, image.height,
               image.colour, g_level);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int32_t width = (data[0] & 63) + 1;
  const int32_t height = (data[1] & 63) + 1;
  const uint8_t kind = data[2];
  const int level = ((data[1] >> 6) | ((data[0] >> 6) << 2)) % 10;
  g_level = level;
  const bool colour = kind & 1;
  const bool paletted = kind & 2;
  const bool repeat = kind & 4;
  const uint8_t quantum = static_cast<uint8_t>(1u << (2 * ((kind >> 3) & 3)));
  std::span<const uint8_t> rest(data + 3, size - 3);

  Pixel palette[16] = {};
  size_t paletteSize = 1;
  if (paletted && !rest.empty()) {
    paletteSize = size_t{rest[0]} % 16 + 1;
    rest = rest.subspan(1);
    for (size_t i = 0; i < paletteSize; ++i)
      for (int k = 0; k < 3; ++k) {
        const size_t at = 3 * i + static_cast<size_t>(k);
        palette[i].c[k] = at < rest.size() ? rest[at] : 0;
      }
    rest = rest.subspan(std::min(rest.size(), 3 * paletteSize));
  }

  std::unique_ptr<Image> image = CreateImage(width, height, colour ? 1 : 0);
  if (!image) return 0;
  const size_t perPixel = paletted ? 1 : (colour ? 3 : 1);
  const size_t pixels = image->pixels.size();
  for (size_t p = 0; p < pixels; ++p) {
    size_t at = p * perPixel;
    if (at + perPixel > rest.size()) {
      if (!repeat || rest.size() < perPixel) break;
      at %= rest.size() - rest.size() % perPixel;
    }
    Pixel& px = image->pixels[p];
    if (paletted) {
      px = palette[rest[at] % paletteSize];
      if (!colour) px.c[1] = px.c[2] = px.c[0];
    } else if (colour) {
      for (int k = 0; k < 3; ++k) px.c[k] = rest[at + static_cast<size_t>(k)];
    } else {
      px.c[0] = px.c[1] = px.c[2] = rest[at];
    }
    for (int k = 0; k < 3; ++k) px.c[k] = static_cast<uint8_t>(px.c[k] / quantum * quantum);
  }

  const PixelBuffer original = image->pixels;
  std::vector<uint8_t> file;
  if (!EncodeImageToMemory(*image, file, level)) Fail("the encoder refused the image", *image);
  DecodedImage result;
  if (DecodeImage(file, DecodeOptions{}, result) != DecodeStatus::kOk) Fail("the decoder refused the file", *image);
  const std::unique_ptr<Image> decoded = std::move(result.image);
  if (decoded->width != width || decoded->height != height) Fail("size differs", *image);
  if (decoded->pixels != original) Fail("pixels differ", *image);
  return 0;
}
