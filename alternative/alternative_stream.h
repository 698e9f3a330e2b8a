#pragma once
// Stream 3 of the alternative path as both sides read and write it: the
// parameter bytes, their flags and the tile bits.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "alternative/alternative.h"
#include "alternative/alternative_model.h"
#include "decorrelation/ranges.h"
#include "entropy/bits.h"

namespace alt_stream {

// Stream 3: byte 0 the level, byte 1 the range mode, the value sets, then
// these parameter bytes, then the tile bits.
constexpr size_t kParamFlags = 0;
constexpr size_t kParamOrder = 1;
constexpr size_t kParamKind = 2;
constexpr size_t kParamTileShift = 3;
constexpr size_t kParamTileCross = 4;
constexpr size_t kParamSecond = 5;
constexpr size_t kParamThird = 6;
constexpr size_t kParamModelSet = 7;
constexpr size_t kParamBytes = 8;
constexpr size_t kSplitBytes = 4;  // with the split layout: splitLow, splitHigh, 16 bits each
constexpr uint8_t kFlagColour = 1;
constexpr uint8_t kFlagSplit = 2;
constexpr uint8_t kFlagFiller = 4;
// Set in every stream 3 of this revision of the path. Files of an earlier
// revision, whose predictions and layout differ, lack it and are refused
// rather than rebuilt into wrong pixels.
constexpr uint8_t kFlagRevision = 8;
// The residuals are context-coded into stream 3 after the record, behind a
// 32-bit length; the three planes hold kAltFillerByte.
constexpr uint8_t kFlagCoded = 16;
// With coded residuals: the coder's models warm up by counts (files of the
// previous revision lack it and keep the fixed rates).
constexpr uint8_t kFlagWarmCoder = 32;
constexpr size_t kPayloadLengthBytes = 4;
// With coded residuals: a large image's residuals are coded in independent
// horizontal bands (AltBandRows), each by a coder and models of its own and
// predicted as an image of its own, so that bands code and decode in
// parallel. The coded residuals start with the bands' lengths.
constexpr uint8_t kFlagBands = 64;
constexpr size_t kBandLengthBytes = 4;

// Images of at least this many pixels are coded in bands ...
constexpr int64_t kAltBandsMinPixels = int64_t{1} << 20;
// ... of about this many pixels each (whole rows, at least kAltBandsMinRows).
constexpr int64_t kAltBandsPixels = int64_t{1} << 18;
constexpr int32_t kAltBandsMinRows = 16;

// Rows of every band but the last (which takes the rest) for an image of
// width x height, from its size alone; height when it is not coded in bands.
inline int32_t AltBandRows(int32_t width, int32_t height) {
  if (int64_t{width} * height < kAltBandsMinPixels) return height;
  const int64_t rows = std::max<int64_t>(kAltBandsMinRows, (kAltBandsPixels + width - 1) / width);
  return rows >= height ? height : static_cast<int32_t>(rows);
}
// Whether the bands are also predicted as images of their own. The match
// (kinds 7 and 8) finds its pixels anywhere above, across bands, and loses
// most of its worth within one band (a sixth more bytes on a 3 MP image of
// repeated pictures in bands of 128 rows): its image is predicted whole and
// only its residuals are coded in bands.
inline bool AltBandsPredicted(int kind) { return kind != kAltKindWideMatch && kind != kAltKindGradientMatch; }
inline int32_t AltBandCount(int32_t width, int32_t height) {
  const int32_t rows = AltBandRows(width, height);
  return (height + rows - 1) / rows;
}

// The longest coded residuals stream 3 may carry: the planes' own bytes.
inline int64_t MaxPayload(int64_t pixels) { return 3 * pixels + 64; }

// Identity channel order in the default header's order bits, used to read the
// value sets with the default header's parser.
constexpr uint8_t kIdentityOrderBits = 0 | (1 << 2) | (2 << 4);

inline bool TryAssign(std::vector<uint8_t>& v, size_t size) {
  try {
    v.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

inline int TileFieldBits(const AlternativeParams& p) {
  return (p.kind == kAltKindTile ? AltTilePredictorBits(p.modelSet) : 0) + (p.tileCross ? kAltSecondWeightBits + kAltThirdWeightBits : 0);
}

inline int64_t TileBytes(const AlternativeParams& p) {
  if (!AltUsesTiles(p)) return 0;
  return BytesForBits(int64_t{p.tilesX} * p.tilesY * TileFieldBits(p));
}

inline size_t ValueSetHeaderLength(int rangeMode) {
  switch (rangeMode) {
    case kRangePlain:
      return kPlainHeaderLength;
    case kRangeSharedSet:
      return kSharedSetHeaderLength;
    default:
      return kThreeSetsHeaderLength;
  }
}

inline void WriteTileBits(const AlternativeParams& p, std::span<uint8_t> out) {
  int64_t bit = 0;
  const size_t tiles = static_cast<size_t>(p.tilesX) * static_cast<size_t>(p.tilesY);
  for (size_t t = 0; t < tiles; ++t) {
    if (p.kind == kAltKindTile) WriteBits(p.tilePredictor[t], AltTilePredictorBits(p.modelSet), out, bit);
    if (p.tileCross) {
      WriteBits(p.tileSecond[t], kAltSecondWeightBits, out, bit);
      WriteBits(p.tileThird[t], kAltThirdWeightBits, out, bit);
    }
  }
}

inline bool ReadTileBits(AlternativeParams& p, std::span<const uint8_t> in) {
  BitReader reader(in);
  const size_t tiles = static_cast<size_t>(p.tilesX) * static_cast<size_t>(p.tilesY);
  for (size_t t = 0; t < tiles; ++t) {
    if (p.kind == kAltKindTile) {
      const uint32_t predictor = ReadBits(reader, AltTilePredictorBits(p.modelSet));
      if (predictor >= static_cast<uint32_t>(AltTilePredictorCount(p.modelSet))) return false;
      p.tilePredictor[t] = static_cast<uint8_t>(predictor);
    }
    if (p.tileCross) {
      const uint32_t second = ReadBits(reader, kAltSecondWeightBits);
      const uint32_t third = ReadBits(reader, kAltThirdWeightBits);
      if (second >= kAltSecondWeights || third >= kAltThirdWeights) return false;
      p.tileSecond[t] = static_cast<uint8_t>(second);
      p.tileThird[t] = static_cast<uint8_t>(third);
    }
  }
  // Padding bits of the last byte are zero.
  while (BitsLeft(reader) > 0)
    if (ReadBit(reader) != 0) return false;
  return !reader.overrun;
}


}  // namespace alt_stream
