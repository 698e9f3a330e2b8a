#include "zerozone/zone_geometry.h"

#include <limits>

#include "entropy/bits.h"

int FieldBits(int64_t n) {
  if (n <= 1) return 0;
  if (n > std::numeric_limits<int32_t>::max()) return 31;
  return CeilLog2(static_cast<int32_t>(n));
}

// Counts the starts that leave room for 200 cells. At 300 x 250 with t = 0, a vertical run has 51
// * 300 = 15300 starts, so 14 bits.
int RunOffsetBits(bool vertical, int32_t width, int32_t height, int64_t t) {
  const int64_t w = width;
  if (vertical) return FieldBits((static_cast<int64_t>(height) - (kMinLongRun - 1)) * w - t);
  return FieldBits(w * height - t - (kMinLongRun - 1));
}

// Starting in row 40 of 250, a vertical run can have 11 lengths, 200 to 210, so 4 bits.
int RunLengthBits(bool vertical, int32_t width, int32_t height, int64_t start) {
  if (vertical) return FieldBits(static_cast<int64_t>(height) - start / width - (kMinLongRun - 1));
  return FieldBits(static_cast<int64_t>(width) - start % width - (kMinLongRun - 1));
}

int TopLevelLimit(int32_t width, int32_t height) {
  int32_t m = std::min(width, height);
  int levels = 0;
  while (m > 1) {
    m /= 2;
    ++levels;
  }
  return levels;
}

// A 13 x 8 image gives 6 x 4 blocks with oddWidth 1, then 3 x 2.
std::vector<TreeLevel> BuildTreeLevels(int32_t width, int32_t height, int top) {
  std::vector<TreeLevel> levels(static_cast<size_t>(top) + 1);
  levels[0] = TreeLevel{width, height, 0, 0};
  for (size_t l = 1; l < levels.size(); ++l) {
    const TreeLevel& below = levels[l - 1];
    levels[l] = TreeLevel{below.width / 2, below.height / 2, below.width % 2, below.height % 2};
  }
  return levels;
}

// For 8 x 8 cells and top 2: 4 + 64 + 16 = 84 bits.
int64_t TreeBitBound(const std::vector<TreeLevel>& levels, int top) {
  int64_t bits = static_cast<int64_t>(levels[static_cast<size_t>(top)].width) * levels[static_cast<size_t>(top)].height;
  for (int l = 0; l < top; ++l)
    bits += static_cast<int64_t>(levels[static_cast<size_t>(l)].width) * levels[static_cast<size_t>(l)].height;
  return bits;
}
