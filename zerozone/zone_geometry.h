// Geometry of the zero-zone description, shared by the coder and the
// restorer: the zone map values, the long-run field widths, the pyramid of
// block levels with their block kinds, and the order in which a block's units
// and cells are visited. Everything that decides which bit belongs to which
// cell is defined here once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

// Zone map values while the stage runs (one byte per cell).
inline constexpr uint8_t kZoneZero = 0;             // zero cell, not claimed
inline constexpr uint8_t kZoneNonZero = 10;         // non-zero cell
inline constexpr uint8_t kZoneHorizontalRun = 247;  // claimed by a horizontal long run
inline constexpr uint8_t kZoneVerticalRun = 248;    // claimed by a vertical long run

// A claimed cell is one that a long run took: neither zero nor non-zero.
constexpr bool IsClaimedZoneValue(uint8_t v) { return v != kZoneZero && v != kZoneNonZero; }
// After the tree has tagged the map, these cells leave the planes.
constexpr bool IsRemovedZoneValue(uint8_t v) { return v < 10 || v >= 200; }

// Long runs: at least this many cells, at most this many runs per image.
inline constexpr int32_t kMinLongRun = 200;
inline constexpr int32_t kMaxLongRuns = 65535;
// Long runs are looked for only when both sides exceed this.
inline constexpr int32_t kLongRunMinSide = 200;

// Zone block layout: N in two bytes, then the run records from byte 2.
inline constexpr int64_t kZoneRunsOffset = 2;
inline constexpr int kMaxfBits = 8;

// Value of a block whose cells are all claimed by long runs.
inline constexpr int64_t kCoveredBlockValue = -100;
// Kept blocks add 10 + min(level, kMaxTag) to their cells.
inline constexpr int kMaxTag = 7;
constexpr uint8_t KeepTag(int level) { return static_cast<uint8_t>(10 + std::min(level, kMaxTag)); }

// Width of a field that holds values below n (0 for n <= 1). The arguments
// of the stage never exceed the cell count, which is below 2^31.
int FieldBits(int64_t n);

// Field widths of a long-run record. t is the next free position, start the
// run's first cell.
int RunOffsetBits(bool vertical, int32_t width, int32_t height, int64_t t);
int RunLengthBits(bool vertical, int32_t width, int32_t height, int64_t start);

// One level of the block pyramid. Level 0 is the grid of cells; level L >= 1
// has floor(W(L-1)/2) x floor(H(L-1)/2) blocks. oddWidth and oddHeight are
// the parities of the level below (0 for level 0): an odd level below gives
// the last block column or row a third unit.
struct TreeLevel {
  int32_t width = 0;
  int32_t height = 0;
  int32_t oddWidth = 0;
  int32_t oddHeight = 0;
};

// Block kinds, from the position alone: bit 0 right edge, bit 1 bottom edge.
inline constexpr int kInteriorBlock = 0;
inline constexpr int kRightEdgeBlock = 1;
inline constexpr int kBottomEdgeBlock = 2;
inline constexpr int kCornerBlock = 3;
inline constexpr int kBlockKinds = 4;

// The number of integer halvings that bring min(width, height) down to 1:
// the highest level the tree may use.
int TopLevelLimit(int32_t width, int32_t height);

// Levels 0 .. top of an image.
std::vector<TreeLevel> BuildTreeLevels(int32_t width, int32_t height, int top);

inline int BlockKind(const TreeLevel& level, int64_t x, int64_t y) {
  return (x == level.width - 1 ? kRightEdgeBlock : 0) | (y == level.height - 1 ? kBottomEdgeBlock : 0);
}
// Unit columns and rows of a block of the given kind (2 or 3 each).
inline int UnitColumns(const TreeLevel& level, int kind) {
  return 2 + ((kind & kRightEdgeBlock) ? level.oddWidth : 0);
}
inline int UnitRows(const TreeLevel& level, int kind) {
  return 2 + ((kind & kBottomEdgeBlock) ? level.oddHeight : 0);
}
// Bits of a block's mask: its number of units (cells at level 1).
inline int BitmapSize(const TreeLevel& level, int kind) { return UnitColumns(level, kind) * UnitRows(level, kind); }

// The cells of block (x, y) of level L: columns x0 .. x1-1, rows y0 .. y1-1.
// A block of the last column or row reaches to the image edge.
struct CellRect {
  int64_t x0 = 0;
  int64_t y0 = 0;
  int64_t x1 = 0;
  int64_t y1 = 0;
};
inline CellRect BlockCells(const std::vector<TreeLevel>& levels, int level, int64_t x, int64_t y) {
  const TreeLevel& lv = levels[static_cast<size_t>(level)];
  CellRect r;
  r.x0 = x << level;
  r.y0 = y << level;
  r.x1 = (x == lv.width - 1) ? levels[0].width : (x + 1) << level;
  r.y1 = (y == lv.height - 1) ? levels[0].height : (y + 1) << level;
  return r;
}

// Calls f(unitX, unitY, k) for the level-(L-1) units of block (x, y) of level
// L >= 1, rows from the top and units from the left; k counts from 0 and is
// the unit's bit in the block's mask.
template <class F>
void ForEachUnit(const std::vector<TreeLevel>& levels, int level, int64_t x, int64_t y, F&& f) {
  const TreeLevel& lv = levels[static_cast<size_t>(level)];
  const int kind = BlockKind(lv, x, y);
  const int cols = UnitColumns(lv, kind);
  const int rows = UnitRows(lv, kind);
  int k = 0;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) f(2 * x + c, 2 * y + r, k++);
}

// Calls f(cellIndex) for every cell of a block, rows from the top and cells
// from the left (cell index = row * width + column).
template <class F>
void ForEachCell(const std::vector<TreeLevel>& levels, int level, int64_t x, int64_t y, F&& f) {
  const CellRect r = BlockCells(levels, level, x, y);
  const int64_t width = levels[0].width;
  for (int64_t row = r.y0; row < r.y1; ++row)
    for (int64_t col = r.x0; col < r.x1; ++col) f(row * width + col);
}

// Upper bound of the tree bits for top level r: one bit per top-level block
// and at most one bit per unit of every level below it.
int64_t TreeBitBound(const std::vector<TreeLevel>& levels, int top);
