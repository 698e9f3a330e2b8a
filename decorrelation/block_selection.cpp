// Predictor selection of one block, compiled once per instruction set and
// chosen at run time (integer code only: every target makes the same choice).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "decorrelation/block_selection.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <bit>
#include <climits>

#include "decorrelation/block_selection.h"
#include "decorrelation/simd_dispatch.h"
#include "entropy/bits.h"

HWY_BEFORE_NAMESPACE();
namespace rwc_simd {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<int32_t>;
using V = hn::Vec<D>;

constexpr int32_t kNoCost = INT32_MAX;

// Cells of a zone rounded up to whole vectors (at most kCellStride).
int32_t PaddedCells(int32_t cellCount) {
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(D()));
  return (cellCount + lanes - 1) / lanes * lanes;
}

int32_t SumOfLanes(V v) { return hn::GetLane(hn::SumOfLanes(D(), v)); }

// Per cell of a zone: the smallest cost among the list's members, the first
// position that reaches it, and the smallest cost among the other positions.
// Every search below only needs the sums these give (a cell's cost without
// the member at some position), which do not depend on which of several equal
// members is taken as the best one.
struct ZoneMinima {
  alignas(64) int32_t best[kCellStride];
  alignas(64) int32_t second[kCellStride];
  alignas(64) int32_t bestPosition[kCellStride];
  int32_t total;  // sum of best
};

void ResetMinima(int32_t padded, ZoneMinima& m) {
  const D d;
  for (int32_t c = 0; c < padded; c += static_cast<int32_t>(hn::Lanes(d))) {
    hn::Store(hn::Set(d, kNoCost), d, m.best + c);
    hn::Store(hn::Set(d, kNoCost), d, m.second + c);
    hn::Store(hn::Set(d, -1), d, m.bestPosition + c);
  }
  m.total = 0;
}

// Adds member costs at list position q after the positions already in m.
void AddMember(const int32_t* member, int32_t q, int32_t padded, ZoneMinima& m) {
  const D d;
  const V position = hn::Set(d, q);
  V total = hn::Zero(d);
  for (int32_t c = 0; c < padded; c += static_cast<int32_t>(hn::Lanes(d))) {
    const V cost = hn::LoadU(d, member + c);
    const V best = hn::Load(d, m.best + c);
    const auto better = hn::Lt(cost, best);
    hn::Store(hn::IfThenElse(better, best, hn::Min(hn::Load(d, m.second + c), cost)), d, m.second + c);
    hn::Store(hn::IfThenElse(better, position, hn::Load(d, m.bestPosition + c)), d, m.bestPosition + c);
    const V newBest = hn::Min(best, cost);
    hn::Store(newBest, d, m.best + c);
    total = hn::Add(total, newBest);
  }
  m.total = SumOfLanes(total);
}

void ComputeMinima(const ZoneList& list, const ZoneCosts& costs, int32_t padded, ZoneMinima& m) {
  ResetMinima(padded, m);
  for (int32_t q = 0; q < list.count; ++q) AddMember(costs[list.members[q]], q, padded, m);
}

// The 2 x 2 cells of every zone: rows of pixels added in pairs, then columns.
void SumPairCells(const CandidateTable& table, ZoneCosts* out) {
  constexpr int32_t kCellsPerSide = 6;
  for (int p = 0; p < kPredictorCount; ++p) {
    const int32_t(*plane)[kBlockSize] = table.cost[p];
    for (int32_t row = 0; row < kBlockSize / 2; ++row) {
      int32_t pair[kBlockSize];
      for (int32_t i = 0; i < kBlockSize; ++i) pair[i] = plane[2 * row][i] + plane[2 * row + 1][i];
      for (int32_t zx = 0; zx < 3; ++zx) {
        int32_t* dst = out[(row / kCellsPerSide) * 3 + zx][p] + (row % kCellsPerSide) * kCellsPerSide;
        const int32_t* src = pair + zx * kZoneSize;
        for (int32_t t = 0; t < kCellsPerSide; ++t) dst[t] = src[2 * t] + src[2 * t + 1];
      }
    }
  }
  for (int z = 0; z < kZonesPerBlock; ++z)
    for (int p = 0; p < kPredictorCount; ++p) std::fill(out[z][p] + 36, out[z][p] + kCellStride, 0);
}

// The 3 x 3 cells of every zone.
void SumTripleCells(const CandidateTable& table, ZoneCosts* out) {
  constexpr int32_t kCellsPerSide = 4;
  for (int p = 0; p < kPredictorCount; ++p) {
    const int32_t(*plane)[kBlockSize] = table.cost[p];
    for (int32_t row = 0; row < kBlockSize / 3; ++row) {
      int32_t triple[kBlockSize];
      for (int32_t i = 0; i < kBlockSize; ++i)
        triple[i] = plane[3 * row][i] + plane[3 * row + 1][i] + plane[3 * row + 2][i];
      for (int32_t zx = 0; zx < 3; ++zx) {
        int32_t* dst = out[(row / kCellsPerSide) * 3 + zx][p] + (row % kCellsPerSide) * kCellsPerSide;
        const int32_t* src = triple + zx * kZoneSize;
        for (int32_t t = 0; t < kCellsPerSide; ++t) dst[t] = src[3 * t] + src[3 * t + 1] + src[3 * t + 2];
      }
    }
  }
  for (int z = 0; z < kZonesPerBlock; ++z)
    for (int p = 0; p < kPredictorCount; ++p) std::fill(out[z][p] + 16, out[z][p] + kCellStride, 0);
}

// The 4 x 4 cells of every zone from its 2 x 2 cells.
void SumQuadCells(const ZoneCosts* pairs, ZoneCosts* out) {
  for (int z = 0; z < kZonesPerBlock; ++z) {
    for (int p = 0; p < kPredictorCount; ++p) {
      const int32_t* src = pairs[z][p];
      int32_t* dst = out[z][p];
      for (int32_t r = 0; r < 3; ++r)
        for (int32_t s = 0; s < 3; ++s) {
          const int32_t* top = src + 2 * r * 6 + 2 * s;
          dst[r * 3 + s] = top[0] + top[1] + top[6] + top[7];
        }
      std::fill(dst + 9, dst + kCellStride, 0);
    }
  }
}

// The list search of one zone: lists of growing length L, each improved by
// trying every later predictor at every position, until a length does not
// pay.
void SearchZoneList(const ZoneCosts& costs, int32_t cellsPerSide, ZoneList& out) {
  const D d;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  const int32_t cellCount = cellsPerSide * cellsPerSide;
  const int32_t padded = PaddedCells(cellCount);
  const int32_t longest = std::min(cellCount - 1, kMaxZoneList);
  int32_t zoneBest = kNoCost;
  ZoneList list;
  // The minima of the list under improvement, and those of the first
  // predictors 0 ... L - 1 that every length starts from.
  ZoneMinima m;
  ZoneMinima start;
  ResetMinima(padded, start);
  alignas(64) int32_t gain[kCellStride];
  for (int32_t length = 1; length <= longest; ++length) {
    list.count = length;
    for (int32_t q = 0; q < length; ++q) list.members[q] = q;
    AddMember(costs[length - 1], length - 1, padded, start);
    m = start;
    const int32_t side = ZoneSideCost(length, cellsPerSide);
    int32_t c = side + m.total;
    for (int32_t k = length; k < kPredictorCount; ++k) {
      // Cost of k at position q = side + base + change[q]: base has k beside
      // every member, change[q] >= 0 corrects the cells whose best member was
      // q. No position can pay when side + base does not.
      const int32_t* candidate = costs[k];
      V baseSum = hn::Zero(d);
      for (int32_t cell = 0; cell < padded; cell += lanes) {
        const V ck = hn::LoadU(d, candidate + cell);
        const V with = hn::Min(hn::Load(d, m.best + cell), ck);
        baseSum = hn::Add(baseSum, with);
        hn::Store(hn::Sub(hn::Min(hn::Load(d, m.second + cell), ck), with), d, gain + cell);
      }
      const int32_t base = side + SumOfLanes(baseSum);
      if (base >= c) continue;
      int32_t kept = -1;
      for (int32_t q = 0; q < length; ++q) {
        const V position = hn::Set(d, q);
        V change = hn::Zero(d);
        for (int32_t cell = 0; cell < padded; cell += lanes)
          change = hn::Add(change, hn::IfThenElseZero(hn::Eq(hn::Load(d, m.bestPosition + cell), position),
                                                      hn::Load(d, gain + cell)));
        const int32_t cost = base + SumOfLanes(change);
        if (cost < c) {
          c = cost;
          kept = q;
        }
      }
      if (kept >= 0) {
        list.members[kept] = k;
        ComputeMinima(list, costs, padded, m);
      }
    }
    if (c >= zoneBest) break;
    zoneBest = c;
    out = list;
  }
}

uint32_t UnionOfLists(const ZoneList* lists) {
  uint32_t set = 0;
  for (int z = 0; z < kZonesPerBlock; ++z)
    for (int32_t q = 0; q < lists[z].count; ++q) set |= 1u << lists[z].members[q];
  return set;
}

int32_t PositionOf(const ZoneList& list, int32_t p) {
  for (int32_t q = 0; q < list.count; ++q)
    if (list.members[q] == p) return q;
  return -1;
}

// Removes predictors from the block set whose replacement in every zone
// costs less than a threshold in whole bits. Returns how many were removed.
int32_t PruneBlockSet(ZoneList* lists, const ZoneCosts* zoneCosts, int32_t cellsPerSide, uint32_t& set) {
  const D d;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  const int32_t cellCount = cellsPerSide * cellsPerSide;
  const int32_t padded = PaddedCells(cellCount);
  int32_t n = std::popcount(set);
  int32_t removed = 0;
  // The minima of each zone's list, valid until the list changes.
  ZoneMinima minima[kZonesPerBlock];
  bool known[kZonesPerBlock] = {};
  alignas(64) int32_t others[kCellStride];
  for (int32_t o = 0; o < kPredictorCount && n > 1; ++o) {
    if (!(set & (1u << o))) continue;
    const int32_t threshold = n == 2 ? 18 : 9;
    int32_t added = 0;
    bool keep = false;
    for (int z = 0; z < kZonesPerBlock; ++z) {
      ZoneList& list = lists[z];
      const int32_t q = PositionOf(list, o);
      if (q < 0) continue;
      const ZoneCosts& costs = zoneCosts[z];
      ZoneMinima& m = minima[z];
      if (!known[z]) {
        ComputeMinima(list, costs, padded, m);
        known[z] = true;
      }
      // Each cell's cheapest member apart from position q.
      const V position = hn::Set(d, q);
      for (int32_t cell = 0; cell < padded; cell += lanes)
        hn::Store(hn::IfThenElse(hn::Eq(hn::Load(d, m.bestPosition + cell), position), hn::Load(d, m.second + cell),
                                 hn::Load(d, m.best + cell)),
                  d, others + cell);
      const int32_t side = ZoneSideCost(list.count, cellsPerSide);
      const int32_t f = side + m.total;
      const int32_t shrink =
          (CeilLog2(list.count - 1) - CeilLog2(list.count)) * cellsPerSide * cellsPerSide * 256;
      int32_t smallest = kNoCost;
      int32_t replacement = -1;
      for (int32_t j = 0; j < kPredictorCount; ++j) {
        if (j == o || !(set & (1u << j))) continue;
        const int32_t* candidate = costs[j];
        V sum = hn::Zero(d);
        for (int32_t cell = 0; cell < padded; cell += lanes)
          sum = hn::Add(sum, hn::Min(hn::Load(d, others + cell), hn::LoadU(d, candidate + cell)));
        int32_t e = side + SumOfLanes(sum);
        if (PositionOf(list, j) >= 0) e += shrink;
        if (e < smallest) {
          smallest = e;
          replacement = j;
        }
      }
      list.testPosition = q;
      list.replacement = replacement;
      added += smallest - f;
      if ((added >> 8) > threshold) {
        keep = true;
        break;
      }
    }
    if (keep || (added >> 8) >= threshold) continue;
    set &= ~(1u << o);
    --n;
    ++removed;
    for (int z = 0; z < kZonesPerBlock; ++z) {
      ZoneList& list = lists[z];
      const int32_t q = PositionOf(list, o);
      if (q < 0) continue;
      if (PositionOf(list, list.replacement) >= 0) {
        std::copy(list.members + q + 1, list.members + list.count, list.members + q);
        --list.count;
      } else {
        list.members[q] = list.replacement;
      }
      known[z] = false;
    }
  }
  return removed;
}

}  // namespace

void SelectBlockPredictorsKernel(BlockWorkspace& ws) {
  const D d;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  for (CellRecord& cell : ws.cells) cell.selected = -1;
  ws.prunedPredictors = 0;
  int32_t bestTotal = kNoCost;
  BlockChoice& choice = ws.choice;
  ZoneMinima minima;
  for (int scheme = 0; scheme < kSinglePredictorScheme; ++scheme) {
    const SchemeGeometry g = GetSchemeGeometry(scheme);
    const int32_t perZone = g.CellsPerZone();
    const int32_t padded = PaddedCells(perZone);
    if (scheme == 0) SumPairCells(ws.candidates, ws.pairCosts);
    if (scheme == 1) SumTripleCells(ws.candidates, ws.zoneCosts);
    if (scheme == 2) SumQuadCells(ws.pairCosts, ws.zoneCosts);
    const ZoneCosts* costs = scheme == 0 ? ws.pairCosts : ws.zoneCosts;
    for (int z = 0; z < kZonesPerBlock; ++z) SearchZoneList(costs[z], g.cellsPerSide, ws.working[z]);
    uint32_t set = UnionOfLists(ws.working);
    ws.prunedPredictors += PruneBlockSet(ws.working, costs, g.cellsPerSide, set);
    const int32_t n = std::popcount(set);
    int32_t total = (n * 9 + 32) * 256;
    for (int z = 0; z < kZonesPerBlock; ++z) {
      ComputeMinima(ws.working[z], costs[z], padded, minima);
      total += ZoneSideCost(ws.working[z].count, g.cellsPerSide) + minima.total;
    }
    if (total >= bestTotal) continue;
    bestTotal = total;
    choice.scheme = scheme;
    choice.blockSet = set;
    // Every cell takes its cheapest member, the first of equal ones.
    for (int z = 0; z < kZonesPerBlock; ++z) {
      const ZoneList& list = ws.working[z];
      choice.lists[z] = list;
      ComputeMinima(list, costs[z], padded, minima);
      for (int32_t c = 0; c < perZone; ++c) ws.cells[z * perZone + c].selected = list.members[minima.bestPosition[c]];
    }
  }
  // One predictor for the whole block, over the cells of scheme 2 that the
  // last pass left.
  const int32_t cellCount = kZonesPerBlock * GetSchemeGeometry(2).CellsPerZone();
  const int32_t padded = PaddedCells(GetSchemeGeometry(2).CellsPerZone());
  for (int32_t k = 0; k < kPredictorCount; ++k) {
    V sum = hn::Zero(d);
    for (int z = 0; z < kZonesPerBlock; ++z)
      for (int32_t c = 0; c < padded; c += lanes) sum = hn::Add(sum, hn::LoadU(d, ws.zoneCosts[z][k] + c));
    const int32_t total = 1280 + SumOfLanes(sum);
    if (total >= bestTotal) continue;
    bestTotal = total;
    choice.scheme = kSinglePredictorScheme;
    for (int32_t c = 0; c < cellCount; ++c) ws.cells[c].selected = k;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace rwc_simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace rwc_simd {
// The copies of the kernel, one per compiled target.
const SimdCopy<decltype(HWY_STATIC_DISPATCH(SelectBlockPredictorsKernel))> kSelectBlockPredictorsKernelCopies[] = RWC_SIMD_COPIES(SelectBlockPredictorsKernel);
}  // namespace rwc_simd

int32_t ZoneSideCost(int32_t count, int32_t cellsPerSide) {
  return CeilLog2(count) * cellsPerSide * cellsPerSide * 256 * 21 / 20;
}

void SelectBlockPredictors(BlockWorkspace& ws) { ChooseSimdCopy(rwc_simd::kSelectBlockPredictorsKernelCopies)(ws); }
#endif  // HWY_ONCE
