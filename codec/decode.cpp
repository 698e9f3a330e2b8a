#include "codec/decode.h"

#include <algorithm>
#include <array>
#include <new>

#include "rwc/codec.h"

#include "container/container.h"
#include "container/stream_set.h"
#include "alternative/alternative.h"
#include "decorrelation/geometry.h"
#include "decorrelation/ranges.h"
#include "decorrelation/reconstruct.h"
#include "entropy/bits.h"
#include "entropy/entropy_coder.h"
#include "entropy/symbol_mapping.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"
#include "zerozone/zero_zone.h"
#include "zerozone/zone_geometry.h"

namespace {

constexpr int kDecodedStreamCount = 4;
constexpr uint8_t kKnownFlags = kFlagFromBitmap | kFlagAuxiliaryGrew | kFlagsOfSource | kFlagFileCheck;

// Most bytes a zone block can take for an image: the count, at most 65535
// long runs of at most 63 bits, maxf, and the tree, which writes at most
// TreeBitBound bits with the highest top level the image allows (the bound
// grows with the top level).
int64_t MaxZoneBlockBytes(int32_t width, int32_t height) {
  const int top = TopLevelLimit(width, height);
  const int64_t treeBits = top >= 1 ? TreeBitBound(BuildTreeLevels(width, height, top), top) : 0;
  return 2 + 65535 * 8 + 1 + BytesForBits(treeBits);
}

// Longest auxiliary stream a file of this image can hold: what either
// decorrelator may write for it (the alternative path's coded residuals take
// up to about three bytes per pixel, but never come with zones), plus the
// zone block when one is announced.
// A constant stream can claim any length in one byte, so this bound keeps a
// tiny file from making the decoder take memory out of proportion to the
// image it announces.
int64_t MaxAuxiliaryLength(int32_t width, int32_t height, bool zones) {
  // Either path's longest stream, then the zone block the zero-zone stage
  // may have appended.
  const int64_t longest =
      std::max(AuxiliaryCapacity(MakeFrameGeometry(width, height)), AltMaxAuxiliaryLength(width, height, zones));
  return longest + (zones ? MaxZoneBlockBytes(width, height) : 0);
}

// Shortest auxiliary stream of the default path: its two header bytes, the
// top coefficients of a colour image and the shortest block record (a scheme
// and one predictor, 7 bits) for every block.
int64_t MinDefaultAuxiliaryLength(int32_t width, int32_t height, bool single) {
  return BytesForBits(16 + (single ? 0 : 21) + 7 * static_cast<int64_t>(MakeFrameGeometry(width, height).blockCount));
}

bool WithinLimits(int32_t width, int32_t height, const DecodeOptions& options) {
  const int64_t pixels = static_cast<int64_t>(width) * height;
  return pixels <= options.maxPixels && DecodeMemoryEstimate(width, height) <= options.maxAllocationBytes;
}

DecodeStatus Decode(std::span<const uint8_t> bytes, const DecodeOptions& options, DecodedImage& out) {
  // The limits are checked on the header alone, before the streams are read.
  ByteSource source{bytes};
  FileHeader header;
  if (ReadFileHeader(source, header) && header.type == kCompressedType && header.width > 0 && header.height > 0 &&
      static_cast<int64_t>(header.width) * header.height <= kMaxDecodedPixels &&
      !WithinLimits(header.width, header.height, options))
    return DecodeStatus::kLimitExceeded;

  CompressedFile file;
  if (DecodeStatus s = ReadCompressedFile(bytes, file); s != DecodeStatus::kOk) return s;
  if (DecodeStatus s = CheckWrittenHeader(file); s != DecodeStatus::kOk) return s;
  if ((file.flags & ~kKnownFlags) != 0) return DecodeStatus::kBadHeader;
  if (file.width <= 0 || file.height <= 0) return DecodeStatus::kBadHeader;
  const int64_t pixels = static_cast<int64_t>(file.width) * file.height;
  if (pixels > kMaxDecodedPixels) return DecodeStatus::kBadHeader;
  if (!WithinLimits(file.width, file.height, options)) return DecodeStatus::kLimitExceeded;
  if (!IsRangeByteCount(file.rangeBytes.size())) return DecodeStatus::kBadHeader;
  if (file.coded.count != kCodedStreamCount) return DecodeStatus::kBadStreamCount;
  const bool single = file.rangeBytes.size() == kSingleChannelRangeBytes;

  StreamSet decoded;
  // The zero-zone stage only removes cells, so no plane decodes to more than
  // one byte per pixel.
  // Without zones every plane holds one byte per pixel.
  const bool zones = (file.flags & kFlagAuxiliaryGrew) != 0;
  DecodedLengthBounds bounds;
  bounds.max = {pixels, pixels, pixels, MaxAuxiliaryLength(file.width, file.height, zones)};
  bounds.min = {zones ? 0 : pixels, zones ? 0 : pixels, zones ? 0 : pixels, 1};
  bounds.equalPlanes = true;
  bounds.minLengthIfStream3StartsWithZero = zones ? 0 : MinDefaultAuxiliaryLength(file.width, file.height, single);
  // The zone block tells how many cells the planes keep before they are decoded.
  const auto keptCells = [&](std::span<const uint8_t> aux, int64_t planeLength) {
    int64_t kept = 0;
    if (DecodeStatus s = CountKeptCells(aux, file.width, file.height, kept); s != DecodeStatus::kOk) return s;
    return kept == planeLength ? DecodeStatus::kOk : DecodeStatus::kBadZoneBlock;
  };
  if (DecodeStatus s = EntropyDecodeWithin(file.coded, decoded, bounds, zones ? Stream3Check(keptCells) : Stream3Check{});
      s != DecodeStatus::kOk)
    return s;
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
  // Worker threads for the reconstruction; they start only if it splits.
  std::unique_ptr<ThreadPool> pool;
  if (options.threads != 1) pool = std::make_unique<ThreadPool>(options.threads);
  if (IsAlternativeAuxiliary(decoded[3])) {
    if (single) return DecodeStatus::kBadAuxiliary;
    if (DecodeStatus s = AlternativeReconstruct(decoded, file.width, file.height, file.rangeBytes, image);
        s != DecodeStatus::kOk)
      return s;
  } else if (DecodeStatus s = ReconstructImage(decoded, file.width, file.height, single, file.rangeBytes, image, pool.get());
             s != DecodeStatus::kOk) {
    return s;
  }
  if (!IsValidImage(image.get())) return DecodeStatus::kBadAuxiliary;
  // Only the alternative path carries the file check; plain ranges are the
  // decoded image's extremes (compacted and paletted ones were checked
  // against the auxiliary header).
  if ((file.flags & kFlagFileCheck) && !IsAlternativeAuxiliary(decoded[3])) return DecodeStatus::kBadHeader;
  if ((decoded[3][1] & 3) == kRangePlain && CheckRangeBytes(*image, file.rangeBytes) != DecodeStatus::kOk)
    return DecodeStatus::kBadRanges;
  out.flags = file.flags;
  out.image = std::move(image);
  return DecodeStatus::kOk;
}

}  // namespace

const char* CodecVersion() { return RWC_VERSION_TEXT; }

int64_t DecodeMemoryEstimate(int32_t width, int32_t height) {
  // Four decoded streams (three planes and an auxiliary stream of at most
  // about a plane), a plane rebuilt by the zero-zone stage and the image's
  // three bytes per pixel, and the copy of the file's streams (at most about
  // three bytes per pixel), rounded up to ten bytes per pixel (measured on a
  // 4-megapixel image: about six, eight with the copy).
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
