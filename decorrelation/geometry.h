// Geometry of the multi-prediction stage: the top band, the 36-row bands, the
// 36 x 36 blocks with their transform regions, the predictor map and the
// capacity of the auxiliary stream. One definition for the encoder and the
// decoder.
#pragma once

#include <algorithm>
#include <cstdint>

inline constexpr int32_t kBlockSize = 36;   // block side in pixels
inline constexpr int32_t kZoneSize = 12;    // zone side in pixels
inline constexpr int32_t kZonesPerBlock = 9;
inline constexpr int32_t kPredictorCount = 32;
inline constexpr int32_t kAdaptivePredictor = 31;

// Largest auxiliary header: a palette of 256 colours.
inline constexpr int64_t kMaxAuxHeaderBytes = 3 + 3 * 256;
// Largest block record: scheme, block set, nine subsets of 32 bits, 36 cell
// indices of 5 bits per zone, three coefficient deltas.
inline constexpr int64_t kMaxBlockRecordBits = 2 + 32 + kZonesPerBlock * (32 + 36 * 5) + 18;
inline constexpr int64_t kTopCoefficientBits = 3 * 7;

struct FrameGeometry {
  int32_t width = 0;
  int32_t height = 0;
  int32_t topRows = 1;        // P = 1 + (H - 1) mod 36
  int32_t bandCount = 0;      // bands of 36 rows below the top band
  int32_t blocksPerBand = 0;  // (W - 1) div 36
  int32_t blockCount = 0;
  int32_t mapWidth = 0;       // predictor map: blocksPerBand * 36
  int32_t mapHeight = 0;      // bandCount * 36
};

constexpr FrameGeometry MakeFrameGeometry(int32_t width, int32_t height) {
  FrameGeometry g;
  g.width = width;
  g.height = height;
  g.topRows = 1 + (height - 1) % kBlockSize;
  g.bandCount = (height - 1) / kBlockSize;
  g.blocksPerBand = (width - 1) / kBlockSize;
  g.blockCount = g.bandCount * g.blocksPerBand;
  g.mapWidth = g.blocksPerBand * kBlockSize;
  g.mapHeight = g.bandCount * kBlockSize;
  return g;
}

// First row of band number band (0 based).
constexpr int32_t BandStart(const FrameGeometry& g, int32_t band) { return g.topRows + band * kBlockSize; }
// First column of block number column within its band (0 based).
constexpr int32_t BlockStart(int32_t column) { return 1 + column * kBlockSize; }

// Columns first ... last that the inter-component transform of a block
// covers: column 0 joins the first block of a band, the right-edge columns the
// last one.
struct ColumnSpan {
  int32_t first = 0;
  int32_t last = 0;
};

constexpr bool IsLastBlockOfBand(const FrameGeometry& g, int32_t k) { return k + kBlockSize > g.width - kBlockSize; }

constexpr ColumnSpan TransformColumns(const FrameGeometry& g, int32_t k) {
  ColumnSpan span;
  span.first = k == 1 ? 0 : k;
  span.last = IsLastBlockOfBand(g, k) ? g.width - 1 : k + kBlockSize - 1;
  return span;
}

// Bytes reserved for the auxiliary stream: W * H div 2, raised so that the
// longest header and the longest possible bit stream always fit. Normal images
// never need the extra room; tiny ones and paletted ones with long palettes do.
constexpr int64_t AuxiliaryCapacity(const FrameGeometry& g) {
  const int64_t nominal = static_cast<int64_t>(g.width) * g.height / 2;
  const int64_t worstBits = kTopCoefficientBits + static_cast<int64_t>(g.blockCount) * kMaxBlockRecordBits;
  return std::max(nominal, kMaxAuxHeaderBytes + (worstBits + 7) / 8);
}
