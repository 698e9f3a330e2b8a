#include "entropy/bits.h"

#include <algorithm>
#include <cstring>

uint32_t ReadBitsNearEnd(BitReader& reader, int count) {
  if (count <= 0) return 0;
  const int64_t size = static_cast<int64_t>(reader.data.size());
  int64_t p = reader.position;
  reader.position = p + count;
  if (p < 0 || p + count > size * 8) reader.overrun = true;
  uint64_t result = 0;
  int got = 0;
  while (got < count) {
    const int offset = static_cast<int>(p & 7);
    const int chunk = std::min(count - got, 8 - offset);
    const int64_t index = p >> 3;
    const uint32_t byte = (index >= 0 && index < size) ? reader.data[static_cast<size_t>(index)] : 0u;
    result |= static_cast<uint64_t>((byte >> offset) & ((1u << chunk) - 1u)) << got;
    got += chunk;
    p += chunk;
  }
  return static_cast<uint32_t>(result);
}

int CeilLog2(int32_t n) {
  // For n = 5 this stops at 3, since 4 < 5 <= 8.
  int c = 0;
  while (c < 31 && (int64_t{1} << c) < n) ++c;
  return c;
}

