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

#include "app/decoder.h"
#include "container/container.h"
#include "fuzz/fuzz_support.h"
#include "image/raw_image.h"

namespace {

// Files may announce any size: the decoder refuses those beyond the limits
// before it takes memory for them, and the low pixel limit keeps what it
// accepts small enough for the fuzzer's memory limit. The limit sits inside
// the range that forged sizes reach, so both sides of it are fuzzed.
DecodeLimits FuzzLimits() {
  DecodeLimits limits;
  limits.maxPixels = int64_t{1} << 22;
  limits.maxBytes = int64_t{1} << 30;
  return limits;
}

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
  PrepareFuzzProcess();
  std::vector<uint8_t> bytes(data, data + size);
  FixChecksum(bytes);
  std::unique_ptr<Image> image;
  uint8_t flags = 0;
  if (DecodeCompressedImage(bytes, image, flags, FuzzLimits()) != DecodeStatus::kOk) {
    if (image) std::abort();
    return 0;
  }
  if (!IsValidImage(image.get())) std::abort();
  // A decoded image can be stored again.
  std::vector<uint8_t> raw;
  if (!EncodeRawImage(*image, raw)) std::abort();
  return 0;
}
