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

struct ZeroBlockTree {
  std::vector<TreeLevel> levels;                     // 0 .. topLevel
  std::vector<std::vector<int64_t>> values;          // per level >= 1, one per block, row-major
  std::vector<std::array<int64_t, kBlockKinds>> allZero;  // per level >= 1: value of an all-zero block
  int topLevel = 0;                                  // r
  int64_t topAccumulator = 0;                        // the level accumulator of the top level
};

// Builds the levels, the all-zero values and the value grids over the map
// (values 0, 10, 247, 248) and settles the top level. Sets progress position
// 3 after level 1 and 4 after the last level. min(width, height) >= 4.
ZeroBlockTree BuildZeroBlockTree(std::span<const uint8_t> map, int32_t width, int32_t height, int cost0,
                                 EncodeObserver& observer);

// Writes the top-level bits and the coded blocks' contents at bitPosition and
// tags the map. Returns true when at least one top-level block was coded.
bool WriteZeroBlockTree(const ZeroBlockTree& tree, std::span<uint8_t> map, std::span<uint8_t> buffer,
                        int64_t& bitPosition);

// Restorer's map values: cells that leave the planes stay kRestoreRemoved (or
// kRestoreClaimed for long-run cells); the tree sets kept cells to
// kRestoreKept.
inline constexpr uint8_t kRestoreRemoved = 0;
inline constexpr uint8_t kRestoreClaimed = 1;
inline constexpr uint8_t kRestoreKept = 2;

// Reads the tree of the given top level and marks kept cells. The map holds
// kRestoreRemoved or kRestoreClaimed on entry. Sets anyCoded when a
// top-level block was coded. False when the bits run out.
bool ReadZeroBlockTree(BitReader& reader, const std::vector<TreeLevel>& levels, std::span<uint8_t> map,
                       bool& anyCoded);
