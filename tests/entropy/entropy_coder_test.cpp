#include "entropy/entropy_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "decorrelation/channel_range.h"
#include "entropy/bits.h"
#include "entropy/symbol_mapping.h"
#include "parallel/thread_pool.h"
#include "platform/platform.h"
#include "platform/recording_platform.h"
#include "support/test_images.h"

namespace {

using Bytes = std::vector<uint8_t>;


// Stream generators over a seeded engine; only the engine's raw output is
// used, so the data is the same with every standard library.
struct Gen {
  std::mt19937 rng;
  explicit Gen(unsigned seed) : rng(seed) {}
  // Takes the remainder, so n must not be zero.
  uint32_t Below(uint32_t n) { return rng() % n; }
  // Divides by 2^32, so the result lies in 0 up to but not including 1.
  double Unit() { return rng() / 4294967296.0; }

  // Both ends are included: Uniform(n, 0, 10) draws from eleven values.
  Bytes Uniform(size_t n, int lo, int hi) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(lo + static_cast<int>(Below(static_cast<uint32_t>(hi - lo + 1))));
    return b;
  }
  // Geometric with continuation probability q / 1000, capped.
  Bytes Geometric(size_t n, uint32_t q, int cap, int offset = 0) {
    Bytes b(n);
    for (auto& x : b) {
      int v = 0;
      while (v < cap && Below(1000) < q) ++v;
      x = static_cast<uint8_t>(v + offset);
    }
    return b;
  }
  // Geometric without the cap's pile-up: values above cap are drawn again.
  Bytes GeometricBelow(size_t n, uint32_t q, int cap) {
    // The inner loop may reach cap + 1, which marks a draw to be repeated. Values at the cap
    // therefore keep their natural share.
    Bytes b(n);
    for (auto& x : b) {
      int v;
      do {
        v = 0;
        while (v <= cap && Below(1000) < q) ++v;
      } while (v > cap);
      x = static_cast<uint8_t>(v);
    }
    return b;
  }
  // Ones with single zeros that never touch.
  Bytes IsolatedZeros(size_t n) {
    // A zero is placed only after a nonzero symbol, so the zero-run phase finds no run to shorten.
    Bytes b(n, 1);
    for (size_t i = 1; i < n; ++i)
      if (b[i - 1] != 0 && Below(3) == 0) b[i] = 0;
    return b;
  }
  // Zipf-like over 256 ranks; reversed puts the most frequent at 255.
  Bytes Zipf(size_t n, double exponent, bool reversed) {
    // Builds running sums of the weights and looks up a random point in them; the index found is
    // the rank. Clamping to 255 guards the lookup's end position, which would be 256.
    std::vector<double> cdf;
    double sum = 0;
    for (int r = 0; r < 256; ++r) cdf.push_back(sum += 1.0 / std::pow(r + 1, exponent));
    Bytes b(n);
    for (auto& x : b) {
      const auto r = static_cast<int>(std::lower_bound(cdf.begin(), cdf.end(), Unit() * sum) - cdf.begin());
      x = static_cast<uint8_t>(reversed ? 255 - std::min(r, 255) : std::min(r, 255));
    }
    return b;
  }
  // Mass inside 32-symbol group g - 1, shuffled so ordering pays.
  Bytes Group(size_t n, int g) {
    Bytes b = Geometric(n, 700, 31);
    // Multiplying by 13 modulo 32 permutes the 32 values because 13 is odd, so the frequent
    // symbols are scattered through the group. Group 3 covers 64 .. 95.
    for (auto& x : b) x = static_cast<uint8_t>(32 * (g - 1) + (x * 13) % 32);
    return b;
  }
  // Zero runs of 1 to maxRun between symbols 1 to highest.
  Bytes Runs(size_t n, int maxRun, int highest) {
    // About one step in three adds a run. Two runs can follow each other, so a stretch may exceed
    // maxRun, and the result may be longer than n.
    Bytes b;
    while (b.size() < n) {
      if (Below(3) == 0)
        b.insert(b.end(), 1 + Below(static_cast<uint32_t>(maxRun)), 0);
      else
        b.push_back(static_cast<uint8_t>(1 + Below(static_cast<uint32_t>(highest))));
    }
    // Guarantees that highest really occurs and that the result is not empty; callers rely on
    // both.
    b.push_back(static_cast<uint8_t>(highest));
    return b;
  }
  // One symbol most of the time, a wide scatter otherwise: no model fits.
  Bytes Spiky(size_t n) {
    Bytes b(n);
    // Nine in ten symbols are 7 and the rest spread over 100 .. 199.
    for (auto& x : b) x = Below(10) < 9 ? 7 : static_cast<uint8_t>(100 + Below(100));
    return b;
  }
};

struct Encoded {
  std::unique_ptr<StreamSet> coded;
  std::vector<RecordedMessage> messages;
};

// Encodes the streams as the encoder does (single: only plane 0 is coded) and
// keeps the messages it showed.
Encoded Encode(const std::array<Bytes, 4>& streams, bool single = false) {
  // The platform is declared before the scope object, so it is destroyed after it. The window is
  // not created here, so the report is the message expected from a normal run.
  RecordingPlatform platform;
  ScopedPlatform scoped(platform);
  ProgressWindow window;
  ConsoleObserver observer(window);
  StreamSet set;
  set.count = 4;
  set.singleChannel = single;
  for (int k = 0; k < 4; ++k) set[k] = streams[static_cast<size_t>(k)];
  Encoded e;
  e.coded = EntropyEncode(set, observer);
  // A refused set gives a null pointer, so the flag can be checked only on success.
  if (e.coded) {
    EXPECT_EQ(e.coded->singleChannel, single);
  }
  e.messages = platform.Messages();
  return e;
}

uint32_t LoadLe32Bytes(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The parameter stream starts with a flag byte, followed by four little-endian 32-bit counts at
// offsets 1, 5, 9 and 13. A count is the number of symbols after the zero-run phase, not the
// original length.
int32_t SymbolCount(const StreamSet& coded, int k) {
  const Bytes& p = coded[kParameterStream];
  return static_cast<int32_t>(LoadLe32Bytes(p, 1 + 4 * k));
}

struct StreamInfo {
  enum Kind { kRaw, kConstant, kPrefix } kind;
  int groups = 0;
  int model = 0;
};

// Recovers the storage form from sizes, as the form is not marked separately. The raw test comes
// first, so a stream of one symbol counts as raw, while an empty one, stored as one byte with
// count 0, counts as constant. A prefix-coded stream opens with the group count in the upper three
// bits and the model in the lower five.
StreamInfo Describe(const StreamSet& coded, int k) {
  const Bytes& s = coded[k];
  const auto n = static_cast<size_t>(SymbolCount(coded, k));
  if (s.size() == n) return {StreamInfo::kRaw};
  if (s.size() == 1) return {StreamInfo::kConstant};
  return {StreamInfo::kPrefix, s[0] >> 5, s[0] & 31};
}

// Encodes, checks that only the report was shown, decodes and compares with
// what the encoder received (zeros for streams 1 and 2 of a single-channel
// image).
void ExpectRoundTrip(const std::array<Bytes, 4>& streams, int single, const std::string& name) {
  const Encoded e = Encode(streams, single != 0);
  ASSERT_NE(e.coded, nullptr) << name;
  ASSERT_EQ(e.coded->count, 5) << name;
  // Asserted before the messages are indexed.
  ASSERT_EQ(e.messages.size(), 1u) << name;  // the report, and no length mismatch
  EXPECT_EQ(e.messages[0].flags, kMbOk);
  for (int k = 0; k < 4; ++k) {
    const Bytes& c = (*e.coded)[k];
    const int32_t n = SymbolCount(*e.coded, k);
    // Prefix coding must pay off: such a stream has at least 2 bytes and fewer than its symbols,
    // so its size cannot be mistaken for the other two forms.
    EXPECT_TRUE(c.size() == static_cast<size_t>(n) || c.size() == 1 || (c.size() >= 2 && c.size() < static_cast<size_t>(n)))
        << name << " stream " << k;
  }
  StreamSet decoded;
  ASSERT_EQ(EntropyDecode(*e.coded, decoded), DecodeStatus::kOk) << name;
  ASSERT_EQ(decoded.count, 4);
  for (int k = 0; k < 4; ++k) {
    const Bytes& original = streams[static_cast<size_t>(k)];
    // Single-channel decoding returns zeros for streams 1 and 2, but at their original lengths.
    const Bytes expected = single && (k == 1 || k == 2) ? Bytes(original.size(), 0) : original;
    ASSERT_EQ(decoded[k], expected) << name << " stream " << k;
  }
}

TEST(EntropyEncode, TinyStreamsAreConstantOrRaw) {
  const Encoded e = Encode({Bytes{}, Bytes{9}, Bytes{4, 4}, Bytes{3, 200}});
  const StreamSet& c = *e.coded;
  EXPECT_EQ(c[0], Bytes{0});  // empty: the constant 0
  EXPECT_EQ(c[1], Bytes{9});
  EXPECT_EQ(c[2], Bytes{4});
  EXPECT_EQ(c[3], (Bytes{3, 200}));
  // Flag byte 0, then the counts 0, 1, 2 and 2.
  EXPECT_EQ(c[4], (Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
  ASSERT_EQ(e.messages.size(), 1u);
  EXPECT_EQ(e.messages[0].text, "Entropy encoding:\n0\t--> 1\n1\t--> 1\n2\t--> 1\n2\t--> 2");
}

TEST(EntropyEncode, OneDistinctSymbolOfAnyLengthIsOneByte) {
  // Even 100000 zeros skip the zero-run phase when nothing else occurs, so the count stays at the
  // full length and no record is added.
  const Encoded e = Encode({Bytes(100000, 0), Bytes(5000, 255), Bytes(3, 17), Bytes(70, 1)});
  const Bytes expected[] = {{0}, {255}, {17}, {1}};
  for (int k = 0; k < 4; ++k) EXPECT_EQ((*e.coded)[k], expected[k]);
  EXPECT_EQ((*e.coded)[4].size(), 17u);  // no zero-run record
  EXPECT_EQ(SymbolCount(*e.coded, 0), 100000);
}

TEST(EntropyEncode, SingleChannelStoresStreamsOneAndTwoAsZeroConstants) {
  Gen gen(4);
  const std::array<Bytes, 4> streams = {gen.Geometric(3000, 600, 40), gen.Uniform(2000, 0, 255),
                                        gen.Runs(4000, 30, 100), gen.Uniform(10, 1, 3)};
  {
    const Encoded e = Encode(streams, true);
    EXPECT_EQ((*e.coded)[1], Bytes{0});
    EXPECT_EQ((*e.coded)[2], Bytes{0});
    EXPECT_EQ(SymbolCount(*e.coded, 1), 2000);
    EXPECT_EQ(SymbolCount(*e.coded, 2), static_cast<int32_t>(streams[2].size()));
    // Bits 1 and 2 of the flag byte belong to streams 1 and 2. Stream 2 is full of runs and sets
    // its bit in the colour case below, so a clear bit here comes from the mode.
    EXPECT_EQ((*e.coded)[4][0] & 6, 0);  // no zero-run phase for them either
  }
  {
    const Encoded e = Encode(streams);
    EXPECT_GT((*e.coded)[2].size(), 1u);
    EXPECT_NE((*e.coded)[4][0] & 4, 0);
  }
  ExpectRoundTrip(streams, 1, "single");
  ExpectRoundTrip(streams, 0, "colour");
}

// Every branch of the coding decision, each checked on what the stream holds
// and by a round trip.
TEST(EntropyEncode, DecisionBranches) {
  struct Case {
    std::string name;
    std::function<Bytes(Gen&)> make;
    std::function<bool(const StreamInfo&)> expect;
  };
  // Builds a check on group and model bounds, both ends included. The inner function copies the
  // bounds because it outlives this call. Model 0 is an explicit table, 1 .. 15 the geometric
  // family and 16 .. 31 the flat one.
  auto prefix = [](int gLo, int gHi, int aLo, int aHi) {
    return [=](const StreamInfo& i) {
      return i.kind == StreamInfo::kPrefix && i.groups >= gLo && i.groups <= gHi && i.model >= aLo && i.model <= aHi;
    };
  };
  const std::vector<Case> cases = {
      {"geometric", [](Gen& g) { return g.Geometric(20000, 700, 255); }, prefix(0, 0, 1, 15)},
      // Mostly zeros: after the zero-run phase the mean is so low that the
      // lowest model is clamped to 1.
      {"geometric low end", [](Gen& g) { return g.Geometric(20000, 150, 255); }, prefix(0, 7, 1, 3)},
      // Mean near 80 of at most 255: the highest models, clamped to 15.
      {"geometric high end", [](Gen& g) { return g.GeometricBelow(3000, 988, 255); }, prefix(0, 0, 15, 15)},
      // Symbols 0 and 1, no two zeros adjacent: flat family clamped to 16.
      {"flat two symbols", [](Gen& g) { return g.IsolatedZeros(20000); }, prefix(0, 1, 16, 18)},
      {"flat ten", [](Gen& g) { return g.Uniform(20000, 0, 10); }, prefix(0, 7, 16, 31)},
      // 244 equally likely symbols: the widest flat model, clamped to 31.
      {"flat wide", [](Gen& g) { return g.Uniform(60000, 0, 243); }, prefix(0, 7, 31, 31)},
      {"explicit flat", [](Gen& g) { return g.Uniform(20000, 0, 200); }, prefix(0, 0, 0, 0)},
      {"explicit spiky", [](Gen& g) { return g.Spiky(100000); }, prefix(0, 0, 0, 0)},
      {"ranked 1", [](Gen& g) { return g.Group(20000, 1); }, prefix(1, 1, 1, 31)},
      {"ranked 2", [](Gen& g) { return g.Group(20000, 2); }, prefix(2, 2, 1, 31)},
      {"ranked 3", [](Gen& g) { return g.Group(20000, 3); }, prefix(3, 3, 1, 31)},
      {"ranked 4", [](Gen& g) { return g.Group(20000, 4); }, prefix(4, 4, 1, 31)},
      {"ranked 5", [](Gen& g) { return g.Group(20000, 5); }, prefix(5, 5, 1, 31)},
      {"ranked 6", [](Gen& g) { return g.Group(20000, 6); }, prefix(6, 6, 1, 31)},
      {"ranked 7", [](Gen& g) { return g.Group(20000, 7); }, prefix(7, 7, 1, 31)},
      {"raw incompressible", [](Gen& g) { return g.Uniform(20000, 0, 255); },
       [](const StreamInfo& i) { return i.kind == StreamInfo::kRaw; }},
  };
  for (const Case& c : cases) {
    // A fresh engine per case keeps its data independent of the other rows and their order.
    Gen gen(17);
    const Bytes stream = c.make(gen);
    const Encoded e = Encode({stream, Bytes{}, Bytes{}, Bytes{}});
    const StreamInfo info = Describe(*e.coded, 0);
    EXPECT_TRUE(c.expect(info)) << c.name << ": kind " << info.kind << " G " << info.groups << " A " << info.model;
    if (info.kind == StreamInfo::kPrefix && info.model == 0) {
      // Header byte 0, 128 length bytes, the packed codes, the payload.
      const Bytes& s = (*e.coded)[0];
      int64_t codeBits = 0;
      // Each length byte serves two symbols, one per nibble, and a nibble holds the code length
      // minus one. A byte 0x21 stands for codes of 2 and 3 bits: 1 + 2 + 2 = 5.
      for (int j = 1; j <= 128; ++j) codeBits += (s[static_cast<size_t>(j)] & 15) + (s[static_cast<size_t>(j)] >> 4) + 2;
      EXPECT_EQ(s[0], 0);
      EXPECT_GT(s.size(), static_cast<size_t>(1 + 128 + (codeBits + 7) / 8));
    }
    if (info.kind == StreamInfo::kPrefix && info.groups > 0) {
      // The rank table follows the header byte, so the stream must be longer than both together.
      const size_t rankBytes = static_cast<size_t>(RankedCount(info.groups));
      EXPECT_GT((*e.coded)[0].size(), 1 + rankBytes);
    }
    ExpectRoundTrip({stream, Bytes{}, Bytes{}, Bytes{}}, 0, c.name);
  }
}

// A ranked stream whose coded form would not be shorter is stored raw, in its
// symbols from before the rank translation.
TEST(EntropyEncode, RankedStreamThatDoesNotShrinkIsStoredInItsOwnSymbols) {
  Gen gen(30);
  const Bytes stream = gen.Zipf(1950, 0.85, true);
  int32_t histogram[256];
  CountBytes(stream.data(), static_cast<int64_t>(stream.size()), histogram);
  // Confirms that this data takes the ranking path. If it were never ranked, the raw result below
  // would say nothing about going back to the original symbols.
  ASSERT_EQ(RankSymbols(histogram)[0], 224);  // the ranking pays for its table
  const Encoded e = Encode({stream, Bytes{}, Bytes{}, Bytes{}});
  EXPECT_EQ((*e.coded)[0], stream);
  ExpectRoundTrip({stream, Bytes{}, Bytes{}, Bytes{}}, 0, "ranked raw");
}

TEST(EntropyEncode, ZeroRunRecordsAndParameterStreamLayout) {
  Gen gen(8);
  // All four run-symbol coded: 17 + 4 * 6 bytes.
  const std::array<Bytes, 4> runs = {gen.Runs(20000, 40, 30), gen.Runs(20000, 3000, 100), gen.Runs(5000, 60, 252),
                                     gen.Runs(9000, 200, 5)};
  const Encoded e = Encode(runs);
  const Bytes& p = (*e.coded)[4];
  ASSERT_EQ(p.size(), 41u);
  EXPECT_EQ(p[0], 15);
  for (int k = 0; k < 4; ++k) {
    // A record of this kind has 6 bytes: the original length in four, the first run symbol, then a
    // byte with the base run in the high nibble (2 .. 7) and the lag in the low one (0 .. 7).
    const size_t at = 17 + 6 * static_cast<size_t>(k);
    EXPECT_EQ(LoadLe32Bytes(p, at), runs[static_cast<size_t>(k)].size());
    int highest = *std::max_element(runs[static_cast<size_t>(k)].begin(), runs[static_cast<size_t>(k)].end());
    EXPECT_EQ(p[at + 4], highest + 1);
    EXPECT_GE(p[at + 5] >> 4, 2);
    EXPECT_LE(p[at + 5] >> 4, 7);
    EXPECT_LE(p[at + 5] & 15, 7);
    EXPECT_LT(SymbolCount(*e.coded, k), static_cast<int32_t>(runs[static_cast<size_t>(k)].size()));
  }
  ExpectRoundTrip(runs, 0, "four run-symbol streams");
}

// Formats one report line; text beyond 199 characters would be cut, and the arguments must match
// the format as with printf.
std::string Line(const char* format, auto... args) {
  char buffer[200];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

TEST(EntropyEncode, ReportWithZeroRunPart) {
  Gen gen(12);
  Bytes separated;  // highest 253 or more and zeros dominate: separation
  // Seven of ten bytes are zero and the others cover 250 .. 255, so no symbol values are left
  // above the highest for runs.
  for (int i = 0; i < 3000; ++i) separated.push_back(i % 10 < 7 ? 0 : static_cast<uint8_t>(250 + i % 6));
  const std::array<Bytes, 4> streams = {gen.Runs(20000, 40, 30), gen.Uniform(500, 0, 255), separated, Bytes{5, 5}};
  const Encoded e = Encode(streams);
  const StreamSet& c = *e.coded;
  const Bytes& p = c[4];
  ASSERT_EQ(p[0], 5);
  // A separation record is one byte shorter: its fifth byte is 0 and no base and lag byte follows.
  // It starts at 17 + 6 = 23.
  ASSERT_EQ(p.size(), 17u + 6 + 5);
  ASSERT_EQ(p[23 + 4], 0);  // stream 2's record: separation

  // Entropies of the streams as given, for the first part of the report; the second part needs
  // those after the zero-run phase.
  double before[4];
  for (int k = 0; k < 4; ++k) {
    int32_t h[256];
    CountBytes(streams[static_cast<size_t>(k)].data(), static_cast<int64_t>(streams[static_cast<size_t>(k)].size()), h);
    before[k] = ShannonEntropy(h);
  }
  int32_t n[4];
  for (int k = 0; k < 4; ++k) n[k] = SymbolCount(c, k);
  // Gives the ideal size in bytes, rounded towards zero, as the report prints it.
  auto estimate = [](int64_t length, double entropy) {
    return static_cast<int>(static_cast<double>(length) * entropy / 8.0);
  };
  std::string expected = "\"RLE\":";
  // Stream 0 is the one with a run set, so its line also shows base and lag, taken from the last
  // byte of its record at 17 + 5 = 22.
  expected += Line("\n%d(%d)\t--> %d by Fibonachy's set (%d,%d)", static_cast<int>(streams[0].size()),
                   estimate(static_cast<int64_t>(streams[0].size()), before[0]), n[0], p[22] >> 4, p[22] & 15);
  expected += Line("\n%d(%d)\t--> %d", n[1], estimate(n[1], before[1]), n[1]);
  expected += Line("\n%d(%d)\t--> %d", 3000, estimate(3000, before[2]), n[2]);
  expected += Line("\n%d(%d)\t--> %d", 2, 0, 2);
  expected += "\nEntropy encoding:";
  for (int k = 0; k < 4; ++k) {
    const Bytes& s = c[k];
    // Raw and constant streams get the short form, without estimate or breakdown.
    if (s.size() == static_cast<size_t>(n[k]) || s.size() == 1) {
      expected += Line("\n%d\t--> %d", n[k], static_cast<int>(s.size()));
      continue;
    }
    // The estimate comes from the content after the zero-run phase: decode a
    // copy whose parameters announce no zero-run records.
    StreamSet copy;
    copy.count = 5;
    for (int j = 0; j < 4; ++j) copy[j] = c[j];
    // Keeps the flag byte and the four counts and drops the records. Clearing the flags as well is
    // needed because the decoder requires the parameter size to match them.
    copy[4] = Bytes(p.begin(), p.begin() + 17);
    copy[4][0] = 0;
    StreamSet decoded;
    ASSERT_EQ(EntropyDecode(copy, decoded), DecodeStatus::kOk);
    int32_t h[256];
    CountBytes(decoded[k].data(), static_cast<int64_t>(decoded[k].size()), h);
    const int est = estimate(n[k], ShannonEntropy(h));
    const int groups = s[0] >> 5;
    // Seven groups store a full ranking of 256 symbols; fewer store 32 per group, and no groups
    // store nothing.
    const int rankBytes = groups == 7 ? 256 : 32 * groups;
    int table = 0;
    if ((s[0] & 31) == 0) {
      int bits = 0;
      // Per symbol the table takes 4 bits for the length nibble plus nibble + 1 bits for the code,
      // hence nibble + 5. The sum is rounded up to whole bytes.
      for (int j = 1; j <= 128; ++j) bits += (s[static_cast<size_t>(j)] & 15) + 5 + (s[static_cast<size_t>(j)] >> 4) + 5;
      table = (bits + 7) / 8;
    }
    const int size = static_cast<int>(s.size());
    // The percentage is the saving against the estimate. The breakdown adds up to the size: one
    // header byte, rank table, code table and payload.
    expected += Line("\n%d(%d)\t--> %d(%4.1f%%)=1+%d+%d+%d", n[k], est, size,
                     100.0 * (est - size) / static_cast<double>(est), rankBytes, table, size - table - rankBytes - 1);
  }
  ASSERT_EQ(e.messages.size(), 1u);
  EXPECT_EQ(e.messages[0].text, expected);
}

TEST(EntropyEncode, ReportShowsZeroPercentForAnEstimateOfZero) {
  // Two zeros and a one have about 0.918 bits of entropy per symbol, so 3 * 0.918 / 8 truncates to
  // 0. The percentage must then be printed as 0.0 instead of dividing by the estimate.
  const Encoded e = Encode({Bytes{0, 0, 1}, Bytes{}, Bytes{}, Bytes{}});
  ASSERT_EQ(Describe(*e.coded, 0).kind, StreamInfo::kPrefix);
  ASSERT_EQ(e.messages.size(), 1u);
  EXPECT_EQ(e.messages[0].text, "Entropy encoding:\n3(0)\t--> 2( 0.0%)=1+0+0+1\n0\t--> 1\n0\t--> 1\n0\t--> 1");
}

TEST(EntropyEncode, ProgressCaptionsAndRangeWhileAWindowExists) {
  RecordingPlatform platform;
  ScopedPlatform scoped(platform);
  ProgressWindow window;
  ConsoleObserver observer(window);
  // The window must exist before encoding, since the captions and positions are sent to it.
  window.Create();
  ASSERT_TRUE(window.IsOpen());
  StreamSet set;
  set.count = 4;
  set[0] = Bytes(100, 1);
  EXPECT_NE(EntropyEncode(set, observer), nullptr);
  window.Destroy();
  const std::vector<std::string> captions = platform.Captions();
  ASSERT_EQ(captions.size(), 2u);
  EXPECT_EQ(captions[0], "RLE");
  EXPECT_EQ(captions[1], "Entropy encoding");
  int positions = 0;
  bool range = false;
  for (const PlatformEvent& ev : platform.events) {
    if (ev.kind != PlatformEvent::Kind::kProgressMessage) continue;
    // Assigned rather than accumulated, so the last range message decides. The range 0 .. 3 fits
    // four streams, and two phases over four streams give the 8 position messages expected below.
    if (ev.flags == kPbmSetRange) range = ev.lParam == MakeRangeParam(0, 3);
    if (ev.flags == kPbmSetPos) ++positions;
  }
  EXPECT_TRUE(range);
  EXPECT_EQ(positions, 8);
}

TEST(EntropyEncode, RefusesSetsWithFewerThanFourStreams) {
  RecordingPlatform platform;
  ScopedPlatform scoped(platform);
  StreamSet set;
  set.count = 3;
  EXPECT_EQ(EntropyEncode(set, SilentObserver()), nullptr);
}

// Generated sets over every kind of stream, both channel modes.
TEST(EntropyRoundTrip, GeneratedStreamSets) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    Gen gen(seed);
    // Turns a number into one of twelve kinds of stream with random sizes. The highest symbol
    // matters for the run kinds: 252 still leaves room for run symbols, while 253 and 255 do not.
    auto pick = [&gen](int which) -> Bytes {
      switch (which % 12) {
        case 0: return gen.Uniform(gen.Below(3), 0, 255);  // 0, 1 or 2 bytes
        case 1: return gen.Geometric(1 + gen.Below(30000), 300 + gen.Below(690), 255);
        case 2: return gen.Uniform(1 + gen.Below(20000), 0, static_cast<int>(gen.Below(256)));
        case 3: return gen.Runs(1 + gen.Below(30000), 1 + static_cast<int>(gen.Below(4000)), 252);
        case 4: return gen.Runs(1 + gen.Below(30000), 1 + static_cast<int>(gen.Below(600)), 253);
        case 5: return gen.Runs(1 + gen.Below(30000), 1 + static_cast<int>(gen.Below(300)), 255);
        case 6: return gen.Group(1 + gen.Below(20000), 1 + static_cast<int>(gen.Below(7)));
        case 7: return gen.Zipf(1 + gen.Below(20000), 0.5 + gen.Unit(), gen.Below(2) == 0);
        case 8: return gen.Spiky(1 + gen.Below(50000));
        // May be empty or constant, both of which take the one-byte form.
        case 9: return Bytes(gen.Below(5000), static_cast<uint8_t>(gen.Below(256)));
        case 10: {
          Bytes b = gen.Runs(1 + gen.Below(5000), 10, static_cast<int>(1 + gen.Below(250)));
          // Inserts 2000 to 6999 zeros at a random place, so the stretch reaches or passes the
          // longest run counted in one piece. Runs gives at least one byte, so Below does not get
          // zero here.
          b.insert(b.begin() + static_cast<long>(gen.Below(static_cast<uint32_t>(b.size()))), 2000 + gen.Below(5000), 0);
          return b;
        }
        default: return gen.Geometric(1 + gen.Below(50), 500, 20);
      }
    };
    // Elements of a braced list are evaluated from left to right, so a seed gives the same four
    // streams each time.
    const std::array<Bytes, 4> streams = {pick(static_cast<int>(gen.Below(12))), pick(static_cast<int>(gen.Below(12))),
                                          pick(static_cast<int>(gen.Below(12))), pick(static_cast<int>(gen.Below(12)))};
    // Odd seeds run in single-channel mode, even ones in colour mode.
    ExpectRoundTrip(streams, static_cast<int>(seed % 2), "seed " + std::to_string(seed));
  }
}

TEST(EntropyRoundTrip, LongZeroRunsPast2000) {
  // The lengths sit around the limit of 2000 zeros per counted run: exactly at it, one above, and
  // twice it plus 3, the last with a further long run at the very end.
  Gen gen(2);
  Bytes a = Bytes(2000, 0);
  a.push_back(3);
  Bytes b = Bytes(2001, 0);
  b.push_back(1);
  Bytes c = Bytes(4003, 0);
  c.push_back(2);
  c.insert(c.end(), 2005, 0);
  Bytes d = Bytes(10000, 0);
  d.push_back(255);  // separation of long stretches: 256 per side byte
  ExpectRoundTrip({a, b, c, d}, 0, "long runs");
}

// Corruptions of a valid coded set: every one is refused or decodes, none
// crashes or reads outside its buffers; the clear cases name their cause.
// The check of stream 3 sees stream 3 and the planes' length once, with or
// without a pool (beside the planes or before them), and its refusal decides
// the status; planes that expand to more than eight bytes per coded byte (here
// constant ones) are not decoded when it refuses.
TEST(EntropyDecode, Stream3CheckDecidesWithAndWithoutAPool) {
  Gen gen(41);
  const size_t n = 20000;
  const std::array<Bytes, 4> noisy = {gen.Uniform(n, 0, 60), gen.Uniform(n, 0, 60), gen.Uniform(n, 0, 60),
                                      gen.Uniform(300, 0, 255)};
  const std::array<Bytes, 4> constant = {Bytes(n, 3), Bytes(n, 3), Bytes(n, 3), gen.Uniform(300, 0, 255)};
  ThreadPool pool(4);
  struct Case {
    const std::array<Bytes, 4>* streams;
    ThreadPool* pool;
    DecodeStatus check;
  };
  const Case cases[] = {
      {&noisy, nullptr, DecodeStatus::kOk},           {&noisy, nullptr, DecodeStatus::kBadZoneBlock},
      {&noisy, &pool, DecodeStatus::kOk},             {&noisy, &pool, DecodeStatus::kBadZoneBlock},
      {&constant, &pool, DecodeStatus::kOk},          {&constant, &pool, DecodeStatus::kBadZoneBlock},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.streams == &noisy ? "noisy" : "constant") + (c.pool ? " pool " : " ") +
                             std::to_string(static_cast<int>(c.check));
    const Encoded e = Encode(*c.streams);
    ASSERT_NE(e.coded, nullptr) << name;
    int calls = 0;
    const Stream3Check check = [&](std::span<const uint8_t> stream3, int64_t planeLength) {
      ++calls;
      EXPECT_EQ(Bytes(stream3.begin(), stream3.end()), (*c.streams)[3]) << name;
      EXPECT_EQ(planeLength, static_cast<int64_t>(n)) << name;
      return c.check;
    };
    StreamSet decoded;
    EXPECT_EQ(EntropyDecodeWithin(*e.coded, decoded, DecodedLengthBounds{}, check, c.pool), c.check) << name;
    EXPECT_EQ(calls, 1) << name;
    if (c.check == DecodeStatus::kOk) {
      ASSERT_EQ(decoded.count, 4) << name;
      for (int k = 0; k < 4; ++k) EXPECT_EQ(decoded[k], (*c.streams)[static_cast<size_t>(k)]) << name << " stream " << k;
    } else {
      EXPECT_EQ(decoded.count, 0) << name;
    }
  }
}

// From twelve threads on, long prefix-coded planes are decoded in pieces on
// the pool: the same planes and status as on one thread, for intact and
// damaged payloads and a refused stream 3.
TEST(EntropyDecode, PlanesInPiecesDecodeAsOnOneThread) {
  Gen gen(43);
  const size_t n = 400000;  // each plane's payload several pieces long
  const std::array<Bytes, 4> streams = {gen.Uniform(n, 0, 60), gen.Geometric(n, 700, 255), gen.Uniform(n, 0, 9),
                                        gen.Uniform(300, 0, 255)};
  const Encoded e = Encode(streams);
  ASSERT_NE(e.coded, nullptr);
  for (int k = 0; k < 3; ++k) ASSERT_GT((*e.coded)[k].size(), size_t{1} << 17) << "plane " << k << " too short for pieces";
  ThreadPool pool(13);
  struct Case {
    const char* what;
    int damagedPlane;  // -1: none
    size_t at;         // the damaged byte's place in that plane's coded stream, from its end
    DecodeStatus check;
  };
  const Case cases[] = {
      {"intact", -1, 0, DecodeStatus::kOk},
      {"plane 1 damaged in the middle", 1, 70000, DecodeStatus::kOk},
      {"plane 0 damaged near its end", 0, 3, DecodeStatus::kOk},
      {"plane 2 cut by its last byte", 2, 0, DecodeStatus::kOk},
      {"stream 3 refused", -1, 0, DecodeStatus::kBadZoneBlock},
  };
  for (const Case& c : cases) {
    StreamSet coded;
    coded.count = e.coded->count;
    coded.singleChannel = e.coded->singleChannel;
    for (int k = 0; k < coded.count; ++k) coded[k] = (*e.coded)[k];
    if (c.damagedPlane >= 0) {
      std::vector<uint8_t>& plane = coded[c.damagedPlane];
      ASSERT_LT(c.at, plane.size()) << c.what;
      if (std::string(c.what).find("cut") != std::string::npos)
        plane.pop_back();
      else
        plane[plane.size() - 1 - c.at] ^= 0x5A;
    }
    const Stream3Check check = [&](std::span<const uint8_t>, int64_t) { return c.check; };
    StreamSet one, pieces;
    const DecodeStatus want = EntropyDecodeWithin(coded, one, DecodedLengthBounds{}, check, nullptr);
    EXPECT_EQ(EntropyDecodeWithin(coded, pieces, DecodedLengthBounds{}, check, &pool), want) << c.what;
    if (c.damagedPlane < 0) EXPECT_EQ(want, c.check) << c.what;
    if (want != DecodeStatus::kOk) continue;
    // A damaged payload may still decode (to other symbols): the same ones.
    ASSERT_EQ(pieces.count, 4) << c.what;
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(pieces[k], one[k]) << c.what << " stream " << k;
      if (c.damagedPlane < 0) EXPECT_EQ(pieces[k], streams[static_cast<size_t>(k)]) << c.what << " stream " << k;
    }
  }
}

// Corruptions of a valid coded set: every one is refused or decodes, none
// crashes or reads outside its buffers; the clear cases name their cause.
TEST(EntropyDecode, RefusesInconsistentSets) {
  Gen gen(3);
  // One stream per form to damage: run symbols, a rank table, an explicit code table and two raw
  // bytes. Only stream 0 has a record, at parameter bytes 17 .. 22.
  const Encoded e = Encode({gen.Runs(5000, 40, 30), gen.Group(3000, 3), gen.Uniform(4000, 0, 200), Bytes{1, 2}});
  auto copyOf = [&e]() {
    StreamSet s;
    s.count = e.coded->count;
    for (int k = 0; k < 5; ++k) s[k] = (*e.coded)[k];
    return s;
  };
  StreamSet out;
  {
    // Control: the untouched copy must decode, so that a refusal below comes from the damage.
    StreamSet s = copyOf();
    ASSERT_EQ(EntropyDecode(s, out), DecodeStatus::kOk);
  }
  struct Case {
    const char* name;
    std::function<void(StreamSet&)> corrupt;
    DecodeStatus status;
  };
  // Each row changes one thing. Parameter byte 4 is the top byte of stream 0's count, so 0x80
  // makes it negative; bytes 21 and 22 hold the run symbol and the base and lag.
  const std::vector<Case> cases = {
      {"four streams", [](StreamSet& s) { s.count = 4; }, DecodeStatus::kBadStreamCount},
      {"short parameters", [](StreamSet& s) { s[4].resize(16); }, DecodeStatus::kBadParameters},
      {"record missing", [](StreamSet& s) { s[4].resize(17); }, DecodeStatus::kBadParameters},
      {"extra parameter byte", [](StreamSet& s) { s[4].push_back(0); }, DecodeStatus::kBadParameters},
      {"high flag bits", [](StreamSet& s) { s[4][0] |= 0x10; }, DecodeStatus::kBadParameters},
      {"negative count", [](StreamSet& s) { s[4][4] = 0x80; }, DecodeStatus::kBadParameters},
      {"run symbol 254", [](StreamSet& s) { s[4][21] = 254; }, DecodeStatus::kBadParameters},
      {"base run 1", [](StreamSet& s) { s[4][22] = static_cast<uint8_t>(0x10 | (s[4][22] & 15)); },
       DecodeStatus::kBadParameters},
      {"lag 8", [](StreamSet& s) { s[4][22] = static_cast<uint8_t>((s[4][22] & 0xF0) | 8); },
       DecodeStatus::kBadParameters},
      {"record shorter than the count", [](StreamSet& s) { s[4][17] = 1; s[4][18] = 0; s[4][19] = 0; s[4][20] = 0; },
       DecodeStatus::kBadParameters},
      {"coded longer than count", [](StreamSet& s) { s[3].push_back(0); }, DecodeStatus::kBadStreamSize},
      {"empty coded stream", [](StreamSet& s) { s[2].clear(); }, DecodeStatus::kBadStreamSize},
      {"explicit table with groups", [](StreamSet& s) { s[2][0] = 0x20; }, DecodeStatus::kBadCodedStream},
      {"payload cut", [](StreamSet& s) { s[2].pop_back(); }, DecodeStatus::kTruncated},
  };
  for (const Case& c : cases) {
    StreamSet s = copyOf();
    c.corrupt(s);
    EXPECT_EQ(EntropyDecode(s, out), c.status) << c.name;
  }
  // Single-byte changes anywhere: refused or decoded, never a crash.
  for (int k = 0; k < 5; ++k) {
    // The step grows with the stream, so at most 97 positions are tried in each.
    for (size_t i = 0; i < (*e.coded)[k].size(); i += 1 + (*e.coded)[k].size() / 97) {
      for (const uint8_t x : {0x01, 0x80, 0xFF}) {
        StreamSet s = copyOf();
        s[k][i] ^= x;
        const DecodeStatus status = EntropyDecode(s, out);
        // A changed byte can still form a valid set, so success is allowed and only the stream
        // count is then checked.
        if (status == DecodeStatus::kOk) {
          EXPECT_EQ(out.count, 4);
        }
      }
    }
  }
}

TEST(EntropyDecode, AnnouncedLengthsBeyondTheDataOrTheLimitAreRefusedBeforeAllocating) {
  StreamSet s;
  s.count = 5;
  s[0] = Bytes{7};  // a constant of 2^31 - 1 bytes
  s[1] = Bytes{0};
  s[2] = Bytes{0};
  s[3] = Bytes{0};
  s[4] = Bytes(17, 0);
  // Bytes 1 to 4 are the little-endian count of stream 0: FF FF FF 7F is 2^31 - 1.
  s[4][1] = 0xFF;
  s[4][2] = 0xFF;
  s[4][3] = 0xFF;
  s[4][4] = 0x7F;
  StreamSet out;
  EXPECT_EQ(EntropyDecode(s, out), DecodeStatus::kBadParameters);
  s[4][4] = 0;
  s[4][3] = 0;  // 65535 bytes: within the default bound, beyond a caller's
  EXPECT_EQ(EntropyDecode(s, out), DecodeStatus::kOk);
  EXPECT_EQ(out[0], Bytes(65535, 7));
  // The last argument limits the decoded length per stream; 65535 exceeds 1000.
  EXPECT_EQ(EntropyDecode(s, out, {1000, 1000, 1000, 1000}), DecodeStatus::kBadParameters);
  // A prefix-coded stream cannot give more than 8 symbols per payload byte.
  s[0] = Bytes{16, 0xFF, 0xFF};  // model 16, two payload bytes
  // Two payload bytes hold 16 bits and a code takes at least one bit, so 17 symbols cannot fit.
  s[4][1] = 17;
  s[4][2] = 0;
  EXPECT_EQ(EntropyDecode(s, out), DecodeStatus::kBadCodedStream);
  // A zero-run record announcing far more than the run symbols can give.
  s[0] = Bytes{1, 5};
  s[4] = Bytes(17, 0);
  s[4][0] = 1;
  s[4][1] = 2;
  // Adds a record with length 2^31 - 1, first run symbol 2, base 2 and lag 0.
  s[4].insert(s[4].end(), {0xFF, 0xFF, 0xFF, 0x7F, 2, 0x20});
  EXPECT_EQ(EntropyDecode(s, out), DecodeStatus::kBadParameters);  // beyond the default bound
  // Within the bound, the run symbols are counted before anything is taken.
  EXPECT_EQ(EntropyDecode(s, out, {int64_t{1} << 31, 1, 1, 1}), DecodeStatus::kBadCodedStream);
  s[4][20] = 0;
  // With byte 20 cleared, the length is now 0x00FFFF03: within the default bound but not the 17
  // bytes that the symbols produce.
  s[4][17] = 3;  // the run set is 2, 4, 8, 16, ...: symbol 5 is 16 zeros, so 17 bytes
  EXPECT_EQ(EntropyDecode(s, out), DecodeStatus::kBadCodedStream);
  // Symbol 5 is the fourth run symbol after 2, 3 and 4, so it gives 16 zeros. With the literal
  // that makes 17, and the announced length now agrees.
  s[4][17] = 17;
  s[4][18] = 0;
  s[4][19] = 0;
  ASSERT_EQ(EntropyDecode(s, out), DecodeStatus::kOk);
  Bytes expected(17, 0);
  expected[0] = 1;
  EXPECT_EQ(out[0], expected);
}

// Random coded streams with plausible headers: the decoder refuses or
// decodes, never reads outside its buffers or takes unbounded memory.
TEST(EntropyDecode, RandomCodedStreamsNeverMisbehave) {
  std::mt19937 rng(77);
  for (int trial = 0; trial < 3000; ++trial) {
    StreamSet s;
    s.count = 5;
    s[4] = Bytes(17, 0);
    for (int k = 0; k < 4; ++k) {
      Bytes& c = s[k];
      c.resize(2 + rng() % 400);
      for (auto& x : c) x = static_cast<uint8_t>(rng());
      if (rng() % 2 == 0) c[0] = static_cast<uint8_t>(c[0] & 31);  // no rank table
      // The count is larger than the coded size, which itself is at least 2, so the stream is
      // neither raw nor constant and reaches the prefix decoder. It may exceed 8 symbols per
      // payload byte, which has to be refused.
      const uint32_t n = static_cast<uint32_t>(c.size() + 1 + rng() % (8 * c.size()));
      for (int b = 0; b < 4; ++b) s[4][static_cast<size_t>(1 + 4 * k + b)] = static_cast<uint8_t>(n >> (8 * b));
    }
    if (rng() % 2 == 0) {
      s[4][0] = 1;
      const uint32_t length = static_cast<uint32_t>(rng() % 100000);
      for (int b = 0; b < 4; ++b) s[4].push_back(static_cast<uint8_t>(length >> (8 * b)));
      // Picks separation (0) or a run symbol in 2 .. 253. The base and lag byte is added only for
      // the latter, with base 2 .. 7 and lag 0 .. 7, so the record's form passes the parameter
      // checks and decoding gets further.
      s[4].push_back(static_cast<uint8_t>(rng() % 2 == 0 ? 0 : 2 + rng() % 252));
      if (s[4].back() != 0) s[4].push_back(static_cast<uint8_t>((2 + rng() % 6) * 16 + rng() % 8));
    }
    StreamSet out;
    if (EntropyDecode(s, out) == DecodeStatus::kOk) {
      // When decoding succeeds, a stream with a record must have the length announced there; the
      // others must have their symbol count.
      for (int k = 0; k < 4; ++k) EXPECT_EQ(out[k].size(), k == 0 && s[4][0] == 1 ? LoadLe32Bytes(s[4], 17)
                                                                                  : LoadLe32Bytes(s[4], 1 + 4 * static_cast<size_t>(k)));
    }
  }
}

}  // namespace
