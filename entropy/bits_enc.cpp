// The encoding side of the bit fields, and the byte counts the encoder's choices rest on.
#include "entropy/bits.h"

#include <algorithm>
#include <cstring>

void WriteBits(int32_t value, int count, std::span<uint8_t> buffer, int64_t& bitPosition) {
  int64_t p = bitPosition;
  bitPosition = p + (count > 0 ? count : 0);
  const int64_t size = static_cast<int64_t>(buffer.size());
  // A field whose bytes all lie in the buffer: bit j of the field's place is
  // bit j of the value sign-extended (the arithmetic shifts below), in the
  // bytes it touches, the first keeping its bits below the field.
  if (count > 0 && count <= 32 && p >= 0 && (p >> 3) + 5 <= size) {
    const int offset = static_cast<int>(p & 7);
    const uint64_t bits = static_cast<uint64_t>(static_cast<int64_t>(value)) << offset;
    uint8_t* byte = buffer.data() + (p >> 3);
    const uint8_t below = static_cast<uint8_t>((1u << offset) - 1u);
    byte[0] = static_cast<uint8_t>((byte[0] & below) | (static_cast<uint8_t>(bits) & ~below));
    const int bytes = (offset + count + 7) >> 3;
    for (int k = 1; k < bytes; ++k) byte[k] = static_cast<uint8_t>(bits >> (8 * k));
    return;
  }
  int remaining = count;
  while (remaining > 0) {
    const int offset = static_cast<int>(p & 7);
    const int chunk = std::min(remaining, 8 - offset);
    const int64_t index = p >> 3;
    if (index < size) {
      uint8_t& byte = buffer[static_cast<size_t>(index)];
      const auto shifted = static_cast<uint8_t>(static_cast<uint32_t>(value) << offset);
      if (offset == 0)
        byte = shifted;
      else
        byte = static_cast<uint8_t>((byte & ((1u << offset) - 1u)) | (shifted & ~((1u << offset) - 1u)));
    }
    value >>= chunk;  // arithmetic shift, as the format defines
    p += chunk;
    remaining -= chunk;
  }
}

std::unique_ptr<ZeroRunHistogram> CountZeroRuns(const uint8_t* data, int64_t length) {
  auto histogram = std::make_unique<ZeroRunHistogram>();
  histogram->fill(0);
  int32_t largest = 0;
  int64_t i = 0;
  while (i + 1 < length) {
    i = NextZeroPair(data, i, length);
    if (i >= length) break;
    int64_t end = i + 2;  // one past the run
    while (end < length && data[end] == 0 && end - i < kMaxZeroRun) ++end;
    const auto k = static_cast<int32_t>(end - i - 1);
    ++(*histogram)[static_cast<size_t>(k)];
    largest = std::max(largest, k);
    i = end + 1;  // the byte that ends the run starts no run
  }
  (*histogram)[0] = largest;
  return histogram;
}

void CountBytes(const uint8_t* data, int64_t length, int32_t histogram[256]) {
  // Four sets of counters, so that runs of one value do not wait on one
  // counter from byte to byte.
  int32_t counts[4][256] = {};
  int64_t i = 0;
  for (; i + 4 <= length; i += 4) {
    ++counts[0][data[i]];
    ++counts[1][data[i + 1]];
    ++counts[2][data[i + 2]];
    ++counts[3][data[i + 3]];
  }
  for (; i < length; ++i) ++counts[0][data[i]];
  for (int s = 0; s < 256; ++s) histogram[s] = counts[0][s] + counts[1][s] + counts[2][s] + counts[3][s];
}
