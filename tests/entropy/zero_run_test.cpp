/*
 * Checks two ways of shortening runs of zero bytes and their decoders: writing a run as unused
 * byte values that stand for run lengths, or cutting it to single zeros whose remaining lengths go
 * to a side list. RunStage counts a stream, passes counters, symbol range and parameter record to
 * ZeroRunStage, and keeps what comes back; Undo then rebuilds the stream from the shortened data
 * and the record. The record starts as 17 zero bytes, and a change sets bit k in the first of them
 * and appends the original length and the settings of the chosen method.
 */
#include "entropy/zero_run.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "entropy/bits.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies just the first count entries, the ones that are in use.
std::vector<int32_t> Entries(const RunSet& set) {
  return std::vector<int32_t>(set.entries.begin(), set.entries.begin() + set.count);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

TEST(BuildRunSet, Shapes) {
  struct Case {
    int baseRun, lag, firstSymbol;
    std::vector<int32_t> prefix;
    int count;  // -1: not checked
    int32_t last;
  };
  // Entry i is the run length that symbol firstSymbol + i stands for. Lag 0 doubles from the base
  // run, 2, 4, 8 up to 1024, which makes 10 entries. Lag 2 from base 2 gives Fibonacci numbers and
  // ends at 987, because the next one, 1597, is above 1024. A high first symbol ends the list
  // sooner: 253 leaves three byte values, so the entries are 2, 4, 8.
  const Case cases[] = {
      {2, 0, 2, {2, 4, 8, 16, 32}, 10, 1024},
      {2, 2, 2, {2, 3, 5, 8, 13, 21}, 14, 987},
      {7, 2, 2, {7, 13, 20, 33}, -1, 0},
      {3, 3, 2, {3, 4, 6, 9, 12, 17, 24, 34, 48, 68}, 17, 0},
      {2, 0, 253, {2, 4, 8}, 3, 8},
      {7, 7, 253, {7, 8, 9}, 3, 9},   // the linear start stops at the symbol limit
      {2, 7, 255, {2}, 1, 2},
  };
  for (const Case& c : cases) {
    const RunSet set = BuildRunSet(c.baseRun, c.lag, c.firstSymbol);
    const std::vector<int32_t> t = Entries(set);
    ASSERT_GE(t.size(), c.prefix.size()) << c.baseRun << "," << c.lag;
    EXPECT_EQ(std::vector<int32_t>(t.begin(), t.begin() + static_cast<long>(c.prefix.size())), c.prefix);
    if (c.count >= 0) {
      EXPECT_EQ(set.count, c.count) << c.baseRun << "," << c.lag;
    }
    // A last value of 0 means that the final entry is not checked.
    if (c.last > 0) {
      EXPECT_EQ(t.back(), c.last);
    }
  }
}

TEST(BuildRunSet, EveryShapeIsStrictlyIncreasingAndBounded) {
  for (int t0 = 2; t0 <= 7; ++t0)
    for (int p = 0; p <= 7; ++p)
      for (const int b : {2, 41, 200, 253}) {
        const RunSet set = BuildRunSet(t0, p, b);
        ASSERT_GE(set.count, 1);
        // Symbols b to 255 are available, so a longer list would need byte values that do not
        // exist.
        ASSERT_LE(set.count, 256 - b);
        EXPECT_EQ(set.entries[0], t0);
        for (int i = 1; i < set.count; ++i) {
          // The order matters for coding a run from its largest entry downwards, and strict growth
          // also rules out two symbols for one length.
          ASSERT_GT(set.entries[static_cast<size_t>(i)], set.entries[static_cast<size_t>(i - 1)]);
          ASSERT_LE(set.entries[static_cast<size_t>(i)], 1024);
        }
      }
}

TEST(CodeRun, Examples) {
  uint8_t out[2000];
  const RunSet fib = BuildRunSet(2, 2, 41);
  // The largest entry that fits is taken each time: 2000 = 987 + 987 + 21 + 5. These are entries
  // 13, 13, 5 and 2, so with first symbol 41 the bytes are 54, 54, 46, 43.
  ASSERT_EQ(CodeRun(2000, fib, out), 4);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{54, 54, 46, 43}));
  const RunSet seven = BuildRunSet(7, 0, 10);
  ASSERT_EQ(CodeRun(6, seven, out), 6);  // shorter than the base run: zeros only
  EXPECT_EQ(Bytes(out, out + 6), Zeros(6));
  ASSERT_EQ(CodeRun(16, seven, out), 3);  // 14 + 2 left over
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{11, 0, 0}));
}

TEST(CodeRun, NeverWritesMoreBytesThanTheRunLength) {
  for (int t0 = 2; t0 <= 7; ++t0)
    for (int p = 0; p <= 7; ++p) {
      const RunSet set = BuildRunSet(t0, p, 250);
      uint8_t out[2000];
      for (int32_t l = 1; l <= 2000; ++l) {
        const int n = CodeRun(l, set, out);
        // In-place coding depends on this bound: as long as a run's code is no longer than the
        // run, writing cannot overtake reading.
        ASSERT_LE(n, l);
        int64_t sum = 0;
        // Expands the code again: a zero byte counts for itself, and another byte is an index into
        // the entries after subtracting the first symbol, 250.
        for (int i = 0; i < n; ++i) sum += out[i] == 0 ? 1 : set.entries[static_cast<size_t>(out[i] - 250)];
        ASSERT_EQ(sum, l);
      }
    }
}

TEST(CodeZeroRunsInPlace, Examples) {
  const RunSet set = BuildRunSet(2, 0, 41);
  struct Case {
    Bytes in, out;
  };
  // With base 2, lag 0 and first symbol 41, the values 41, 42, 43 stand for 2, 4, 8. The seven
  // zeros of the first case are 4 + 2 + 1, which gives 42, 41 and one plain zero.
  const Case cases[] = {
      {{5, 0, 0, 0, 0, 0, 0, 0, 7}, {5, 42, 41, 0, 7}},
      {{5, 0, 7, 0}, {5, 0, 7, 0}},                 // single zeros are no runs
      {{0, 0}, {41}},                               // a run reaching the end
      {{0, 0, 0, 5, 0, 0}, {41, 0, 5, 41}},          // 3 = 2 + one zero; the 5 ends the run
      // 2000 = 1024 + 512 + 256 + 128 + 64 + 16; the 2001st zero ends the run
      {Concat({Zeros(2001), {9}}), {50, 49, 48, 47, 46, 44, 0, 9}},
  };
  for (const Case& c : cases) {
    Bytes data = c.in;
    const int64_t n = CodeZeroRunsInPlace(data.data(), static_cast<int64_t>(data.size()), set);
    data.resize(static_cast<size_t>(n));
    EXPECT_EQ(data, c.out);
  }
}

TEST(SeparateZeroRuns, Examples) {
  struct Case {
    Bytes in, out;
  };
  // The output is the data with each run cut to one zero, then one side byte per remaining zero
  // holding the run length minus 1, then the number of side bytes as four bytes, low byte first.
  // Runs of 3, 1 and 10 give side bytes 2, 0, 9 and count 3. A side byte covers at most 256 zeros,
  // so 300 is split into 256 + 44, stored as 255 and 43.
  const Case cases[] = {
      {Concat({{1, 0, 0, 0, 2, 0, 3}, Zeros(10)}), {1, 0, 2, 0, 3, 0, 2, 0, 9, 3, 0, 0, 0}},
      {Concat({Zeros(300), {9}}), {0, 0, 9, 255, 43, 2, 0, 0, 0}},
      {{1, 0, 2, 0, 0, 3}, {1, 0, 2, 0, 0, 3}},  // would not shrink: unchanged
      {{}, {}},
  };
  for (const Case& c : cases) {
    Bytes data = c.in;
    const int64_t n = SeparateZeroRuns(data.data(), static_cast<int64_t>(data.size()));
    data.resize(static_cast<size_t>(n));
    EXPECT_EQ(data, c.out);
    Bytes back;
    // An unchanged length is the sign that nothing was separated. Such data has no side list, so
    // it must not go to JoinZeroRuns.
    if (n != static_cast<int64_t>(c.in.size())) {
      ASSERT_EQ(JoinZeroRuns(data, static_cast<int64_t>(c.in.size()), back), DecodeStatus::kOk);
      EXPECT_EQ(back, c.in);
    }
  }
}

struct StageResult {
  Bytes data;
  std::array<int32_t, 256> histogram;
  Bytes parameters;
  bool changed;
};

StageResult RunStage(const Bytes& in, int k = 0) {
  // The record begins as 17 zero bytes, which lets a test tell an untouched record from one with a
  // flag bit set or bytes appended.
  StageResult r{in, {}, Bytes(17, 0), false};
  // Counting has to come first: the symbol range is derived from these counters, and the stage
  // both reads them and updates them to match its output.
  CountBytes(r.data.data(), static_cast<int64_t>(r.data.size()), r.histogram.data());
  const SymbolRange range = ComputeSymbolRange(r.histogram.data());
  r.changed = ZeroRunStage(k, r.data, r.histogram.data(), range, r.parameters);
  return r;
}

// Undoes the stage from its record.
Bytes Undo(const StageResult& r) {
  const Bytes& p = r.parameters;
  // Bytes 17 to 20 hold the length before the stage, low byte first.
  const int32_t length = static_cast<int32_t>(p[17] | (p[18] << 8) | (p[19] << 16) | (p[20] << 24));
  Bytes out;
  DecodeStatus status;
  // Byte 21 is the first run symbol, or 0 for a separated stream. Zero is free for this purpose
  // because it is the byte being replaced. With run symbols, byte 22 packs the base run in its
  // high four bits and the lag in its low four.
  if (p[21] != 0) {
    status = ExpandRunSymbols(r.data, BuildRunSet(p[22] >> 4, p[22] & 15, p[21]), length, out);
  } else {
    status = JoinZeroRuns(r.data, length, out);
  }
  EXPECT_EQ(status, DecodeStatus::kOk);
  return out;
}

TEST(ZeroRunStage, StreamsLeftUnchanged) {
  std::mt19937 rng(3);
  Bytes fiftyZeros = Concat({Zeros(50), Bytes(500, 7)});
  // One single run of 5000 zeros is left alone too, although it looks ideal for shortening.
  Bytes oneSymbol = Zeros(5000);
  Bytes noAdjacent;
  // Even positions are zero and odd ones are not, so there is no run of two to shorten.
  for (int i = 0; i < 1000; ++i) noAdjacent.push_back(i % 2 == 0 ? 0 : static_cast<uint8_t>(1 + rng() % 200));
  Bytes highest253Few;  // 600 zeros in 1000 bytes: 1000 / 300 = 3, no separation
  for (int i = 0; i < 1000; ++i) highest253Few.push_back(i < 600 ? 0 : static_cast<uint8_t>(200 + i % 54));
  for (const Bytes* in : {&fiftyZeros, &oneSymbol, &noAdjacent, &highest253Few}) {
    const StageResult r = RunStage(*in, 2);
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.data, *in);
    EXPECT_EQ(r.parameters, Bytes(17, 0));
  }
}

TEST(ZeroRunStage, SeparationWhenHighestIs253AndZerosDominate) {
  Bytes in;  // 700 zeros in 1000 bytes: 1000 / 350 = 2, separation is tried
  // The values 200 to 253 leave just 254 and 255 unused. The stream is then separated instead of
  // receiving run symbols, so the record ends after byte 21 and has 22 bytes.
  for (int i = 0; i < 1000; ++i) in.push_back(i < 700 ? 0 : static_cast<uint8_t>(200 + i % 54));
  const StageResult r = RunStage(in, 3);
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.parameters.size(), 22u);
  EXPECT_EQ(r.parameters[0], 8);
  EXPECT_EQ(r.parameters[21], 0);
  std::array<int32_t, 256> recount;
  CountBytes(r.data.data(), static_cast<int64_t>(r.data.size()), recount.data());
  EXPECT_EQ(r.histogram, recount);
  EXPECT_EQ(Undo(r), in);
}

TEST(ZeroRunStage, Highest252UsesOnlyThreeRunSymbols) {
  std::mt19937 rng(9);
  Bytes in;
  for (int i = 0; i < 20000; ++i) {
    if (rng() % 4 == 0)
      in.insert(in.end(), rng() % 40 + 2, 0);
    else
      in.push_back(static_cast<uint8_t>(1 + rng() % 252));
  }
  const StageResult r = RunStage(in, 1);
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.parameters[0], 2);
  EXPECT_EQ(r.parameters.size(), 23u);
  EXPECT_EQ(r.parameters[21], 253);
  EXPECT_EQ(Undo(r), in);
}

// A stream of symbol 1 with `pairs` runs of two zeros, long runs of zeros of
// the given lengths, and ones up to `length` bytes.
Bytes PairsAndLongRuns(size_t length, int pairs, std::initializer_list<size_t> longRuns) {
  Bytes out{1};
  for (int i = 0; i < pairs; ++i) out.insert(out.end(), {0, 0, 1});
  for (const size_t run : longRuns) {
    out.insert(out.end(), run, 0);
    out.push_back(1);
  }
  // Filling up with ones adds no zeros, so the counts of zeros and pairs depend on the arguments
  // alone while the total length stays exact.
  out.resize(length, 1);
  return out;
}

TEST(ZeroRunStage, BaseRunAndLagChoice) {
  struct Case {
    const char* what;
    Bytes in;
    int baseRun;
    int lag;  // -1: not checked
  };
  const Case cases[] = {
      // 1024 div 256 zeros: D = 2; 1024 div 64 pairs: F = 4. 2 * D > F fails
      // (strictly greater needed), no runs of 3 to 6: base run 7. The two
      // runs of 64 take 3 bytes for lags 0 to 5 and 2 bytes (55 + 9, 56 + 8)
      // for lags 6 and 7: the tie keeps 6.
      {"equal is not greater", PairsAndLongRuns(1024, 64, {64, 64}), 7, 6},
      // 65 pairs: 1024 div 65 = 15, F = log2 15 < 4.
      {"greater", PairsAndLongRuns(1024, 65, {63, 63}), 2, -1},
      // 250 zeros: 1024 div 250 = 4 before the logarithm, D = 2 again.
      {"quotients truncate before log2", PairsAndLongRuns(1024, 64, {61, 61}), 7, -1},
      // 692 zeros in 200000: D = log2 289, 2 * D = 16.35 beats F = log2
      // 200000 = 17.6 only once F is lowered to 16.
      {"F capped at 16", PairsAndLongRuns(200000, 1, {230, 230, 230}), 2, -1},
  };
  for (const Case& c : cases) {
    const StageResult r = RunStage(c.in);
    ASSERT_TRUE(r.changed) << c.what;
    ASSERT_EQ(r.parameters.size(), 23u) << c.what;
    // The streams contain just 0 and 1, so the first unused value is 2.
    EXPECT_EQ(r.parameters[21], 2) << c.what;
    EXPECT_EQ(r.parameters[22] >> 4, c.baseRun) << c.what;
    if (c.lag >= 0) {
      EXPECT_EQ(r.parameters[22] & 15, c.lag) << c.what;
    }
    EXPECT_EQ(Undo(r), c.in) << c.what;
  }
}

TEST(ZeroRunStage, PredictedHistogramIsExactAndUndoRestoresTheStream) {
  std::mt19937 rng(21);
  int changed = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const int highest = 1 + static_cast<int>(rng() % 255);
    // Every third trial allows runs of up to 5000 zeros, well above the 2000 at which
    // CodeZeroRunsInPlace ends a run; the others stay at 60 or below.
    const int maxRun = trial % 3 == 0 ? 5000 : 1 + static_cast<int>(rng() % 60);
    Bytes in;
    const size_t n = 200 + rng() % 6000;
    while (in.size() < n) {
      if (rng() % 3 == 0)
        in.insert(in.end(), 1 + rng() % maxRun, 0);
      else
        in.push_back(static_cast<uint8_t>(rng() % (highest + 1)));
    }
    // Makes sure the chosen highest symbol occurs, whatever the random draws gave. It decides how
    // many byte values are left for runs.
    in.push_back(static_cast<uint8_t>(highest));
    const StageResult r = RunStage(in, trial % 4);
    std::array<int32_t, 256> recount;
    CountBytes(r.data.data(), static_cast<int64_t>(r.data.size()), recount.data());
    // The stage updates the counters itself, so a fresh count of its output is needed to show that
    // they agree.
    ASSERT_EQ(r.histogram, recount) << trial;
    if (!r.changed) {
      EXPECT_EQ(r.data, in);
      continue;
    }
    ++changed;
    EXPECT_LT(r.data.size(), in.size());
    EXPECT_EQ(r.parameters[0], 1 << (trial % 4));
    ASSERT_EQ(Undo(r), in) << trial;
  }
  // Without this lower bound the test could pass with nearly all streams left unchanged and the
  // decoders hardly used.
  EXPECT_GT(changed, 20);
}

TEST(ZeroRunDecoding, RefusesInconsistentInput) {
  const RunSet set = BuildRunSet(2, 0, 250);  // symbols 250 .. 255 stand for 2 .. 64
  Bytes out;
  // Two plain bytes and runs of 2 and 64 zeros make 68 bytes. The stream is refused when the
  // expected length is one less, and also when it is far too large.
  const Bytes coded = {1, 250, 255, 3};
  EXPECT_EQ(ExpandRunSymbols(coded, set, 68, out), DecodeStatus::kOk);
  EXPECT_EQ(out.size(), 68u);
  EXPECT_NE(ExpandRunSymbols(coded, set, 67, out), DecodeStatus::kOk);
  EXPECT_NE(ExpandRunSymbols(coded, set, int64_t{1} << 40, out), DecodeStatus::kOk);
  const RunSet shortSet = BuildRunSet(7, 0, 253);  // 7, 14, 28: symbol 255 is 28
  EXPECT_EQ(shortSet.count, 3);
  const RunSet cut = BuildRunSet(2, 0, 250);
  RunSet fewer = cut;
  // In the full set 252 stands for 8 zeros, which would match the requested length exactly. So it
  // is the reduced count that must cause the refusal.
  fewer.count = 2;  // symbols 252 and up undefined
  EXPECT_NE(ExpandRunSymbols(Bytes{252}, fewer, 8, out), DecodeStatus::kOk);

  // Separated streams: count beyond the data, too few or too many zeros for
  // the side list, wrong length.
  EXPECT_NE(JoinZeroRuns(Bytes{1, 2, 3}, 3, out), DecodeStatus::kOk);
  EXPECT_NE(JoinZeroRuns(Bytes{0, 5, 0, 0, 0, 0}, 2, out), DecodeStatus::kOk);
  EXPECT_NE(JoinZeroRuns(Bytes{0, 9, 4, 1, 0, 0, 0}, 3, out), DecodeStatus::kOk);  // zero count 1, side 1: length 6
  // Side byte 4 stands for 4 + 1 = 5 zeros, and the 9 makes the length 6.
  EXPECT_EQ(JoinZeroRuns(Bytes{0, 9, 4, 1, 0, 0, 0}, 6, out), DecodeStatus::kOk);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0, 9}));
  EXPECT_NE(JoinZeroRuns(Bytes{0, 0, 9, 4, 1, 0, 0, 0}, 6, out), DecodeStatus::kOk);  // two zeros, one side byte
  EXPECT_NE(JoinZeroRuns(Bytes{9, 4, 0xFF, 0xFF, 0xFF, 0xFF}, 6, out), DecodeStatus::kOk);
}

}  // namespace
