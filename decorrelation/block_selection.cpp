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

constexpr int32_t kNoCost = INT32_MAX;

// Per cell of a zone: the smallest cost among the list's members, the first
// position that reaches it, and the smallest cost among the other positions.
struct ZoneMinima {
  int32_t best[36];
  int32_t bestPosition[36];
  int32_t second[36];
  int32_t total;  // sum of best
};

using ZoneCosts = int32_t[kPredictorCount][36];

void ComputeMinima(const ZoneList& list, const ZoneCosts& costs, int32_t cellCount, ZoneMinima& m) {
  for (int32_t c = 0; c < cellCount; ++c) {
    m.best[c] = kNoCost;
    m.second[c] = kNoCost;
    m.bestPosition[c] = -1;
  }
  for (int32_t q = 0; q < list.count; ++q) {
    const int32_t* member = costs[list.members[q]];
    for (int32_t c = 0; c < cellCount; ++c) {
      const int32_t cost = member[c];
      const bool better = cost < m.best[c];
      m.second[c] = better ? m.best[c] : std::min(m.second[c], cost);
      m.bestPosition[c] = better ? q : m.bestPosition[c];
      m.best[c] = better ? cost : m.best[c];
    }
  }
  int32_t total = 0;
  for (int32_t c = 0; c < cellCount; ++c) total += m.best[c];
  m.total = total;
}

// Cost of the zone's cells, without the side term, when position q of the
// list holds predictor p instead of its member.
int32_t CellsCostWithReplacement(const ZoneMinima& m, const ZoneCosts& costs, int32_t cellCount, int32_t q,
                                 int32_t p) {
  int32_t sum = 0;
  const int32_t* candidate = costs[p];
  for (int32_t c = 0; c < cellCount; ++c) {
    const int32_t others = m.bestPosition[c] == q ? m.second[c] : m.best[c];
    sum += std::min(others, candidate[c]);
  }
  return sum;
}

void SumCellCosts(const CandidateTable& table, const SchemeGeometry& g, CellRecord* cells) {
  const int32_t cellCount = kZonesPerBlock * g.CellsPerZone();
  for (int32_t cell = 0; cell < cellCount; ++cell) {
    const CellOrigin o = GetCellOrigin(g, cell);
    int32_t sum[kPredictorCount] = {};
    for (int32_t di = 0; di < g.cellSize; ++di) {
      for (int32_t dj = 0; dj < g.cellSize; ++dj) {
        for (int p = 0; p < kPredictorCount; ++p) sum[p] += table.Cost(o.i + di, o.j + dj, p);
      }
    }
    std::copy(sum, sum + kPredictorCount, cells[cell].cost);
  }
}

// The list search of one zone: lists of growing length L, each improved by
// trying every later predictor at every position, until a length does not
// pay.
void SearchZoneList(const ZoneCosts& costs, int32_t cellsPerSide, ZoneList& out) {
  const int32_t cellCount = cellsPerSide * cellsPerSide;
  const int32_t longest = std::min(cellCount - 1, kMaxZoneList);
  int32_t zoneBest = kNoCost;
  ZoneList list;
  ZoneMinima m;
  for (int32_t length = 1; length <= longest; ++length) {
    list.count = length;
    for (int32_t q = 0; q < length; ++q) list.members[q] = q;
    const int32_t side = ZoneSideCost(length, cellsPerSide);
    ComputeMinima(list, costs, cellCount, m);
    int32_t c = side + m.total;
    for (int32_t k = length; k < kPredictorCount; ++k) {
      // Cost of k at position q = side + base + change[q]: base has k beside
      // every member, change[q] corrects the cells whose best member was q.
      int32_t base = 0;
      int32_t change[kMaxZoneList];
      for (int32_t q = 0; q < length; ++q) change[q] = 0;
      const int32_t* candidate = costs[k];
      int32_t gain[36];
      for (int32_t cell = 0; cell < cellCount; ++cell) {
        const int32_t ck = candidate[cell];
        const int32_t with = std::min(m.best[cell], ck);
        base += with;
        gain[cell] = std::min(m.second[cell], ck) - with;
      }
      for (int32_t cell = 0; cell < cellCount; ++cell) change[m.bestPosition[cell]] += gain[cell];
      int32_t kept = -1;
      for (int32_t q = 0; q < length; ++q) {
        const int32_t cost = side + base + change[q];
        if (cost < c) {
          c = cost;
          kept = q;
        }
      }
      if (kept >= 0) {
        list.members[kept] = k;
        ComputeMinima(list, costs, cellCount, m);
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
  const int32_t cellCount = cellsPerSide * cellsPerSide;
  int32_t n = std::popcount(set);
  int32_t removed = 0;
  ZoneMinima m;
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
      ComputeMinima(list, costs, cellCount, m);
      const int32_t side = ZoneSideCost(list.count, cellsPerSide);
      const int32_t f = side + m.total;
      const int32_t shrink =
          (CeilLog2(list.count - 1) - CeilLog2(list.count)) * cellsPerSide * cellsPerSide * 256;
      int32_t smallest = kNoCost;
      int32_t replacement = -1;
      for (int32_t j = 0; j < kPredictorCount; ++j) {
        if (j == o || !(set & (1u << j))) continue;
        int32_t e = side + CellsCostWithReplacement(m, costs, cellCount, q, j);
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
    }
  }
  return removed;
}

}  // namespace

void SelectBlockPredictorsKernel(BlockWorkspace& ws) {
  for (CellRecord& cell : ws.cells) cell.selected = -1;
  ws.prunedPredictors = 0;
  int32_t bestTotal = kNoCost;
  BlockChoice& choice = ws.choice;
  for (int scheme = 0; scheme < kSinglePredictorScheme; ++scheme) {
    const SchemeGeometry g = GetSchemeGeometry(scheme);
    const int32_t perZone = g.CellsPerZone();
    SumCellCosts(ws.candidates, g, ws.cells);
    for (int z = 0; z < kZonesPerBlock; ++z)
      for (int32_t c = 0; c < perZone; ++c)
        for (int p = 0; p < kPredictorCount; ++p) ws.zoneCosts[z][p][c] = ws.cells[z * perZone + c].cost[p];
    for (int z = 0; z < kZonesPerBlock; ++z) SearchZoneList(ws.zoneCosts[z], g.cellsPerSide, ws.working[z]);
    uint32_t set = UnionOfLists(ws.working);
    ws.prunedPredictors += PruneBlockSet(ws.working, ws.zoneCosts, g.cellsPerSide, set);
    const int32_t n = std::popcount(set);
    int32_t total = (n * 9 + 32) * 256;
    for (int z = 0; z < kZonesPerBlock; ++z) total += ZoneCost(ws.working[z], ws.cells + z * perZone, g.cellsPerSide);
    if (total >= bestTotal) continue;
    bestTotal = total;
    choice.scheme = scheme;
    choice.blockSet = set;
    for (int z = 0; z < kZonesPerBlock; ++z) {
      const ZoneList& list = ws.working[z];
      choice.lists[z] = list;
      for (int32_t c = 0; c < perZone; ++c) {
        CellRecord& cell = ws.cells[z * perZone + c];
        int32_t best = kNoCost;
        for (int32_t q = 0; q < list.count; ++q) {
          if (cell.cost[list.members[q]] < best) {
            best = cell.cost[list.members[q]];
            cell.selected = list.members[q];
          }
        }
      }
    }
  }
  // One predictor for the whole block, over the cells of scheme 2 that the
  // last pass left.
  const int32_t cellCount = kZonesPerBlock * GetSchemeGeometry(2).CellsPerZone();
  for (int32_t k = 0; k < kPredictorCount; ++k) {
    int32_t total = 1280;
    for (int32_t c = 0; c < cellCount; ++c) total += ws.cells[c].cost[k];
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

int32_t ZoneCost(const ZoneList& list, const CellRecord* zoneCells, int32_t cellsPerSide) {
  int32_t sum = ZoneSideCost(list.count, cellsPerSide);
  const int32_t cellCount = cellsPerSide * cellsPerSide;
  for (int32_t c = 0; c < cellCount; ++c) {
    int32_t best = INT32_MAX;
    for (int32_t q = 0; q < list.count; ++q) best = std::min(best, zoneCells[c].cost[list.members[q]]);
    sum += best;
  }
  return sum;
}

void SelectBlockPredictors(BlockWorkspace& ws) { ChooseSimdCopy(rwc_simd::kSelectBlockPredictorsKernelCopies)(ws); }
#endif  // HWY_ONCE
