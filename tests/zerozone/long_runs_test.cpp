#include "zerozone/long_runs.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "parallel/thread_pool.h"
#include "zerozone/zone_geometry.h"

namespace {

struct Map {
  int32_t width, height;
  std::vector<uint8_t> cells;
  Map(int32_t w, int32_t h) : width(w), height(h), cells(static_cast<size_t>(w) * h, kZoneNonZero) {}
  uint8_t& At(int32_t x, int32_t y) { return cells[static_cast<size_t>(y) * width + x]; }
  void ZeroRow(int32_t x, int32_t y, int32_t n) {
    for (int32_t k = 0; k < n; ++k) At(x + k, y) = kZoneZero;
  }
  void ZeroColumn(int32_t x, int32_t y, int32_t n) {
    for (int32_t k = 0; k < n; ++k) At(x, y + k) = kZoneZero;
  }
};

int64_t Cell(const Map& m, int32_t x, int32_t y) { return static_cast<int64_t>(y) * m.width + x; }

// A horizontal stretch of w zeros and a vertical one of j zeros meeting in
// their first cell: the vertical run wins ties, the horizontal one needs
// strictly more fresh zeros. What is left of the loser becomes a run of its
// own when it still has 200 cells.
TEST(FindLongRuns, VerticalWinsTiesHorizontalNeedsMore) {
  struct Case {
    int32_t w, j;
    std::vector<LongRun> expected;
  };
  Map probe(320, 320);
  const int64_t s = Cell(probe, 5, 10);
  const Case cases[] = {
      {250, 300, {{s, 300, true}, {s + 1, 249, false}}},
      {300, 300, {{s, 300, true}, {s + 1, 299, false}}},
      {301, 300, {{s, 301, false}, {s + 320, 299, true}}},
      {301, 199, {{s, 301, false}}},
      {199, 250, {{s, 250, true}}},
  };
  for (const Case& c : cases) {
    Map m(320, 320);
    m.ZeroRow(5, 10, c.w);
    m.ZeroColumn(5, 10, c.j);
    const LongRunSearch found = FindLongRuns(m.cells, m.width, m.height);
    EXPECT_EQ(found.runs, c.expected) << "w=" << c.w << " j=" << c.j;
    int64_t claimed = 0;
    for (const LongRun& r : c.expected) claimed += r.length;
    EXPECT_EQ(found.claimed, claimed) << "w=" << c.w << " j=" << c.j;
  }
}

TEST(FindLongRuns, HorizontalRunCrossesAClaimedColumnWithoutCountingIt) {
  Map m(400, 300);
  m.ZeroColumn(50, 0, 250);
  m.ZeroRow(0, 100, 200);  // 199 fresh zeros: too few
  m.ZeroRow(0, 120, 201);  // 200 fresh zeros: a run of 201 cells
  const LongRunSearch found = FindLongRuns(m.cells, m.width, m.height);
  const std::vector<LongRun> expected = {{50, 250, true}, {Cell(m, 0, 120), 201, false}};
  EXPECT_EQ(found.runs, expected);
  EXPECT_EQ(found.claimed, 250 + 200);
  EXPECT_EQ(m.At(50, 120), kZoneHorizontalRun);  // 248 became 247
  EXPECT_EQ(m.At(50, 100), kZoneVerticalRun);
  EXPECT_EQ(m.At(0, 100), kZoneZero);
  EXPECT_EQ(m.At(200, 120), kZoneHorizontalRun);
  EXPECT_EQ(m.At(201, 120), kZoneNonZero);
}

TEST(FindLongRuns, StopsAtTheRunLimit) {
  // Every even column holds 200 zeros above one non-zero cell: one vertical
  // run each, more columns than runs allowed.
  const int32_t w = 2 * (kMaxLongRuns + 10), h = 201;
  Map m(w, h);
  for (int32_t x = 0; x < w; x += 2) m.ZeroColumn(x, 0, 200);
  const LongRunSearch found = FindLongRuns(m.cells, w, h);
  ASSERT_EQ(static_cast<int32_t>(found.runs.size()), kMaxLongRuns);
  EXPECT_EQ(found.runs.back(), (LongRun{2 * (kMaxLongRuns - 1), 200, true}));
  EXPECT_EQ(m.At(2 * (kMaxLongRuns - 1), 0), kZoneVerticalRun);
  EXPECT_EQ(m.At(2 * kMaxLongRuns, 0), kZoneZero);  // not scanned any more
}

// With a pool the rows where no run can start are skipped: the runs, bits,
// claimed count and marked map are those of the plain search, on maps of
// crossing lines of 199 to 260 zeros (one short of a run included), scattered
// zero cells, and lines at the map's edges and strip borders, and at the run
// limit.
TEST(FindLongRuns, PoolSkipsRowsWithTheSameResult) {
  std::mt19937 rng(29);
  ThreadPool pool(4);
  for (int trial = 0; trial < 24; ++trial) {
    const int32_t w = 201 + static_cast<int32_t>(rng() % 700), h = 201 + static_cast<int32_t>(rng() % 500);
    Map m(w, h);
    for (int k = 0; k < 30; ++k) {
      const int32_t len = 199 + static_cast<int32_t>(rng() % 62);
      const bool row = rng() % 2;
      if (row && w >= len) m.ZeroRow(static_cast<int32_t>(rng() % (w - len + 1)), static_cast<int32_t>(rng() % h), len);
      if (!row && h >= len) {
        const int32_t x = trial % 3 == 0 ? 255 + static_cast<int32_t>(rng() % 3) : static_cast<int32_t>(rng() % w);
        m.ZeroColumn(std::min(x, w - 1), static_cast<int32_t>(rng() % (h - len + 1)), len);
      }
    }
    for (int k = 0; k < w * h / 8; ++k) m.At(static_cast<int32_t>(rng() % w), static_cast<int32_t>(rng() % h)) = kZoneZero;
    if (trial % 4 == 1) m.ZeroColumn(w - 1, h - 200, 200);
    Map plain = m;
    const LongRunSearch one = FindLongRuns(plain.cells, w, h);
    const LongRunSearch pooled = FindLongRuns(m.cells, w, h, &pool);
    EXPECT_EQ(pooled.runs, one.runs) << trial;
    EXPECT_EQ(pooled.claimed, one.claimed) << trial;
    EXPECT_EQ(pooled.bitCount, one.bitCount) << trial;
    EXPECT_EQ(pooled.bits, one.bits) << trial;
    EXPECT_EQ(m.cells, plain.cells) << trial;
  }
  const int32_t w = 2 * (kMaxLongRuns + 10), h = 201;
  Map m(w, h);
  for (int32_t x = 0; x < w; x += 2) m.ZeroColumn(x, 1, 200);
  Map plain = m;
  EXPECT_EQ(FindLongRuns(m.cells, w, h, &pool).runs, FindLongRuns(plain.cells, w, h).runs);
  EXPECT_EQ(m.cells, plain.cells);
}

TEST(LongRunRecords, ExactBitsOfARowOfTwoHundred) {
  std::vector<uint8_t> bits;
  int64_t pos = 0;
  int64_t t = 0;
  // 201 x 201, row 100 from column 1: direction 0, offset 20101 in 16 bits,
  // length - 200 in no bits.
  AppendLongRun(LongRun{100 * 201 + 1, 200, false}, 201, 201, t, bits, pos);
  EXPECT_EQ(pos, 17);
  EXPECT_EQ(t, 100 * 201 + 201);
  ASSERT_GE(bits.size(), 3u);
  EXPECT_EQ(bits[0], 0x0A);
  EXPECT_EQ(bits[1], 0x9D);
  EXPECT_EQ(bits[2] & 0x01, 0);
}

TEST(LongRunRecords, ReadBackWhatTheSearchWrote) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    const int32_t w = 201 + static_cast<int32_t>(rng() % 300), h = 201 + static_cast<int32_t>(rng() % 300);
    Map m(w, h);
    for (int k = 0; k < 12; ++k) {
      const int32_t len = 200 + static_cast<int32_t>(rng() % 100);
      if (rng() % 2 && w > len) m.ZeroRow(static_cast<int32_t>(rng() % (w - len + 1)), static_cast<int32_t>(rng() % h), len);
      else if (h > len) m.ZeroColumn(static_cast<int32_t>(rng() % w), static_cast<int32_t>(rng() % (h - len + 1)), len);
    }
    const LongRunSearch found = FindLongRuns(m.cells, w, h);
    ASSERT_FALSE(found.runs.empty());
    BitReader reader(found.bits);
    int64_t t = 0;
    for (const LongRun& expected : found.runs) {
      LongRun got;
      ASSERT_TRUE(ReadLongRun(reader, w, h, t, got));
      EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(reader.position, found.bitCount);
  }
}

TEST(LongRunRecords, RunsOutsideTheImageAreRefused) {
  // A horizontal run that would leave its row, a vertical one that would
  // leave the image, and data that ends inside a record.
  struct Case {
    LongRun run;
    int32_t w, h;
  };
  const Case cases[] = {{{100 * 201 + 100, 200, false}, 201, 201}, {{3, 327, true}, 300, 300}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bits;
    int64_t pos = 0, t = 0;
    AppendLongRun(c.run, c.w, c.h, t, bits, pos);
    BitReader reader(bits);
    int64_t rt = 0;
    LongRun got;
    EXPECT_FALSE(ReadLongRun(reader, c.w, c.h, rt, got));
  }
  const std::vector<uint8_t> shortData = {0x00};
  BitReader reader(shortData);
  int64_t t = 0;
  LongRun got;
  EXPECT_FALSE(ReadLongRun(reader, 300, 300, t, got));
}

TEST(LongRunsApply, BothSidesAboveTwoHundredAndFewerThanFourFifthsZero) {
  EXPECT_FALSE(LongRunsApply(200, 500, 0));
  EXPECT_FALSE(LongRunsApply(500, 200, 0));
  EXPECT_TRUE(LongRunsApply(201, 201, 0));
  const int64_t size = 300 * 300;
  EXPECT_TRUE(LongRunsApply(300, 300, (4 * size) / 5 - 1));
  EXPECT_FALSE(LongRunsApply(300, 300, (4 * size) / 5));
  // No 32-bit overflow for large images.
  EXPECT_TRUE(LongRunsApply(30000, 30000, 700000000));
}

}  // namespace
