#include "zerozone/long_runs.h"

#include <cstring>

#include "zerozone/zone_geometry.h"

namespace {

// The first cell of row from x on that is not a non-zero cell, or width.
// Photographs have few zero cells: the scan looks at 32 cells a step.
int32_t SkipNonZeroCells(const uint8_t* row, int32_t x, int32_t width) {
  constexpr uint64_t kNonZeroWord = 0x0101010101010101ull * kZoneNonZero;
  while (x + 32 <= width) {
    uint64_t v[4];
    std::memcpy(v, row + x, sizeof v);
    if (((v[0] ^ kNonZeroWord) | (v[1] ^ kNonZeroWord) | (v[2] ^ kNonZeroWord) | (v[3] ^ kNonZeroWord)) != 0) break;
    x += 32;
  }
  while (x < width && row[x] == kZoneNonZero) ++x;
  return x;
}

}  // namespace

bool LongRunsApply(int32_t width, int32_t height, int64_t zeroCells) {
  const int64_t size = static_cast<int64_t>(width) * height;
  return width > kLongRunMinSide && height > kLongRunMinSide && zeroCells < (4 * size) / 5;
}

void AppendLongRun(const LongRun& run, int32_t width, int32_t height, int64_t& t, std::vector<uint8_t>& bits,
                   int64_t& bitPosition) {
  // A record takes at most 1 + 31 + 31 bits; keep room for a whole one.
  const size_t needed = static_cast<size_t>(BytesForBits(bitPosition + 64));
  if (bits.size() < needed) bits.resize(std::max(needed, bits.size() * 2));
  const int offsetBits = RunOffsetBits(run.vertical, width, height, t);
  const int lengthBits = RunLengthBits(run.vertical, width, height, run.start);
  WriteBits(run.vertical ? 1 : 0, 1, bits, bitPosition);
  WriteBits(static_cast<int32_t>(run.start - t), offsetBits, bits, bitPosition);
  WriteBits(run.length - kMinLongRun, lengthBits, bits, bitPosition);
  t = run.vertical ? run.start + 1 : run.start + run.length;
}

LongRunSearch FindLongRuns(std::span<uint8_t> map, int32_t width, int32_t height) {
  LongRunSearch search;
  const int64_t w = width;
  int64_t t = 0;
  // For every column, the row where the stretch of zero cells that the last
  // vertical walk in it found ends. Cells below the scanned row change only
  // through vertical runs that start above them in the same stretch, so the
  // walk is done once per stretch.
  std::vector<int32_t> columnEnd(static_cast<size_t>(width), 0);

  auto record = [&](const LongRun& run) {
    search.runs.push_back(run);
    AppendLongRun(run, width, height, t, search.bits, search.bitCount);
    return static_cast<int32_t>(search.runs.size()) >= kMaxLongRuns;
  };

  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = map.data() + y * w;
    int32_t x = 0;
    while (x < width) {
      if (row[x] == kZoneNonZero) {
        x = SkipNonZeroCells(row, x, width);
        continue;
      }
      // A stretch of the row up to the next non-zero cell: every horizontal
      // walk from inside it ends at its end. Only 0 and 248 occur in it, and
      // only the scanned cell itself can still turn from 0 into 248.
      int32_t end = x;
      int64_t fresh = 0;
      while (end < width && row[end] != kZoneNonZero) {
        if (row[end] == kZoneZero) ++fresh;
        ++end;
      }
      while (x < end) {
        if (row[x] != kZoneZero) {
          ++x;
          continue;
        }
        const int64_t i = y * w + x;
        if (columnEnd[static_cast<size_t>(x)] <= y) {
          int32_t r = y;
          while (r < height && map[static_cast<size_t>(r * w + x)] == kZoneZero) ++r;
          columnEnd[static_cast<size_t>(x)] = r;
        }
        const int64_t j = columnEnd[static_cast<size_t>(x)] - y;
        const int64_t o = end - x;
        if (fresh >= kMinLongRun && j < fresh) {
          search.claimed += fresh;
          for (int32_t k = x; k < end; ++k) row[k] = kZoneHorizontalRun;
          const bool full = record(LongRun{i, static_cast<int32_t>(o), false});
          x = end;
          fresh = 0;
          if (full) return search;
          continue;
        }
        bool full = false;
        if (j >= kMinLongRun) {
          search.claimed += j;
          for (int64_t k = 0; k < j; ++k) map[static_cast<size_t>(i + k * w)] = kZoneVerticalRun;
          full = record(LongRun{i, static_cast<int32_t>(j), true});
        }
        --fresh;
        ++x;
        if (full) return search;
      }
    }
  }
  return search;
}
