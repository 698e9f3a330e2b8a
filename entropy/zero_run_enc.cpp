// The encoding side of the zero-run phase: run symbols, separation and the choice between them.
#include "entropy/zero_run.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "entropy/bits.h"
#include "entropy/parameter_stream.h"
#include "entropy/prefix_code.h"
#include "image/raw_image.h"

SymbolRange ComputeSymbolRange(const int32_t histogram[256]) {
  SymbolRange range;
  for (int s = 0; s < 256; ++s) {
    if (histogram[s] != 0) {
      range.lowest = static_cast<uint8_t>(s);
      break;
    }
  }
  // Stops at 1, so a histogram that is empty or holds only zeros leaves highest at 0.
  for (int s = 255; s >= 1; --s) {
    if (histogram[s] != 0) {
      range.highest = static_cast<uint8_t>(s);
      break;
    }
  }
  return range;
}

int CodeRun(int32_t length, const RunSet& runSet, uint8_t* out) {
  int written = 0;
  int k = runSet.count - 1;
  // k cannot drop below 0, because entries[0] fits as long as the loop runs. With entries 2, 4, 8
  // a run of 11 becomes the symbols for 8 and 2 and one zero byte.
  while (length >= runSet.entries[0]) {
    if (runSet.entries[static_cast<size_t>(k)] > length) {
      --k;
    } else {
      out[written++] = static_cast<uint8_t>(runSet.firstSymbol + k);
      length -= runSet.entries[static_cast<size_t>(k)];
    }
  }
  for (int32_t i = 0; i < length; ++i) out[written++] = 0;
  return written;
}

int64_t CodeZeroRunsInPlace(uint8_t* data, int64_t length, const RunSet& runSet) {
  int64_t read = 0;
  int64_t write = 0;
  while (read < length) {
    // The bytes up to the next run move down as they are.
    const int64_t run = NextZeroPair(data, read, length);
    if (write != read) std::memmove(data + write, data + read, static_cast<size_t>(run - read));
    write += run - read;
    read = run;
    if (read >= length) break;
    int64_t end = read + 2;  // one past the run
    while (end < length && data[end] == 0 && end - read < kMaxZeroRun) ++end;
    // The run symbols never outnumber the zeros they replace, so they land
    // on bytes already read.
    write += CodeRun(static_cast<int32_t>(end - read), runSet, data + write);
    if (end < length) data[write++] = data[end];  // the byte that ended the run
    read = end + 1;
  }
  return write;
}

namespace {

// Main-part and side-list lengths of a separation.
void MeasureSeparation(const uint8_t* data, int64_t length, int64_t& mainLength, int64_t& sideLength) {
  // Splits runs exactly as SeparateZeroRuns does, so the sizes are known before any byte is
  // changed. A stretch of 300 zeros counts as two pieces, 256 and 44, with side bytes 255 and 43.
  mainLength = 0;
  sideLength = 0;
  int64_t i = 0;
  while (i < length) {
    if (data[i] == 0) {
      int64_t end = i + 1;
      while (end < length && data[end] == 0 && end - i < kMaxSeparatedRun) ++end;
      ++sideLength;
      i = end;
    } else {
      ++i;
    }
    ++mainLength;
  }
}

}  // namespace

int64_t SeparateZeroRuns(uint8_t* data, int64_t length) {
  int64_t mainLength = 0;
  int64_t sideLength = 0;
  MeasureSeparation(data, length, mainLength, sideLength);
  // Deciding before the first write is what leaves the content intact on refusal. It also ensures
  // that the main part, side list and 4-byte length fit in the existing buffer.
  if (mainLength + sideLength + 4 >= length) return length;
  // Collected separately because the side list's final place may still hold unread input.
  std::vector<uint8_t> side(static_cast<size_t>(sideLength));
  int64_t read = 0;
  int64_t write = 0;
  size_t runs = 0;
  while (read < length) {
    if (data[read] == 0) {
      int64_t end = read + 1;
      while (end < length && data[end] == 0 && end - read < kMaxSeparatedRun) ++end;
      side[runs++] = static_cast<uint8_t>(end - read - 1);
      data[write++] = 0;
      read = end;
    } else {
      data[write++] = data[read++];
    }
  }
  if (sideLength > 0) std::memcpy(data + write, side.data(), side.size());
  StoreLe32(data + write + sideLength, static_cast<uint32_t>(sideLength));
  return mainLength + sideLength + 4;
}

namespace {

// Payload bits of a stream with these counts under its own explicit code.
int64_t OwnCodeBits(const int32_t counts[256]) {
  uint8_t lengths[256];
  BuildPrefixCodeLengths(counts, lengths);
  return CodedBits(lengths, counts);
}

}  // namespace

ZeroRunWay ChooseZeroRunWay(const int32_t histogram[256], const SymbolRange& range) {
  if (range.lowest == range.highest || histogram[0] <= 50) return ZeroRunWay::kNone;
  return range.highest <= kMaxRunSymbol - 1 ? ZeroRunWay::kRunSymbols : ZeroRunWay::kSeparation;
}

std::vector<int64_t> ZeroRunPieces(const uint8_t* data, int64_t length, int64_t pieceLength) {
  std::vector<int64_t> bounds{0};
  int64_t at = pieceLength;
  while (at < length) {
    // A run never holds a non-zero byte, so the scan is looking for a run
    // start right after one.
    while (at < length && data[at - 1] == 0) ++at;
    if (at >= length) break;
    bounds.push_back(at);
    at += pieceLength;
  }
  bounds.push_back(length);
  return bounds;
}

void AddZeroRuns(ZeroRunHistogram& total, const ZeroRunHistogram& piece) {
  total[0] = std::max(total[0], piece[0]);
  for (size_t i = 1; i < total.size(); ++i) total[i] += piece[i];
}

bool PlanRunSymbols(int64_t n, const int32_t histogram[256], const SymbolRange& range, const ZeroRunHistogram& r,
                    RunSymbolPlan& plan) {
  const int32_t longest = r[0];  // largest L - 1 that occurs

  double d = std::log2(static_cast<double>(n / histogram[0]));
  if (d < 1.0) d = 1.0;
  int baseRun = kMaxBaseRun;
  for (int i = kMinBaseRun; i <= 6; ++i) {
    const int32_t count = r[static_cast<size_t>(i - 1)];
    if (count <= 0) continue;
    double f = std::log2(static_cast<double>(n / count));
    if (f > 16.0) f = 16.0;
    if (i * d > f) {
      baseRun = i;
      break;
    }
  }
  const int firstSymbol = range.highest + 1;

  uint8_t symbols[kMaxZeroRun];
  int bestLag = 0;
  int64_t bestCost = 0;
  for (int lag = 0; lag <= kMaxLag; ++lag) {
    const RunSet set = BuildRunSet(baseRun, lag, firstSymbol);
    int64_t cost = 0;
    for (int32_t index = 1; index <= longest; ++index) {
      const int32_t count = r[static_cast<size_t>(index)];
      if (count > 0) cost += static_cast<int64_t>(count) * CodeRun(index + 1, set, symbols);
    }
    if (lag == 0 || cost < bestCost) {
      bestCost = cost;
      bestLag = lag;
    }
  }

  plan.set = BuildRunSet(baseRun, bestLag, firstSymbol);
  plan.baseRun = baseRun;
  plan.lag = bestLag;
  std::copy(histogram, histogram + 256, plan.predicted);
  for (int32_t index = 1; index <= longest; ++index) {
    const int32_t count = r[static_cast<size_t>(index)];
    if (count <= 0) continue;
    plan.predicted[0] -= (index + 1) * count;
    const int written = CodeRun(index + 1, plan.set, symbols);
    for (int j = 0; j < written; ++j) plan.predicted[symbols[j]] += count;
  }
  return OwnCodeBits(plan.predicted) + 48 < OwnCodeBits(histogram);
}

void RecordRunSymbols(int k, int64_t n, const RunSymbolPlan& plan, int32_t histogram[256],
                      std::vector<uint8_t>& parameters) {
  std::copy(plan.predicted, plan.predicted + 256, histogram);
  const entropy_layout::ZeroRunRecord record = {.present = true,
                                                .length = static_cast<int32_t>(n),
                                                .firstSymbol = plan.set.firstSymbol,
                                                .baseRun = plan.baseRun,
                                                .lag = plan.lag};
  entropy_layout::AppendZeroRunRecord(parameters, k, record);
}



bool ZeroRunStage(int k, std::vector<uint8_t>& data, int32_t histogram[256], const SymbolRange& range,
                  std::vector<uint8_t>& parameters) {
  const ZeroRunWay way = ChooseZeroRunWay(histogram, range);
  if (way == ZeroRunWay::kNone) return false;
  const auto n = static_cast<int64_t>(data.size());
  if (way == ZeroRunWay::kRunSymbols) {
    const auto runs = CountZeroRuns(data.data(), n);
    RunSymbolPlan plan;
    if (!PlanRunSymbols(n, histogram, range, *runs, plan)) return false;
    data.resize(static_cast<size_t>(CodeZeroRunsInPlace(data.data(), n, plan.set)));
    RecordRunSymbols(k, n, plan, histogram, parameters);
    return true;
  }

  const int32_t z = histogram[0] / 2;
  if (z == 0 || n / z >= 3) return false;
  const int64_t newLength = SeparateZeroRuns(data.data(), n);
  if (newLength == n) return false;
  data.resize(static_cast<size_t>(newLength));
  CountBytes(data.data(), newLength, histogram);
  entropy_layout::AppendZeroRunRecord(parameters, k, {.present = true, .length = static_cast<int32_t>(n)});
  return true;
}
