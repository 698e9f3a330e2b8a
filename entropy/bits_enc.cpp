// The encoding side of the bit fields, and the byte counts the encoder's choices rest on.
#include "entropy/bits.h"

#include <algorithm>
#include <cstring>

void WriteBits(int32_t value, int count, std::span<uint8_t> buffer, int64_t& bitPosition) {
  int64_t p = bitPosition;
  bitPosition = p + (count > 0 ? count : 0);
  const int64_t size = static_cast<int64_t>(buffer.size());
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
    if (data[i] != 0 || data[i + 1] != 0) {
      ++i;
      continue;
    }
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
  std::memset(histogram, 0, 256 * sizeof(int32_t));
  for (int64_t i = 0; i < length; ++i) ++histogram[data[i]];
}
