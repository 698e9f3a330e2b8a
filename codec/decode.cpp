#include "codec/decode.h"

#include <algorithm>
#include <array>
#include <new>

#include "rwc/codec.h"

#include "container/container.h"
#include "container/stream_set.h"
#include "decorrelation/alternative.h"
#include "decorrelation/geometry.h"
#include "decorrelation/reconstruct.h"
#include "entropy/entropy_coder.h"
#include "entropy/symbol_mapping.h"
#include "zerozone/zero_zone.h"

namespace {

constexpr int kDecodedStreamCount = 4;
constexpr uint8_t kKnownFlags = kFlagFromBitmap | kFlagAuxiliaryGrew | kFlagsOfSource;

// Most bytes a zone block can take for an image of pixels cells: the count,
// at most 65535 long runs of at most 63 bits, maxf, and the tree, which
// writes fewer than two bits per cell (one byte per cell is allowed here).
constexpr int64_t MaxZoneBlockBytes(int64_t pixels) { return 2 + 65535 * 8 + 1 + pixels; }

// Longest auxiliary stream a file of this image can hold: what the default
// decorrelator may write for it (the alternative path writes less: a tenth of
// the pixels, or its short record when that is longer), plus the zone block
// when one is announced.
// A constant stream can claim any length in one byte, so this bound keeps a
// tiny file from making the decoder take memory out of proportion to the
// image it announces.
int64_t MaxAuxiliaryLength(int32_t width, int32_t height, bool zones) {
  const int64_t pixels = static_cast<int64_t>(width) * height;
  // Either path's longest stream, then the zone block the zero-zone stage
  // may have appended.
  const int64_t longest = std::max(AuxiliaryCapacity(MakeFrameGeometry(width, height)), AltMaxAuxiliaryLength(width, height));
  return longest + (zones ? MaxZoneBlockBytes(pixels) : 0);
}

DecodeStatus Decode(std::span<const uint8_t> bytes, const DecodeOptions& options, DecodedImage& out) {
  CompressedFile file;
  if (DecodeStatus s = ReadCompressedFile(bytes, file); s != DecodeStatus::kOk) return s;
  if ((file.flags & ~kKnownFlags) != 0) return DecodeStatus::kBadHeader;
  if (file.width <= 0 || file.height <= 0) return DecodeStatus::kBadHeader;
  const int64_t pixels = static_cast<int64_t>(file.width) * file.height;
  if (pixels > kMaxDecodedPixels) return DecodeStatus::kBadHeader;
  if (pixels > options.maxPixels || DecodeMemoryEstimate(file.width, file.height) > options.maxAllocationBytes)
    return DecodeStatus::kLimitExceeded;
  if (file.rangeBytes.size() != 2 && file.rangeBytes.size() != 6) return DecodeStatus::kBadHeader;
  if (file.coded.count != kCodedStreamCount) return DecodeStatus::kBadStreamCount;
  const bool single = file.rangeBytes.size() == 2;

  StreamSet decoded;
  // The zero-zone stage only removes cells, so no plane decodes to more than
  // one byte per pixel.
  const std::array<int64_t, 4> maxLengths = {
      pixels, pixels, pixels, MaxAuxiliaryLength(file.width, file.height, (file.flags & kFlagAuxiliaryGrew) != 0)};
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

  // Byte 0 of the decorrelator's stream names the path that made it: 0 the
  // default path, a level 1 to 9 the alternative one (always three planes).
  if (decoded.Size(3) == 0) return DecodeStatus::kBadAuxiliary;
  std::unique_ptr<Image> image;
  if (IsAlternativeAuxiliary(decoded[3])) {
    if (single) return DecodeStatus::kBadAuxiliary;
    if (DecodeStatus s = AlternativeReconstruct(decoded, file.width, file.height, file.rangeBytes, image);
        s != DecodeStatus::kOk)
      return s;
  } else if (DecodeStatus s = ReconstructImage(decoded, file.width, file.height, single, file.rangeBytes, image);
             s != DecodeStatus::kOk) {
    return s;
  }
  if (!IsValidImage(image.get())) return DecodeStatus::kBadAuxiliary;
  out.flags = file.flags;
  out.image = std::move(image);
  return DecodeStatus::kOk;
}

}  // namespace

const char* CodecVersion() { return RWC_VERSION_TEXT; }

int64_t DecodeMemoryEstimate(int32_t width, int32_t height) {
  // Four decoded streams (three planes and an auxiliary stream of at most
  // about a plane), a plane rebuilt by the zero-zone stage and the image's
  // three bytes per pixel, rounded up to ten bytes per pixel.
  return static_cast<int64_t>(std::max(width, 0)) * std::max(height, 0) * 10;
}

DecodeStatus DecodeImage(std::span<const uint8_t> bytes, const DecodeOptions& options, DecodedImage& out) {
  try {
    DecodedImage result;
    const DecodeStatus status = Decode(bytes, options, result);
    if (status == DecodeStatus::kOk) out = std::move(result);
    return status;
  } catch (const std::bad_alloc&) {
    return DecodeStatus::kOutOfMemory;
  }
}
