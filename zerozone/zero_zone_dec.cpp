// The decoding side of the zero-zone stage.
#include "zerozone/zero_zone.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <span>
#include <vector>

#include "entropy/bits.h"
#include "image/raw_image.h"
#include "zerozone/long_runs.h"
#include "zerozone/zero_block_tree.h"
#include "zerozone/zone_geometry.h"

namespace {

// Reads the zone block at the front of zone into a map of the image's cells
// (kept, removed or claimed) and the block's length in bytes.
DecodeStatus ReadZoneMap(std::span<const uint8_t> zone, int32_t width, int32_t height, std::vector<uint8_t>& map,
                         int64_t& zoneBytes) {
  if (width < 4 || height < 4) return DecodeStatus::kBadZoneBlock;
  const int64_t size = static_cast<int64_t>(width) * height;
  if (size > std::numeric_limits<int32_t>::max()) return DecodeStatus::kBadZoneBlock;
  if (zone.size() < static_cast<size_t>(kZoneRunsOffset)) return DecodeStatus::kBadZoneBlock;
  const int64_t runCount = LoadLe16(zone.data());
  if (runCount > 0 && (width <= kLongRunMinSide || height <= kLongRunMinSide || runCount > size / kMinLongRun))
    return DecodeStatus::kBadZoneBlock;

  // Long runs: their cells are claimed and always leave the planes. A run
  // starts on a cell no earlier run took, and a vertical run crosses none.
  map.assign(static_cast<size_t>(size), kRestoreRemoved);
  BitReader reader(zone, kZoneRunsOffset * 8);
  int64_t t = 0;
  for (int64_t n = 0; n < runCount; ++n) {
    LongRun run;
    if (!ReadLongRun(reader, width, height, t, run)) return DecodeStatus::kBadZoneBlock;
    const int64_t step = run.vertical ? width : 1;
    if (map[static_cast<size_t>(run.start)] != kRestoreRemoved) return DecodeStatus::kBadZoneBlock;
    for (int64_t k = 0; k < run.length; ++k) {
      uint8_t& m = map[static_cast<size_t>(run.start + k * step)];
      if (run.vertical && m != kRestoreRemoved) return DecodeStatus::kBadZoneBlock;
      m = kRestoreClaimed;
    }
  }
  const int64_t treeStart = BytesForBits(reader.position) * 8;
  if (ReadBits(reader, static_cast<int>(treeStart - reader.position)) != 0) return DecodeStatus::kBadZoneBlock;
  const int maxf = static_cast<int>(ReadBits(reader, kMaxfBits));
  if (reader.overrun) return DecodeStatus::kBadZoneBlock;
  if (maxf == 0) {
    // No tree: the runs alone, and the stage runs only with some.
    if (runCount == 0) return DecodeStatus::kBadZoneBlock;
    for (uint8_t& m : map)
      if (m == kRestoreRemoved) m = kRestoreKept;
  } else {
    if (maxf < 2 || maxf > TopLevelLimit(width, height)) return DecodeStatus::kBadZoneBlock;
    bool anyCoded = false;
    if (!ReadZeroBlockTree(reader, BuildTreeLevels(width, height, maxf), map, anyCoded) || !anyCoded)
      return DecodeStatus::kBadZoneBlock;
  }
  // The padding of the last zone byte is zero.
  zoneBytes = BytesForBits(reader.position);
  const int64_t padding = zoneBytes * 8 - reader.position;
  if (ReadBits(reader, static_cast<int>(padding)) != 0 || reader.overrun) return DecodeStatus::kBadZoneBlock;

  return DecodeStatus::kOk;
}

}  // namespace

DecodeStatus ReadZoneBlock(std::span<const uint8_t> zone, int32_t width, int32_t height,
                           std::vector<uint64_t>& keptBits, int64_t& zoneBytes, int64_t& kept) {
  std::vector<uint8_t> map;
  if (DecodeStatus s = ReadZoneMap(zone, width, height, map, zoneBytes); s != DecodeStatus::kOk) return s;
  // Eight cells at a time: the high bit of every byte that is not
  // kRestoreKept, those of the kept ones gathered into the low byte.
  std::vector<uint64_t> bits((map.size() + 63) / 64, 0);
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
  constexpr uint64_t kKept = 0x0101010101010101ull * kRestoreKept;
  const size_t words = map.size() / 64;
  int64_t count = 0;
  for (size_t w = 0; w < words; ++w) {
    uint64_t word = 0;
    for (int g = 0; g < 8; ++g) {
      const uint8_t* b = map.data() + 64 * w + 8 * static_cast<size_t>(g);
      uint64_t x = 0;
      for (int j = 0; j < 8; ++j) x |= static_cast<uint64_t>(b[j]) << (8 * j);
      const uint64_t t = x ^ kKept;                                 // a zero byte for every kept cell
      const uint64_t kept8 = ~(((t & kLow7) + kLow7) | t) & kHigh;  // its high bit set
      word |= ((kept8 * 0x0002040810204081ull) >> 56) << (8 * g);
    }
    bits[w] = word;
    count += std::popcount(word);
  }
  for (size_t i = 64 * words; i < map.size(); ++i)
    if (map[i] == kRestoreKept) {
      bits[i / 64] |= uint64_t{1} << (i % 64);
      ++count;
    }
  keptBits = std::move(bits);
  kept = count;
  return DecodeStatus::kOk;
}

DecodeStatus CountKeptCells(std::span<const uint8_t> zone, int32_t width, int32_t height, int64_t& kept) {
  std::vector<uint8_t> map;
  int64_t zoneBytes = 0;
  if (DecodeStatus s = ReadZoneMap(zone, width, height, map, zoneBytes); s != DecodeStatus::kOk) return s;
  kept = std::count(map.begin(), map.end(), kRestoreKept);
  return DecodeStatus::kOk;
}

DecodeStatus RestoreZeroZones(StreamSet& set, int32_t width, int32_t height, bool singleChannel) {
  if (set.count < 4) return DecodeStatus::kBadZoneBlock;
  std::vector<uint8_t> map;
  int64_t zoneBytes = 0;
  if (DecodeStatus s = ReadZoneMap(set[3], width, height, map, zoneBytes); s != DecodeStatus::kOk) return s;
  const int64_t size = static_cast<int64_t>(width) * height;
  size_t kept = 0;
  for (uint8_t m : map) kept += m == kRestoreKept;
  for (int p = 0; p < 3; ++p)
    if (set[p].size() != kept) return DecodeStatus::kBadZoneBlock;

  for (int p = 0; p < 3; ++p) {
    std::vector<uint8_t> plane(static_cast<size_t>(size), 0);
    if (p == 0 || !singleChannel) {
      size_t next = 0;
      for (size_t i = 0; i < plane.size(); ++i)
        if (map[i] == kRestoreKept) plane[i] = set[p][next++];
    }
    set[p] = std::move(plane);
  }
  set[3].erase(set[3].begin(), set[3].begin() + static_cast<std::ptrdiff_t>(zoneBytes));
  return DecodeStatus::kOk;
}
