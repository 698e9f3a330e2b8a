// The encoding side of the channel ranges: measuring them and compacting the values.
#include "decorrelation/ranges.h"

#include <algorithm>
#include <cstring>

namespace {

// Channel c's full histogram; the statistics block must exist.
const uint32_t* FullHistogram(const Image& image, int c) { return image.stats->data() + 256 * (c + 1); }

}  // namespace

void ComputeChannelRanges(Image& image, ChannelRange ranges[3]) {
  ChannelHistogram(image, 0);
  ChannelHistogram(image, 1);
  ChannelHistogram(image, 2);
  const uint8_t* minima = GetMinRGB(image);
  const uint8_t* maxima = GetMaxRGB(image);
  for (int c = 0; c < 3; ++c) ranges[c] = MakeChannelRange(minima[c], maxima[c]);
}

// Endpoints are left out, so a channel with equal minimum and maximum adds nothing. With range 10
// to 14 and only 10, 12 and 14 used, the gaps are 11 and 13.
int32_t CountRangeGaps(const uint32_t* const histograms[3], const ChannelRange ranges[3]) {
  int32_t gaps = 0;
  for (int c = 0; c < 3; ++c)
    for (int v = ranges[c].minValue + 1; v < ranges[c].maxValue; ++v)
      if (histograms[c][v] == 0) ++gaps;
  return gaps;
}

size_t CompactAndWriteHeader(Image& image, ChannelRange ranges[3], std::span<uint8_t> aux) {
  auto put = [&](size_t at, uint8_t value) {
    if (at < aux.size()) aux[at] = value;
  };
  // The pointers below go straight into the statistics block, so it must exist first.
  if (!image.stats) ChannelHistogram(image, 0);
  const uint32_t* histograms[3] = {FullHistogram(image, 0), FullHistogram(image, 1), FullHistogram(image, 2)};
  const int32_t gaps = CountRangeGaps(histograms, ranges);
  const int32_t moduli = ranges[0].modulus + ranges[1].modulus + ranges[2].modulus;
  put(0, 0);
  // The division truncates: moduli summing to 768 give 76, so 76 gaps stay plain and 77 compact.
  if (gaps <= moduli / 10) {
    put(1, kRangePlain);
    return kPlainHeaderLength;
  }

  uint8_t table[3][256] = {};
  uint8_t sets[3][kValueSetBytes] = {};
  for (int c = 0; c < 3; ++c) {
    int k = 0;
    for (int v = ranges[c].minValue; v <= ranges[c].maxValue; ++v) {
      if (histograms[c][v] == 0) continue;
      // Ranks rise with the value, so order is kept: used values 10, 12, 14 become 0, 1, 2, and 12
      // sets bit 4 of set byte 1.
      table[c][v] = static_cast<uint8_t>(k++);
      sets[c][v >> 3] |= static_cast<uint8_t>(1u << (v & 7));
    }
    // Replaced only after the loop, which still needs the old bounds. At least one used value is
    // required; 256 of them give 255, which still fits a byte.
    ranges[c] = MakeChannelRange(0, static_cast<uint8_t>(k - 1));
  }
  // The histograms belong to the block that remapping frees: not used below.
  RemapChannels(image, table);

  // One set is stored only when all three match, which saves 64 header bytes.
  const bool shared = std::memcmp(sets[0], sets[1], kValueSetBytes) == 0 && std::memcmp(sets[0], sets[2], kValueSetBytes) == 0;
  const int mode = shared ? kRangeSharedSet : kRangeThreeSets;
  put(1, static_cast<uint8_t>(mode));
  const int setCount = shared ? 1 : 3;
  for (int c = 0; c < setCount; ++c)
    for (size_t i = 0; i < kValueSetBytes; ++i) put(2 + kValueSetBytes * c + i, sets[c][i]);
  // The length ignores the size of aux, so a caller can detect a header that did not fit.
  return shared ? kSharedSetHeaderLength : kThreeSetsHeaderLength;
}
