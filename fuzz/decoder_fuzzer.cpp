// Fuzz target: the whole decoder of ".rwc" files. The framed set's checksum
// is set right before decoding when the frame can be located, so that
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

// The decoder takes memory in proportion to the image a file announces (a
// constant stream or a zone block describes any number of pixels in a few
// bytes, and every plane needs its bytes): about eight bytes per pixel. Files
// announcing more are skipped, so that the fuzzer's memory limit reports only
// allocations out of proportion to the announced image.
constexpr int64_t kMaxFuzzedPixels = int64_t{1} << 22;

bool AnnouncesHugeImage(const std::vector<uint8_t>& bytes) {
  const size_t at = 4 + size_t{bytes.size() > 3 ? bytes[3] : 0u} + 4;  // width after the id and a reserved word
  if (bytes.size() < at + 8) return false;
  const int64_t width = static_cast<int32_t>(LoadLe32(&bytes[at]));
  const int64_t height = static_cast<int32_t>(LoadLe32(&bytes[at + 4]));
  return width > 0 && height > 0 && width * height > kMaxFuzzedPixels;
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareFuzzProcess();
  std::vector<uint8_t> bytes(data, data + size);
  if (AnnouncesHugeImage(bytes)) return 0;
  FixChecksum(bytes);
  std::unique_ptr<Image> image;
  uint8_t flags = 0;
  if (DecodeCompressedImage(bytes, image, flags) != DecodeStatus::kOk) {
    if (image) std::abort();
    return 0;
  }
  if (!IsValidImage(image.get())) std::abort();
  // A decoded image can be stored again.
  std::vector<uint8_t> raw;
  if (!EncodeRawImage(*image, raw)) std::abort();
  return 0;
}
