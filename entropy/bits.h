// Bit and run helpers shared by every coder of the system.
//
// Bit order (one definition for writer and reader): bit position p is bit
// (p mod 8) of byte (p div 8), bit 0 the least significant; a field is stored
// least significant bit first, bit j of a value at position p + j. Positions
// are absolute bit indexes from the start of a buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// Writes the low count bits (0 to 32) of value at bitPosition and advances
// bitPosition by count. As the format requires, the value is not masked: in
// the last byte touched, the bits above the field receive the value's bits
// above count. The first byte keeps its bits below the starting bit and loses
// those above; later bytes are replaced whole. Bytes that would lie past the
// end of buffer are not written (the position still advances), so a caller
// can test for overflow after the fact without a write ever leaving the
// buffer. A count of 0 or less writes nothing.
void WriteBits(int32_t value, int count, std::span<uint8_t> buffer, int64_t& bitPosition);

// Number of bytes that hold bitCount bits.
constexpr int64_t BytesForBits(int64_t bitCount) { return (bitCount + 7) / 8; }

// Reads fields written by WriteBits, in the same order. Reading past the end
// of the data yields zero bits and sets overrun, which stays set.
struct BitReader {
  std::span<const uint8_t> data;
  int64_t position = 0;  // absolute bit position
  bool overrun = false;

  explicit BitReader(std::span<const uint8_t> bytes, int64_t startBit = 0) : data(bytes), position(startBit) {}
};

// Reads count bits (0 to 32) as an unsigned value, first bit as bit 0.
// Inline for fields with eight bytes of data ahead (one load), else the
// field bit by bit, with the checks at the data's ends.
uint32_t ReadBitsNearEnd(BitReader& reader, int count);
inline uint32_t ReadBits(BitReader& reader, int count) {
  const int64_t p = reader.position;
  if (count > 0 && count <= 32 && p >= 0 && (p >> 3) + 8 <= static_cast<int64_t>(reader.data.size())) {
    const uint8_t* b = reader.data.data() + (p >> 3);
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word |= static_cast<uint64_t>(b[i]) << (8 * i);  // one load on x86
    reader.position = p + count;
    return static_cast<uint32_t>((word >> (p & 7)) & ((uint64_t{1} << count) - 1));
  }
  return ReadBitsNearEnd(reader, count);
}
// Reads one bit.
inline uint32_t ReadBit(BitReader& reader) { return ReadBits(reader, 1); }
// Bits left before the end of the data (0 when past it).
inline int64_t BitsLeft(const BitReader& reader) {
  const int64_t total = static_cast<int64_t>(reader.data.size()) * 8;
  return reader.position < total ? total - reader.position : 0;
}

// Smallest c >= 0 with 2^c >= n; 0 for every n <= 1. The width of a field that
// holds values below n.
int CeilLog2(int32_t n);

// A zero-run histogram: counter k (1 to 1999) counts runs of exactly k + 1
// zero bytes; counter 0 holds the largest k that occurs (0 without runs).
inline constexpr int kMaxZeroRun = 2000;
using ZeroRunHistogram = std::array<int32_t, kMaxZeroRun>;

// Runs are maximal stretches of at least two zero bytes, at most kMaxZeroRun
// long. The byte that ends a run (the first non-zero byte after it, or the
// zero that would have been one too many) belongs to no run and starts none;
// scanning resumes after it.
std::unique_ptr<ZeroRunHistogram> CountZeroRuns(const uint8_t* data, int64_t length);

// The first i >= from with data[i] = data[i + 1] = 0 and i + 1 < length (a
// run starts there when from is where a scan stands), or length: eight
// positions a step while nine bytes are left.
inline int64_t NextZeroPair(const uint8_t* data, int64_t from, int64_t length) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  // The high bit of every zero byte, exactly (no carries between bytes).
  auto zeroBytes = [](uint64_t v) { return ~(((v & kLow7) + kLow7) | v | kLow7); };
  int64_t i = from;
  for (; i + 9 <= length; i += 8) {
    uint64_t here = 0, next = 0;
    for (int k = 0; k < 8; ++k) {  // two loads on x86
      here |= static_cast<uint64_t>(data[i + k]) << (8 * k);
      next |= static_cast<uint64_t>(data[i + 1 + k]) << (8 * k);
    }
    const uint64_t pairs = zeroBytes(here) & zeroBytes(next);
    if (pairs != 0) return i + __builtin_ctzll(pairs) / 8;
  }
  for (; i + 1 < length; ++i)
    if (data[i] == 0 && data[i + 1] == 0) return i;
  return length;
}

// Sets all 256 counters to 0, then counts the first length bytes of data.
void CountBytes(const uint8_t* data, int64_t length, int32_t histogram[256]);
