#pragma once
// The channel order as both paths store it: three 2-bit channel numbers in 6
// bits, the channel coded first in the lowest two.

#include <cstdint>

// The 6-bit field of a channel order (a permutation of 0, 1, 2).
constexpr uint8_t PackChannelOrder(const int order[3]) {
  return static_cast<uint8_t>(order[0] | (order[1] << 2) | (order[2] << 4));
}

// Reads the order from the field; false unless it names each of the channels
// 0, 1 and 2 once and holds nothing above its 6 bits.
constexpr bool UnpackChannelOrder(uint32_t bits, int order[3]) {
  if ((bits >> 6) != 0) return false;
  bool used[4] = {false, false, false, false};
  for (int k = 0; k < 3; ++k) {
    const int channel = static_cast<int>((bits >> (2 * k)) & 3);
    if (channel > 2 || used[channel]) return false;
    used[channel] = true;
    order[k] = channel;
  }
  return true;
}
