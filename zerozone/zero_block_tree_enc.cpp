#include "zerozone/zero_block_tree.h"

#include "parallel/thread_pool.h"


namespace {

// Values above level 1 are kept in 64 bits: all-zero values grow with the cells of a block
// times Cost0 and leave the 32-bit range for very large images, and every
// comparison must come out as in exact arithmetic.

void BuildLevelOne(ZeroBlockTree& tree, std::span<const uint8_t> map, int cost0, ThreadPool* pool) {
  const TreeLevel& lv = tree.levels[1];
  std::array<int64_t, kBlockKinds>& zeroValue = tree.allZero[1];
  for (int kind = 0; kind < kBlockKinds; ++kind) zeroValue[static_cast<size_t>(kind)] = static_cast<int64_t>(BitmapSize(lv, kind)) * (cost0 - 1);
  std::vector<int16_t>& v = tree.levelOneValues;
  v.resize(static_cast<size_t>(static_cast<int64_t>(lv.width) * lv.height));
  ParallelFor(pool, lv.height, [&](int64_t y, int) {
    size_t b = static_cast<size_t>(y * lv.width);
    for (int64_t x = 0; x < lv.width; ++x, ++b) {
      int64_t claimed = 0;
      int64_t zero = 0;
      int64_t n = 0;
      ForEachCell(tree.levels, 1, x, y, [&](int64_t i) {
        const uint8_t m = map[static_cast<size_t>(i)];
        ++n;
        if (m == kZoneZero)
          ++zero;
        else if (m != kZoneNonZero)
          ++claimed;
      });
      int64_t value;
      if (claimed == n)
        value = kCoveredBlockValue;
      else if (claimed + zero == n)
        value = zeroValue[static_cast<size_t>(BlockKind(lv, x, y))];
      else
        value = zero * cost0 + claimed - n;
      v[b] = static_cast<int16_t>(value);
    }
  });
}

// All-zero values of level l: for every unit, its own all-zero value plus its
// bitmap size, minus the block's own bitmap size.
void BuildAllZeroValues(ZeroBlockTree& tree, int l) {
  const TreeLevel& lv = tree.levels[static_cast<size_t>(l)];
  const TreeLevel& below = tree.levels[static_cast<size_t>(l - 1)];
  for (int kind = 0; kind < kBlockKinds; ++kind) {
    const int cols = UnitColumns(lv, kind);
    const int rows = UnitRows(lv, kind);
    int64_t sum = 0;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const int unitKind = ((kind & kRightEdgeBlock) && c == cols - 1 ? kRightEdgeBlock : 0) |
                             ((kind & kBottomEdgeBlock) && r == rows - 1 ? kBottomEdgeBlock : 0);
        sum += tree.allZero[static_cast<size_t>(l - 1)][static_cast<size_t>(unitKind)] + BitmapSize(below, unitKind);
      }
    }
    tree.allZero[static_cast<size_t>(l)][static_cast<size_t>(kind)] = sum - cols * rows;
  }
}

// Values of level l >= 2 from the grid below. Returns true when the level
// ends the pyramid: every block without covered units is worth describing
// and the accumulator is positive.
bool BuildLevel(ZeroBlockTree& tree, int l, int64_t& accumulator, ThreadPool* pool) {
  BuildAllZeroValues(tree, l);
  const TreeLevel& lv = tree.levels[static_cast<size_t>(l)];
  const TreeLevel& below = tree.levels[static_cast<size_t>(l - 1)];
  const std::array<int64_t, kBlockKinds>& unitZero = tree.allZero[static_cast<size_t>(l - 1)];
  std::vector<int64_t>& v = tree.values[static_cast<size_t>(l)];
  v.assign(static_cast<size_t>(static_cast<int64_t>(lv.width) * lv.height), 0);
  // Every row adds to its own accumulator; the sums are exact, so their
  // order does not matter.
  std::vector<int64_t> rowAccumulator(static_cast<size_t>(lv.height), 0);
  std::vector<uint8_t> rowAllPositive(static_cast<size_t>(lv.height), 1);
  // The upper levels are small: waking the workers would cost more than
  // their rows take.
  constexpr int64_t kPoolBlocks = int64_t{1} << 14;
  ThreadPool* const rows = static_cast<int64_t>(lv.width) * lv.height >= kPoolBlocks ? pool : nullptr;
  ParallelFor(rows, lv.height, [&](int64_t y, int) {
    int64_t rowSum = 0;
    bool allPositive = true;
    size_t b = static_cast<size_t>(y * lv.width);
    for (int64_t x = 0; x < lv.width; ++x, ++b) {
      const int kind = BlockKind(lv, x, y);
      const int64_t n = BitmapSize(lv, kind);
      int64_t covered = 0;
      int64_t positive = 0;
      int64_t unitSizes = 0;
      bool allZero = true;
      ForEachUnit(tree.levels, l, x, y, [&](int64_t ux, int64_t uy, int) {
        const int unitKind = BlockKind(below, ux, uy);
        const int64_t value = TreeValue(tree, l - 1, static_cast<size_t>(uy * below.width + ux));
        unitSizes += BitmapSize(below, unitKind);
        if (value == kCoveredBlockValue)
          ++covered;
        else if (value != unitZero[static_cast<size_t>(unitKind)])
          allZero = false;
        if (value > 0) positive += value;
      });
      int64_t value;
      if (covered == n) {
        value = kCoveredBlockValue;
        rowSum += n;
      } else if (allZero) {
        value = tree.allZero[static_cast<size_t>(l)][static_cast<size_t>(kind)];
        rowSum += n - unitSizes;
      } else {
        value = positive - n;
        rowSum += n;
      }
      if (value <= 0 && covered == 0) allPositive = false;
      v[b] = value;
    }
    rowAccumulator[static_cast<size_t>(y)] = rowSum;
    rowAllPositive[static_cast<size_t>(y)] = allPositive;
  });
  accumulator = 0;
  bool allPositive = true;
  for (int64_t y = 0; y < lv.height; ++y) {
    accumulator += rowAccumulator[static_cast<size_t>(y)];
    allPositive = allPositive && rowAllPositive[static_cast<size_t>(y)];
  }
  return allPositive && accumulator > 0;
}

struct TreeWriter {
  const ZeroBlockTree& tree;
  std::span<uint8_t> map;
  std::span<uint8_t> buffer;
  int64_t& bitPosition;

  void Keep(int l, int64_t x, int64_t y) {
    const uint8_t tag = KeepTag(l);
    ForEachCell(tree.levels, l, x, y, [&](int64_t i) { map[static_cast<size_t>(i)] = static_cast<uint8_t>(map[static_cast<size_t>(i)] + tag); });
  }

  int64_t Value(int l, int64_t x, int64_t y) const {
    return TreeValue(tree, l, static_cast<size_t>(y * tree.levels[static_cast<size_t>(l)].width + x));
  }

  void Code(int l, int64_t x, int64_t y) {
    if (l == 1) {
      ForEachCell(tree.levels, 1, x, y, [&](int64_t i) {
        uint8_t& m = map[static_cast<size_t>(i)];
        if (m == kZoneZero) {
          WriteBits(1, 1, buffer, bitPosition);
        } else if (m == kZoneNonZero) {
          WriteBits(0, 1, buffer, bitPosition);
          m = static_cast<uint8_t>(m + 10);
        } else {
          m = static_cast<uint8_t>(m + 10);  // 247 -> 1, 248 -> 2
        }
      });
      return;
    }
    const TreeLevel& lv = tree.levels[static_cast<size_t>(l)];
    const int kind = BlockKind(lv, x, y);
    const int n = BitmapSize(lv, kind);
    if (Value(l, x, y) == tree.allZero[static_cast<size_t>(l)][static_cast<size_t>(kind)]) {
      WriteBits(0, n, buffer, bitPosition);
      return;
    }
    int32_t mask = 0;
    ForEachUnit(tree.levels, l, x, y, [&](int64_t ux, int64_t uy, int k) {
      if (Value(l - 1, ux, uy) > 0)
        mask |= 1 << k;
      else
        Keep(l - 1, ux, uy);
    });
    WriteBits(mask, n, buffer, bitPosition);
    ForEachUnit(tree.levels, l, x, y, [&](int64_t ux, int64_t uy, int k) {
      if (mask & (1 << k)) Code(l - 1, ux, uy);
    });
  }
};

}  // namespace

ZeroBlockTree BuildZeroBlockTree(std::span<const uint8_t> map, int32_t width, int32_t height, int cost0,
                                 EncodeObserver& observer, ThreadPool* pool) {
  ZeroBlockTree tree;
  const int limit = TopLevelLimit(width, height);
  tree.levels = BuildTreeLevels(width, height, limit);
  tree.values.resize(static_cast<size_t>(limit) + 1);
  tree.allZero.resize(static_cast<size_t>(limit) + 1);
  BuildLevelOne(tree, map, cost0, pool);
  observer.ProgressPosition(3);
  tree.topLevel = limit;
  for (int l = 2; l <= limit; ++l) {
    if (BuildLevel(tree, l, tree.topAccumulator, pool)) {
      tree.topLevel = l;
      break;
    }
  }
  tree.levels.resize(static_cast<size_t>(tree.topLevel) + 1);
  tree.values.resize(static_cast<size_t>(tree.topLevel) + 1);
  tree.allZero.resize(static_cast<size_t>(tree.topLevel) + 1);
  observer.ProgressPosition(4);
  return tree;
}

bool WriteZeroBlockTree(const ZeroBlockTree& tree, std::span<uint8_t> map, std::span<uint8_t> buffer,
                        int64_t& bitPosition, ThreadPool* pool) {
  const int top = tree.topLevel;
  const TreeLevel& lv = tree.levels[static_cast<size_t>(top)];
  const int64_t blocks = static_cast<int64_t>(lv.width) * lv.height;
  if (pool && pool->Size() > 1 && blocks > 1) {
    // Every top-level block covers cells of its own: its bits go to a buffer
    // of its own (at most one bit per cell and unit below it, and its own
    // bit), appended in block order afterwards.
    struct Piece {
      std::vector<uint8_t> bits;
      int64_t length = 0;
      bool coded = false;
    };
    std::vector<Piece> pieces(static_cast<size_t>(blocks));
    ParallelFor(pool, blocks, [&](int64_t b, int) {
      Piece& piece = pieces[static_cast<size_t>(b)];
      const int64_t x = b % lv.width, y = b / lv.width;
      const CellRect r = BlockCells(tree.levels, top, x, y);
      const int64_t cells = (r.x1 - r.x0) * (r.y1 - r.y0);
      piece.bits.assign(static_cast<size_t>(BytesForBits(2 * cells + 64)), 0);
      TreeWriter writer{tree, map, piece.bits, piece.length};
      if (writer.Value(top, x, y) > 0) {
        WriteBits(1, 1, piece.bits, piece.length);
        writer.Code(top, x, y);
        piece.coded = true;
      } else {
        WriteBits(0, 1, piece.bits, piece.length);
        writer.Keep(top, x, y);
      }
    });
    bool anyCoded = false;
    for (const Piece& piece : pieces) {
      anyCoded = anyCoded || piece.coded;
      const int64_t whole = piece.length / 8;
      for (int64_t i = 0; i < whole; ++i) WriteBits(piece.bits[static_cast<size_t>(i)], 8, buffer, bitPosition);
      if (piece.length % 8)
        WriteBits(piece.bits[static_cast<size_t>(whole)], static_cast<int>(piece.length % 8), buffer, bitPosition);
    }
    return anyCoded;
  }
  TreeWriter writer{tree, map, buffer, bitPosition};
  bool anyCoded = false;
  for (int64_t y = 0; y < lv.height; ++y) {
    for (int64_t x = 0; x < lv.width; ++x) {
      if (writer.Value(top, x, y) > 0) {
        WriteBits(1, 1, buffer, bitPosition);
        writer.Code(top, x, y);
        anyCoded = true;
      } else {
        WriteBits(0, 1, buffer, bitPosition);
        writer.Keep(top, x, y);
      }
    }
  }
  return anyCoded;
}
