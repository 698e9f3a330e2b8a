#include "decorrelation/block_record.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// The cell indices of every zone (each zone's subset of the block's set,
// then its cells row by row), with a copy of the reader in registers.
bool ReadZones(BitReader& caller, const uint8_t byRank[kPredictorCount], int n, int32_t cellsPerZone,
               uint8_t* predictor) {
  BitReader reader = caller;
  auto zones = [&] {
    for (int z = 0; z < kZonesPerBlock; ++z) {
      const uint32_t subset = ReadBits(reader, n);
      uint8_t members[kPredictorCount];
      int m = 0;
      for (int r = 0; r < n; ++r)
        if (subset & (1u << r)) members[m++] = byRank[r];  // ascending, as ranks are
      if (m == 0 || reader.overrun) return false;
      const int bits = CeilLog2(m);
      for (int32_t c = 0; c < cellsPerZone; ++c) {
        const uint32_t index = m >= 2 ? ReadBits(reader, bits) : 0;
        if (index >= static_cast<uint32_t>(m)) return false;
        predictor[z * cellsPerZone + c] = members[index];
      }
      if (reader.overrun) return false;
    }
    return true;
  };
  const bool ok = zones();
  caller = reader;
  return ok;
}

}  // namespace

bool ReadBlockCells(BitReader& reader, BlockCells& out) {
  const int scheme = static_cast<int>(ReadBits(reader, 2));
  constexpr int32_t kSingleCells = kZonesPerBlock * GetSchemeGeometry(kSinglePredictorScheme).CellsPerZone();
  out.cellSize = GetSchemeGeometry(scheme).cellSize;
  if (scheme == kSinglePredictorScheme) {
    std::fill_n(out.predictor, kSingleCells, static_cast<uint8_t>(ReadBits(reader, 5)));
    return !reader.overrun;
  }
  const uint32_t set = ReadBits(reader, 32);
  const int n = std::popcount(set);
  if (n == 0 || reader.overrun) return false;
  uint8_t byRank[kPredictorCount] = {};
  for (int p = 0, r = 0; p < kPredictorCount; ++p)
    if (set & (1u << p)) byRank[r++] = static_cast<uint8_t>(p);
  if (n == 1) {
    out.cellSize = GetSchemeGeometry(kSinglePredictorScheme).cellSize;
    std::fill_n(out.predictor, kSingleCells, byRank[0]);
    return true;
  }
  return ReadZones(reader, byRank, n, GetSchemeGeometry(scheme).CellsPerZone(), out.predictor);
}

bool ReadBlockChoice(BitReader& reader, BlockPredictors& out) {
  BlockCells cells;
  if (!ReadBlockCells(reader, cells)) return false;
  for (int32_t j = 0; j < kBlockSize; ++j)
    for (int32_t i = 0; i < kBlockSize; ++i) out.predictor[j][i] = CellPredictor(cells, i, j);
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

namespace {

// Each cell's rows of residuals under its selected predictor, kCell bytes at
// a time, into the block's place in the planes.
template <int32_t kCell>
void CopyCellResiduals(const BlockWorkspace& ws, const SchemeGeometry& g, int channels, const BlockPlacement& place,
                       int32_t width, uint8_t* const planes[3]) {
  const int32_t cellCount = kZonesPerBlock * g.CellsPerZone();
  for (int32_t c = 0; c < cellCount; ++c) {
    const CellOrigin o = GetCellOrigin(g, c);
    const int32_t p = ws.cells[c].selected;
    for (int32_t dj = 0; dj < kCell; ++dj) {
      const int32_t j = o.j + dj;
      const size_t at = static_cast<size_t>(place.i0 + j) * static_cast<size_t>(width) + static_cast<size_t>(place.k + o.i);
      for (int ch = 0; ch < channels; ++ch) std::memcpy(planes[ch] + at, &ws.candidates.residual[ch][p][j][o.i], kCell);
    }
  }
}

}  // namespace

bool ApplyBlockChoice(const BlockWorkspace& ws, const BlockPlacement& place, bool singleChannel, const int order[3],
                      uint8_t* const planes[3], Image* predictorMap, RegionSums& sums) {
  const FrameGeometry& geo = *place.geometry;
  const int scheme = ws.choice.scheme == kSinglePredictorScheme ? 2 : ws.choice.scheme;
  const SchemeGeometry g = GetSchemeGeometry(scheme);
  const int32_t cellCount = kZonesPerBlock * g.CellsPerZone();
  for (int32_t c = 0; c < cellCount; ++c)
    if (ws.cells[c].selected < 0) return false;
  const int32_t width = geo.width;
  const int channels = singleChannel ? 1 : 3;
  switch (g.cellSize) {
    case 2: CopyCellResiduals<2>(ws, g, channels, place, width, planes); break;
    case 3: CopyCellResiduals<3>(ws, g, channels, place, width, planes); break;
    default: CopyCellResiduals<4>(ws, g, channels, place, width, planes); break;
  }
  if (predictorMap) {
    for (int32_t c = 0; c < cellCount; ++c) {
      const CellOrigin o = GetCellOrigin(g, c);
      const int32_t p = ws.cells[c].selected;
      for (int32_t dj = 0; dj < g.cellSize; ++dj)
        for (int32_t di = 0; di < g.cellSize; ++di) {
          Pixel& m = predictorMap->At(place.k + o.i + di - 1, place.i0 + o.j + dj - geo.topRows);
          m.c[0] = m.c[1] = m.c[2] = static_cast<uint8_t>(p);
        }
    }
  }
  if (singleChannel) return true;
  const uint8_t* const readPlanes[3] = {planes[0], planes[1], planes[2]};
  const ColumnSpan span = TransformColumns(geo, place.k);
  // Column 0, the block itself and the right-edge columns: the transform
  // region, whatever order the pixels are summed in (the sums wrap).
  AccumulatePlaneSums(sums, readPlanes, order, width, span.first, span.last, place.i0, place.i0 + kBlockSize - 1);
  return true;
}

