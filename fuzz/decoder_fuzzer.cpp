// Fuzz target: the whole decoder of ".rwc" files. The framed set's checksum
// (and the file check, when announced) is set right before decoding when the
// frame can be located, so that
// mutations reach the entropy decoder, the zone block and the reconstruction
// instead of stopping at the checksum (the container target covers it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "container/container.h"
#include "fuzz/fuzz_support.h"
#include "image/raw_image.h"
#include "rwc/codec.h"

namespace {

// The decoder takes memory in proportion to the image a file announces (a
// constant stream or a zone block describes any number of pixels in a few
// bytes, and every plane needs its bytes): about eight bytes per pixel. The
// decoder refuses files announcing more, so that the fuzzer's memory limit
// reports only allocations out of proportion to the announced image.
constexpr int64_t kMaxFuzzedPixels = int64_t{1} << 22;

void FixChecksum(std::vector<uint8_t>& bytes) {
  if (bytes.size() < 22) return;
  size_t at = 4 + size_t{bytes[3]} + 18;  // after the preamble, id and header
  if (at > bytes.size()) return;
  at += bytes[at - 1];                    // range bytes
  if (at >= bytes.size()) return;
  const size_t count = bytes[at];
  if (count > 10 || at + 1 + 4 * count > bytes.size()) return;
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) total += LoadLe32(&bytes[at + 1 + 4 * i]);
  const size_t framed = 1 + 4 * count;
  if (total + framed + 1 > bytes.size() - at) return;
  const size_t end = at + framed + static_cast<size_t>(total);
  bytes[end] = SumBytes(&bytes[at], end - at, 0);
  // A file check right after the checksum is set right too.
  if ((bytes[2] & kFlagFileCheck) && bytes.size() - end - 1 >= kFileCheckSize) {
    const uint32_t crc = Crc32(bytes.data(), end + 1);
    for (size_t i = 0; i < kFileCheckSize; ++i) bytes[end + 1 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  FixChecksum(bytes);
  DecodeOptions options;
  options.maxPixels = kMaxFuzzedPixels;
  DecodedImage decoded;
  if (DecodeImage(bytes, options, decoded) != DecodeStatus::kOk) {
    if (decoded.image) std::abort();
    return 0;
  }
  const std::unique_ptr<Image> image = std::move(decoded.image);
  if (!IsValidImage(image.get())) std::abort();
  // A decoded image can be stored again.
  std::vector<uint8_t> raw;
  if (!EncodeRawImage(*image, raw)) std::abort();
  return 0;
}
