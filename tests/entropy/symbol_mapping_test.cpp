/*
 * Checks two ways of renumbering byte values, a fixed zigzag fold of signed residuals and a
 * ranking of symbols by frequency, along with in-place byte translation and the mean symbol index.
 * The ranking tests share one convention: RankSymbols reorders the 256 counters in place and
 * returns a table whose entry 0 is 32 times the number of ordered groups and whose entry 1 + r is
 * the symbol at rank r. Because the counters are overwritten, tests that still need the original
 * counts keep a copy.
 */
#include "entropy/symbol_mapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

namespace {

using Histogram = std::array<int32_t, 256>;

TEST(Zigzag, FoldsSmallMagnitudesOfBothSigns) {
  uint8_t table[256];
  BuildZigzagTable(table);
  // Inputs are bytes read as signed residuals: r >= 0 goes to 2r and r < 0 to -2r - 1. So 254 is
  // -2 and gives 3, while 128 is -128 and gives 255, the largest code.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 2}, {127, 254}, {128, 255}, {254, 3}, {255, 1}};
  for (const auto& [in, out] : cases) EXPECT_EQ(table[in], out) << in;
}

TEST(Zigzag, InverseUndoesTheTableAndTheTableIsAPermutation) {
  uint8_t table[256];
  uint8_t inverse[256];
  BuildZigzagTable(table);
  BuildInverseZigzagTable(inverse);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(inverse[table[v]], v);
  for (int u = 0; u < 256; ++u) EXPECT_EQ(table[inverse[u]], u);
  // An odd u maps to a negative residual: 1 -> -1, 255 -> -128.
  EXPECT_EQ(inverse[1], 255);
  EXPECT_EQ(inverse[255], 128);
  EXPECT_EQ(inverse[254], 127);
}

TEST(TranslateBytes, AppliesTableInPlaceAndLengthZeroIsANoOp) {
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(255 - i);
  uint8_t data[] = {0, 1, 200, 255};
  // A stray write would show here, since the table turns 0 into 255.
  TranslateBytes(data, 0, table);
  EXPECT_EQ(data[0], 0);
  TranslateBytes(data, 3, table);
  EXPECT_EQ(data[0], 255);
  EXPECT_EQ(data[1], 254);
  EXPECT_EQ(data[2], 55);
  EXPECT_EQ(data[3], 255);  // beyond the length: untouched
}

TEST(MeanIndex, Table) {
  struct Case {
    std::vector<std::pair<int, int32_t>> counts;
    int32_t expected;
  };
  // The result is the sum of symbol * count divided by total / 256. A total below 256 would make
  // that divisor 0, so the sum is multiplied by 256 and divided by the total instead: the last
  // case gives 2560 / 3 = 853.
  const Case cases[] = {
      {{}, 0},
      {{{1, 10}}, 256},
      {{{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 384},
      {{{5, 300}}, 1500},         // divides by 300 / 256 = 1
      {{{5, 511}}, 2555},         // 511 divides by 1
      {{{5, 512}}, 1280},         // 512 divides by 2
      {{{255, 255}}, 255 * 256},  // below 256 counts: exact
      {{{3, 2}, {4, 1}}, (10 * 256) / 3},
  };
  for (const Case& c : cases) {
    Histogram h{};
    for (const auto& [s, n] : c.counts) h[static_cast<size_t>(s)] = n;
    EXPECT_EQ(MeanIndex(h.data()), c.expected);
  }
}

TEST(MeanIndex, LargeTotalsDoNotOverflow) {
  Histogram h{};
  // The sum is 5100000000 and the divisor 20000000 / 256 = 78125, which gives 65280 = 255 * 256.
  h[255] = 20000000;  // 255 * count exceeds 32 bits
  EXPECT_EQ(MeanIndex(h.data()), static_cast<int32_t>((int64_t{255} * 20000000) / (20000000 / 256)));
}

TEST(RankSymbols, ExampleChoosesTwoGroups) {
  Histogram h{};
  h[40] = 1000;
  h[41] = 500;
  h[0] = 10;
  // Symbols 40 and 41 lie in the second group of 32, so two groups must be ordered before they can
  // move to the front.
  const RankTable rank = RankSymbols(h.data());
  EXPECT_EQ(rank[0], 64);
  EXPECT_EQ(rank[1], 40);
  EXPECT_EQ(rank[2], 41);
  EXPECT_EQ(rank[3], 0);
  EXPECT_EQ(h[0], 1000);
  EXPECT_EQ(h[1], 500);
  EXPECT_EQ(h[2], 10);
  for (int r = 3; r < 64; ++r) EXPECT_EQ(h[static_cast<size_t>(r)], 0);
  // Equal counts keep ascending symbol order: symbols 1..39 follow symbol 0.
  for (int r = 3; r < 42; ++r) EXPECT_EQ(rank[static_cast<size_t>(1 + r)], r - 2);
  for (int r = 64; r < 256; ++r) EXPECT_EQ(rank[static_cast<size_t>(1 + r)], r);
}

TEST(RankSymbols, NoReorderingCases) {
  Histogram sorted{};
  for (int i = 0; i < 256; ++i) sorted[static_cast<size_t>(i)] = 1000 - 3 * i;
  Histogram single200{};
  single200[200] = 1000;  // score 141 for all groups: not enough
  Histogram empty{};
  // The loop variable is a copy, so RankSymbols can write to it without touching the listed
  // histograms.
  for (Histogram h : {sorted, single200, empty}) {
    const Histogram before = h;
    const RankTable rank = RankSymbols(h.data());
    EXPECT_EQ(rank[0], 0);
    for (int r = 0; r < 256; ++r) EXPECT_EQ(rank[static_cast<size_t>(1 + r)], r);
    EXPECT_EQ(h, before);
  }
}

TEST(RankSymbols, HeavySymbolsInALateGroupSelectThatGroup) {
  // Mass sitting in group g - 1 pays only once g groups are ordered.
  for (int g = 1; g <= 7; ++g) {
    Histogram h{};
    const int first = 32 * (g - 1);
    // 11 and 32 share no factor, so (i * 11) % 32 takes each value from 0 to 31 once. The 32
    // counters are therefore distinct, from 1000 to 2147, and out of order.
    for (int i = 0; i < 32; ++i) h[static_cast<size_t>(first + i)] = 1000 + 37 * ((i * 11) % 32);
    h[0] += 1;
    Histogram copy = h;
    const RankTable rank = RankSymbols(copy.data());
    ASSERT_EQ(rank[0], 32 * g) << g;
    const int n = RankedCount(g);
    // The ordered part is a non-increasing permutation of the counters.
    for (int r = 0; r < n; ++r) EXPECT_EQ(copy[static_cast<size_t>(r)], h[rank[static_cast<size_t>(1 + r)]]);
    for (int r = 1; r < n; ++r) EXPECT_GE(copy[static_cast<size_t>(r - 1)], copy[static_cast<size_t>(r)]);
    for (int r = n; r < 256; ++r) EXPECT_EQ(rank[static_cast<size_t>(1 + r)], r);
  }
}

TEST(RankSymbols, StableOrderAndInverseOverRandomHistograms) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    Histogram h{};
    const int spread = 1 + static_cast<int>(rng() % 256);
    for (int i = 0; i < 400; ++i) ++h[static_cast<size_t>((rng() % spread + rng() % 7 * 31) % 256)];
    Histogram copy = h;
    const RankTable rank = RankSymbols(copy.data());
    const int g = rank[0] / 32;
    ASSERT_LE(g, 7);
    ASSERT_EQ(rank[0] % 32, 0);
    // With no group ordered the table is the identity, which promises nothing about the counts, so
    // the order check is skipped.
    const int n = g > 0 ? RankedCount(g) : 0;
    for (int r = 0; r + 1 < n; ++r) {
      const uint8_t a = rank[static_cast<size_t>(1 + r)];
      const uint8_t b = rank[static_cast<size_t>(2 + r)];
      ASSERT_TRUE(h[a] > h[b] || (h[a] == h[b] && a < b));
    }
    uint8_t inverse[256];
    InvertRankTable(rank, inverse);
    // Finding all 256 symbols again through the inverse also proves that the ranks form a
    // permutation.
    for (int s = 0; s < 256; ++s) ASSERT_EQ(rank[static_cast<size_t>(1 + inverse[s])], s);
    if (g == 0) {
      EXPECT_EQ(copy, h);
    }
  }
}

}  // namespace
