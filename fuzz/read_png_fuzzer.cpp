// Fuzz target: the PNG reader over arbitrary bytes, with the checksums of
// the chunks set right first (as the decoder target does for its files), so
// that mutations reach the chunk and image parsing. An image that reads has
// width x height pixels; a small one is written as PNG again and must read
// back to the same pixels, and must survive the encoder and decoder losslessly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "image/image.h"
#include "image/image_io.h"
#include "rwc/codec.h"

namespace {

constexpr const char* kTarget = "read png";

constexpr size_t kRoundTripPixels = 64 * 64;

// CRC-32 of PNG chunks (polynomial 0xEDB88320, reflected).
uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// Rewrites the checksum of every whole chunk after the 8-byte signature.
void FixChunkChecksums(std::vector<uint8_t>& png) {
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint64_t length = (uint64_t{png[at]} << 24) | (uint64_t{png[at + 1]} << 16) | (uint64_t{png[at + 2]} << 8) |
                            png[at + 3];
    if (length > png.size() - at - 12) break;
    const size_t end = at + 8 + static_cast<size_t>(length);
    const uint32_t crc = Crc32(png.data() + at + 4, 4 + static_cast<size_t>(length));
    for (int k = 0; k < 4; ++k) png[end + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    at = end + 4;
  }
}

[[noreturn]] void Fail(const char* what) { FuzzFail(kTarget, what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<Image> image;
  ImageSourceInfo info;
  std::vector<uint8_t> bytes(data, data + size);
  FixChunkChecksums(bytes);
  const ImageStatus status = ReadPngBytes(bytes, image, info);
  if (status != ImageStatus::kOk) {
    if (image) Fail("a refused file left an image");
    return 0;
  }
  if (!IsValidImage(image.get())) Fail("an accepted file gave no valid image");
  if (image->pixels.size() != static_cast<size_t>(image->width) * static_cast<size_t>(image->height))
    Fail("pixel count differs from width x height");
  if (info.format != ImageFormat::kPng) Fail("wrong source format");
  if (image->pixels.size() > kRoundTripPixels) return 0;

  for (bool paletted : {false, true}) CheckWrittenBack(kTarget, *image, ImageFormat::kPng, ImageWriteOptions{paletted});
  CheckLosslessRoundTrip(kTarget, *image);
  return 0;
}
