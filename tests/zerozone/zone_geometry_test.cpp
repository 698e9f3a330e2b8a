/*
 * Checks how an image is cut into the pyramid of blocks and how wide the fields of a long-run
 * record are. Hand-worked numbers for chosen sizes stand beside one exhaustive test, which walks
 * every block from level 1 to the top for a handful of sizes. The level tests first build the
 * level vector up to a top-level limit and then hand that vector to the block helpers.
 */
#include "zerozone/zone_geometry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ZoneGeometry, TopLevelLimitCountsHalvingsOfTheShorterSide) {
  struct Case {
    int32_t width, height;
    int limit;
  };
  // Halving rounds down: 150 goes to 75, 37, 18, 9, 4, 2, 1, which is seven steps. 1023 reaches 1
  // after nine, while 1024 needs ten.
  const Case cases[] = {{4, 4, 2}, {5, 4, 2}, {4, 7, 2}, {8, 8, 3}, {150, 150, 7},
                        {1023, 1023, 9}, {1024, 2000, 10}, {512, 256, 8}, {3, 1000, 1}};
  for (const Case& c : cases) EXPECT_EQ(TopLevelLimit(c.width, c.height), c.limit) << c.width << "x" << c.height;
}

TEST(ZoneGeometry, FiveByFourHasWideRightBlocksAndOneCornerBlockAtLevelTwo) {
  const std::vector<TreeLevel> levels = BuildTreeLevels(5, 4, TopLevelLimit(5, 4));
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[1].width, 2);
  EXPECT_EQ(levels[1].height, 2);
  // The fifth column has no partner, so the last block of a row absorbs it: the level stays 2 wide
  // and its right-edge blocks hold 3 by 2 units, hence 6 mask bits.
  EXPECT_EQ(levels[1].oddWidth, 1);
  EXPECT_EQ(levels[1].oddHeight, 0);
  EXPECT_EQ(BitmapSize(levels[1], kInteriorBlock), 4);
  EXPECT_EQ(BitmapSize(levels[1], kRightEdgeBlock), 6);
  EXPECT_EQ(BitmapSize(levels[1], kBottomEdgeBlock), 4);
  EXPECT_EQ(BitmapSize(levels[1], kCornerBlock), 6);
  const CellRect right = BlockCells(levels, 1, 1, 0);
  EXPECT_EQ(right.x0, 2);
  EXPECT_EQ(right.x1, 5);
  EXPECT_EQ(right.y0, 0);
  EXPECT_EQ(right.y1, 2);
  EXPECT_EQ(levels[2].width, 1);
  EXPECT_EQ(levels[2].height, 1);
  // A lone block is both last column and last row, so it counts as the corner although level 1 is
  // an even 2 by 2 and its mask stays at 4 bits.
  EXPECT_EQ(BlockKind(levels[2], 0, 0), kCornerBlock);
  EXPECT_EQ(BitmapSize(levels[2], kCornerBlock), 4);
}

TEST(ZoneGeometry, OddSidesGiveSixAndNineBitMasksAtEveryLevel) {
  const std::vector<TreeLevel> levels = BuildTreeLevels(1023, 1023, 9);
  // 1023 -> 511 -> 255 -> 127 -> ... -> 1: every level below is odd.
  for (int l = 1; l <= 9; ++l) {
    EXPECT_EQ(levels[static_cast<size_t>(l)].width, (1 << (10 - l)) - 1) << l;
    EXPECT_EQ(BitmapSize(levels[static_cast<size_t>(l)], kInteriorBlock), 4) << l;
    EXPECT_EQ(BitmapSize(levels[static_cast<size_t>(l)], kRightEdgeBlock), 6) << l;
    EXPECT_EQ(BitmapSize(levels[static_cast<size_t>(l)], kBottomEdgeBlock), 6) << l;
    EXPECT_EQ(BitmapSize(levels[static_cast<size_t>(l)], kCornerBlock), 9) << l;
  }
}

// Every cell belongs to exactly one block of each level, and a block's units
// cover exactly its cells, in the order of their mask bits.
TEST(ZoneGeometry, BlocksPartitionTheCellsAndUnitsPartitionTheirBlock) {
  const int32_t sizes[][2] = {{4, 4}, {5, 4}, {7, 9}, {13, 6}, {37, 29}, {64, 64}, {67, 131}};
  for (const auto& s : sizes) {
    const int32_t w = s[0], h = s[1];
    const std::vector<TreeLevel> levels = BuildTreeLevels(w, h, TopLevelLimit(w, h));
    for (int l = 1; l < static_cast<int>(levels.size()); ++l) {
      const TreeLevel& lv = levels[static_cast<size_t>(l)];
      // Counts the visits to each cell over a whole level, so that both gaps and overlaps between
      // blocks show up in the final check.
      std::vector<int> hits(static_cast<size_t>(w * h), 0);
      for (int64_t y = 0; y < lv.height; ++y) {
        for (int64_t x = 0; x < lv.width; ++x) {
          ForEachCell(levels, l, x, y, [&](int64_t i) { ++hits[static_cast<size_t>(i)]; });
          const CellRect block = BlockCells(levels, l, x, y);
          int64_t unitCells = 0;
          int expectK = 0;
          ForEachUnit(levels, l, x, y, [&](int64_t ux, int64_t uy, int k) {
            // k has to count up from 0 in visiting order, because the tree code uses it as the bit
            // number in a block's mask.
            EXPECT_EQ(k, expectK++);
            // At level 1 the units are single cells, so their rectangle is made by hand.
            const CellRect u = l == 1 ? CellRect{ux, uy, ux + 1, uy + 1} : BlockCells(levels, l - 1, ux, uy);
            EXPECT_GE(u.x0, block.x0);
            EXPECT_LE(u.x1, block.x1);
            EXPECT_GE(u.y0, block.y0);
            EXPECT_LE(u.y1, block.y1);
            unitCells += (u.x1 - u.x0) * (u.y1 - u.y0);
          });
          EXPECT_EQ(expectK, BitmapSize(lv, BlockKind(lv, x, y)));
          // Lying inside the block does not show that the units fill it; a missing unit would make
          // this total too small.
          EXPECT_EQ(unitCells, (block.x1 - block.x0) * (block.y1 - block.y0));
        }
      }
      for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i], 1) << w << "x" << h << " level " << l << " cell " << i;
    }
  }
}

TEST(ZoneGeometry, RunFieldWidths) {
  // 201 x 201: a horizontal start offset from t = 0 holds values below
  // 40401 - 199; a run in column 1 has room for no longer length than 200.
  EXPECT_EQ(RunOffsetBits(false, 201, 201, 0), 16);
  EXPECT_EQ(RunLengthBits(false, 201, 201, 100 * 201 + 1), 0);
  // From column 0 both 200 and 201 cells fit, and two choices take one bit.
  EXPECT_EQ(RunLengthBits(false, 201, 201, 100 * 201 + 0), 1);
  // Vertical: starts lie in the first height - 199 rows.
  EXPECT_EQ(RunOffsetBits(true, 300, 400, 0), FieldBits(201 * 300));
  // A start in row 5 leaves 395 rows, so lengths 200 to 395 are possible: 196 choices, 8 bits.
  EXPECT_EQ(RunLengthBits(true, 300, 400, 5 * 300 + 7), FieldBits(400 - 5 - 199));
  // Positions past every possible start leave no bits.
  EXPECT_EQ(RunOffsetBits(true, 300, 400, 201 * 300), 0);
  // The argument is the number of possible values, not the largest one: 2000 values run from 0 to
  // 1999 and need 11 bits.
  EXPECT_EQ(FieldBits(0), 0);
  EXPECT_EQ(FieldBits(1), 0);
  EXPECT_EQ(FieldBits(2), 1);
  EXPECT_EQ(FieldBits(2000), 11);
}

}  // namespace
