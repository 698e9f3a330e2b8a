/*
 * Writes block choices as bit records, reads them back, and checks both the exact length and the
 * predictor found at each position of a 36 x 36 block. A record starts with a 2-bit scheme. Scheme
 * 3 adds one 5-bit predictor; the others add a 32-bit set and, for nine zones, a subset mask
 * followed by cell indices whose width depends on the zone's list length. Later fields can be
 * located only through earlier ones, so writer and reader must agree on order and widths, and
 * malformed records must be refused.
 */
#include "decorrelation/block_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <random>
#include <vector>

namespace {

// Output buffer with the bit position that the writer advances. The 0xAA fill is not zero, so a
// zero bit the writer fails to store can show up when reading.
struct Written {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4096, 0xAA);
  int64_t bits = 0;
};

TEST(BlockRecord, SinglePredictorRecordIsSevenBits) {
  auto ws = std::make_unique<BlockWorkspace>();
  ws->choice.scheme = 3;
  for (int c = 0; c < 81; ++c) ws->cells[c].selected = 17;
  Written w;
  WriteBlockChoice(ws->choice, ws->cells, w.bytes, w.bits);
  // 2 bits for the scheme and 5 for the predictor; no set and no zone data follow.
  EXPECT_EQ(w.bits, 7);
  BitReader r(w.bytes);
  EXPECT_EQ(ReadBits(r, 2), 3u);
  EXPECT_EQ(ReadBits(r, 5), 17u);
  // The ends of the signed 6-bit range. Three of them take the 18 bits checked below.
  const int32_t deltas[3] = {-32, 0, 31};
  WriteCoefficientDeltas(deltas, w.bytes, w.bits);
  EXPECT_EQ(w.bits, 7 + 18);
  BitReader back(w.bytes);
  BlockPredictors out;
  ASSERT_TRUE(ReadBlockChoice(back, out));
  EXPECT_EQ(out.predictor[35][35], 17);
  // The deltas are added to the triple passed in: 1 - 32, 2 + 0 and 3 + 31. They have to be read
  // after the choice from the same reader, since they begin at bit 7.
  EXPECT_EQ(ReadCoefficientDeltas(back, CoefficientTriple{1, 2, 3}), (CoefficientTriple{-31, 2, 34}));
}

TEST(BlockRecord, OnePredictorSetHasNoZoneData) {
  auto ws = std::make_unique<BlockWorkspace>();
  ws->choice.scheme = 1;
  ws->choice.blockSet = 1u << 31;
  for (auto& l : ws->choice.lists) {
    l.count = 1;
    l.members[0] = 31;
  }
  for (int c = 0; c < 144; ++c) ws->cells[c].selected = 31;
  Written w;
  WriteBlockChoice(ws->choice, ws->cells, w.bytes, w.bits);
  // 2 + 32 bits. With a single predictor in the set each cell is already decided, so masks and
  // indices would carry no information.
  EXPECT_EQ(w.bits, 34);
  BitReader r(w.bytes);
  BlockPredictors out;
  ASSERT_TRUE(ReadBlockChoice(r, out));
  EXPECT_EQ(r.position, 34);
  EXPECT_EQ(out.predictor[0][0], 31);
  EXPECT_EQ(out.predictor[20][7], 31);
}

TEST(BlockRecord, RanksSubsetsAndSortedCellIndices) {
  // Set {4, 8, 31}: ranks 0, 1, 2. Zone 0 list (31, 4): subset 101b in 3
  // bits, then 1-bit indices into the sorted list (4, 31).
  auto ws = std::make_unique<BlockWorkspace>();
  ws->choice.scheme = 2;
  ws->choice.blockSet = (1u << 4) | (1u << 8) | (1u << 31);
  ws->choice.lists[0].count = 2;
  ws->choice.lists[0].members[0] = 31;
  ws->choice.lists[0].members[1] = 4;
  for (int z = 1; z < 9; ++z) {
    ws->choice.lists[z].count = 1;
    ws->choice.lists[z].members[0] = 8;
  }
  for (int c = 0; c < 81; ++c) ws->cells[c].selected = c < 9 ? (c % 2 ? 31 : 4) : 8;
  Written w;
  WriteBlockChoice(ws->choice, ws->cells, w.bytes, w.bits);
  // 70 bits in all: zone 0 takes a 3-bit mask and nine 1-bit indices, and the other eight zones
  // take a mask only.
  EXPECT_EQ(w.bits, 2 + 32 + 3 + 9 * 1 + 8 * 3);
  EXPECT_EQ(ws->choice.lists[0].members[0], 4);  // the list is sorted in place
  BitReader r(w.bytes);
  EXPECT_EQ(ReadBits(r, 2), 2u);
  EXPECT_EQ(ReadBits(r, 32), ws->choice.blockSet);
  EXPECT_EQ(ReadBits(r, 3), 5u);
  // Odd cells selected 31, which is index 1 in the sorted list. In the order given before the
  // call, (31, 4), the bits would be reversed.
  for (int c = 0; c < 9; ++c) EXPECT_EQ(ReadBits(r, 1), c % 2 ? 1u : 0u) << c;
  EXPECT_EQ(ReadBits(r, 3), 2u);  // zone 1: rank 1 only, no indices
  BitReader again(w.bytes);
  BlockPredictors out;
  ASSERT_TRUE(ReadBlockChoice(again, out));
  EXPECT_EQ(again.position, w.bits);
  EXPECT_EQ(out.predictor[0][0], 4);
  EXPECT_EQ(out.predictor[0][4], 31);   // cell 1 of zone 0: columns 4-7
  EXPECT_EQ(out.predictor[11][11], 4);  // cell 8
  EXPECT_EQ(out.predictor[12][0], 8);
}

TEST(BlockRecord, IndexWidthFollowsListLength) {
  // 3, 5 and 9 lie just past a power of two, where the index grows to 2, 3 and 4 bits. A width
  // rounded down would fail here.
  for (int m : {3, 5, 9, 32}) {
    auto ws = std::make_unique<BlockWorkspace>();
    ws->choice.scheme = 0;
    // Shifting a 32-bit value by 32 is undefined, so the full set is written out.
    ws->choice.blockSet = m == 32 ? 0xFFFFFFFFu : (1u << m) - 1;
    for (auto& l : ws->choice.lists) {
      l.count = m;
      // Members are stored in descending order, so the indices come out right only if the writer
      // sorts the list.
      for (int q = 0; q < m; ++q) l.members[q] = m - 1 - q;
    }
    for (int c = 0; c < 324; ++c) ws->cells[c].selected = c % m;
    Written w;
    WriteBlockChoice(ws->choice, ws->cells, w.bytes, w.bits);
    // For m = 32 this is 34 + 9 * (32 + 36 * 5) = 1942 bits. The 18 bits of coefficient deltas
    // bring it to 1960.
    EXPECT_EQ(w.bits, 2 + 32 + 9 * (m + 36 * CeilLog2(m))) << m;
    // The longest record there is: what the auxiliary capacity reserves.
    if (m == 32) {
      EXPECT_EQ(w.bits + 18, kMaxBlockRecordBits);
    }
    BitReader r(w.bytes);
    BlockPredictors out;
    ASSERT_TRUE(ReadBlockChoice(r, out));
    for (int c = 0; c < 324; ++c) {
      const CellOrigin o = GetCellOrigin(GetSchemeGeometry(0), c);
      // The + 1 looks at the far corner of the 2 x 2 cell, which shows that the whole cell was
      // filled.
      ASSERT_EQ(out.predictor[o.j + 1][o.i + 1], c % m);
    }
  }
}

TEST(BlockRecord, RandomChoicesReadBackCellByCell) {
  std::mt19937 rng(99);
  auto ws = std::make_unique<BlockWorkspace>();
  for (int trial = 0; trial < 300; ++trial) {
    const int scheme = static_cast<int>(rng() % 4);
    BlockChoice& ch = ws->choice;
    ch.scheme = scheme;
    // Scheme 3 has no cells of its own, so the comparison uses the 81 cells of scheme 2.
    const SchemeGeometry g = GetSchemeGeometry(scheme == 3 ? 2 : scheme);
    const int per = g.CellsPerZone();
    if (scheme == 3) {
      const int p = static_cast<int>(rng() % 32);
      for (int c = 0; c < 81; ++c) ws->cells[c].selected = p;
    } else {
      ch.blockSet = 0;
      for (auto& l : ch.lists) {
        l.count = 1 + static_cast<int>(rng() % (trial % 3 == 0 ? 2 : 12));
        uint32_t used = 0;
        for (int q = 0; q < l.count; ++q) {
          int p;
          // Drawing again until the predictor is unused keeps the members distinct. Lists have at
          // most 12 of 32 possible entries, so the loop finds one.
          do p = static_cast<int>(rng() % 32);
          while (used >> p & 1);
          used |= 1u << p;
          l.members[q] = p;
        }
        // The block set is the exact union of the zone lists, so each member has a rank in it.
        ch.blockSet |= used;
      }
      for (int z = 0; z < 9; ++z)
        for (int c = 0; c < per; ++c)
          ws->cells[z * per + c].selected = ch.lists[z].members[rng() % static_cast<unsigned>(ch.lists[z].count)];
    }
    Written w;
    WriteBlockChoice(ch, ws->cells, w.bytes, w.bits);
    // The reader sees just the bytes the record occupies, so reading too far cannot go unnoticed
    // in leftover buffer space.
    BitReader r(std::span<const uint8_t>(w.bytes.data(), static_cast<size_t>(BytesForBits(w.bits))));
    BlockPredictors out;
    ASSERT_TRUE(ReadBlockChoice(r, out)) << trial;
    ASSERT_EQ(r.position, w.bits);
    for (int c = 0; c < 9 * per; ++c) {
      const CellOrigin o = GetCellOrigin(g, c);
      for (int dj = 0; dj < g.cellSize; ++dj)
        for (int di = 0; di < g.cellSize; ++di)
          ASSERT_EQ(out.predictor[o.j + dj][o.i + di], ws->cells[c].selected) << trial;
    }
  }
}

TEST(BlockRecord, ImpossibleRecordsAreRefused) {
  auto read = [](const std::vector<uint8_t>& bytes) {
    BitReader r(bytes);
    BlockPredictors out;
    return ReadBlockChoice(r, out);
  };
  auto build = [](auto&& fields) {
    std::vector<uint8_t> bytes(64, 0);
    int64_t bits = 0;
    fields(bytes, bits);
    // Trimming to the written length makes the end of the data coincide with the end of the
    // record.
    bytes.resize(static_cast<size_t>(BytesForBits(bits)));
    return bytes;
  };
  // Empty block set.
  EXPECT_FALSE(read(build([](std::vector<uint8_t>& b, int64_t& p) {
    WriteBits(1, 2, b, p);
    WriteBits(0, 32, b, p);
  })));
  // A zone subset with no member.
  EXPECT_FALSE(read(build([](std::vector<uint8_t>& b, int64_t& p) {
    WriteBits(2, 2, b, p);
    WriteBits(0b111, 32, b, p);
    WriteBits(0, 3, b, p);
    // The trailing bytes supply enough data for the remaining fields, so the refusal has to come
    // from the empty subset and not from a short stream.
    for (int i = 0; i < 100; ++i) WriteBits(0, 8, b, p);
  })));
  // A cell index past a 3-member list (2-bit index 3).
  EXPECT_FALSE(read(build([](std::vector<uint8_t>& b, int64_t& p) {
    WriteBits(2, 2, b, p);
    WriteBits(0b111, 32, b, p);
    WriteBits(0b111, 3, b, p);
    // Three members need 2-bit indices, which can also express 3, one past the last valid index.
    WriteBits(3, 2, b, p);
    for (int i = 0; i < 100; ++i) WriteBits(0, 8, b, p);
  })));
  // The stream ends inside the record.
  std::vector<uint8_t> whole = build([](std::vector<uint8_t>& b, int64_t& p) {
    WriteBits(0, 2, b, p);
    WriteBits(0b11, 32, b, p);
    for (int z = 0; z < 9; ++z) {
      WriteBits(0b11, 2, b, p);
      for (int c = 0; c < 36; ++c) WriteBits(c & 1, 1, b, p);
    }
  });
  // The complete record is accepted first, so the refusals below are due to the cut alone. It has
  // 34 + 9 * (2 + 36) = 376 bits, exactly 47 bytes, so dropping even one byte removes real data.
  EXPECT_TRUE(read(whole));
  for (size_t cut = 0; cut < whole.size(); ++cut)
    EXPECT_FALSE(read(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)))) << cut;
}

}  // namespace
