#include "entropy/zero_run.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "entropy/bits.h"
#include "entropy/prefix_code.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"

RunSet BuildRunSet(int baseRun, int lag, int firstSymbol) {
  const int h = (lag * lag + 1) / 2;
  const int q = h / 2;
  const int rl = (h + 1) / 2;
  const int limit = 256 - firstSymbol;
  RunSet set;
  set.firstSymbol = firstSymbol;
  auto& t = set.entries;
  t[0] = baseRun;
  int i = 1;
  // Starts with consecutive lengths. Leaving this loop means baseRun + i is at least q + 3, so the
  // first growth formula below adds at least 2 per step.
  while (baseRun + i <= q + 2) {
    if (i >= limit) {
      set.count = i;
      return set;
    }
    t[static_cast<size_t>(i)] = baseRun + i;
    ++i;
  }
  while (i < limit) {
    int32_t v;
    // Since q never exceeds rl, i > rl keeps both look-back indexes at or above 0. Lag 0 makes
    // both point at the previous entry, so the set doubles: 2, 4, 8 up to 1024 for base run 2.
    if (i > rl)
      v = t[static_cast<size_t>(i - 1)] + (t[static_cast<size_t>(i - 1 - rl)] + t[static_cast<size_t>(i - 1 - q)]) / 2;
    else
      v = t[static_cast<size_t>(i - 1)] + baseRun + i - q - 1;
    if (v > kMaxRunSetEntry) break;
    t[static_cast<size_t>(i)] = v;
    ++i;
  }
  set.count = i;
  return set;
}

namespace {

// Pieces of kRunExpansionPiece coded symbols: start[p] is where piece p's
// expansion begins in the result, start[pieces] the whole length.
DecodeStatus CountRunPieces(std::span<const uint8_t> coded, const RunSet& runSet, int64_t length, ThreadPool* pool,
                            std::vector<int64_t>& start) {
  const int first = runSet.firstSymbol;
  if (first < 1 || first > 255 || runSet.count < 1 || first + runSet.count > 256) return DecodeStatus::kBadParameters;
  const size_t pieces = (coded.size() + kRunExpansionPiece - 1) / kRunExpansionPiece;
  // Each piece's expanded length (or -1 for a symbol the run set does not
  // define), then the running sum.
  start.assign(pieces + 1, 0);
  ParallelFor(pool, static_cast<int64_t>(pieces), [&](int64_t p, int) {
    const size_t begin = static_cast<size_t>(p) * kRunExpansionPiece;
    const size_t end = std::min(coded.size(), begin + kRunExpansionPiece);
    int64_t expanded = 0;
    for (size_t i = begin; i < end; ++i) {
      const uint8_t b = coded[i];
      if (b < first) {
        ++expanded;
      } else if (b - first < runSet.count) {
        expanded += runSet.entries[static_cast<size_t>(b - first)];
      } else {
        expanded = -1;
        break;
      }
    }
    start[static_cast<size_t>(p) + 1] = expanded;
  });
  for (size_t p = 0; p < pieces; ++p) {
    if (start[p + 1] < 0) return DecodeStatus::kBadCodedStream;  // a symbol the run set does not define
    start[p + 1] += start[p];
  }
  if (start[pieces] != length) return DecodeStatus::kBadCodedStream;
  return DecodeStatus::kOk;
}

// Writes the literals of every piece into out, which holds zeros.
void WriteRunPieces(std::span<const uint8_t> coded, const RunSet& runSet, const std::vector<int64_t>& start,
                    uint8_t* out, ThreadPool* pool) {
  const int first = runSet.firstSymbol;
  ParallelFor(pool, static_cast<int64_t>(start.size()) - 1, [&](int64_t p, int) {
    const size_t begin = static_cast<size_t>(p) * kRunExpansionPiece;
    const size_t end = std::min(coded.size(), begin + kRunExpansionPiece);
    size_t write = static_cast<size_t>(start[static_cast<size_t>(p)]);
    for (size_t i = begin; i < end; ++i) {
      const uint8_t b = coded[i];
      if (b < first)
        out[write++] = b;
      else
        write += static_cast<size_t>(runSet.entries[static_cast<size_t>(b - first)]);  // zeros already there
    }
  });
}

}  // namespace

DecodeStatus ExpandRunSymbols(std::span<const uint8_t> coded, const RunSet& runSet, int64_t length,
                              std::vector<uint8_t>& out) {
  return ExpandRunSymbols(coded, runSet, length, out, nullptr);
}

DecodeStatus ExpandRunSymbols(std::span<const uint8_t> coded, const RunSet& runSet, int64_t length,
                              std::vector<uint8_t>& out, ThreadPool* pool) {
  std::vector<int64_t> start;
  if (DecodeStatus s = CountRunPieces(coded, runSet, length, pool, start); s != DecodeStatus::kOk) return s;
  out.assign(static_cast<size_t>(length), 0);
  WriteRunPieces(coded, runSet, start, out.data(), pool);
  return DecodeStatus::kOk;
}

DecodeStatus ExpandRunSymbolsInto(std::span<const uint8_t> coded, const RunSet& runSet, std::span<uint8_t> zeroed,
                                  ThreadPool* pool) {
  std::vector<int64_t> start;
  if (DecodeStatus s = CountRunPieces(coded, runSet, static_cast<int64_t>(zeroed.size()), pool, start);
      s != DecodeStatus::kOk)
    return s;
  WriteRunPieces(coded, runSet, start, zeroed.data(), pool);
  return DecodeStatus::kOk;
}

DecodeStatus JoinZeroRuns(std::span<const uint8_t> coded, int64_t length, std::vector<uint8_t>& out) {
  if (coded.size() < 4) return DecodeStatus::kBadCodedStream;
  const uint32_t sideLength = LoadLe32(coded.data() + coded.size() - 4);
  // The size check above keeps this subtraction from wrapping around.
  if (sideLength > coded.size() - 4) return DecodeStatus::kBadCodedStream;
  const size_t mainLength = coded.size() - 4 - sideLength;
  const std::span<const uint8_t> mainPart = coded.first(mainLength);
  const std::span<const uint8_t> side = coded.subspan(mainLength, sideLength);
  int64_t expanded = 0;
  size_t zeros = 0;
  for (const uint8_t b : mainPart) {
    if (b != 0) {
      ++expanded;
    } else {
      if (zeros == side.size()) return DecodeStatus::kBadCodedStream;
      // The sum is computed as int, so side byte 255 gives 256 zeros rather than wrapping to 0.
      expanded += side[zeros++] + 1;
    }
  }
  // Unused side bytes are refused as well as missing ones.
  if (zeros != side.size() || expanded != length) return DecodeStatus::kBadCodedStream;
  out.assign(static_cast<size_t>(length), 0);
  size_t write = 0;
  zeros = 0;
  for (const uint8_t b : mainPart) {
    if (b != 0)
      out[write++] = b;
    else
      write += static_cast<size_t>(side[zeros++]) + 1;
  }
  return DecodeStatus::kOk;
}
