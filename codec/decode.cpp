#include "codec/decode.h"

#include <algorithm>
#include <array>
#include <functional>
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
#include "zerozone/zero_block_tree.h"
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

// Spreads the three planes into the pixels of image (channel c from plane c),
// each byte unfolded through inverse: with the kept cells' bits the planes
// hold those cells only and the others are zero. Pieces of rows on pool, and
// beside them, on the calling thread, the task beside; the planes are freed
// once they are spread.
void SpreadPlanes(StreamSet& decoded, const std::vector<uint64_t>* kept, const uint8_t inverse[256], Image& image,
                  ThreadPool* pool, const std::function<void()>& beside) {
  const size_t pixels = image.pixels.size();
  constexpr size_t kPiece = size_t{1} << 16;  // a multiple of 64
  const size_t pieces = (pixels + kPiece - 1) / kPiece;
  // Where each piece starts in the planes.
  std::vector<size_t> start(pieces + 1, 0);
  for (size_t p = 0; p <= pieces; ++p) start[p] = std::min(pixels, p * kPiece);
  if (kept) {
    ParallelFor(pool, static_cast<int64_t>(pieces), [&](int64_t p, int) {
      const size_t begin = static_cast<size_t>(p) * kPiece / 64;
      const size_t end = std::min(kept->size(), begin + kPiece / 64);
      size_t count = 0;
      for (size_t i = begin; i < end; ++i) count += static_cast<size_t>(__builtin_popcountll((*kept)[i]));
      start[static_cast<size_t>(p) + 1] = count;
    });
    start[0] = 0;
    for (size_t p = 0; p < pieces; ++p) start[p + 1] += start[p];
  }
  const uint8_t* planes[3] = {decoded[0].data(), decoded[1].data(), decoded[2].data()};
  // Item 0, which the calling thread runs first, is the task beside.
  ParallelFor(pool, static_cast<int64_t>(pieces) + 1, [&](int64_t item, int) {
    if (item == 0) {
      beside();
      return;
    }
    const int64_t p = item - 1;
    const size_t begin = static_cast<size_t>(p) * kPiece;
    const size_t end = std::min(pixels, begin + kPiece);
    Pixel* pixel = image.pixels.data();
    if (kept) {
      const uint64_t* bits = kept->data();
      size_t next = start[static_cast<size_t>(p)];
      for (size_t i = begin; i < end; ++i) {
        if ((bits[i / 64] >> (i % 64)) & 1) {
          for (int c = 0; c < 3; ++c) pixel[i].c[c] = inverse[planes[c][next]];
          ++next;
        } else {
          pixel[i] = Pixel{};
        }
      }
    } else {
      for (size_t i = begin; i < end; ++i)
        for (int c = 0; c < 3; ++c) pixel[i].c[c] = inverse[planes[c][i]];
    }
  });
  for (int c = 0; c < 3; ++c) std::vector<uint8_t>().swap(decoded[c]);
}

// owned, when given, holds bytes and is freed once the file is parsed.
DecodeStatus Decode(std::span<const uint8_t> bytes, std::vector<uint8_t>* owned, const DecodeOptions& options,
                    DecodedImage& out) {
  // The limits are checked on the header alone, before the streams are read.
  ByteSource source{bytes};
  FileHeader header;
  const bool headerRead = ReadFileHeader(source, header);
  if (headerRead && header.type == kCompressedType && header.width > 0 && header.height > 0 &&
      static_cast<int64_t>(header.width) * header.height <= kMaxDecodedPixels &&
      !WithinLimits(header.width, header.height, options))
    return DecodeStatus::kLimitExceeded;

  // Worker threads for the checksum and the streams' copies, the streams,
  // the planes and the reconstruction: the caller's, else threads of its own
  // sized from the header's pixels (the file's, once it is read), which
  // start only when a stage splits.
  std::unique_ptr<ThreadPool> own;
  ThreadPool* pool = options.pool;
  auto startPool = [&](int64_t pixels) {
    if (const int threads = DecoderThreads(options.threads, pixels); !pool && threads > 1) {
      own = std::make_unique<ThreadPool>(threads);
      pool = own.get();
    }
  };
  if (headerRead && header.width > 0 && header.height > 0 &&
      static_cast<int64_t>(header.width) * header.height <= kMaxDecodedPixels)
    startPool(static_cast<int64_t>(header.width) * header.height);

  // The coded streams are read where they lie in the file's bytes, which go
  // once the streams are decoded; those of a file with the whole-file check
  // (the alternative path's) are copied out and the bytes go at once, so that
  // streams stored raw move on instead of being copied beside the file.
  CompressedFile file;
  StreamSpans inPlace;
  const bool copied = bytes.size() > kOffsetFlags && (bytes[kOffsetFlags] & kFlagFileCheck) != 0;
  if (DecodeStatus s = ReadCompressedFile(bytes, file, pool, copied ? nullptr : &inPlace); s != DecodeStatus::kOk)
    return s;
  if (owned && copied) std::vector<uint8_t>().swap(*owned);
  if (DecodeStatus s = CheckWrittenHeader(file); s != DecodeStatus::kOk) return s;
  if ((file.flags & ~kKnownFlags) != 0) return DecodeStatus::kBadHeader;
  if (file.width <= 0 || file.height <= 0) return DecodeStatus::kBadHeader;
  const int64_t pixels = static_cast<int64_t>(file.width) * file.height;
  if (pixels > kMaxDecodedPixels) return DecodeStatus::kBadHeader;
  if (!WithinLimits(file.width, file.height, options)) return DecodeStatus::kLimitExceeded;
  if (!IsRangeByteCount(file.rangeBytes.size())) return DecodeStatus::kBadHeader;
  if (file.coded.count != kCodedStreamCount) return DecodeStatus::kBadStreamCount;
  const bool single = file.rangeBytes.size() == kSingleChannelRangeBytes;

  startPool(pixels);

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
  // The zone block tells how many cells the planes keep before they are
  // decoded; which ones is kept, a bit per pixel, for putting them back.
  std::vector<uint64_t> keptBits;
  int64_t keptCount = 0;
  int64_t zoneBytes = 0;
  const auto keptCells = [&](std::span<const uint8_t> aux, int64_t planeLength) {
    if (DecodeStatus s = ReadZoneBlock(aux, file.width, file.height, keptBits, zoneBytes, keptCount);
        s != DecodeStatus::kOk)
      return s;
    if (keptCount != planeLength) return DecodeStatus::kBadZoneBlock;
    return DecodeStatus::kOk;
  };
  // Streams stored raw (the alternative path's coded residuals) are moved,
  // not copied.
  if (DecodeStatus s = EntropyDecodeWithin(copied ? StreamSpans(file.coded) : inPlace, decoded, bounds,
                                           zones ? Stream3Check(keptCells) : Stream3Check{}, pool,
                                           copied ? &file.coded : nullptr);
      s != DecodeStatus::kOk)
    return s;
  if (decoded.count != kDecodedStreamCount) return DecodeStatus::kBadStreamCount;
  // Decoded: the coded streams are no longer needed.
  file.coded = StreamSet{};
  inPlace = StreamSpans{};
  if (owned) std::vector<uint8_t>().swap(*owned);

  // The planes hold the kept cells (all of them without zones).
  const size_t planeLength = static_cast<size_t>(zones ? keptCount : pixels);
  for (int i = 0; i < 3; ++i)
    if (decoded[i].size() != planeLength) return zones ? DecodeStatus::kBadZoneBlock : DecodeStatus::kBadStreamSize;
  // Byte 0 of the decorrelator's stream names the path that made it: 0 the
  // default path, a level 1 to 9 the alternative one (always three planes).
  std::span<const uint8_t> aux = std::span<const uint8_t>(decoded[3]).subspan(static_cast<size_t>(zoneBytes));
  if (aux.empty()) return DecodeStatus::kBadAuxiliary;
  const bool alternative = IsAlternativeAuxiliary(aux);
  // Whether the ranges are plain (the check below): the alternative path
  // frees stream 3 as it reads it, so it is taken before.
  bool plainRanges = false;

  // The encoder folded the coded planes into unsigned symbols after the
  // zero-zone stage; they are unfolded as they are put back.
  uint8_t inverse[256];
  BuildInverseZigzagTable(inverse);
  std::unique_ptr<Image> image;
  if (alternative) {
    if (single) return DecodeStatus::kBadAuxiliary;
    for (int i = 0; i < 3; ++i) TranslateBytes(decoded[i].data(), static_cast<int64_t>(decoded.Size(i)), inverse);
    if (zones) {
      std::vector<uint64_t>().swap(keptBits);
      if (DecodeStatus s = RestoreZeroZones(decoded, file.width, file.height, single); s != DecodeStatus::kOk) return s;
      aux = decoded[3];  // the zone block is gone from the front
    }
    plainRanges = aux.size() >= 2 && (aux[1] & 3) == kRangePlain;
    if (DecodeStatus s =
            AlternativeReconstruct(std::move(decoded), file.width, file.height, file.rangeBytes, image, pool);
        s != DecodeStatus::kOk)
      return s;
  } else {
    // The residuals go straight into the image's pixels (every one of them:
    // no zero fill first), which the reconstruction then rebuilds in place.
    image = CreateUnsetImage(file.width, file.height, 1);
    if (!image) return DecodeStatus::kOutOfMemory;
    // The blocks' choices are read beside the spreading.
    RebuildPlan plan;
    DecodeStatus planned = DecodeStatus::kOk;
    SpreadPlanes(decoded, zones ? &keptBits : nullptr, inverse, *image, pool, [&] {
      try {
        planned = PlanRebuild(file.width, file.height, aux, single, file.rangeBytes, plan);
      } catch (const std::bad_alloc&) {
        planned = DecodeStatus::kOutOfMemory;
      }
    });
    std::vector<uint64_t>().swap(keptBits);
    if (planned != DecodeStatus::kOk) return planned;
    if (DecodeStatus s = RebuildInPlace(*image, plan, pool); s != DecodeStatus::kOk) return s;
    plainRanges = (aux[1] & 3) == kRangePlain;
  }
  if (!IsValidImage(image.get())) return DecodeStatus::kBadAuxiliary;
  // Only the alternative path carries the file check; plain ranges are the
  // decoded image's extremes (compacted and paletted ones were checked
  // against the auxiliary header).
  if ((file.flags & kFlagFileCheck) && !alternative) return DecodeStatus::kBadHeader;
  if (plainRanges && CheckRangeBytes(*image, file.rangeBytes, pool) != DecodeStatus::kOk)
    return DecodeStatus::kBadRanges;
  out.flags = file.flags;
  out.image = std::move(image);
  return DecodeStatus::kOk;
}

}  // namespace

const char* CodecVersion() { return RWC_VERSION_TEXT; }

int DecoderThreads(int requested, int64_t pixels) {
  const int64_t threads = requested < 1 ? AvailableCores() : requested;
  return static_cast<int>(std::clamp<int64_t>(pixels / kDecoderPixelsPerThread, 1, threads));
}

int64_t DecodeMemoryEstimate(int32_t width, int32_t height) {
  // The default path holds at most the image's three bytes per pixel beside
  // the three decoded planes (at most three) and a bit per pixel for the
  // zones, or the copy of the file's streams beside the planes (about seven
  // bytes per pixel at the peak on a 3-megapixel photograph); the alternative
  // path the copy of the file's streams beside the decoded ones (the planes,
  // three bytes per pixel, and stream 3, up to three more with coded
  // residuals), then the image beside stream 3 or beside the match table of
  // kinds 7 and 8 (under four bytes per pixel), the planes and stream 3 being
  // freed as they are read. Rounded up to ten bytes per pixel.
  return static_cast<int64_t>(std::max(width, 0)) * std::max(height, 0) * 10;
}

DecodeStatus DecodeImage(std::span<const uint8_t> bytes, const DecodeOptions& options, DecodedImage& out) {
  try {
    DecodedImage result;
    const DecodeStatus status = Decode(bytes, nullptr, options, result);
    if (status == DecodeStatus::kOk) out = std::move(result);
    return status;
  } catch (const std::bad_alloc&) {
    return DecodeStatus::kOutOfMemory;
  }
}

DecodeStatus DecodeImage(std::vector<uint8_t>&& bytes, const DecodeOptions& options, DecodedImage& out) {
  try {
    DecodedImage result;
    std::vector<uint8_t> file = std::move(bytes);
    const DecodeStatus status = Decode(file, &file, options, result);
    if (status == DecodeStatus::kOk) out = std::move(result);
    return status;
  } catch (const std::bad_alloc&) {
    return DecodeStatus::kOutOfMemory;
  }
}
