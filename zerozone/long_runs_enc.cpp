#include "zerozone/long_runs.h"

#include <algorithm>
#include <cstring>

#include "parallel/thread_pool.h"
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

// For every row, whether a run can start in it: a row of the map as given
// (only 0 and 10) with 200 zero cells in a line, or with a zero cell that
// starts 200 zero cells down its column. Claiming cells only turns zeros into
// 247 and 248, so a row without either never gets a run, and skipping it
// leaves the search unchanged (the walks down the columns are redone from
// the rows that are scanned, with the same ends). Rows are marked by pieces
// of rows (horizontal lines) and by strips of columns walked upwards with a
// count of zeros below every cell (vertical lines), on the pool. A line of
// 200 zeros down a column holds two whole pieces of 64 rows one above the
// other: the pieces also note their columns of zeros alone, and only strips
// with a column of two such pieces are walked.
std::vector<uint8_t> RowsWhereRunsCanStart(std::span<const uint8_t> map, int32_t width, int32_t height,
                                           ThreadPool* pool) {
  const int64_t w = width;
  std::vector<uint8_t> horizontal(static_cast<size_t>(height), 0);
  constexpr int32_t kRowsPerPiece = 64;
  static_assert(2 * kRowsPerPiece + kRowsPerPiece - 1 <= kMinLongRun);
  const int64_t pieces = (height + kRowsPerPiece - 1) / kRowsPerPiece;
  std::vector<uint8_t> zeroColumns(static_cast<size_t>(pieces * w));  // per piece, per column
  ParallelFor(pool, pieces, [&](int64_t piece, int) {
    uint8_t* zeros = zeroColumns.data() + piece * w;
    std::fill_n(zeros, w, uint8_t{1});
    const int32_t y1 = std::min<int32_t>(height, static_cast<int32_t>(piece + 1) * kRowsPerPiece);
    for (int32_t y = static_cast<int32_t>(piece) * kRowsPerPiece; y < y1; ++y) {
      const uint8_t* row = map.data() + y * w;
      int32_t line = 0;
      for (int32_t x = 0; x < width && line < kMinLongRun; ++x) line = row[x] == kZoneZero ? line + 1 : 0;
      horizontal[static_cast<size_t>(y)] = line >= kMinLongRun;
      for (int64_t x = 0; x < w; ++x) zeros[x] = static_cast<uint8_t>(zeros[x] & (row[x] == kZoneZero));
    }
  });
  std::vector<uint8_t> column(static_cast<size_t>(w), 0);  // a column that may hold a line
  for (int64_t piece = 0; piece + 1 < pieces; ++piece) {
    const uint8_t* upper = zeroColumns.data() + piece * w;
    const uint8_t* lower = upper + w;
    for (int64_t x = 0; x < w; ++x) column[static_cast<size_t>(x)] |= static_cast<uint8_t>(upper[x] & lower[x]);
  }
  // Strips of a cache line: 32 of them on a 2048-cell row, so that 15
  // threads end close together.
  constexpr int32_t kStripWidth = 64;
  const int32_t strips = (width + kStripWidth - 1) / kStripWidth;
  std::vector<uint8_t> vertical(static_cast<size_t>(strips) * static_cast<size_t>(height), 0);
  ParallelFor(pool, strips, [&](int64_t strip, int) {
    const int32_t x0 = static_cast<int32_t>(strip) * kStripWidth;
    const int32_t n = std::min(kStripWidth, width - x0);
    if (std::none_of(column.begin() + x0, column.begin() + x0 + n, [](uint8_t c) { return c != 0; })) return;
    uint8_t* marks = vertical.data() + strip * height;
    int32_t below[kStripWidth] = {};  // zeros from this row down, at most 200
    for (int32_t y = height - 1; y >= 0; --y) {
      const uint8_t* cells = map.data() + y * w + x0;
      bool any = false;
      for (int32_t k = 0; k < n; ++k) {
        below[k] = cells[k] == kZoneZero ? std::min(below[k] + 1, kMinLongRun) : 0;
        any |= below[k] >= kMinLongRun;
      }
      marks[y] = any;
    }
  });
  for (int32_t strip = 0; strip < strips; ++strip)
    for (int32_t y = 0; y < height; ++y)
      horizontal[static_cast<size_t>(y)] |= vertical[static_cast<size_t>(strip) * height + y];
  return horizontal;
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

LongRunSearch FindLongRuns(std::span<uint8_t> map, int32_t width, int32_t height, ThreadPool* pool) {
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

  std::vector<uint8_t> mayStart;
  if (pool && pool->Size() > 1) mayStart = RowsWhereRunsCanStart(map, width, height, pool);

  for (int32_t y = 0; y < height; ++y) {
    if (!mayStart.empty() && !mayStart[static_cast<size_t>(y)]) continue;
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
