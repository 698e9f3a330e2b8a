/*
 * Turns a stored predictor choice back into one predictor number per pixel, and puts the residuals
 * of a selected choice into the planes. Reading narrows step by step from the scheme to the block
 * set, then for each zone to a subset and its cell indexes, so the fields must be consumed in
 * exactly the order they were written. Applying starts from the workspace that selection filled
 * and, in colour mode, ends by adding the block's region to the sums.
 */
#include "decorrelation/block_record.h"

#include <algorithm>
#include <bit>

namespace {

void FillCell(BlockPredictors& out, const SchemeGeometry& g, int32_t cell, uint8_t predictor) {
  const CellOrigin o = GetCellOrigin(g, cell);
  for (int32_t dj = 0; dj < g.cellSize; ++dj)
    for (int32_t di = 0; di < g.cellSize; ++di) out.predictor[o.j + dj][o.i + di] = predictor;
}

void FillBlock(BlockPredictors& out, uint8_t predictor) {
  for (auto& row : out.predictor) std::fill(std::begin(row), std::end(row), predictor);
}

}  // namespace

bool ReadBlockChoice(BitReader& reader, BlockPredictors& out) {
  const int scheme = static_cast<int>(ReadBits(reader, 2));
  if (scheme == kSinglePredictorScheme) {
    FillBlock(out, static_cast<uint8_t>(ReadBits(reader, 5)));
    return !reader.overrun;
  }
  const uint32_t set = ReadBits(reader, 32);
  const int n = std::popcount(set);
  if (n == 0 || reader.overrun) return false;
  // Subset bits count ranks within the block set, not predictor numbers. Set 10110 (binary) gives
  // byRank 1, 2, 4; a zone subset 101 then means predictors 1 and 4, and cell index 1 selects
  // predictor 4.
  uint8_t byRank[kPredictorCount] = {};
  for (int p = 0, r = 0; p < kPredictorCount; ++p)
    if (set & (1u << p)) byRank[r++] = static_cast<uint8_t>(p);
  // With one predictor in the set there is nothing to choose, and the record ends here without
  // subsets or indexes.
  if (n == 1) {
    FillBlock(out, byRank[0]);
    return true;
  }
  const SchemeGeometry g = GetSchemeGeometry(scheme);
  const int32_t perZone = g.CellsPerZone();
  for (int z = 0; z < kZonesPerBlock; ++z) {
    const uint32_t subset = ReadBits(reader, n);
    uint8_t members[kPredictorCount];
    int m = 0;
    for (int r = 0; r < n; ++r)
      if (subset & (1u << r)) members[m++] = byRank[r];  // ascending, as ranks are
    if (m == 0 || reader.overrun) return false;
    const int bits = CeilLog2(m);
    for (int32_t c = 0; c < perZone; ++c) {
      const uint32_t index = m >= 2 ? ReadBits(reader, bits) : 0;
      // The index field can hold more values than the list has: three members take 2 bits, so a
      // stored 3 must be rejected before it indexes members.
      if (index >= static_cast<uint32_t>(m)) return false;
      FillCell(out, g, z * perZone + c, members[index]);
    }
    if (reader.overrun) return false;
  }
  return true;
}

CoefficientTriple ReadCoefficientDeltas(BitReader& reader, const CoefficientTriple& previous) {
  CoefficientTriple k;
  // Stored 0 means -32, 32 means no change and 63 means +31. The stream's end is not reported
  // here; it shows only in reader.overrun.
  k.k0 = WrapAdd(previous.k0, static_cast<int32_t>(ReadBits(reader, kDeltaBits)) - kDeltaOffset);
  k.k1 = WrapAdd(previous.k1, static_cast<int32_t>(ReadBits(reader, kDeltaBits)) - kDeltaOffset);
  k.k2 = WrapAdd(previous.k2, static_cast<int32_t>(ReadBits(reader, kDeltaBits)) - kDeltaOffset);
  return k;
}

bool ApplyBlockChoice(const BlockWorkspace& ws, const BlockPlacement& place, bool singleChannel, const int order[3],
                      uint8_t* const planes[3], Image* predictorMap, RegionSums& sums) {
  const FrameGeometry& geo = *place.geometry;
  // A single-predictor choice has no cells of its own: selection records it in the cells of scheme
  // 2, so that geometry is used to walk them.
  const int scheme = ws.choice.scheme == kSinglePredictorScheme ? 2 : ws.choice.scheme;
  const SchemeGeometry g = GetSchemeGeometry(scheme);
  const int32_t cellCount = kZonesPerBlock * g.CellsPerZone();
  // All cells are checked before the first write, so a false return leaves planes, map and sums
  // untouched. Selection marks unset cells with -1.
  for (int32_t c = 0; c < cellCount; ++c)
    if (ws.cells[c].selected < 0) return false;
  const int32_t width = geo.width;
  for (int32_t c = 0; c < cellCount; ++c) {
    const CellOrigin o = GetCellOrigin(g, c);
    const int32_t p = ws.cells[c].selected;
    for (int32_t dj = 0; dj < g.cellSize; ++dj) {
      const int32_t j = o.j + dj;
      const int32_t y = place.i0 + j;
      const size_t row = static_cast<size_t>(y) * static_cast<size_t>(width);
      for (int32_t di = 0; di < g.cellSize; ++di) {
        const int32_t i = o.i + di;
        const size_t index = row + static_cast<size_t>(place.k + i);
        if (singleChannel) {
          planes[0][index] = static_cast<uint8_t>(ws.candidates.Residual(0, i, j, p));
        } else {
          for (int ch = 0; ch < 3; ++ch) planes[ch][index] = static_cast<uint8_t>(ws.candidates.Residual(ch, i, j, p));
        }
        if (predictorMap) {
          // The map has neither column 0 nor the top rows, hence both shifts.
          Pixel& m = predictorMap->At(place.k + i - 1, y - geo.topRows);
          m.c[0] = m.c[1] = m.c[2] = static_cast<uint8_t>(p);
        }
      }
    }
  }
  if (singleChannel) return true;
  // The sums read the residuals back from the planes, so every cell must have been copied by now.
  const uint8_t* const readPlanes[3] = {planes[0], planes[1], planes[2]};
  const ColumnSpan span = TransformColumns(geo, place.k);
  // Column 0, the block itself and the right-edge columns: the transform
  // region, whatever order the pixels are summed in (the sums wrap).
  AccumulatePlaneSums(sums, readPlanes, order, width, span.first, span.last, place.i0, place.i0 + kBlockSize - 1);
  return true;
}

