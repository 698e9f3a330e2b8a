// The encoding side of the prefix codes: code lengths from weights, and packing.
#include "entropy/prefix_code.h"

#include <algorithm>
#include <cstring>

#include "entropy/bits.h"

void BuildPrefixCodeLengths(const int32_t weights[256], uint8_t lengths[256]) {
  const PrefixCode code = BuildPrefixCode(weights);
  std::copy(code.length.begin(), code.length.end(), lengths);
}

// Each product is widened to 64 bits before it is added, so large counts do not overflow a 32-bit
// multiplication.
int64_t CodedBits(const uint8_t lengths[256], const int32_t counts[256]) {
  int64_t bits = 0;
  for (int s = 0; s < 256; ++s) bits += static_cast<int64_t>(lengths[s]) * counts[s];
  return bits;
}

namespace {

// Stores the accumulator's eight bytes at at, least significant first.
inline void StoreEight(uint8_t* at, uint64_t accumulator) {
  for (int k = 0; k < 8; ++k) at[k] = static_cast<uint8_t>(accumulator >> (8 * k));  // one store on x86
}

// Three codes at a time while the bytes from at up to end take eight more:
// with at most 7 bits held and codes of at most 16 bits, the accumulator
// holds at most 55; its whole bytes are stored, the bytes past them are
// stored too and written again later. Returns the symbols packed.
inline int64_t PackThreeAtATime(const uint8_t* symbols, int64_t count, const PrefixCode& table, uint8_t* out,
                                int64_t& at, int64_t end, uint64_t& accumulator, int& bits) {
  int64_t i = 0;
  for (; i + 3 <= count && at + 8 <= end; i += 3) {
    for (int k = 0; k < 3; ++k) {
      const uint8_t s = symbols[i + k];
      accumulator |= static_cast<uint64_t>(table.code[s]) << bits;
      bits += table.length[s];
    }
    StoreEight(out + at, accumulator);
    const int whole = bits >> 3;
    at += whole;
    accumulator >>= 8 * whole;
    bits &= 7;
  }
  return i;
}

}  // namespace

int64_t PackCodes(const uint8_t* symbols, int64_t count, const PrefixCode& table, std::span<uint8_t> out) {
  const auto capacity = static_cast<int64_t>(out.size());
  uint64_t accumulator = 0;
  int bits = 0;
  int64_t written = 0;
  const int64_t fast = PackThreeAtATime(symbols, count, table, out.data(), written, capacity, accumulator, bits);
  for (int64_t i = fast; i < count; ++i) {
    const uint8_t s = symbols[i];
    accumulator |= static_cast<uint64_t>(table.code[s]) << bits;
    bits += table.length[s];
    // Four whole bytes at a time: codes are at most 16 bits, so the
    // accumulator never holds more than 47.
    if (bits >= 32) {
      if (written + 4 <= capacity) {
        uint8_t* at = out.data() + written;
        at[0] = static_cast<uint8_t>(accumulator);
        at[1] = static_cast<uint8_t>(accumulator >> 8);
        at[2] = static_cast<uint8_t>(accumulator >> 16);
        at[3] = static_cast<uint8_t>(accumulator >> 24);
      } else {
        for (int k = 0; k < 4; ++k)
          if (written + k < capacity) out[static_cast<size_t>(written + k)] = static_cast<uint8_t>(accumulator >> (8 * k));
      }
      written += 4;
      accumulator >>= 32;
      bits -= 32;
    }
  }
  while (bits >= 8) {
    if (written < capacity) out[static_cast<size_t>(written)] = static_cast<uint8_t>(accumulator);
    ++written;
    accumulator >>= 8;
    bits -= 8;
  }
  if (bits > 0) {
    const auto last = static_cast<uint8_t>(accumulator | (0xFFu << bits));
    if (written < capacity) out[static_cast<size_t>(written)] = last;
    ++written;
  }
  return written;
}

int64_t CountCodeBits(const uint8_t* symbols, int64_t count, const PrefixCode& table) {
  int64_t bits = 0;
  for (int64_t i = 0; i < count; ++i) bits += table.length[symbols[i]];
  return bits;
}

PackedEdges PackCodesFrom(const uint8_t* symbols, int64_t count, const PrefixCode& table, int64_t startBit,
                          int64_t bitCount, std::span<uint8_t> out) {
  PackedEdges edges;
  const auto capacity = static_cast<int64_t>(out.size());
  // The bytes before own hold this piece's bits alone (but the first when
  // the piece starts inside it).
  const int64_t own = std::min(capacity, (startBit + bitCount) / 8);
  int64_t at = startBit / 8;  // the byte the accumulator's bit 0 belongs to
  int bits = static_cast<int>(startBit % 8);
  uint64_t accumulator = 0;
  // The first byte is shared with the piece before when the piece starts
  // inside it.
  bool sharedFirst = bits > 0;
  auto put = [&](uint8_t byte) {
    if (sharedFirst) {
      edges.firstIndex = at;
      edges.first = byte;
      sharedFirst = false;
    } else if (at < capacity) {
      out[static_cast<size_t>(at)] = byte;
    }
    ++at;
  };
  auto step = [&](uint8_t s) {
    accumulator |= static_cast<uint64_t>(table.code[s]) << bits;
    bits += table.length[s];
    if (bits >= 32) {
      if (!sharedFirst && at + 4 <= capacity) {
        uint8_t* p = out.data() + at;
        p[0] = static_cast<uint8_t>(accumulator);
        p[1] = static_cast<uint8_t>(accumulator >> 8);
        p[2] = static_cast<uint8_t>(accumulator >> 16);
        p[3] = static_cast<uint8_t>(accumulator >> 24);
        at += 4;
      } else {
        for (int k = 0; k < 4; ++k) put(static_cast<uint8_t>(accumulator >> (8 * k)));
      }
      accumulator >>= 32;
      bits -= 32;
    }
  };
  // One code at a time until the shared first byte is handed back, then
  // whole bytes out, then three codes at a time within the piece's own
  // bytes, and the rest one at a time.
  int64_t i = 0;
  for (; i < count && sharedFirst; ++i) step(symbols[i]);
  while (!sharedFirst && bits >= 8) {
    put(static_cast<uint8_t>(accumulator));
    accumulator >>= 8;
    bits -= 8;
  }
  if (!sharedFirst) i += PackThreeAtATime(symbols + i, count - i, table, out.data(), at, own, accumulator, bits);
  for (; i < count; ++i) step(symbols[i]);
  while (bits >= 8) {
    put(static_cast<uint8_t>(accumulator));
    accumulator >>= 8;
    bits -= 8;
  }
  if (bits > 0) {
    // Ends inside a byte, which the next piece (or the padding) completes; a
    // piece that starts and ends inside one byte hands it back once.
    if (sharedFirst) {
      edges.firstIndex = at;
      edges.first = static_cast<uint8_t>(accumulator);
    } else {
      edges.lastIndex = at;
      edges.last = static_cast<uint8_t>(accumulator);
    }
  }
  return edges;
}

int64_t JoinPackedEdges(std::span<const PackedEdges> pieces, int64_t totalBits, std::span<uint8_t> out) {
  const auto capacity = static_cast<int64_t>(out.size());
  // Shared bytes in increasing order; those of one index are ORed together.
  int64_t index = -1;
  uint8_t value = 0;
  auto add = [&](int64_t i, uint8_t byte) {
    if (i < 0) return;
    if (i != index) {
      if (index >= 0 && index < capacity) out[static_cast<size_t>(index)] = value;
      index = i;
      value = 0;
    }
    value = static_cast<uint8_t>(value | byte);
  };
  for (const PackedEdges& e : pieces) {
    add(e.firstIndex, e.first);
    add(e.lastIndex, e.last);
  }
  if (index >= 0 && index < capacity) out[static_cast<size_t>(index)] = value;
  const int64_t bytes = BytesForBits(totalBits);
  if (totalBits % 8 != 0 && bytes - 1 < capacity)
    out[static_cast<size_t>(bytes - 1)] |= static_cast<uint8_t>(0xFFu << (totalBits % 8));
  return bytes;
}

int NearestModelStep(int32_t a) {
  int i = 0;
  while (i < 16 && ModelScale(i) < a) ++i;
  if (i == 16) return 15;
  if (i == 0) return 0;
  // The loop found the first scale not below a; the step before it wins if its scale plus a fifth,
  // rounded down, still reaches a. For a = 13 the scales are 11 and 15, and 66 / 5 = 13 selects
  // 11; a = 14 selects 15.
  return (ModelScale(i - 1) * 6) / 5 >= a ? i - 1 : i;
}
