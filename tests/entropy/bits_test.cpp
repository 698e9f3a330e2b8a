#include "entropy/bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

TEST(WriteBits, CountZeroLeavesBufferAndPosition) {
  std::vector<uint8_t> buf = {0xAB};
  int64_t pos = 3;
  WriteBits(0x7F, 0, buf, pos);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(buf[0], 0xAB);
}

TEST(WriteBits, SixteenBitsAtOffsetFiveTouchThreeBytes) {
  std::vector<uint8_t> buf = {0xFF, 0xFF, 0xFF, 0xEE};
  int64_t pos = 5;
  // Bits 5 .. 20 span bytes 0 to 2, which become 0x7F, 0xB8 and 0x14.
  WriteBits(0xA5C3, 16, buf, pos);
  EXPECT_EQ(pos, 21);
  // First byte keeps its low 5 bits; the value's low 3 bits go above them.
  EXPECT_EQ(buf[0], static_cast<uint8_t>(0x1F | ((0xC3 & 0x07) << 5)));
  EXPECT_EQ(buf[1], static_cast<uint8_t>((0xA5C3 >> 3) & 0xFF));
  EXPECT_EQ(buf[2], static_cast<uint8_t>((0xA5C3 >> 11) & 0x1F));  // zeros above
  EXPECT_EQ(buf[3], 0xEE);
}

TEST(WriteBits, ConsecutiveFieldsFormOneStream) {
  std::vector<uint8_t> buf = {0xFF};
  int64_t pos = 0;
  // The second field lands above the first: 5 | 6 << 3 is 0x35. The old ones above bit 5 are
  // cleared.
  WriteBits(5, 3, buf, pos);
  WriteBits(6, 3, buf, pos);
  EXPECT_EQ(buf[0], 0x35);
}

TEST(WriteBits, ValueIsNotMaskedInTheLastByte) {
  // Bits of the value above count land in the rest of the last byte touched.
  std::vector<uint8_t> buf = {0x00};
  int64_t pos = 0;
  WriteBits(0xFF, 3, buf, pos);
  EXPECT_EQ(buf[0], 0xFF);
  // A negative 32-bit value: the bits above bit 31 are copies of the sign.
  std::vector<uint8_t> wide(5, 0);
  pos = 4;
  // Bit 31 lands at position 35, bit 3 of byte 4; the sign copies fill bits 4 to 7.
  WriteBits(INT32_MIN, 32, wide, pos);
  EXPECT_EQ(wide[4], 0xF8);
}

// Any field at any place of a buffer, near its end too: bit by bit, the
// bytes the field touches take the value's bits sign-extended from the
// field's first bit, the first byte keeps its bits below it, and no byte
// past the buffer is written.
TEST(WriteBits, AnyFieldAsTheRuleSaysBitByBit) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20000; ++trial) {
    std::vector<uint8_t> storage(17);
    for (uint8_t& b : storage) b = static_cast<uint8_t>(rng());
    const std::span<uint8_t> buf(storage.data(), 16);
    std::vector<uint8_t> expected = storage;
    const int count = static_cast<int>(rng() % 33);
    const int64_t start = static_cast<int64_t>(rng() % 140);
    const auto value = static_cast<int32_t>(rng());
    const int64_t end = count == 0 ? start : ((start + count + 7) / 8) * 8;  // to the end of the last byte
    for (int64_t bit = start; bit < end && bit < 8 * 16; ++bit) {
      const int64_t j = bit - start;
      const int v = j < 32 ? (value >> j) & 1 : (value < 0 ? 1 : 0);
      uint8_t& byte = expected[static_cast<size_t>(bit / 8)];
      byte = static_cast<uint8_t>((byte & ~(1u << (bit % 8))) | (static_cast<unsigned>(v) << (bit % 8)));
    }
    int64_t pos = start;
    WriteBits(value, count, buf, pos);
    ASSERT_EQ(pos, start + count) << "trial " << trial;
    ASSERT_EQ(storage, expected) << "trial " << trial << " count " << count << " at " << start;
  }
}

TEST(WriteBits, NeverWritesPastTheBuffer) {
  std::vector<uint8_t> storage = {0, 0, 0x77};
  std::span<uint8_t> two(storage.data(), 2);
  int64_t pos = 12;
  // The position advances by the full count even though the bits past byte 1 are dropped.
  WriteBits(-1, 20, two, pos);
  EXPECT_EQ(pos, 32);
  EXPECT_EQ(storage[1], 0xF0);
  EXPECT_EQ(storage[2], 0x77);
}

TEST(BitReader, ReadsBackRandomFields) {
  std::mt19937 rng(7);
  std::vector<std::pair<uint32_t, int>> fields;
  std::vector<uint8_t> buf(4096);
  int64_t pos = 0;
  for (int i = 0; i < 800; ++i) {
    const int count = static_cast<int>(rng() % 33);
    // Count 32 is handled apart because shifting a 32-bit value by 32 is undefined. The fields
    // need at most 800 * 32 bits, 3200 bytes.
    const uint32_t value = count == 32 ? rng() : (rng() & ((1u << count) - 1u));
    fields.emplace_back(value, count);
    WriteBits(static_cast<int32_t>(value), count, buf, pos);
  }
  BitReader reader(buf);
  for (auto [value, count] : fields) ASSERT_EQ(ReadBits(reader, count), value);
  EXPECT_EQ(reader.position, pos);
  EXPECT_FALSE(reader.overrun);
}

TEST(BitReader, PastTheEndGivesZerosAndSticks) {
  std::vector<uint8_t> buf = {0xFF};
  BitReader reader(buf);
  EXPECT_EQ(ReadBits(reader, 6), 0x3Fu);
  EXPECT_FALSE(reader.overrun);
  // Two real ones remain, and the two bits past the end read as zeros above them.
  EXPECT_EQ(ReadBits(reader, 4), 0x3u);
  EXPECT_TRUE(reader.overrun);
  EXPECT_EQ(ReadBits(reader, 8), 0u);
  EXPECT_TRUE(reader.overrun);
}

TEST(CeilLog2, Table) {
  const std::pair<int32_t, int> cases[] = {{-7, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3},
                                           {2000, 11}, {1 << 20, 20}, {(1 << 20) + 1, 21}, {INT32_MAX, 31}};
  for (auto [n, expected] : cases) EXPECT_EQ(CeilLog2(n), expected) << n;
}

struct RunCase {
  std::vector<uint8_t> data;
  std::vector<std::pair<int, int32_t>> nonZero;  // counter, value (counter 0 included)
};

std::vector<uint8_t> Zeros(size_t n, std::vector<uint8_t> tail = {}) {
  std::vector<uint8_t> v(n, 0);
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// Counter r - 1 counts runs of r zeros, for r from 2 to 2000, and counter 0 holds the highest
// counter used. A longer stretch is cut at 2000 and the next zero is consumed as a terminator:
// 2005 zeros give 2000, the terminator and a run of 4, counted in counter 3.
TEST(CountZeroRuns, Table) {
  const RunCase cases[] = {
      {{}, {}},
      {{0}, {}},
      {{1, 0, 2, 0, 3}, {}},
      {{0, 0}, {{0, 1}, {1, 1}}},
      {{0, 0, 0, 5, 0, 0}, {{0, 2}, {1, 1}, {2, 1}}},
      {Zeros(4001), {{0, 1999}, {1999, 2}}},
      {Zeros(4002), {{0, 1999}, {1999, 2}}},
      {Zeros(4003), {{0, 1999}, {1999, 2}}},
      {Zeros(2005, {9}), {{0, 1999}, {1999, 1}, {3, 1}}},
      {Zeros(2000), {{0, 1999}, {1999, 1}}},
      {Zeros(2002), {{0, 1999}, {1999, 1}}},  // terminator zero, then a single zero
  };
  for (const RunCase& c : cases) {
    auto h = CountZeroRuns(c.data.data(), static_cast<int64_t>(c.data.size()));
    ZeroRunHistogram expected{};
    for (auto [k, v] : c.nonZero) expected[static_cast<size_t>(k)] = v;
    EXPECT_EQ(*h, expected) << "length " << c.data.size();
  }
}

// Eight positions a step: the same pair as a scan byte by byte, from every
// start, on data with zeros alone, in pairs and in long stretches, pairs
// across the eight-byte steps and at the very end included; and the runs
// counted from it are those of the byte-by-byte rule.
TEST(NextZeroPair, FindsThePairsAByteByByteScanFinds) {
  std::mt19937 rng(17);
  for (int trial = 0; trial < 200; ++trial) {
    const size_t n = 1 + rng() % 100;
    std::vector<uint8_t> data(n);
    const uint32_t zeros = 1 + rng() % 4;
    for (uint8_t& b : data) b = rng() % (zeros + 1) == 0 ? static_cast<uint8_t>(1 + rng() % 255) : 0;
    for (uint8_t& b : data)
      if (trial % 2 && rng() % 3) b = static_cast<uint8_t>(rng() % 2 ? 0x80 : 1);  // bytes next to a borrow
    const auto length = static_cast<int64_t>(n);
    for (int64_t from = 0; from <= length; ++from) {
      int64_t expected = from;
      while (expected + 1 < length && !(data[static_cast<size_t>(expected)] == 0 && data[static_cast<size_t>(expected) + 1] == 0)) ++expected;
      if (expected + 1 >= length) expected = length;
      ASSERT_EQ(NextZeroPair(data.data(), from, length), expected) << trial << " from " << from;
    }
    ZeroRunHistogram reference{};
    for (int64_t i = 0; i + 1 < length;) {
      if (data[static_cast<size_t>(i)] != 0 || data[static_cast<size_t>(i) + 1] != 0) {
        ++i;
        continue;
      }
      int64_t end = i + 2;
      while (end < length && data[static_cast<size_t>(end)] == 0 && end - i < kMaxZeroRun) ++end;
      const auto k = static_cast<size_t>(end - i - 1);
      ++reference[k];
      reference[0] = std::max(reference[0], static_cast<int32_t>(k));
      i = end + 1;
    }
    EXPECT_EQ(*CountZeroRuns(data.data(), length), reference) << trial;
  }
}

TEST(CountBytes, CountsAndClears) {
  int32_t h[256];
  for (int32_t& x : h) x = 99;
  // The table is cleared even when there is no data to count.
  CountBytes(nullptr, 0, h);
  for (int32_t x : h) EXPECT_EQ(x, 0);
  const uint8_t data[] = {3, 3, 255, 0};
  CountBytes(data, 4, h);
  EXPECT_EQ(h[3], 2);
  EXPECT_EQ(h[255], 1);
  EXPECT_EQ(h[0], 1);
}

}  // namespace
