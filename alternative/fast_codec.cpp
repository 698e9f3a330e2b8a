// Definitions both sides of the fast coding share: the table reader.
#include "alternative/fast_codec.h"

namespace fast_codec {

namespace {

// Bits least significant first from a byte span; reading past the end gives
// zeros and sets overrun.
struct TableBitReader {
  std::span<const uint8_t> bytes;
  size_t bit = 0;
  bool overrun = false;

  uint32_t Get(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i, ++bit) {
      const size_t byte = bit >> 3;
      if (byte >= bytes.size()) {
        overrun = true;
        continue;
      }
      v |= static_cast<uint32_t>((bytes[byte] >> (bit & 7)) & 1) << i;
    }
    return v;
  }
};

}  // namespace

bool ReadTables(std::span<const uint8_t> bytes, int tables, FreqTable* out, size_t& used) {
  TableBitReader reader{bytes};
  for (int t = 0; t < tables; ++t) {
    FreqTable& table = out[t];
    for (uint16_t& f : table.freq) f = 0;
    if (reader.Get(1) == 0) {
      table.freq[0] = static_cast<uint16_t>(kScale);
      continue;
    }
    const int n = static_cast<int>(reader.Get(5)) + 1;
    if (n > kTokens) return false;
    uint32_t sum = 0;
    for (int i = 0; i < n; ++i) {
      const int k = static_cast<int>(reader.Get(4));
      if (k > kScaleBits + 1) return false;
      uint32_t f = 0;
      if (k >= 1) f = (1u << (k - 1)) | reader.Get(k - 1);
      table.freq[i] = static_cast<uint16_t>(f);
      sum += f;
    }
    if (sum != kScale || table.freq[n - 1] == 0) return false;
  }
  if (reader.overrun) return false;
  used = (reader.bit + 7) >> 3;
  // Padding bits of the last byte are 0.
  if ((reader.bit & 7) != 0 && (bytes[used - 1] >> (reader.bit & 7)) != 0) return false;
  return true;
}

}  // namespace fast_codec
