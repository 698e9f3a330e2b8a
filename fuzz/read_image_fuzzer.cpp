// Fuzz target: the input readers (raw format and bitmaps) over arbitrary bytes.
// A small image that reads is also encoded and decoded again: the range bytes
// of a raw file and the palette ranges of a bitmap are taken as the file says,
// and the encoder must stay lossless whatever they claim.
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
#include "image/raw_image.h"

namespace {

constexpr const char* kTarget = "read image";

constexpr size_t kRoundTripPixels = 64 * 64;

[[noreturn]] void Fail(const char* what) { FuzzFail(kTarget, what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<Image> image = ReadImage(std::span<const uint8_t>(data, size));
  if (!IsValidImage(image.get())) return 0;
  if (image->pixels.size() != static_cast<size_t>(image->width) * static_cast<size_t>(image->height))
    Fail("pixel count differs from width x height");
  if (image->pixels.size() > kRoundTripPixels) return 0;

  CheckLosslessRoundTrip(kTarget, *image);
  return 0;
}
