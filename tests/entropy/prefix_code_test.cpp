#include "entropy/prefix_code.h"
#include "parallel/thread_pool.h"

#include <gtest/gtest.h>

#include <span>

#include <array>
#include <random>
#include <vector>

namespace {

using Weights = std::array<int32_t, 256>;

// Sum of 2^(16 - length): 65536 for a complete code.
int64_t KraftSum(const PrefixCode& code) {
  // Lengths must not exceed 16, or the shift count turns negative. A 1-bit code adds 32768 and a
  // 16-bit code adds 1.
  int64_t sum = 0;
  for (const uint8_t l : code.length) sum += int64_t{1} << (16 - l);
  return sum;
}

TEST(BuildPrefixCode, SkewedExampleGivesUnaryCodes) {
  Weights w{};
  w[0] = 5;
  w[1] = 3;
  w[2] = 1;
  w[3] = 1;
  const PrefixCode code = BuildPrefixCode(w.data());
  // Read from the low bit, word s is s ones closed by a zero: symbol 2 has word 3 in 3 bits, sent
  // as 1, 1, 0. Symbols 4 to 7 have weight 0 and still get codes.
  const uint16_t words[] = {0, 1, 3, 7, 15, 31, 63, 127};
  for (int s = 0; s < 8; ++s) {
    EXPECT_EQ(code.length[static_cast<size_t>(s)], s + 1) << s;
    EXPECT_EQ(code.code[static_cast<size_t>(s)], words[s]) << s;
  }
}

TEST(BuildPrefixCode, EqualWeightsFavourTheLowerSymbol) {
  Weights w{};
  w[3] = 100;
  w[10] = 100;
  w[7] = 50;
  const PrefixCode code = BuildPrefixCode(w.data());
  // Symbols 3 and 10 tie at 100, and the lower one gets the shorter code. Weight-0 symbols come
  // after the weighted ones, lowest first, which gives symbols 0 and 1 lengths 4 and 5.
  EXPECT_EQ(code.length[3], 1);
  EXPECT_EQ(code.code[3], 0);
  EXPECT_EQ(code.length[10], 2);
  EXPECT_EQ(code.code[10], 1);
  EXPECT_EQ(code.length[7], 3);
  EXPECT_EQ(code.code[7], 3);
  EXPECT_EQ(code.length[0], 4);
  EXPECT_EQ(code.length[1], 5);
}

TEST(BuildPrefixCode, AllZeroWeightsFollowSymbolOrder) {
  Weights w{};
  const PrefixCode code = BuildPrefixCode(w.data());
  // Lengths 1 to 8 take 65280 of the 65536 units, leaving 256 for the other 248 symbols: 8 for the
  // 13-bit code, 2 for the 15-bit code and 1 for each of 246 codes of 16 bits.
  const int expected[] = {1, 2, 3, 4, 5, 6, 7, 8, 13, 15, 16};
  for (int s = 0; s < 11; ++s) EXPECT_EQ(code.length[static_cast<size_t>(s)], expected[s]) << s;
  for (int s = 1; s < 256; ++s) EXPECT_LE(code.length[static_cast<size_t>(s - 1)], code.length[static_cast<size_t>(s)]);
  EXPECT_EQ(KraftSum(code), 65536);
  // Model 16 has all weights 0: the same code.
  const PrefixCode& model = ModelCode(16);
  EXPECT_EQ(model.length, code.length);
  EXPECT_EQ(model.code, code.code);
}

TEST(BuildPrefixCode, RandomWeightsGiveCompletePrefixFreeCodesOfAtMost16Bits) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    Weights w{};
    const int kind = trial % 4;
    for (int s = 0; s < 256; ++s) {
      if (kind == 0) w[static_cast<size_t>(s)] = static_cast<int32_t>(rng() % 1000);
      if (kind == 1) w[static_cast<size_t>(s)] = rng() % 5 == 0 ? static_cast<int32_t>(rng() % 100000) : 0;
      // Weights run from 1 to 2^30, a spread where unrestricted Huffman codes can grow longer than
      // 16 bits.
      if (kind == 2) w[static_cast<size_t>(s)] = static_cast<int32_t>(1u << (rng() % 31));  // extreme skew
      // Three weights of this size already add up to more than 32 bits can hold, so the builder's
      // sums must not be kept in 32 bits.
      if (kind == 3) w[static_cast<size_t>(s)] = s < 3 ? 0x7FFFFFFF : 1;
    }
    const PrefixCode code = BuildPrefixCode(w.data());
    for (int s = 0; s < 256; ++s) {
      ASSERT_GE(code.length[static_cast<size_t>(s)], 1);
      ASSERT_LE(code.length[static_cast<size_t>(s)], 16);
      ASSERT_LT(code.code[static_cast<size_t>(s)], 1u << code.length[static_cast<size_t>(s)]);
    }
    ASSERT_EQ(KraftSum(code), 65536);
    PrefixDecodeTable table;
    ASSERT_TRUE(BuildDecodeTable(code, table));
    uint8_t lengths[256];
    BuildPrefixCodeLengths(w.data(), lengths);
    for (int s = 0; s < 256; ++s) ASSERT_EQ(lengths[s], code.length[static_cast<size_t>(s)]);
  }
}

TEST(ModelScale, Values) {
  const int32_t expected[] = {1, 2, 3, 4, 6, 8, 11, 15, 21, 30, 42, 60, 85, 121, 172, 245};
  for (int n = 0; n < 16; ++n) EXPECT_EQ(ModelScale(n), expected[n]) << n;
}

TEST(NearestModelStep, Table) {
  // 5, 7 and 13 lie midway between two scales, and in these cases the even step wins: 5 goes up to
  // 6 (step 4), 7 down to 6 (step 4), 13 down to 11 (step 6). Values outside the scales clamp to
  // step 0 or 15.
  const std::pair<int32_t, int> cases[] = {{0, 0},   {1, 0},   {2, 1},    {5, 4},   {7, 4},   {8, 5},   {10, 6},
                                           {13, 6},  {100, 12}, {252, 15}, {300, 15}, {-5, 0}, {245, 15}, {3, 2}};
  for (const auto& [a, step] : cases) EXPECT_EQ(NearestModelStep(a), step) << a;
}

TEST(ModelWeights, GeometricAndFlatExamples) {
  int32_t w[256];
  ModelWeights(2, w);
  const int32_t two[] = {30000, 15000, 7500, 3750, 1875, 937};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(w[i], two[i]);
  ModelWeights(7, w);
  // Each weight is 5/6 of the previous truncated one. Rounding only at the end would give 17361 as
  // the fourth value, not 17360.
  const int32_t seven[] = {30000, 25000, 20833, 17360};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(w[i], seven[i]);
  for (int i = 1; i < 256; ++i) EXPECT_LE(w[i], w[i - 1]);
  ModelWeights(16, w);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(w[i], 0);
  // In the flat models checked here, the first n = ModelScale(model - 16) - 1 symbols weigh 255 -
  // n. Model 20 has scale 6, so 5 symbols weigh 250; model 31 has scale 245, so 244 symbols weigh
  // 11.
  ModelWeights(17, w);
  EXPECT_EQ(w[0], 254);
  for (int i = 1; i < 256; ++i) EXPECT_EQ(w[i], 0);
  ModelWeights(20, w);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w[i], 250);
  for (int i = 5; i < 256; ++i) EXPECT_EQ(w[i], 0);
  ModelWeights(31, w);
  for (int i = 0; i < 244; ++i) EXPECT_EQ(w[i], 11);
  EXPECT_EQ(w[244], 0);
}

TEST(PackCodes, ExampleBytesWithOnePadding) {
  Weights w{};
  w[0] = 5;
  w[1] = 3;
  w[2] = 1;
  w[3] = 1;
  const PrefixCode code = BuildPrefixCode(w.data());
  std::vector<uint8_t> out(4, 0x55);
  const uint8_t first[] = {0, 1, 2};
  EXPECT_EQ(PackCodes(first, 3, code, out), 1);
  // The bits 0, then 1 0, then 1 1 0 fill the byte from the low end as 0x1A, and two padding ones
  // on top make 0xDA.
  EXPECT_EQ(out[0], 0xDA);
  const uint8_t second[] = {3, 3, 0};
  EXPECT_EQ(PackCodes(second, 3, code, out), 2);
  // Packing starts again at byte 0. Two 4-bit words of 7 make 0x77, then a single 0 bit and seven
  // ones make 0xFE; the third byte stays untouched.
  EXPECT_EQ(out[0], 0x77);
  EXPECT_EQ(out[1], 0xFE);
  EXPECT_EQ(out[2], 0x55);
}

TEST(PackCodes, NeverWritesPastTheBufferAndReportsTheFullLength) {
  const PrefixCode& code = ModelCode(16);  // symbol 200 is 16 bits long
  std::vector<uint8_t> symbols(10, 200);
  std::vector<uint8_t> out(25, 0xEE);
  // The span covers only 5 of the vector's 25 bytes, so a stray write lands in owned memory and is
  // seen. The result is still the 20 bytes needed, which tells a caller that the output did not
  // fit.
  const int64_t n = PackCodes(symbols.data(), 10, code, std::span<uint8_t>(out.data(), 5));
  EXPECT_EQ(n, 20);
  for (size_t i = 5; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
}

// Random symbols through every model and a few explicit codes: the table
// decoder gives them back, and the packed size is ceil(sum of lengths / 8).
// Packed in pieces from their bit offsets and joined, the bytes and length
// are those of PackCodes over the whole: random and model codes, pieces of
// one symbol up to thousands, cut at any bit, into room shorter than the
// packing too. The pieces are packed last first, so that a piece that wrote
// into its neighbour's bytes would show.
TEST(PackCodesFrom, PiecesJoinToThePackingOfTheWhole) {
  std::mt19937 rng(61);
  for (int trial = 0; trial < 60; ++trial) {
    std::array<int32_t, 256> w{};
    for (int32_t& v : w) v = trial % 3 == 0 ? static_cast<int32_t>(rng() % 5) : static_cast<int32_t>(1 + rng() % 100000);
    w[rng() % 256] += 1;
    const PrefixCode code = trial % 4 == 3 ? ModelCode(1 + trial % 31) : BuildPrefixCode(w.data());
    const int64_t count = 1 + static_cast<int64_t>(rng() % 20000);
    std::vector<uint8_t> symbols(static_cast<size_t>(count));
    for (uint8_t& s : symbols) {
      do s = static_cast<uint8_t>(rng()); while (code.length[s] == 0);
    }
    std::vector<uint8_t> whole(static_cast<size_t>(2 * count + 8), 0xA5);
    const int64_t n = PackCodes(symbols.data(), count, code, whole);
    const size_t room = trial % 5 == 4 ? static_cast<size_t>(n / 2) : static_cast<size_t>(n);
    std::vector<uint8_t> joined(room, 0x5A);
    struct Piece {
      int64_t begin, length, bit, bits;
    };
    std::vector<Piece> pieces;
    int64_t bit = 0;
    for (int64_t begin = 0; begin < count;) {
      const int64_t length = std::min<int64_t>(count - begin, trial % 2 ? 1 + rng() % 7 : 1 + rng() % 3000);
      const int64_t bits = CountCodeBits(symbols.data() + begin, length, code);
      pieces.push_back({begin, length, bit, bits});
      bit += bits;
      begin += length;
    }
    std::vector<PackedEdges> edges(pieces.size());
    for (size_t i = pieces.size(); i-- > 0;) {
      const Piece& p = pieces[i];
      edges[i] = PackCodesFrom(symbols.data() + p.begin, p.length, code, p.bit, p.bits, joined);
    }
    EXPECT_EQ(JoinPackedEdges(edges, bit, joined), n) << trial;
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), whole.begin())) << trial;
  }
}

// Random symbols through every model and a few explicit codes: the table
// decoder gives them back, and the packed size is ceil(sum of lengths / 8).
TEST(DecodePrefixCodes, RoundTripsEveryModelAndRandomCodes) {
  std::mt19937 rng(5);
  std::vector<PrefixCode> codes;
  for (int a = 1; a <= 31; ++a) codes.push_back(ModelCode(a));
  for (int i = 0; i < 10; ++i) {
    Weights w{};
    for (auto& x : w) x = static_cast<int32_t>(rng() % (i + 2) == 0 ? rng() % 5000 : 0);
    codes.push_back(BuildPrefixCode(w.data()));
  }
  for (const PrefixCode& code : codes) {
    PrefixDecodeTable table;
    ASSERT_TRUE(BuildDecodeTable(code, table));
    for (const int count : {1, 2, 7, 8, 9, 1000}) {
      std::vector<uint8_t> symbols(static_cast<size_t>(count));
      int64_t bits = 0;
      for (auto& s : symbols) {
        // Mixing the whole byte range with symbols below 8 brings both ends of the alphabet into
        // one stream.
        s = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 256 : rng() % 8);
        bits += code.length[s];
      }
      // No code is longer than 2 bytes, so this size is always enough.
      std::vector<uint8_t> packed(static_cast<size_t>(2 * count + 8));
      const int64_t n = PackCodes(symbols.data(), count, code, packed);
      ASSERT_EQ(n, (bits + 7) / 8);
      packed.resize(static_cast<size_t>(n));
      std::vector<uint8_t> decoded(static_cast<size_t>(count));
      ASSERT_EQ(DecodePrefixCodes(packed, count, table, decoded.data()), DecodeStatus::kOk);
      ASSERT_EQ(decoded, symbols);

      // Cut short, lengthened, or with a zero in the padding: refused.
      std::vector<uint8_t> shorter(packed.begin(), packed.end() - 1);
      EXPECT_NE(DecodePrefixCodes(shorter, count, table, decoded.data()), DecodeStatus::kOk);
      std::vector<uint8_t> longer = packed;
      // The extra byte looks like padding, but padding is at most 7 bits, so a whole byte of it is
      // refused.
      longer.push_back(0xFF);
      EXPECT_NE(DecodePrefixCodes(longer, count, table, decoded.data()), DecodeStatus::kOk);
      if (bits % 8 != 0) {
        std::vector<uint8_t> badPadding = packed;
        // Codes fill a byte from bit 0 up, so bit 7 of a partly used last byte is always padding.
        badPadding.back() = static_cast<uint8_t>(badPadding.back() & ~0x80);
        EXPECT_NE(DecodePrefixCodes(badPadding, count, table, decoded.data()), DecodeStatus::kOk);
      }
    }
  }
}

// One symbol at a time, straight from the definition: the status and the
// symbols the decoder must give for any table and payload.
DecodeStatus ReferenceDecode(std::span<const uint8_t> payload, int64_t count, const PrefixDecodeTable& table,
                             uint8_t* out) {
  size_t bit = 0;
  const size_t total = 8 * payload.size();
  auto bitAt = [&](size_t k) { return k < total ? (payload[k / 8] >> (k % 8)) & 1 : 0; };
  for (int64_t i = 0; i < count; ++i) {
    uint32_t index = 0;
    for (int k = 0; k < kMaxCodeLength; ++k) index |= static_cast<uint32_t>(bitAt(bit + static_cast<size_t>(k))) << k;
    const uint16_t entry = table.entries[index];
    const size_t length = entry >> 8;
    if (length == 0) return DecodeStatus::kBadCodedStream;
    if (bit + length > total) return DecodeStatus::kTruncated;
    out[i] = static_cast<uint8_t>(entry);
    bit += length;
  }
  const size_t left = total - bit;
  if (left >= 8) return DecodeStatus::kBadCodedStream;
  for (size_t k = bit; k < total; ++k)
    if (!bitAt(k)) return DecodeStatus::kBadCodedStream;
  return DecodeStatus::kOk;
}

// Tables of complete codes and tables with holes, payloads that decode, are
// cut, run long or are noise, counts around the decoder's blocks of six
// symbols: the same status and, when it decodes, the same symbols as one
// symbol at a time; also in pieces on threads, the pieces small enough that
// many of them meet the cuts, the noise and the holes.
TEST(DecodePrefixCodes, AgreesWithTheDefinitionOnAnyInput) {
  ThreadPool pool(5);
  int planned = 0, inPieces = 0;
  std::mt19937 rng(17);
  for (int trial = 0; trial < 400; ++trial) {
    PrefixCode code;
    if (trial % 4 == 0) {
      code = ModelCode(1 + static_cast<int>(rng() % 31));
    } else {
      Weights w{};
      for (auto& x : w) x = static_cast<int32_t>(rng() % 4 == 0 ? rng() % (trial % 3 == 0 ? 100000 : 50) : 0);
      code = BuildPrefixCode(w.data());
    }
    PrefixDecodeTable table;
    ASSERT_TRUE(BuildDecodeTable(code, table));
    if (trial % 5 == 1) {
      // Holes: a few codes removed from the table.
      for (int h = 0; h < 3; ++h) {
        const uint16_t victim = table.entries[rng() % table.entries.size()];
        for (uint16_t& e : table.entries)
          if (e == victim) e = 0;
      }
    }
    const int64_t count = static_cast<int64_t>(rng() % 2 == 0 ? rng() % 14 : rng() % 3000);
    std::vector<uint8_t> symbols(static_cast<size_t>(count));
    for (auto& x : symbols) x = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 256 : rng() % 6);
    std::vector<uint8_t> payload(static_cast<size_t>(2 * count + 16));
    const int64_t n = PackCodes(symbols.data(), count, code, payload);
    payload.resize(static_cast<size_t>(n));
    switch (trial % 6) {
      case 1: if (!payload.empty()) payload.resize(payload.size() - 1 - rng() % payload.size()); break;
      case 2: payload.push_back(static_cast<uint8_t>(rng())); break;
      case 3: for (auto& b : payload) b = static_cast<uint8_t>(rng()); break;
      case 4: if (!payload.empty()) payload[rng() % payload.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      default: break;
    }
    std::vector<uint8_t> expected(static_cast<size_t>(count) + 1, 0xAA), got(static_cast<size_t>(count) + 1, 0xAA);
    const DecodeStatus want = ReferenceDecode(payload, count, table, expected.data());
    const DecodeStatus status = DecodePrefixCodes(payload, count, table, got.data());
    ASSERT_EQ(status, want) << "trial " << trial << " count " << count << " bytes " << payload.size();
    if (want == DecodeStatus::kOk) {
      ASSERT_EQ(got, expected) << "trial " << trial;  // the byte after the symbols untouched too
    }
    for (const int64_t pieceBytes : {16, 97}) {
      std::vector<uint8_t> pieces(static_cast<size_t>(count) + 1, 0xAA);
      ASSERT_EQ(DecodePrefixCodesOnPool(payload, count, table, pieces.data(), &pool, pieceBytes), want)
          << "trial " << trial << " pieces of " << pieceBytes;
      if (want == DecodeStatus::kOk) ASSERT_EQ(pieces, expected) << "trial " << trial << " pieces of " << pieceBytes;
      // How often a payload that decodes does so in pieces (not only by the
      // fallback to one thread).
      PrefixPieces plan;
      if (want != DecodeStatus::kOk || !PlanPrefixPieces(payload, count, table, 5, plan, pieceBytes)) continue;
      ++planned;
      for (int64_t k = 0; k + 1 < plan.pieces; ++k) ScanPrefixPiece(plan, k);
      if (!JoinPrefixPieces(plan)) continue;
      for (int64_t k = 0; k < plan.pieces; ++k) DecodePrefixPiece(plan, k, pieces.data());
      inPieces += PrefixPiecesDecoded(plan);
    }
  }
  EXPECT_GT(planned, 100);
  EXPECT_GT(inPieces, planned * 9 / 10);
}

TEST(BuildDecodeTable, RefusesCodesThatAreNotPrefixFreeOrComplete) {
  PrefixCode code = ModelCode(5);
  PrefixDecodeTable table;
  ASSERT_TRUE(BuildDecodeTable(code, table));
  PrefixCode clash = code;
  clash.code[1] = clash.code[0];
  clash.length[1] = clash.length[0];
  EXPECT_FALSE(BuildDecodeTable(clash, table));
  PrefixCode incomplete = code;
  // Lengthening one code leaves half of its space unused.
  const auto longest = static_cast<size_t>(std::max_element(code.length.begin(), code.length.end()) - code.length.begin());
  // Codes cannot grow beyond 16 bits, so this step applies only to a shorter one.
  if (incomplete.length[longest] < 16) {
    ++incomplete.length[longest];
    EXPECT_FALSE(BuildDecodeTable(incomplete, table));
  }
  PrefixCode zero = code;
  zero.length[9] = 0;
  EXPECT_FALSE(BuildDecodeTable(zero, table));
  PrefixCode wide = code;
  // This word has a bit just above its length, for example word 2 in a 1-bit code.
  wide.code[0] = static_cast<uint16_t>(1u << wide.length[0]);
  EXPECT_FALSE(BuildDecodeTable(wide, table));
}

TEST(BuildDecodeTable, IncompleteCodeBitsAreRefusedWhileDecoding) {
  // A table with a hole: decoding a pattern that reaches the hole fails.
  PrefixDecodeTable table;
  table.entries.assign(65536, 0);
  for (uint32_t i = 0; i < 65536; i += 2) table.entries[i] = static_cast<uint16_t>((1 << 8) | 9);  // "0" -> 9
  const uint8_t ok[] = {0xF0};  // four 0 bits, then padding
  uint8_t out[4];
  EXPECT_EQ(DecodePrefixCodes(ok, 4, table, out), DecodeStatus::kOk);
  EXPECT_EQ(out[3], 9);
  const uint8_t hole[] = {0xF1};
  EXPECT_NE(DecodePrefixCodes(hole, 4, table, out), DecodeStatus::kOk);

  // Codes of 13 bits whose first 12 bits are all 0: one with bit 12 set is
  // symbol 5, the other a hole; every other pattern is a 1-bit code.
  table.entries.assign(65536, static_cast<uint16_t>((1 << 8) | 9));
  for (uint32_t i = 0; i < 65536; ++i)
    if ((i & 0xFFF) == 0) table.entries[i] = (i & 0x1000) ? static_cast<uint16_t>((13 << 8) | 5) : 0;
  const uint8_t longCode[] = {0x00, 0xF0};  // twelve 0 bits, a 1, padding
  EXPECT_EQ(DecodePrefixCodes(longCode, 1, table, out), DecodeStatus::kOk);
  EXPECT_EQ(out[0], 5);
  const uint8_t longHole[] = {0x00, 0x00};
  EXPECT_NE(DecodePrefixCodes(longHole, 1, table, out), DecodeStatus::kOk);
}

}  // namespace
