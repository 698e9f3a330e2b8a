// The encoding side of the prefix codes: code lengths from weights, and packing.
#include "entropy/prefix_code.h"

#include <algorithm>
#include <cstring>

#include "entropy/bits.h"

void BuildPrefixCodeLengths(const int32_t weights[256], uint8_t lengths[256]) {
  const PrefixCode code = BuildPrefixCode(weights);
  std::copy(code.length.begin(), code.length.end(), lengths);
}

int64_t CodedBits(const uint8_t lengths[256], const int32_t counts[256]) {
  int64_t bits = 0;
  for (int s = 0; s < 256; ++s) bits += static_cast<int64_t>(lengths[s]) * counts[s];
  return bits;
}

int64_t PackCodes(const uint8_t* symbols, int64_t count, const PrefixCode& table, std::span<uint8_t> out) {
  const auto capacity = static_cast<int64_t>(out.size());
  uint64_t accumulator = 0;
  int bits = 0;
  int64_t written = 0;
  for (int64_t i = 0; i < count; ++i) {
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
                          std::span<uint8_t> out) {
  PackedEdges edges;
  const auto capacity = static_cast<int64_t>(out.size());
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
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t s = symbols[i];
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
  }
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
  return (ModelScale(i - 1) * 6) / 5 >= a ? i - 1 : i;
}
