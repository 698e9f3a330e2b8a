// The record of one block in the auxiliary bit stream (scheme, predictor or
// block set, zone subsets, cell indices, coefficient deltas), its reading
// back, and the application of a block's choice to the residual planes.
#pragma once

#include <cstdint>
#include <span>

#include "decorrelation/block_selection.h"
#include "decorrelation/channel_range.h"
#include "decorrelation/geometry.h"
#include "decorrelation/intercomponent.h"
#include "entropy/bits.h"
#include "image/image.h"

inline constexpr int kDeltaBits = 6;
// A coefficient delta of -32 to 31 is stored plus this offset, as 0 to 63.
inline constexpr int kDeltaOffset = 1 << (kDeltaBits - 1);
inline constexpr int kTopCoefficientFieldBits = 7;

// Writes the predictor choice of a block (not the coefficient deltas). The
// zone lists of choice are sorted ascending on the way, as the cell indices
// refer to the sorted lists.
void WriteBlockChoice(BlockChoice& choice, const CellRecord* cells, std::span<uint8_t> aux, int64_t& bitPosition);
// The same with the selected predictor of every cell (kMaxCells entries).
void WriteBlockChoice(BlockChoice& choice, const int32_t* selected, std::span<uint8_t> aux, int64_t& bitPosition);

// Predictor of every pixel of a block, [row offset][column offset].
struct BlockPredictors {
  uint8_t predictor[kBlockSize][kBlockSize];
};

// Predictor of every cell of a block, cells numbered as in GetCellOrigin
// (zone by zone, row by row inside a zone); a block of one predictor comes as
// the 81 cells of 4 pixels. A quarter of the pixels' bytes or less.
struct BlockCells {
  int32_t cellSize = 4;  // 2, 3 or 4
  uint8_t predictor[kMaxCells];
};

// Predictor of the pixel at column offset i and row offset j of the block.
inline uint8_t CellPredictor(const BlockCells& cells, int32_t i, int32_t j) {
  const int32_t a = cells.cellSize;
  const int32_t perSide = kZoneSize / a;
  const int32_t zone = j / kZoneSize * 3 + i / kZoneSize;
  return cells.predictor[(zone * perSide + j % kZoneSize / a) * perSide + i % kZoneSize / a];
}

// Predictors of the 12 pixels of row offset j of the block in zone column
// zoneColumn (column offsets 12 zoneColumn ... 12 zoneColumn + 11).
inline void ZoneRowPredictors(const BlockCells& cells, int32_t zoneColumn, int32_t j, uint8_t out[kZoneSize]) {
  const int32_t a = cells.cellSize;
  const int32_t perSide = kZoneSize / a;
  const uint8_t* row = cells.predictor + ((j / kZoneSize * 3 + zoneColumn) * perSide + j % kZoneSize / a) * perSide;
  switch (a) {
    case 2: for (int32_t i = 0; i < kZoneSize; ++i) out[i] = row[i / 2]; break;
    case 3: for (int32_t i = 0; i < kZoneSize; ++i) out[i] = row[i / 3]; break;
    default: for (int32_t i = 0; i < kZoneSize; ++i) out[i] = row[i / 4]; break;
  }
}

// Reads the predictor choice of a block. False when the record is impossible
// (empty block set or zone subset, a cell index past its list) or the stream
// ends inside it.
bool ReadBlockCells(BitReader& reader, BlockCells& out);
// The same, spread over the block's pixels.
bool ReadBlockChoice(BitReader& reader, BlockPredictors& out);

// Writes / reads three coefficient deltas (delta + 32 in 6 bits each).
void WriteCoefficientDeltas(const int32_t deltas[3], std::span<uint8_t> aux, int64_t& bitPosition);
CoefficientTriple ReadCoefficientDeltas(BitReader& reader, const CoefficientTriple& previous);

// Where a block lies and what the application writes to.
struct BlockPlacement {
  const FrameGeometry* geometry = nullptr;
  int32_t k = 1;   // first column
  int32_t i0 = 0;  // first row
};

// Copies the selected candidates into the planes (channel 0 only in
// single-channel mode) and the predictor numbers into the predictor map, and
// accumulates the inter-component sums over the block's transform region in
// colour mode. False when a cell of the chosen scheme has no selection.
bool ApplyBlockChoice(const BlockWorkspace& ws, const BlockPlacement& place, bool singleChannel, const int order[3],
                      uint8_t* const planes[3], Image* predictorMap, RegionSums& sums);

// Transforms the block's region (rows i0 ... i0 + 35, its transform columns)
// in place in the planes with the triple.
void TransformBlockRegion(const BlockPlacement& place, const int order[3], const ChannelRange ranges[3],
                          const CoefficientTriple& k, uint8_t* const planes[3]);
