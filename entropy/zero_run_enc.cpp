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
    if (read + 1 < length && data[read] == 0 && data[read + 1] == 0) {
      int64_t end = read + 2;  // one past the run
      while (end < length && data[end] == 0 && end - read < kMaxZeroRun) ++end;
      // The run symbols never outnumber the zeros they replace, so they land
      // on bytes already read.
      write += CodeRun(static_cast<int32_t>(end - read), runSet, data + write);
      // Copied without being examined. After a run cut at kMaxZeroRun this byte may itself be
      // zero; it stays a literal and does not open the next run, which is the split the predicted
      // histogram in TryRunSymbols relies on.
      if (end < length) data[write++] = data[end];  // the byte that ended the run
      read = end + 1;
    } else {
      data[write++] = data[read++];
    }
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

// Chooses the base run from estimated bit costs, then the lag that gives the fewest coded bytes,
// and finally compares real code sizes. The data, histogram and parameters are touched only after
// that comparison succeeds.
bool TryRunSymbols(int k, std::vector<uint8_t>& data, int32_t histogram[256], const SymbolRange& range,
                   std::vector<uint8_t>& parameters) {
  const auto n = static_cast<int64_t>(data.size());
  const auto runs = CountZeroRuns(data.data(), n);
  const ZeroRunHistogram& r = *runs;
  const int32_t longest = r[0];  // largest L - 1 that occurs

  // Estimated bits per zero byte, at least 1. The caller has ensured that histogram[0] is not 0.
  double d = std::log2(static_cast<double>(n / histogram[0]));
  if (d < 1.0) d = 1.0;
  int baseRun = kMaxBaseRun;
  for (int i = kMinBaseRun; i <= 6; ++i) {
    const int32_t count = r[static_cast<size_t>(i - 1)];
    if (count <= 0) continue;
    double f = std::log2(static_cast<double>(n / count));
    if (f > 16.0) f = 16.0;
    // Takes the shortest run length whose zeros cost more than one symbol of that run's frequency.
    // With d = 1 and n / count = 5, f is about 2.32, so length 3 qualifies and length 2 does not.
    // If none does, the base run stays at 7.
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
    // Lag 0 sets the starting cost; on a tie the smaller lag stays.
    if (lag == 0 || cost < bestCost) {
      bestCost = cost;
      bestLag = lag;
    }
  }

  const RunSet set = BuildRunSet(baseRun, bestLag, firstSymbol);
  int32_t predicted[256];
  std::copy(histogram, histogram + 256, predicted);
  for (int32_t index = 1; index <= longest; ++index) {
    const int32_t count = r[static_cast<size_t>(index)];
    if (count <= 0) continue;
    // Removes all zeros of these runs; leftovers that CodeRun writes as zero bytes are added back
    // below.
    predicted[0] -= (index + 1) * count;
    const int written = CodeRun(index + 1, set, symbols);
    for (int j = 0; j < written; ++j) predicted[symbols[j]] += count;
  }
  // The 48 bits are the six bytes of the zero-run record: length, first symbol, and base run with
  // lag.
  if (OwnCodeBits(predicted) + 48 >= OwnCodeBits(histogram)) return false;

  const int64_t newLength = CodeZeroRunsInPlace(data.data(), n, set);
  data.resize(static_cast<size_t>(newLength));
  std::copy(predicted, predicted + 256, histogram);
  const entropy_layout::ZeroRunRecord record = {
      .present = true, .length = static_cast<int32_t>(n), .firstSymbol = firstSymbol, .baseRun = baseRun, .lag = bestLag};
  entropy_layout::AppendZeroRunRecord(parameters, k, record);
  return true;
}

}  // namespace

bool ZeroRunStage(int k, std::vector<uint8_t>& data, int32_t histogram[256], const SymbolRange& range,
                  std::vector<uint8_t>& parameters) {
  if (range.lowest == range.highest || histogram[0] <= 50) return false;
  // A highest symbol of 252 still leaves 253 to 255, three run symbols.
  if (range.highest <= kMaxRunSymbol - 1) return TryRunSymbols(k, data, histogram, range, parameters);

  const auto n = static_cast<int64_t>(data.size());
  const int32_t z = histogram[0] / 2;
  // Goes on only if zeros make up more than about two thirds of the stream: for n = 900, 600 zeros
  // give 900 / 300 = 3 and are refused, while 602 give 2 and pass.
  if (z == 0 || n / z >= 3) return false;
  const int64_t newLength = SeparateZeroRuns(data.data(), n);
  if (newLength == n) return false;
  data.resize(static_cast<size_t>(newLength));
  // Recounted because the side list and its length field are now symbols of the stream too.
  CountBytes(data.data(), newLength, histogram);
  entropy_layout::AppendZeroRunRecord(parameters, k, {.present = true, .length = static_cast<int32_t>(n)});
  return true;
}
