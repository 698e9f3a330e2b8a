// Fuzz target: the PNM reader over arbitrary bytes. An image that reads has
// width x height pixels; a small one is written as PNM again and must read
// back to the same pixels, and must survive the encoder and decoder losslessly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "image/image.h"
#include "image/image_io.h"
#include "rwc/codec.h"

namespace {

constexpr const char* kTarget = "read pnm";

constexpr size_t kRoundTripPixels = 64 * 64;

[[noreturn]] void Fail(const char* what) { FuzzFail(kTarget, what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<Image> image;
  ImageSourceInfo info;
  const ImageStatus status = ReadPnmBytes(std::span<const uint8_t>(data, size), image, info);
  if (status != ImageStatus::kOk) {
    if (image) Fail("a refused file left an image");
    return 0;
  }
  if (!IsValidImage(image.get())) Fail("an accepted file gave no valid image");
  if (image->pixels.size() != static_cast<size_t>(image->width) * static_cast<size_t>(image->height))
    Fail("pixel count differs from width x height");
  if (info.format != ImageFormat::kPgm && info.format != ImageFormat::kPpm) Fail("wrong source format");
  if (image->pixels.size() > kRoundTripPixels) return 0;

  CheckWrittenBack(kTarget, *image, image->colour ? ImageFormat::kPpm : ImageFormat::kPgm, ImageWriteOptions{});
  CheckLosslessRoundTrip(kTarget, *image);
  return 0;
}
