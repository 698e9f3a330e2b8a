// The zero-block tree: a pyramid of 2x2-unit blocks over the zone map whose
// values estimate, in bits, what describing a block saves. Building gives
// every block of every level a value and settles the top level; writing
// emits the top-level bits with the coded blocks' contents and tags every
// cell of the map; reading is the restorer's mirror of writing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "entropy/bits.h"
#include "rwc/observer.h"
#include "zerozone/zone_geometry.h"

class ThreadPool;

struct ZeroBlockTree {
  // Moved, never copied: the grids' spans would go on pointing at the
  // original's memory.
  ZeroBlockTree() = default;
  ZeroBlockTree(ZeroBlockTree&&) = default;
  ZeroBlockTree& operator=(ZeroBlockTree&&) = default;
  ZeroBlockTree(const ZeroBlockTree&) = delete;
  ZeroBlockTree& operator=(const ZeroBlockTree&) = delete;

  std::vector<TreeLevel> levels;                     // 0 .. topLevel
  // Level 1 (a quarter of a value per cell) in 16 bits: its blocks have at
  // most 3 x 3 cells, so a value lies within -100 ... 9 * 20.
  std::span<int16_t> levelOneValues;
  std::vector<std::span<int64_t>> values;            // per level >= 2, one per block, row-major
  // The grids' memory: the caller's scratch memory for levels 1 and 2 when
  // it has room, else these.
  std::vector<int16_t> levelOneRoom;
  std::vector<std::vector<int64_t>> valuesRoom;
  std::vector<std::array<int64_t, kBlockKinds>> allZero;  // per level >= 1: value of an all-zero block
  int topLevel = 0;                                  // r
  int64_t topAccumulator = 0;                        // the level accumulator of the top level
};

// Value of block index (row-major) of level l >= 1.
inline int64_t TreeValue(const ZeroBlockTree& tree, int l, size_t index) {
  return l == 1 ? tree.levelOneValues[index] : tree.values[static_cast<size_t>(l)][index];
}

// Builds the levels, the all-zero values and the value grids over the map
// (values 0, 10, 247, 248) and settles the top level. Sets progress position
// 3 after level 1 and 4 after the last level. min(width, height) >= 4. The
// rows of a level are valued on the pool when there is one (null: one
// thread); the result does not depend on it. The grids of levels 1 and 2
// lie in scratch when it has room for them (what it held is lost; it must
// outlive the tree).
ZeroBlockTree BuildZeroBlockTree(std::span<const uint8_t> map, int32_t width, int32_t height, int cost0,
                                 EncodeObserver& observer, ThreadPool* pool = nullptr,
                                 std::span<uint8_t> scratch = {});

// Writes the top-level bits and the coded blocks' contents at bitPosition and
// tags the map. Returns true when at least one top-level block was coded.
// With a pool, the top-level blocks are written apart on it and their bits
// joined in order: the same bits and map.
bool WriteZeroBlockTree(const ZeroBlockTree& tree, std::span<uint8_t> map, std::span<uint8_t> buffer,
                        int64_t& bitPosition, ThreadPool* pool = nullptr);

// Reads the tree of the given top level and sets the bits of the kept cells
// in kept. Cells are bits in raster order (cell i is bit i % 64 of word
// i / 64); claimed holds the long runs' cells, which the tree never keeps
// and whose level-one bits it does not read; kept is clear on entry. Sets
// anyCoded when a top-level block was coded. False when the bits run out.
bool ReadZeroBlockTree(BitReader& reader, const std::vector<TreeLevel>& levels, std::span<const uint64_t> claimed,
                       std::span<uint64_t> kept, bool& anyCoded);
