/*
 * Checks that a channel order packs into a 6-bit field, two bits per entry, that unpacking returns
 * it, and that a value which is no permutation or has higher bits set is refused.
 */
#include "decorrelation/channel_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

TEST(ChannelOrder, EveryPermutationReadsBackFromItsField) {
  // next_permutation reaches all six orders only from a sorted start.
  std::array<int, 3> order = {0, 1, 2};
  int seen = 0;
  do {
    const uint8_t bits = PackChannelOrder(order.data());
    EXPECT_EQ(bits >> 6, 0);
    int back[3] = {-1, -1, -1};
    ASSERT_TRUE(UnpackChannelOrder(bits, back));
    EXPECT_EQ(back[0], order[0]);
    EXPECT_EQ(back[1], order[1]);
    EXPECT_EQ(back[2], order[2]);
    ++seen;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(seen, 6);
}

TEST(ChannelOrder, TheFirstChannelSitsInTheLowBits) {
  const int order[3] = {2, 0, 1};
  EXPECT_EQ(PackChannelOrder(order), 2 | (0 << 2) | (1 << 4));
}

TEST(ChannelOrder, FieldsThatAreNoPermutationAreRefused) {
  struct Case {
    const char* what;
    uint32_t bits;
  };
  // 36 encodes the valid order 0, 1, 2, so the last two cases, 100 and 164, fail only for the
  // extra bit.
  const Case cases[] = {
      {"channel 3", 3 | (1 << 2) | (2 << 4)},
      {"a channel twice", 1 | (1 << 2) | (2 << 4)},
      {"all zero", 0},
      {"a bit above the field", (0 | (1 << 2) | (2 << 4)) | (1u << 6)},
      {"the top bit of a byte", (0 | (1 << 2) | (2 << 4)) | (1u << 7)},
  };
  for (const Case& c : cases) {
    int order[3] = {0, 1, 2};
    EXPECT_FALSE(UnpackChannelOrder(c.bits, order)) << c.what;
  }
}

}  // namespace
