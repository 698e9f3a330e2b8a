// Predictor selection of one block, compiled once per instruction set and
// chosen at run time (integer code only: every target makes the same choice).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "decorrelation/block_selection.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <type_traits>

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

// A zone's cells in whole vectors: kSide x kSide cells, padded with cells of
// cost 0 (they add 0 to every sum and minimum). The searches keep their
// per-cell state in registers.
template <int32_t kSide>
struct ZoneShape {
  static constexpr int32_t kCells = kSide * kSide;
  static constexpr int32_t kLanes = static_cast<int32_t>(hn::MaxLanes(D()));
  static constexpr int32_t kVectors = (kCells + kLanes - 1) / kLanes;
  static constexpr int32_t kPadded = kVectors * kLanes;
  using Costs = std::conditional_t<kSide == 6, PairCellCosts, WideCellCosts>;
  static_assert(kPadded <= static_cast<int32_t>(sizeof(Costs) / sizeof(int32_t) / kPredictorCount));
};

// The sum of the lanes of v.
template <class DV>
HWY_INLINE int32_t Total(DV d, hn::Vec<DV> v) {
#if HWY_TARGET != HWY_SCALAR
  if constexpr (hn::MaxLanes(DV()) > 4) {
    const hn::Half<DV> half;
    return Total(half, hn::Add(hn::LowerHalf(half, v), hn::UpperHalf(half, v)));
  }
#endif
  return hn::GetLane(hn::SumOfLanes(d, v));
}

template <int32_t kVectors>
HWY_INLINE int32_t Total(const V (&v)[kVectors]) {
  V sum = v[0];
  for (int32_t i = 1; i < kVectors; ++i) sum = hn::Add(sum, v[i]);
  return Total(D(), sum);
}

// Per cell of a zone: the smallest cost among the list's members, the first
// position that reaches it, and the smallest cost among the other positions.
// The searches only need the sums these give (a cell's cost without the
// member at some position), which do not depend on which of several equal
// members counts as the best one.
template <int32_t kSide>
struct Minima {
  static constexpr int32_t kVectors = ZoneShape<kSide>::kVectors;
  V best[kVectors];
  V second[kVectors];
  V position[kVectors];

  HWY_INLINE void Reset() {
    const D d;
    for (int32_t v = 0; v < kVectors; ++v) {
      best[v] = hn::Set(d, kNoCost);
      second[v] = hn::Set(d, kNoCost);
      position[v] = hn::Set(d, -1);
    }
  }
  // Adds the member at list position q after the positions already in.
  HWY_INLINE void Add(const int32_t* member, int32_t q) {
    const D d;
    const V at = hn::Set(d, q);
    for (int32_t v = 0; v < kVectors; ++v) {
      const V cost = hn::LoadU(d, member + v * ZoneShape<kSide>::kLanes);
      const auto better = hn::Lt(cost, best[v]);
      second[v] = hn::IfThenElse(better, best[v], hn::Min(second[v], cost));
      position[v] = hn::IfThenElse(better, at, position[v]);
      best[v] = hn::Min(best[v], cost);
    }
  }
  HWY_INLINE void Compute(const ZoneList& list, const typename ZoneShape<kSide>::Costs& costs) {
    Reset();
    for (int32_t q = 0; q < list.count; ++q) Add(costs[list.members[q]], q);
  }
  HWY_INLINE int32_t TotalOfBest() const { return Total(best); }
};

// dst[k] = the sum of src[kRun k] ... src[kRun k + kRun - 1], k < n / kRun
// (n a multiple of kRun): whole vectors of runs deinterleaved, the rest one by one.
template <int32_t kRun>
HWY_INLINE void SumRuns(const int32_t* HWY_RESTRICT src, int32_t n, int32_t* HWY_RESTRICT dst) {
  static_assert(kRun == 2 || kRun == 3);
  const D d;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  const int32_t outputs = n / kRun;
  int32_t k = 0;
  for (; k + lanes <= outputs; k += lanes) {
    V a, b;
    if constexpr (kRun == 2) {
      hn::LoadInterleaved2(d, src + 2 * k, a, b);
      hn::StoreU(hn::Add(a, b), d, dst + k);
    } else {
      V c;
      hn::LoadInterleaved3(d, src + 3 * k, a, b, c);
      hn::StoreU(hn::Add(hn::Add(a, b), c), d, dst + k);
    }
  }
  for (; k < outputs; ++k) {
    int32_t sum = 0;
    for (int32_t r = 0; r < kRun; ++r) sum += src[kRun * k + r];
    dst[k] = sum;
  }
}

// The kRun x kRun cells of every zone, each zone's cells row by row: per
// predictor, the block's rows added kRun at a time, then the columns of those
// sums (the block's width is a multiple of kRun, so runs never straddle two
// rows and one pass over the whole array sums them), then the cells copied
// zone by zone.
template <int32_t kRun, int32_t kCellsPerSide, int32_t kPadded, class Costs>
HWY_INLINE void SumRunCells(const CandidateTable& table, Costs* out) {
  constexpr int32_t kGrid = kBlockSize / kRun;  // cells per side of the block
  static_assert(kGrid == 3 * kCellsPerSide);
  for (int p = 0; p < kPredictorCount; ++p) {
    const int32_t(*plane)[kBlockSize] = table.cost[p];
    HWY_ALIGN int32_t rows[kGrid][kBlockSize];
    for (int32_t row = 0; row < kGrid; ++row)
      for (int32_t i = 0; i < kBlockSize; ++i) {
        int32_t sum = plane[kRun * row][i];
        for (int32_t r = 1; r < kRun; ++r) sum += plane[kRun * row + r][i];
        rows[row][i] = sum;
      }
    HWY_ALIGN int32_t cells[kGrid * kGrid];
    SumRuns<kRun>(&rows[0][0], kGrid * kBlockSize, cells);
    for (int32_t row = 0; row < kGrid; ++row)
      for (int32_t zx = 0; zx < 3; ++zx)
        std::copy_n(cells + row * kGrid + zx * kCellsPerSide, kCellsPerSide,
                    out[(row / kCellsPerSide) * 3 + zx][p] + (row % kCellsPerSide) * kCellsPerSide);
  }
  for (int z = 0; z < kZonesPerBlock; ++z)
    for (int p = 0; p < kPredictorCount; ++p)
      std::fill(out[z][p] + kCellsPerSide * kCellsPerSide, out[z][p] + kPadded, 0);
}

// The 2 x 2 cells of every zone.
void SumPairCells(const CandidateTable& table, PairCellCosts* out) {
  SumRunCells<2, 6, ZoneShape<6>::kPadded>(table, out);
}

// The 3 x 3 cells of every zone (16 of them: whole vectors on every target).
void SumTripleCells(const CandidateTable& table, WideCellCosts* out) {
  SumRunCells<3, 4, ZoneShape<4>::kPadded>(table, out);
}

// The 4 x 4 cells of every zone from its 2 x 2 cells.
void SumQuadCells(const PairCellCosts* pairs, WideCellCosts* out) {
  for (int z = 0; z < kZonesPerBlock; ++z) {
    for (int p = 0; p < kPredictorCount; ++p) {
      const int32_t* src = pairs[z][p];
      int32_t* dst = out[z][p];
      for (int32_t r = 0; r < 3; ++r)
        for (int32_t s = 0; s < 3; ++s) {
          const int32_t* top = src + 2 * r * 6 + 2 * s;
          dst[r * 3 + s] = top[0] + top[1] + top[6] + top[7];
        }
      std::fill(dst + 9, dst + ZoneShape<3>::kPadded, 0);
    }
  }
}

// The list search of one zone: lists of growing length L, each improved by
// trying every later predictor at every position, until a length does not
// pay.
template <int32_t kSide>
HWY_INLINE void SearchZoneList(const typename ZoneShape<kSide>::Costs& costs, const int32_t* totals, ZoneList& out) {
  using Shape = ZoneShape<kSide>;
  constexpr int32_t kVectors = Shape::kVectors;
  constexpr int32_t kLanes = Shape::kLanes;
  const D d;
  const int32_t longest = std::min(Shape::kCells - 1, kMaxZoneList);
  int32_t zoneBest = kNoCost;
  ZoneList list;
  // Every length starts from the predictors 0 ... L - 1: their minima grow
  // by one member per length.
  Minima<kSide> start;
  start.Reset();
  Minima<kSide> m;
  // No list costs less than its side term plus every cell's cheapest
  // predictor: a length whose side term already reaches the best cost so far
  // cannot pay, nor can any longer one.
  V cheapest[kVectors];
  for (int32_t v = 0; v < kVectors; ++v) {
    cheapest[v] = hn::LoadU(d, costs[0] + v * kLanes);
    for (int p = 1; p < kPredictorCount; ++p) cheapest[v] = hn::Min(cheapest[v], hn::LoadU(d, costs[p] + v * kLanes));
  }
  const int32_t floor = Total(cheapest);
  for (int32_t length = 1; length <= longest; ++length) {
    const int32_t side = ZoneSideCost(length, kSide);
    if (side + floor >= zoneBest) break;
    list.count = length;
    for (int32_t q = 0; q < length; ++q) list.members[q] = q;
    start.Add(costs[length - 1], length - 1);
    if (length == 1) {
      // One member: a list costs its predictor's total over the zone, the
      // same for every cell size. The first cheapest predictor is kept.
      int32_t c = side + totals[0];
      for (int32_t k = 1; k < kPredictorCount; ++k) {
        const int32_t cost = side + totals[k];
        list.members[0] = cost < c ? k : list.members[0];
        c = cost < c ? cost : c;
      }
      zoneBest = c;
      out = list;
      continue;
    }
    m = start;
    int32_t c = side + m.TotalOfBest();
    // Each cell's cheapest member apart from position q, per q: the list
    // with k at q costs side plus the sum of min(others[q], cost of k).
    V others[kMaxZoneList][kVectors];
    auto findOthers = [&] {
      for (int32_t q = 0; q < length; ++q) {
        const V at = hn::Set(d, q);
        for (int32_t v = 0; v < kVectors; ++v)
          others[q][v] = hn::IfThenElse(hn::Eq(m.position[v], at), m.second[v], m.best[v]);
      }
    };
    findOthers();
    for (int32_t k = length; k < kPredictorCount; ++k) {
      const int32_t* candidate = costs[k];
      V ck[kVectors];
      for (int32_t v = 0; v < kVectors; ++v) ck[v] = hn::LoadU(d, candidate + v * kLanes);
      // The first cheapest position, without branches (which positions pay
      // is unpredictable).
      int32_t kept = -1;
      for (int32_t q = 0; q < length; ++q) {
        V with[kVectors];
        for (int32_t v = 0; v < kVectors; ++v) with[v] = hn::Min(others[q][v], ck[v]);
        const int32_t cost = side + Total(with);
        kept = cost < c ? q : kept;
        c = cost < c ? cost : c;
      }
      if (kept >= 0) {
        list.members[kept] = k;
        m.Compute(list, costs);
        findOthers();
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
template <int32_t kSide>
HWY_INLINE int32_t PruneBlockSet(ZoneList* lists, const typename ZoneShape<kSide>::Costs* zoneCosts, uint32_t& set) {
  using Shape = ZoneShape<kSide>;
  constexpr int32_t kVectors = Shape::kVectors;
  constexpr int32_t kLanes = Shape::kLanes;
  const D d;
  int32_t n = std::popcount(set);
  int32_t removed = 0;
  // The minima of each zone's list, valid until the list changes.
  Minima<kSide> minima[kZonesPerBlock];
  int32_t minimaTotal[kZonesPerBlock];
  bool known[kZonesPerBlock] = {};
  for (int32_t o = 0; o < kPredictorCount && n > 1; ++o) {
    if (!(set & (1u << o))) continue;
    const int32_t threshold = n == 2 ? 18 : 9;
    int32_t added = 0;
    bool keep = false;
    for (int z = 0; z < kZonesPerBlock; ++z) {
      ZoneList& list = lists[z];
      const int32_t q = PositionOf(list, o);
      if (q < 0) continue;
      const typename ZoneShape<kSide>::Costs& costs = zoneCosts[z];
      Minima<kSide>& m = minima[z];
      if (!known[z]) {
        m.Compute(list, costs);
        minimaTotal[z] = m.TotalOfBest();
        known[z] = true;
      }
      // Each cell's cheapest member apart from position q.
      const V at = hn::Set(d, q);
      V others[kVectors];
      for (int32_t v = 0; v < kVectors; ++v) others[v] = hn::IfThenElse(hn::Eq(m.position[v], at), m.second[v], m.best[v]);
      const int32_t side = ZoneSideCost(list.count, kSide);
      const int32_t f = side + minimaTotal[z];
      const int32_t shrink = (CeilLog2(list.count - 1) - CeilLog2(list.count)) * kSide * kSide * 256;
      uint32_t members = 0;
      for (int32_t r = 0; r < list.count; ++r) members |= 1u << list.members[r];
      int32_t smallest = kNoCost;
      int32_t replacement = -1;
      // Every other predictor of the set, lowest first: the first cheapest
      // one replaces o.
      for (uint32_t rest = set & ~(1u << o); rest != 0; rest &= rest - 1) {
        const int32_t j = std::countr_zero(rest);
        const int32_t* candidate = costs[j];
        V with[kVectors];
        for (int32_t v = 0; v < kVectors; ++v) with[v] = hn::Min(others[v], hn::LoadU(d, candidate + v * kLanes));
        const int32_t e = side + Total(with) + ((members >> j & 1) ? shrink : 0);
        replacement = e < smallest ? j : replacement;
        smallest = e < smallest ? e : smallest;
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

// One scheme of cells kSide x kSide per zone: the zone lists, the pruned
// block set and its total cost. When the total is below bestTotal, the scheme
// becomes the choice and every cell takes its cheapest member, the first of
// equal ones.
template <int32_t kSide>
HWY_NOINLINE void SearchScheme(BlockWorkspace& ws, int scheme, const typename ZoneShape<kSide>::Costs* costs,
                               const int32_t (*totals)[kPredictorCount], int32_t& bestTotal) {
  constexpr int32_t kCells = kSide * kSide;
  for (int z = 0; z < kZonesPerBlock; ++z) SearchZoneList<kSide>(costs[z], totals[z], ws.working[z]);
  uint32_t set = UnionOfLists(ws.working);
  ws.prunedPredictors += PruneBlockSet<kSide>(ws.working, costs, set);
  const int32_t n = std::popcount(set);
  int32_t total = (n * 9 + 32) * 256;
  Minima<kSide> minima[kZonesPerBlock];
  for (int z = 0; z < kZonesPerBlock; ++z) {
    minima[z].Compute(ws.working[z], costs[z]);
    total += ZoneSideCost(ws.working[z].count, kSide) + minima[z].TotalOfBest();
  }
  if (total >= bestTotal) return;
  bestTotal = total;
  BlockChoice& choice = ws.choice;
  choice.scheme = scheme;
  choice.blockSet = set;
  const D d;
  for (int z = 0; z < kZonesPerBlock; ++z) {
    const ZoneList& list = ws.working[z];
    choice.lists[z] = list;
    alignas(64) int32_t position[ZoneShape<kSide>::kVectors * ZoneShape<kSide>::kLanes];
    for (int32_t v = 0; v < ZoneShape<kSide>::kVectors; ++v)
      hn::Store(minima[z].position[v], d, position + v * ZoneShape<kSide>::kLanes);
    for (int32_t c = 0; c < kCells; ++c) ws.cells[z * kCells + c].selected = list.members[position[c]];
  }
}

}  // namespace

void SelectBlockPredictorsKernel(BlockWorkspace& ws) {
  for (CellRecord& cell : ws.cells) cell.selected = -1;
  ws.prunedPredictors = 0;
  int32_t bestTotal = kNoCost;
  SumPairCells(ws.candidates, ws.pairCosts);
  // Each predictor's cost over each zone, whatever its cells.
  int32_t totals[kZonesPerBlock][kPredictorCount];
  for (int z = 0; z < kZonesPerBlock; ++z)
    for (int p = 0; p < kPredictorCount; ++p) {
      V cells[ZoneShape<6>::kVectors];
      for (int32_t v = 0; v < ZoneShape<6>::kVectors; ++v)
        cells[v] = hn::LoadU(D(), ws.pairCosts[z][p] + v * ZoneShape<6>::kLanes);
      totals[z][p] = Total(cells);
    }
  SearchScheme<6>(ws, 0, ws.pairCosts, totals, bestTotal);
  SumTripleCells(ws.candidates, ws.zoneCosts);
  SearchScheme<4>(ws, 1, ws.zoneCosts, totals, bestTotal);
  SumQuadCells(ws.pairCosts, ws.zoneCosts);
  SearchScheme<3>(ws, 2, ws.zoneCosts, totals, bestTotal);
  // One predictor for the whole block.
  for (int32_t k = 0; k < kPredictorCount; ++k) {
    int32_t total = 1280;
    for (int z = 0; z < kZonesPerBlock; ++z) total += totals[z][k];
    if (total >= bestTotal) continue;
    bestTotal = total;
    ws.choice.scheme = kSinglePredictorScheme;
    for (int32_t c = 0; c < kZonesPerBlock * 9; ++c) ws.cells[c].selected = k;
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
