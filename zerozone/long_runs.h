// Long runs: straight lines of at least 200 zero cells, horizontal within a
// row or vertical within a column, found over the zone map and stored as
// bit-packed records (direction, start offset, length) in front of the tree.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "entropy/bits.h"

class ThreadPool;

struct LongRun {
  int64_t start = 0;   // first cell
  int32_t length = 0;  // cells covered
  bool vertical = false;
  bool operator==(const LongRun&) const = default;
};

struct LongRunSearch {
  std::vector<LongRun> runs;
  int64_t claimed = 0;        // zero cells the runs took (claimed cells a horizontal run crosses excluded)
  std::vector<uint8_t> bits;  // the records, least significant bit first
  int64_t bitCount = 0;
};

// Long runs are looked for only in images wider and higher than 200 cells
// with fewer than 4/5 zero cells.
bool LongRunsApply(int32_t width, int32_t height, int64_t zeroCells);

// Scans the map in cell order and records runs, marking their cells 247
// (horizontal) or 248 (vertical). A horizontal run is taken only when its
// fresh zeros outnumber the vertical candidate's cells; stops at 65535 runs.
// The map holds 0 and 10 on entry. With a pool, the rows where no run can
// start are found on it first and skipped; the result is the same.
LongRunSearch FindLongRuns(std::span<uint8_t> map, int32_t width, int32_t height, ThreadPool* pool = nullptr);

// Appends one record at bitPosition (the buffer grows as needed) and moves t
// to the next free position.
void AppendLongRun(const LongRun& run, int32_t width, int32_t height, int64_t& t, std::vector<uint8_t>& bits,
                   int64_t& bitPosition);

// Reads one record and moves t on. False when the data ends early or the run
// does not lie inside the image.
bool ReadLongRun(BitReader& reader, int32_t width, int32_t height, int64_t& t, LongRun& run);
