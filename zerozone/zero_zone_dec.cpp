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

// Reads the zone block at the front of zone into the bits of the image's
// kept cells (cell i is bit i % 64 of word i / 64, raster order) and the
// block's length in bytes.
DecodeStatus ReadKeptCells(std::span<const uint8_t> zone, int32_t width, int32_t height, std::vector<uint64_t>& kept,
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
  const auto words = static_cast<size_t>((size + 63) / 64);
  std::vector<uint64_t> claimed(words, 0);
  auto isClaimed = [&](int64_t i) { return (claimed[static_cast<size_t>(i / 64)] >> (i % 64)) & 1; };
  auto claim = [&](int64_t i) { claimed[static_cast<size_t>(i / 64)] |= uint64_t{1} << (i % 64); };
  BitReader reader(zone, kZoneRunsOffset * 8);
  int64_t t = 0;
  for (int64_t n = 0; n < runCount; ++n) {
    LongRun run;
    if (!ReadLongRun(reader, width, height, t, run)) return DecodeStatus::kBadZoneBlock;
    if (isClaimed(run.start)) return DecodeStatus::kBadZoneBlock;
    if (run.vertical) {
      for (int64_t k = 0; k < run.length; ++k) {
        const int64_t i = run.start + k * width;
        if (isClaimed(i)) return DecodeStatus::kBadZoneBlock;
        claim(i);
      }
    } else {
      for (int64_t k = 0; k < run.length; ++k) claim(run.start + k);
    }
  }
  const int64_t treeStart = BytesForBits(reader.position) * 8;
  if (ReadBits(reader, static_cast<int>(treeStart - reader.position)) != 0) return DecodeStatus::kBadZoneBlock;
  const int maxf = static_cast<int>(ReadBits(reader, kMaxfBits));
  if (reader.overrun) return DecodeStatus::kBadZoneBlock;
  std::vector<uint64_t> bits(words, 0);
  if (maxf == 0) {
    // No tree: the runs alone, and the stage runs only with some.
    if (runCount == 0) return DecodeStatus::kBadZoneBlock;
    for (size_t w = 0; w < words; ++w) bits[w] = ~claimed[w];
    if (size % 64 != 0) bits[words - 1] &= (uint64_t{1} << (size % 64)) - 1;
  } else {
    if (maxf < 2 || maxf > TopLevelLimit(width, height)) return DecodeStatus::kBadZoneBlock;
    bool anyCoded = false;
    if (!ReadZeroBlockTree(reader, BuildTreeLevels(width, height, maxf), claimed, bits, anyCoded) || !anyCoded)
      return DecodeStatus::kBadZoneBlock;
  }
  // The padding of the last zone byte is zero.
  zoneBytes = BytesForBits(reader.position);
  const int64_t padding = zoneBytes * 8 - reader.position;
  if (ReadBits(reader, static_cast<int>(padding)) != 0 || reader.overrun) return DecodeStatus::kBadZoneBlock;
  kept = std::move(bits);
  return DecodeStatus::kOk;
}

int64_t CountBits(const std::vector<uint64_t>& bits) {
  int64_t count = 0;
  for (const uint64_t w : bits) count += std::popcount(w);
  return count;
}

}  // namespace

DecodeStatus ReadZoneBlock(std::span<const uint8_t> zone, int32_t width, int32_t height,
                           std::vector<uint64_t>& keptBits, int64_t& zoneBytes, int64_t& kept) {
  std::vector<uint64_t> bits;
  if (DecodeStatus s = ReadKeptCells(zone, width, height, bits, zoneBytes); s != DecodeStatus::kOk) return s;
  kept = CountBits(bits);
  keptBits = std::move(bits);
  return DecodeStatus::kOk;
}

DecodeStatus CountKeptCells(std::span<const uint8_t> zone, int32_t width, int32_t height, int64_t& kept) {
  std::vector<uint64_t> bits;
  int64_t zoneBytes = 0;
  if (DecodeStatus s = ReadKeptCells(zone, width, height, bits, zoneBytes); s != DecodeStatus::kOk) return s;
  kept = CountBits(bits);
  return DecodeStatus::kOk;
}

DecodeStatus RestoreZeroZones(StreamSet& set, int32_t width, int32_t height, bool singleChannel) {
  if (set.count < 4) return DecodeStatus::kBadZoneBlock;
  std::vector<uint64_t> bits;
  int64_t zoneBytes = 0;
  if (DecodeStatus s = ReadKeptCells(set[3], width, height, bits, zoneBytes); s != DecodeStatus::kOk) return s;
  const int64_t size = static_cast<int64_t>(width) * height;
  const auto kept = static_cast<size_t>(CountBits(bits));
  for (int p = 0; p < 3; ++p)
    if (set[p].size() != kept) return DecodeStatus::kBadZoneBlock;

  for (int p = 0; p < 3; ++p) {
    std::vector<uint8_t> plane(static_cast<size_t>(size), 0);
    if (p == 0 || !singleChannel) {
      size_t next = 0;
      for (size_t i = 0; i < plane.size(); ++i)
        if ((bits[i / 64] >> (i % 64)) & 1) plane[i] = set[p][next++];
    }
    set[p] = std::move(plane);
  }
  set[3].erase(set[3].begin(), set[3].begin() + static_cast<std::ptrdiff_t>(zoneBytes));
  return DecodeStatus::kOk;
}
