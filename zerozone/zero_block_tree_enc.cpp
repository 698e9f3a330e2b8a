#include "zerozone/zero_block_tree.h"

#include <algorithm>
#include <memory>

#include "parallel/thread_pool.h"


namespace {

// Values above level 1 are kept in 64 bits: all-zero values grow with the cells of a block
// times Cost0 and leave the 32-bit range for very large images, and every
// comparison must come out as in exact arithmetic.

// Room for count values of type T at the front of scratch (aligned; scratch
// then starts after it), or in own when scratch has too little. The values
// are all written before they are read.
template <typename T>
std::span<T> GridRoom(std::span<uint8_t>& scratch, size_t count, std::vector<T>& own) {
  void* at = scratch.data();
  size_t space = scratch.size();
  if (at && std::align(alignof(T), count * sizeof(T), at, space)) {
    T* grid = static_cast<T*>(at);
    std::uninitialized_default_construct_n(grid, count);  // no code: the values' lifetimes begin
    scratch = std::span<uint8_t>(static_cast<uint8_t*>(at) + count * sizeof(T), space - count * sizeof(T));
    return {grid, count};
  }
  own.assign(count, 0);
  return own;
}

void BuildLevelOne(ZeroBlockTree& tree, std::span<const uint8_t> map, int cost0, ThreadPool* pool,
                   std::span<uint8_t>& scratch) {
  const TreeLevel& lv = tree.levels[1];
  const int64_t width = tree.levels[0].width;
  std::array<int64_t, kBlockKinds>& zeroValue = tree.allZero[1];
  for (int kind = 0; kind < kBlockKinds; ++kind) zeroValue[static_cast<size_t>(kind)] = static_cast<int64_t>(BitmapSize(lv, kind)) * (cost0 - 1);
  tree.levelOneValues = GridRoom(scratch, static_cast<size_t>(static_cast<int64_t>(lv.width) * lv.height), tree.levelOneRoom);
  const std::span<int16_t> v = tree.levelOneValues;
  const int64_t interiorZero = zeroValue[kInteriorBlock];
  ParallelFor(pool, lv.height, [&](int64_t y, int) {
    size_t b = static_cast<size_t>(y * lv.width);
    int64_t x = 0;
    if (y < lv.height - 1) {
      // The blocks of 2 x 2 cells, all but the row's last.
      const uint8_t* top = map.data() + 2 * y * width;
      const uint8_t* bottom = top + width;
      for (; x < lv.width - 1; ++x, ++b) {
        const uint8_t cells[4] = {top[2 * x], top[2 * x + 1], bottom[2 * x], bottom[2 * x + 1]};
        int zero = 0;
        int nonZero = 0;
        for (const uint8_t m : cells) {
          zero += m == kZoneZero;
          nonZero += m == kZoneNonZero;
        }
        const int claimed = 4 - zero - nonZero;
        const int64_t value = claimed == 4 ? kCoveredBlockValue : nonZero == 0 ? interiorZero : zero * cost0 + claimed - 4;
        v[b] = static_cast<int16_t>(value);
      }
    }
    for (; x < lv.width; ++x, ++b) {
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
        // Only the last column of a right-edge block and the last row of a bottom-edge block
        // consist of edge units, and where both meet the unit is a corner.
        const int unitKind = ((kind & kRightEdgeBlock) && c == cols - 1 ? kRightEdgeBlock : 0) |
                             ((kind & kBottomEdgeBlock) && r == rows - 1 ? kBottomEdgeBlock : 0);
        sum += tree.allZero[static_cast<size_t>(l - 1)][static_cast<size_t>(unitKind)] + BitmapSize(below, unitKind);
      }
    }
    // An empty mask replaces everything below it, so the units' own bitmap costs are added back.
    // With cost0 5, four units of 4 cells worth 16 give 4 * (16 + 4) - 4 = 76, which is 16 cells *
    // 5 minus one 4-bit mask.
    tree.allZero[static_cast<size_t>(l)][static_cast<size_t>(kind)] = sum - cols * rows;
  }
}

// Values of level l >= 2 from the grid below. Returns true when the level
// ends the pyramid: every block without covered units is worth describing
// and the accumulator is positive.
bool BuildLevel(ZeroBlockTree& tree, int l, int64_t& accumulator, ThreadPool* pool, std::span<uint8_t>& scratch) {
  BuildAllZeroValues(tree, l);
  const TreeLevel& lv = tree.levels[static_cast<size_t>(l)];
  const TreeLevel& below = tree.levels[static_cast<size_t>(l - 1)];
  const std::array<int64_t, kBlockKinds>& unitZero = tree.allZero[static_cast<size_t>(l - 1)];
  std::span<uint8_t> none;
  tree.values[static_cast<size_t>(l)] = GridRoom(l == 2 ? scratch : none, static_cast<size_t>(static_cast<int64_t>(lv.width) * lv.height),
                                                 tree.valuesRoom[static_cast<size_t>(l)]);
  const std::span<int64_t> v = tree.values[static_cast<size_t>(l)];
  // Every row adds to its own accumulator; the sums are exact, so their
  // order does not matter.
  std::vector<int64_t> rowAccumulator(static_cast<size_t>(lv.height), 0);
  std::vector<uint8_t> rowAllPositive(static_cast<size_t>(lv.height), 1);
  // The upper levels are small: waking the workers would cost more than
  // their rows take.
  constexpr int64_t kPoolBlocks = int64_t{1} << 14;
  ThreadPool* const rows = static_cast<int64_t>(lv.width) * lv.height >= kPoolBlocks ? pool : nullptr;
  const int64_t* grid = l > 2 ? tree.values[static_cast<size_t>(l - 1)].data() : nullptr;
  const int16_t* gridOne = l == 2 ? tree.levelOneValues.data() : nullptr;
  const int64_t interiorUnitZero = unitZero[kInteriorBlock];
  const int64_t interiorZero = tree.allZero[static_cast<size_t>(l)][kInteriorBlock];
  ParallelFor(rows, lv.height, [&](int64_t y, int) {
    int64_t rowSum = 0;
    bool allPositive = true;
    size_t b = static_cast<size_t>(y * lv.width);
    int64_t x = 0;
    // The blocks of 2 x 2 interior units (4 bits each), all but the row's
    // last; the rows of the grid below are read as pairs of values.
    auto interior = [&](const auto* below0) {
      const auto* top = below0 + 2 * y * below.width;
      const auto* bottom = top + below.width;
      for (; x < lv.width - 1; ++x, ++b) {
        const int64_t units[4] = {top[2 * x], top[2 * x + 1], bottom[2 * x], bottom[2 * x + 1]};
        int covered = 0;
        bool allZero = true;
        int64_t positive = 0;
        for (const int64_t u : units) {
          covered += u == kCoveredBlockValue;
          allZero = allZero && (u == kCoveredBlockValue || u == interiorUnitZero);
          positive += u > 0 ? u : 0;
        }
        const int64_t value = covered == 4 ? kCoveredBlockValue : allZero ? interiorZero : positive - 4;
        rowSum += covered != 4 && allZero ? 4 - 16 : 4;
        if (value <= 0 && covered == 0) allPositive = false;
        v[b] = value;
      }
    };
    if (y < lv.height - 1) {
      if (gridOne)
        interior(gridOne);
      else
        interior(grid);
    }
    for (; x < lv.width; ++x, ++b) {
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

// A piece of the writing below the split level, in the order of the bits:
// the bits of the levels above run up to skeletonEnd, then come the block's
// own bits (coded), or its cells are tagged kept (no bits).
struct TreeSegment {
  int64_t skeletonEnd = 0;
  int level = 0;
  int64_t x = 0, y = 0;
  bool coded = false;
  int worker = 0;     // whose buffer holds its bits
  int64_t start = 0;  // first bit there (a byte boundary)
  int64_t length = 0;
};

struct TreeWriter {
  const ZeroBlockTree& tree;
  std::span<uint8_t> map;
  std::span<uint8_t> buffer;
  int64_t& bitPosition;
  // With segments, the blocks of level split that are coded, and every kept
  // block of level split or above, become segments instead.
  std::vector<TreeSegment>* segments = nullptr;
  int split = 0;

  void Keep(int l, int64_t x, int64_t y) {
    if (segments && l >= split) {
      segments->push_back(TreeSegment{bitPosition, l, x, y, false});
      return;
    }
    const uint8_t tag = KeepTag(l);
    ForEachCell(tree.levels, l, x, y, [&](int64_t i) { map[static_cast<size_t>(i)] = static_cast<uint8_t>(map[static_cast<size_t>(i)] + tag); });
  }

  int64_t Value(int l, int64_t x, int64_t y) const {
    return TreeValue(tree, l, static_cast<size_t>(y * tree.levels[static_cast<size_t>(l)].width + x));
  }

  void Code(int l, int64_t x, int64_t y) {
    if (segments && l == split) {
      segments->push_back(TreeSegment{bitPosition, l, x, y, true});
      return;
    }
    if (l == 1) {
      // One bit per unclaimed cell, the first cell's lowest: 1 zero, 0
      // non-zero; +10 tags non-zero cells kept and claimed ones removed
      // (247 -> 1, 248 -> 2).
      uint32_t bits = 0;
      int count = 0;
      ForEachCell(tree.levels, 1, x, y, [&](int64_t i) {
        uint8_t& m = map[static_cast<size_t>(i)];
        const bool zero = m == kZoneZero;
        bits |= static_cast<uint32_t>(zero) << count;
        count += zero || m == kZoneNonZero;
        if (!zero) m = static_cast<uint8_t>(m + 10);
      });
      WriteBits(static_cast<int32_t>(bits), count, buffer, bitPosition);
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

  // The top-level bits and everything below them; true when a top-level
  // block was coded.
  bool WriteAll() {
    const int top = tree.topLevel;
    const TreeLevel& lv = tree.levels[static_cast<size_t>(top)];
    bool anyCoded = false;
    for (int64_t y = 0; y < lv.height; ++y) {
      for (int64_t x = 0; x < lv.width; ++x) {
        if (Value(top, x, y) > 0) {
          WriteBits(1, 1, buffer, bitPosition);
          Code(top, x, y);
          anyCoded = true;
        } else {
          WriteBits(0, 1, buffer, bitPosition);
          Keep(top, x, y);
        }
      }
    }
    return anyCoded;
  }
};

// Appends count bits of from (from its first bit) at bitPosition.
void AppendBits(const uint8_t* from, int64_t count, std::span<uint8_t> buffer, int64_t& bitPosition) {
  for (; count >= 24; count -= 24, from += 3)
    WriteBits(static_cast<int32_t>(from[0] | from[1] << 8 | from[2] << 16), 24, buffer, bitPosition);
  for (; count > 0; count -= 8, ++from) WriteBits(from[0], static_cast<int>(std::min<int64_t>(count, 8)), buffer, bitPosition);
}

}  // namespace

ZeroBlockTree BuildZeroBlockTree(std::span<const uint8_t> map, int32_t width, int32_t height, int cost0,
                                 EncodeObserver& observer, ThreadPool* pool, std::span<uint8_t> scratch) {
  ZeroBlockTree tree;
  const int limit = TopLevelLimit(width, height);
  tree.levels = BuildTreeLevels(width, height, limit);
  tree.values.resize(static_cast<size_t>(limit) + 1);
  tree.valuesRoom.resize(static_cast<size_t>(limit) + 1);
  tree.allZero.resize(static_cast<size_t>(limit) + 1);
  BuildLevelOne(tree, map, cost0, pool, scratch);
  observer.ProgressPosition(3);
  tree.topLevel = limit;
  for (int l = 2; l <= limit; ++l) {
    if (BuildLevel(tree, l, tree.topAccumulator, pool, scratch)) {
      tree.topLevel = l;
      break;
    }
  }
  tree.levels.resize(static_cast<size_t>(tree.topLevel) + 1);
  tree.values.resize(static_cast<size_t>(tree.topLevel) + 1);
  tree.valuesRoom.resize(static_cast<size_t>(tree.topLevel) + 1);
  tree.allZero.resize(static_cast<size_t>(tree.topLevel) + 1);
  observer.ProgressPosition(4);
  return tree;
}

bool WriteZeroBlockTree(const ZeroBlockTree& tree, std::span<uint8_t> map, std::span<uint8_t> buffer,
                        int64_t& bitPosition, ThreadPool* pool) {
  const int top = tree.topLevel;
  const int threads = pool ? pool->Size() : 1;
  // The split: the highest level with at least 32 blocks per thread (the
  // blocks of a photograph's zones differ widely in size), not below 2.
  int split = top;
  auto blocksOf = [&](int l) {
    return static_cast<int64_t>(tree.levels[static_cast<size_t>(l)].width) * tree.levels[static_cast<size_t>(l)].height;
  };
  while (split > 2 && blocksOf(split) < 32 * int64_t{threads}) --split;
  if (threads == 1 || top < 2 || blocksOf(split) < 2) {
    TreeWriter writer{tree, map, buffer, bitPosition};
    return writer.WriteAll();
  }
  // The levels above the split on this thread, into the skeleton; the
  // segments below it on the pool, each worker into a buffer of its own
  // (a segment of level L writes at most one bit per unit of the levels
  // below it); then the skeleton and the segments joined in order.
  std::vector<TreeSegment> segments;
  int64_t skeletonBound = blocksOf(top);
  for (int l = split; l < top; ++l) skeletonBound += blocksOf(l);
  std::vector<uint8_t> skeleton(static_cast<size_t>(BytesForBits(skeletonBound)), 0);
  int64_t skeletonBits = 0;
  TreeWriter upper{tree, map, skeleton, skeletonBits, &segments, split};
  const bool anyCoded = upper.WriteAll();
  std::vector<std::vector<uint8_t>> own(static_cast<size_t>(threads));
  std::vector<int64_t> used(static_cast<size_t>(threads), 0);
  ParallelFor(pool, static_cast<int64_t>(segments.size()), [&](int64_t item, int worker) {
    TreeSegment& segment = segments[static_cast<size_t>(item)];
    int64_t unused = 0;
    TreeWriter writer{tree, map, {}, unused};
    if (!segment.coded) {
      writer.Keep(segment.level, segment.x, segment.y);
      return;
    }
    std::vector<uint8_t>& bits = own[static_cast<size_t>(worker)];
    // The position lives here while the segment is written: the workers'
    // positions share a cache line, which every bit written would move
    // between the cores (two threads took as long as one).
    int64_t at = used[static_cast<size_t>(worker)];
    const CellRect r = BlockCells(tree.levels, segment.level, segment.x, segment.y);
    const int64_t bound = BytesForBits(2 * (r.x1 - r.x0) * (r.y1 - r.y0) + 64);
    at = BytesForBits(at) * 8;
    const int64_t room = at / 8 + bound;
    if (static_cast<int64_t>(bits.size()) < room)
      bits.resize(static_cast<size_t>(std::max(room, 2 * static_cast<int64_t>(bits.size()))), 0);
    segment.worker = worker;
    segment.start = at;
    TreeWriter below{tree, map, bits, at};
    below.Code(segment.level, segment.x, segment.y);
    segment.length = at - segment.start;
    used[static_cast<size_t>(worker)] = at;
  });
  int64_t skeletonDone = 0;
  for (const TreeSegment& segment : segments) {
    // The skeleton bits up to the segment, from where the last one stopped.
    for (; skeletonDone < segment.skeletonEnd; ++skeletonDone)
      WriteBits(skeleton[static_cast<size_t>(skeletonDone >> 3)] >> (skeletonDone & 7) & 1, 1, buffer, bitPosition);
    if (segment.coded)
      AppendBits(own[static_cast<size_t>(segment.worker)].data() + segment.start / 8, segment.length, buffer, bitPosition);
  }
  for (; skeletonDone < skeletonBits; ++skeletonDone)
    WriteBits(skeleton[static_cast<size_t>(skeletonDone >> 3)] >> (skeletonDone & 7) & 1, 1, buffer, bitPosition);
  return anyCoded;
}
