#include "decorrelation/block_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decorrelation/simd_dispatch.h"
#include "decorrelation/simd_target_limit.h"
#include "entropy/bits.h"
#include "support/test_images.h"

// Narrows the kernels' choice of target (0: the processor's own choice); this
// definition replaces the library's weak one in the test program.
namespace {
int64_t simdTargetLimit = 0;
}  // namespace
int64_t SimdTargetsAllowed() {
  return simdTargetLimit == 0 ? SimdTargetsOfProcessor() : SimdTargetsOfProcessor() & simdTargetLimit;
}
void LimitSimdTargets(int64_t mask) { simdTargetLimit = mask; }

namespace {

// The expected side term is a whole number of index bits for each of the v * v cells, in 1/256
// bit, plus 5 %, truncated. Two members at v = 3 give 1 * 9 * 256 * 21 / 20 = 2419; three and four
// members both need 2 bits, hence 4838 twice.
TEST(ZoneCost, SideTerms) {
  EXPECT_EQ(ZoneSideCost(2, 3), 2419);
  EXPECT_EQ(ZoneSideCost(3, 3), 4838);
  EXPECT_EQ(ZoneSideCost(4, 3), 4838);
  for (int v : {3, 4, 6}) EXPECT_EQ(ZoneSideCost(1, v), 0);
  EXPECT_EQ(ZoneSideCost(32, 6), 5 * 36 * 256 * 21 / 20);
}

// A cell of the reference: its cost under every predictor and its choice.
struct ReferenceCell {
  int32_t cost[kPredictorCount];
  int32_t selected = -1;
};

// Side cost of a zone list plus the cheapest member's cost of every cell.
int32_t ZoneCost(const ZoneList& list, const ReferenceCell* zoneCells, int32_t cellsPerSide) {
  int32_t sum = ZoneSideCost(list.count, cellsPerSide);
  for (int32_t c = 0; c < cellsPerSide * cellsPerSide; ++c) {
    int32_t best = INT32_MAX;
    for (int32_t q = 0; q < list.count; ++q) best = std::min(best, zoneCells[c].cost[list.members[q]]);
    sum += best;
  }
  return sum;
}

// A literal, unoptimised rendering of the selection used as a reference:
// every cost a sum from the pixels, every list cost recounted.
struct Reference {
  ReferenceCell cells[kMaxCells];
  BlockChoice choice;
  int32_t pruned = 0;

  static int32_t Cost(const ZoneList& l, const ReferenceCell* zc, int v) { return ZoneCost(l, zc, v); }

  void Run(const CandidateTable& t) {
    for (auto& c : cells) c.selected = -1;
    pruned = 0;
    int32_t bestTotal = INT32_MAX;
    for (int s = 0; s < 3; ++s) {
      const SchemeGeometry g = GetSchemeGeometry(s);
      const int v = g.cellsPerSide, per = v * v;
      for (int cell = 0; cell < 9 * per; ++cell) {
        const CellOrigin o = GetCellOrigin(g, cell);
        for (int p = 0; p < 32; ++p) {
          int32_t sum = 0;
          for (int dj = 0; dj < g.cellSize; ++dj)
            for (int di = 0; di < g.cellSize; ++di) sum += t.Cost(o.i + di, o.j + dj, p);
          cells[cell].cost[p] = sum;
        }
      }
      ZoneList working[9];
      for (int z = 0; z < 9; ++z) {
        const ReferenceCell* zc = cells + z * per;
        int32_t zoneBest = INT32_MAX;
        for (int L = 1; L < per && L <= 32; ++L) {
          ZoneList list;
          list.count = L;
          for (int q = 0; q < L; ++q) list.members[q] = q;
          int32_t c = Cost(list, zc, v);
          for (int k = L; k < 32; ++k) {
            int kept = -1;
            for (int q = 0; q < L; ++q) {
              ZoneList tmp = list;
              tmp.members[q] = k;
              const int32_t e = Cost(tmp, zc, v);
              if (e < c) {
                c = e;
                kept = q;
              }
            }
            if (kept >= 0) list.members[kept] = k;
          }
          if (c >= zoneBest) break;
          zoneBest = c;
          working[z] = list;
        }
      }
      uint32_t set = 0;
      for (auto& l : working)
        for (int q = 0; q < l.count; ++q) set |= 1u << l.members[q];
      int n = std::popcount(set);
      for (int o = 0; o < 32 && n > 1; ++o) {
        if (!(set >> o & 1)) continue;
        const int th = n == 2 ? 18 : 9;
        int32_t a = 0;
        bool keep = false;
        int repl[9];
        for (int z = 0; z < 9; ++z) {
          ZoneList& l = working[z];
          int q = -1;
          for (int i = 0; i < l.count; ++i)
            if (l.members[i] == o) {
              q = i;
              break;
            }
          if (q < 0) continue;
          const int32_t f = Cost(l, cells + z * per, v);
          int32_t best = INT32_MAX;
          for (int j = 0; j < 32; ++j) {
            if (j == o || !(set >> j & 1)) continue;
            bool elsewhere = std::find(l.members, l.members + l.count, j) != l.members + l.count;
            l.members[q] = j;
            int32_t e = Cost(l, cells + z * per, v);
            l.members[q] = o;
            if (elsewhere) e += (CeilLog2(l.count - 1) - CeilLog2(l.count)) * per * 256;
            if (e < best) {
              best = e;
              repl[z] = j;
            }
          }
          a += best - f;
          if ((a >> 8) > th) {
            keep = true;
            break;
          }
        }
        if (keep || !((a >> 8) < th)) continue;
        set &= ~(1u << o);
        --n;
        ++pruned;
        for (int z = 0; z < 9; ++z) {
          ZoneList& l = working[z];
          auto it = std::find(l.members, l.members + l.count, o);
          if (it == l.members + l.count) continue;
          if (std::find(l.members, l.members + l.count, repl[z]) != l.members + l.count) {
            std::copy(it + 1, l.members + l.count, it);
            --l.count;
          } else {
            *it = repl[z];
          }
        }
      }
      int32_t total = (n * 9 + 32) * 256;
      for (int z = 0; z < 9; ++z) total += Cost(working[z], cells + z * per, v);
      if (total < bestTotal) {
        bestTotal = total;
        choice.scheme = s;
        choice.blockSet = set;
        for (int z = 0; z < 9; ++z) {
          choice.lists[z] = working[z];
          for (int c = 0; c < per; ++c) {
            ReferenceCell& cell = cells[z * per + c];
            int32_t best = INT32_MAX;
            for (int q = 0; q < working[z].count; ++q)
              if (cell.cost[working[z].members[q]] < best) {
                best = cell.cost[working[z].members[q]];
                cell.selected = working[z].members[q];
              }
          }
        }
      }
    }
    for (int k = 0; k < 32; ++k) {
      int32_t total = 1280;
      for (int c = 0; c < 81; ++c) total += cells[c].cost[k];
      if (total < bestTotal) {
        bestTotal = total;
        choice.scheme = 3;
        for (int c = 0; c < 81; ++c) cells[c].selected = k;
      }
    }
  }
};

// Candidate costs with a structure: regions that favour one of a few
// predictors, plus noise.
void FillCosts(CandidateTable& t, std::mt19937& rng, int flavour) {
  // Flavour 4, for example, gives 5 favourites, noise from 0 to 799 and regions of 3 x 3 pixels;
  // pixel (3, 6) then takes favourite (1 * 7 + 2 * 3) % 5 = 3.
  const int favourites = 1 + flavour % 6;
  int favourite[8];
  for (int f = 0; f < 8; ++f) favourite[f] = static_cast<int>(rng() % 32);
  const int noise = flavour % 3 == 0 ? 50 : flavour % 3 == 1 ? 800 : 4000;
  static const int kRegions[5] = {2, 3, 4, 6, 12};
  const int region = kRegions[(flavour / 3) % 5];
  for (int i = 0; i < 36; ++i)
    for (int j = 0; j < 36; ++j) {
      const int f = favourite[((i / region) * 7 + (j / region) * 3) % favourites];
      for (int p = 0; p < 32; ++p) {
        int32_t cost = 600 + static_cast<int32_t>(rng() % static_cast<unsigned>(noise));
        if (p == f) cost /= 4;
        t.Cost(i, j, p) = cost;
      }
    }
}

void ExpectConsistent(const BlockWorkspace& ws) {
  const BlockChoice& c = ws.choice;
  const int scheme = c.scheme == 3 ? 2 : c.scheme;
  const int per = GetSchemeGeometry(scheme).CellsPerZone();
  if (c.scheme == 3) {
    for (int cell = 0; cell < 81; ++cell) ASSERT_EQ(ws.cells[cell].selected, ws.cells[0].selected);
    return;
  }
  uint32_t uni = 0;
  for (int z = 0; z < 9; ++z) {
    const ZoneList& l = c.lists[z];
    ASSERT_GE(l.count, 1);
    uint32_t seen = 0;
    for (int q = 0; q < l.count; ++q) {
      ASSERT_TRUE(c.blockSet >> l.members[q] & 1);
      ASSERT_FALSE(seen >> l.members[q] & 1) << "duplicate in zone " << z;
      seen |= 1u << l.members[q];
    }
    uni |= seen;
    for (int cell = 0; cell < per; ++cell) {
      const int32_t selected = ws.cells[z * per + cell].selected;
      ASSERT_NE(std::find(l.members, l.members + l.count, selected), l.members + l.count);
      // The cheapest member of the list, from the pixels' costs.
      const SchemeGeometry g = GetSchemeGeometry(scheme);
      const CellOrigin o = GetCellOrigin(g, z * per + cell);
      auto cellCost = [&](int p) {
        int32_t sum = 0;
        for (int dj = 0; dj < g.cellSize; ++dj)
          for (int di = 0; di < g.cellSize; ++di) sum += ws.candidates.Cost(o.i + di, o.j + dj, p);
        return sum;
      };
      for (int q = 0; q < l.count; ++q) ASSERT_LE(cellCost(selected), cellCost(l.members[q]));
    }
  }
  ASSERT_EQ(uni, c.blockSet);
}

// The fast selection and the literal reference agree on everything they decide.
void ExpectSameChoice(const BlockWorkspace& ws, const Reference& ref, int trial) {
  const BlockChoice& a = ws.choice;
  const BlockChoice& b = ref.choice;
  ASSERT_EQ(a.scheme, b.scheme) << trial;
  ASSERT_EQ(ws.prunedPredictors, ref.pruned) << trial;
  // Lists are compared by position because order settles ties. Under scheme 3 lists and set are
  // skipped, as they are leftovers there, and the cells follow the layout of scheme 2. Selections
  // beyond the winner's cells may come from a beaten scheme and are not read.
  if (a.scheme != 3) {
    ASSERT_EQ(a.blockSet, b.blockSet) << trial;
    for (int z = 0; z < 9; ++z) {
      ASSERT_EQ(a.lists[z].count, b.lists[z].count) << trial;
      for (int q = 0; q < a.lists[z].count; ++q) ASSERT_EQ(a.lists[z].members[q], b.lists[z].members[q]) << trial;
    }
  }
  const int per = GetSchemeGeometry(a.scheme == 3 ? 2 : a.scheme).CellsPerZone();
  for (int cell = 0; cell < 9 * per; ++cell) ASSERT_EQ(ws.cells[cell].selected, ref.cells[cell].selected) << trial;
}

// Restores the processor's own target choice when a test ends.
struct TargetScope {
  ~TargetScope() { simdTargetLimit = 0; }
};

// The selection of ws.candidates by every compiled target against ref.
void SelectOnEveryTarget(BlockWorkspace& ws, const Reference& ref, int trial) {
  TargetScope restore;
  for (int64_t target : SimdTargetsToTest()) {
    simdTargetLimit = target;
    SelectBlockPredictors(ws);
    SCOPED_TRACE("target " + std::to_string(target));
    ASSERT_NO_FATAL_FAILURE(ExpectConsistent(ws));
    ASSERT_NO_FATAL_FAILURE(ExpectSameChoice(ws, ref, trial));
  }
}

TEST(BlockSelection, MatchesLiteralReferenceOnVariedBlocks) {
  auto ws = std::make_unique<BlockWorkspace>();
  auto ref = std::make_unique<Reference>();
  std::mt19937 rng(2024);
  int schemes[4] = {0, 0, 0, 0};
  int pruned = 0;
  for (int trial = 0; trial < 48; ++trial) {
    FillCosts(ws->candidates, rng, trial);
    ref->Run(ws->candidates);
    ASSERT_NO_FATAL_FAILURE(SelectOnEveryTarget(*ws, *ref, trial));
    ++schemes[ws->choice.scheme];
    pruned += ws->prunedPredictors;
  }
  // The generated blocks reach every scheme and the pruning.
  for (int s = 0; s < 4; ++s) EXPECT_GT(schemes[s], 0) << "scheme " << s;
  EXPECT_GT(pruned, 0);
}

TEST(BlockSelection, MatchesLiteralReferenceWhenCostsTie) {
  // Costs from a handful of values: equal costs at every comparison (list
  // positions, replacements, cell members, scheme totals).
  auto ws = std::make_unique<BlockWorkspace>();
  auto ref = std::make_unique<Reference>();
  std::mt19937 rng(77);
  for (int trial = 0; trial < 24; ++trial) {
    const unsigned levels = 2 + trial % 3;
    const int32_t step = trial % 2 ? 256 : 37;
    const int predictors = 2 + trial % 5;  // only a few predictors are ever cheap
    for (int i = 0; i < 36; ++i)
      for (int j = 0; j < 36; ++j)
        for (int p = 0; p < 32; ++p)
          ws->candidates.Cost(i, j, p) = p < predictors ? static_cast<int32_t>(rng() % levels) * step : static_cast<int32_t>(levels) * step;
    ref->Run(ws->candidates);
    ASSERT_NO_FATAL_FAILURE(SelectOnEveryTarget(*ws, *ref, trial));
  }
}

// Pixel cost of predictor p at block offset (i, j) in zone z = 3 (j / 12) + i / 12.
template <typename F>
void FillByZone(CandidateTable& t, F cost) {
  for (int i = 0; i < 36; ++i)
    for (int j = 0; j < 36; ++j)
      for (int p = 0; p < 32; ++p) t.Cost(i, j, p) = cost(3 * (j / 12) + i / 12, i % 12, j % 12, p);
}

TEST(BlockSelection, EqualTotalsOfSchemesKeepTheFirstScheme) {
  // Zone z is free under predictor z and costs 1000 per pixel otherwise: every
  // scheme ends with the lists (z) and the total (9 * 9 + 32) * 256 = 28928;
  // one predictor for the block costs far more.
  auto ws = std::make_unique<BlockWorkspace>();
  FillByZone(ws->candidates, [](int z, int, int, int p) { return p == z ? 0 : 1000; });
  SelectBlockPredictors(*ws);
  ASSERT_EQ(ws->choice.scheme, 0);
  EXPECT_EQ(ws->choice.blockSet, 0x1FFu);
  EXPECT_EQ(ws->prunedPredictors, 0);
  for (int z = 0; z < 9; ++z) {
    ASSERT_EQ(ws->choice.lists[z].count, 1);
    EXPECT_EQ(ws->choice.lists[z].members[0], z);
    for (int c = 0; c < 36; ++c) EXPECT_EQ(ws->cells[z * 36 + c].selected, z);
  }
}

TEST(BlockSelection, PruningRemovesOnlyBelowTheThreshold) {
  // Zone 0 uses predictor 0, zones 1-4 predictor 1, zones 5-8 predictor 2
  // (n = 3, threshold 9 bits). Replacing 0 by 1 in zone 0 adds `extra` (in
  // 1/256 bit); whole bits equal to the threshold keep the predictor.
  struct Case {
    int32_t extra;
    bool removed;
  };
  // Shifted down by 8 the extras are 0, 8, 9, 9 and 10, and only values below 9 remove the
  // predictor. With extra 0 both predictors are free in zone 0, but the search keeps the lower
  // number, so there is still something to remove.
  for (const Case c : {Case{0, true}, Case{2303, true}, Case{2304, false}, Case{2559, false}, Case{2560, false}}) {
    auto ws = std::make_unique<BlockWorkspace>();
    FillByZone(ws->candidates, [&](int z, int i, int j, int p) {
      const int own = z == 0 ? 0 : z <= 4 ? 1 : 2;
      if (p == own) return 0;
      // The extra cost of predictor 1 in zone 0 sits on one pixel.
      if (z == 0 && p == 1) return i == 5 && j == 7 ? c.extra : 0;
      return 1000;
    });
    SelectBlockPredictors(*ws);
    ASSERT_EQ(ws->choice.scheme, 0) << c.extra;
    // Every scheme prunes alike.
    EXPECT_EQ(ws->prunedPredictors, c.removed ? 3 : 0) << c.extra;
    EXPECT_EQ(ws->choice.blockSet, c.removed ? 0x6u : 0x7u) << c.extra;
    ASSERT_EQ(ws->choice.lists[0].count, 1);
    EXPECT_EQ(ws->choice.lists[0].members[0], c.removed ? 1 : 0) << c.extra;
  }
}

TEST(BlockSelection, PruningOfTwoPredictorsUsesTheDoubledThreshold) {
  // Zone 0 uses predictor 0, the others predictor 1 (n = 2, threshold 18
  // bits). One predictor for the block then wins, so only the pruning count
  // tells the decision.
  for (const int32_t extra : {4607, 4608}) {
    auto ws = std::make_unique<BlockWorkspace>();
    FillByZone(ws->candidates, [&](int z, int i, int j, int p) {
      const int own = z == 0 ? 0 : 1;
      if (p == own) return 0;
      if (z == 0 && p == 1) return i == 0 && j == 0 ? extra : 0;
      return 1000;
    });
    SelectBlockPredictors(*ws);
    EXPECT_EQ(ws->prunedPredictors, extra < 4608 ? 3 : 0) << extra;
    // Even with the dearer pixel one predictor totals 1280 + 4608 = 5888, against (2 * 9 + 32) *
    // 256 = 12800 for keeping both in lists.
    EXPECT_EQ(ws->choice.scheme, 3);
    EXPECT_EQ(ws->cells[0].selected, 1);
  }
}

TEST(BlockSelection, FreePredictorZeroWinsAsSinglePredictor) {
  auto ws = std::make_unique<BlockWorkspace>();
  for (int i = 0; i < 36; ++i)
    for (int j = 0; j < 36; ++j)
      for (int p = 0; p < 32; ++p) ws->candidates.Cost(i, j, p) = p == 0 ? 0 : 1 + p;
  SelectBlockPredictors(*ws);
  EXPECT_EQ(ws->choice.scheme, 3);
  for (int c = 0; c < 81; ++c) EXPECT_EQ(ws->cells[c].selected, 0);
}

TEST(BlockSelection, EqualCostsKeepTheLowestSchemeAndPredictor) {
  auto ws = std::make_unique<BlockWorkspace>();
  for (int i = 0; i < 36; ++i)
    for (int j = 0; j < 36; ++j)
      for (int p = 0; p < 32; ++p) ws->candidates.Cost(i, j, p) = 100;
  // All pixels together cost 129600 in any case, so one predictor totals 130880 and a list scheme
  // at least 129600 + (9 + 32) * 256 = 140096.
  SelectBlockPredictors(*ws);
  // Every scheme ties on the cells; the one-predictor block is cheapest in
  // side bits, and among single predictors the lowest number wins.
  EXPECT_EQ(ws->choice.scheme, 3);
  EXPECT_EQ(ws->cells[0].selected, 0);
}

// A generated image and the inputs of its candidate evaluation: adaptive
// residual planes from a plain W/N average, a cost table from the counts of
// the W predictor's residuals (as the image's own statistics would give).
struct ImageCase {
  const char* name;
  int32_t w, h;
  uint8_t colour;
  PixelFunction f;
};

struct CandidateSource {
  std::unique_ptr<Image> image;
  std::vector<uint8_t> planes[3];
  ChannelRange ranges[3] = {MakeChannelRange(0, 255), MakeChannelRange(0, 255), MakeChannelRange(0, 255)};
  CostTable costs{};
  bool single = false;

  explicit CandidateSource(const ImageCase& c) : image(MakeImage(c.w, c.h, c.colour, c.f)), single(c.colour == 0) {
    int32_t histogram[3][256] = {};
    for (auto& plane : planes) plane.resize(image->pixels.size());
    for (int32_t y = 0; y < c.h; ++y)
      for (int32_t x = 0; x < c.w; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          const int32_t v = image->At(x, y).c[ch];
          const int32_t w = x > 0 ? image->At(x - 1, y).c[ch] : 0;
          const int32_t n = y > 0 ? image->At(x, y - 1).c[ch] : w;
          planes[ch][static_cast<size_t>(y) * static_cast<size_t>(c.w) + static_cast<size_t>(x)] =
              static_cast<uint8_t>(v - (w + n + 1) / 2);
          ++histogram[ch][static_cast<uint8_t>(v - w)];
        }
    BuildCostTable(histogram, static_cast<int64_t>(image->pixels.size()), single, costs);
  }
  CandidateInputs Inputs() const {
    CandidateInputs in;
    in.image = image.get();
    for (int ch = 0; ch < 3; ++ch) in.planes[ch] = planes[ch].data();
    in.ranges = ranges;
    in.costs = &costs;
    in.singleChannel = single;
    return in;
  }
};

Pixel Grey(int v) {
  const uint8_t b = static_cast<uint8_t>(std::clamp(v, 0, 255));
  return Pixel{{b, b, b}};
}

Pixel Colour(int r, int g, int b) {
  return Pixel{{static_cast<uint8_t>(std::clamp(r, 0, 255)), static_cast<uint8_t>(std::clamp(g, 0, 255)),
                static_cast<uint8_t>(std::clamp(b, 0, 255))}};
}

uint32_t Hash(int32_t x, int32_t y, uint32_t seed) {
  uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^ seed * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return h ^ (h >> 15);
}

TEST(BlockSelection, MatchesLiteralReferenceOnGeneratedImagesOnEveryTarget) {
  // Sizes that are no multiple of the block; several blocks and bands each.
  const ImageCase cases[] = {
      {"noise", 113, 77, 1, [](int32_t x, int32_t y) { const uint32_t h = Hash(x, y, 1); return Colour(h & 255, h >> 8 & 255, h >> 16 & 255); }},
      {"grey noise", 76, 112, 0, [](int32_t x, int32_t y) { return Grey(static_cast<int>(Hash(x, y, 2) & 255)); }},
      {"gradients", 150, 41, 1, [](int32_t x, int32_t y) { return Colour(2 * x + y, 255 - x, (x * y) / 40); }},
      {"flat", 80, 80, 0, [](int32_t, int32_t) { return Grey(90); }},
      {"flat colour with one edge", 110, 73, 1, [](int32_t x, int32_t y) { return x + y < 90 ? Colour(10, 200, 30) : Colour(250, 4, 77); }},
      {"few colours", 110, 73, 1, [](int32_t x, int32_t y) {
         static const Pixel kColours[4] = {Colour(0, 0, 0), Colour(255, 255, 255), Colour(200, 30, 30), Colour(30, 30, 200)};
         return kColours[((x / 5) + (y / 3) * 3 + (Hash(x / 7, y / 7, 3) & 1)) % 4];
       }},
      {"smooth with noise", 149, 75, 1, [](int32_t x, int32_t y) {
         const int n = static_cast<int>(Hash(x, y, 4) % 9) - 4;
         const int base = (x * 3 + y * 2) % 200 + ((x / 17 + y / 11) % 3) * 15 + n;
         return Colour(base, base + x % 23 - 10, base - 2 * (x % 23) + 20);
       }},
      {"grey stripes and text", 91, 100, 0, [](int32_t x, int32_t y) {
         return Grey((y / 6) % 2 ? 240 : ((x * 7 + y * 3) % 11 < 3 ? 0 : 128 + (x % 9)));
       }},
  };
  auto ws = std::make_unique<BlockWorkspace>();
  auto ref = std::make_unique<Reference>();
  int schemes[4] = {0, 0, 0, 0};
  int64_t pruned = 0;
  for (const ImageCase& c : cases) {
    const CandidateSource source(c);
    const CandidateInputs in = source.Inputs();
    const FrameGeometry geo = MakeFrameGeometry(c.w, c.h);
    ASSERT_GT(geo.blockCount, 1) << c.name;
    for (int32_t band = 0; band < geo.bandCount; ++band) {
      for (int32_t column = 0; column < geo.blocksPerBand; ++column) {
        const CoefficientTriple k = column % 2 ? CoefficientTriple{} : CoefficientTriple{40, -10, 70};
        EvaluateBlockCandidates(in, BlockStart(column), BandStart(geo, band), k, ws->candidates);
        ref->Run(ws->candidates);
        SCOPED_TRACE(std::string(c.name) + " band " + std::to_string(band) + " block " + std::to_string(column));
        ASSERT_NO_FATAL_FAILURE(SelectOnEveryTarget(*ws, *ref, 0));
        ++schemes[ref->choice.scheme];
        pruned += ref->pruned;
      }
    }
  }
  // The images reach every scheme and the pruning.
  for (int s = 0; s < 4; ++s) EXPECT_GT(schemes[s], 0) << "scheme " << s;
  EXPECT_GT(pruned, 0);
}

}  // namespace
