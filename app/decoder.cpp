#include "app/decoder.h"

#include <array>

#include "container/container.h"
#include "container/stream_set.h"
#include "decorrelation/reconstruct.h"
#include "entropy/entropy_coder.h"
#include "entropy/symbol_mapping.h"
#include "zerozone/zero_zone.h"

namespace {

constexpr int kDecodedStreamCount = 4;
constexpr uint8_t kKnownFlags = kFlagFromBitmap | kFlagAuxiliaryGrew;

}  // namespace

DecodeStatus DecodeCompressedImage(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out, uint8_t& flags) {
  out.reset();
  flags = 0;
  CompressedFile file;
  if (DecodeStatus s = ReadCompressedFile(bytes, file); s != DecodeStatus::kOk) return s;
  if ((file.flags & ~kKnownFlags) != 0) return DecodeStatus::kBadHeader;
  if (file.width <= 0 || file.height <= 0) return DecodeStatus::kBadHeader;
  const int64_t pixels = static_cast<int64_t>(file.width) * file.height;
  if (pixels > kMaxDecodedPixels) return DecodeStatus::kBadHeader;
  if (file.rangeBytes.size() != 2 && file.rangeBytes.size() != 6) return DecodeStatus::kBadHeader;
  if (file.coded.count != kCodedStreamCount) return DecodeStatus::kBadStreamCount;
  const bool single = file.rangeBytes.size() == 2;

  StreamSet decoded;
  // The zero-zone stage only removes cells, so no plane decodes to more than
  // one byte per pixel.
  const std::array<int64_t, 4> maxLengths = {pixels, pixels, pixels, kDefaultMaxDecodedLength};
  if (DecodeStatus s = EntropyDecode(file.coded, decoded, maxLengths); s != DecodeStatus::kOk) return s;
  if (decoded.count != kDecodedStreamCount) return DecodeStatus::kBadStreamCount;

  // The encoder folded the coded planes into unsigned symbols after the
  // zero-zone stage; unfold them before the zones are put back.
  uint8_t inverse[256];
  BuildInverseZigzagTable(inverse);
  for (int i = 0; i < (single ? 1 : 3); ++i)
    TranslateBytes(decoded[i].data(), static_cast<int64_t>(decoded.Size(i)), inverse);

  if (file.flags & kFlagAuxiliaryGrew) {
    if (DecodeStatus s = RestoreZeroZones(decoded, file.width, file.height, single); s != DecodeStatus::kOk) return s;
  }
  for (int i = 0; i < 3; ++i)
    if (static_cast<int64_t>(decoded.Size(i)) != pixels) return DecodeStatus::kBadStreamSize;

  // Byte 0 of the decorrelator's stream names the path that made it; only
  // the default path (0) is rebuilt here.
  if (decoded.Size(3) == 0) return DecodeStatus::kBadAuxiliary;
  if (decoded[3][0] != 0) return DecodeStatus::kUnsupportedPath;

  std::unique_ptr<Image> image;
  if (DecodeStatus s = ReconstructImage(decoded, file.width, file.height, single, file.rangeBytes, image);
      s != DecodeStatus::kOk)
    return s;
  if (!IsValidImage(image.get())) return DecodeStatus::kBadAuxiliary;
  flags = file.flags;
  out = std::move(image);
  return DecodeStatus::kOk;
}
