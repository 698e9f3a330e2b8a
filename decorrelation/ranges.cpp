/*
 * Parses the auxiliary header, compares it with the channel ranges and turns coded values back
 * into original pixel bytes. The header filled by ReadAuxiliaryHeader drives the other two steps:
 * its range mode selects between plain values, value sets and a palette. Data that contradicts the
 * header ends in kBadAuxiliary at each step.
 */
#include "decorrelation/ranges.h"

#include <algorithm>
#include <cstring>

#include "decorrelation/channel_order.h"

namespace {

// Value v is bit v mod 8 of byte v div 8, lowest bit first: value 10 is bit 2 of byte 1.
bool HasValue(const uint8_t set[kValueSetBytes], int v) { return ((set[v >> 3] >> (v & 7)) & 1) != 0; }

int CountValues(const uint8_t set[kValueSetBytes]) {
  int k = 0;
  for (int v = 0; v < 256; ++v) k += HasValue(set, v) ? 1 : 0;
  return k;
}

}  // namespace

DecodeStatus ReadAuxiliaryHeader(std::span<const uint8_t> aux, bool singleChannel, AuxiliaryHeader& out) {
  out = AuxiliaryHeader{};
  if (aux.size() < kPlainHeaderLength || aux[0] != 0) return DecodeStatus::kBadAuxiliary;
  // The low two bits hold the mode and the upper six the channel order; the 3 that
  // WritePaletteHeader stores gives mode 3 and order bits 0.
  out.rangeMode = aux[1] & 3;
  const int orderBits = aux[1] >> 2;
  if (singleChannel) {
    if (orderBits != 0) return DecodeStatus::kBadAuxiliary;
  } else {
    // Palette indices occupy a single channel, so the palette mode is refused when three channels
    // are coded.
    if (out.rangeMode == kRangePalette || !UnpackChannelOrder(orderBits, out.channelOrder))
      return DecodeStatus::kBadAuxiliary;
  }

  switch (out.rangeMode) {
    case kRangePlain:
      out.headerLength = kPlainHeaderLength;
      break;
    case kRangeSharedSet:
      if (aux.size() < kSharedSetHeaderLength) return DecodeStatus::kBadAuxiliary;
      // Copying the one stored set to all three channels lets later steps treat both set modes
      // alike.
      for (int c = 0; c < 3; ++c) std::memcpy(out.valueSets[c], aux.data() + 2, kValueSetBytes);
      out.headerLength = kSharedSetHeaderLength;
      break;
    case kRangeThreeSets:
      if (aux.size() < kThreeSetsHeaderLength) return DecodeStatus::kBadAuxiliary;
      for (int c = 0; c < 3; ++c) std::memcpy(out.valueSets[c], aux.data() + 2 + kValueSetBytes * c, kValueSetBytes);
      out.headerLength = kThreeSetsHeaderLength;
      break;
    default: {  // palette
      if (aux.size() < 3) return DecodeStatus::kBadAuxiliary;
      // A stored byte of 0 to 255 means 1 to 256 colours, so the count cannot exceed the palette's
      // entries.
      const int n = aux[2] + 1;
      if (aux.size() < PaletteHeaderLength(n)) return DecodeStatus::kBadAuxiliary;
      out.palette.count = n;
      for (int i = 0; i < n; ++i) std::memcpy(out.palette.entries[i], aux.data() + 3 + 3 * static_cast<size_t>(i), 3);
      out.headerLength = PaletteHeaderLength(n);
      break;
    }
  }
  return DecodeStatus::kOk;
}

DecodeStatus CheckRangesAgainstHeader(const AuxiliaryHeader& header, const ChannelRange ranges[3], bool singleChannel) {
  const int channels = singleChannel ? 1 : 3;
  switch (header.rangeMode) {
    case kRangePlain:
      return DecodeStatus::kOk;
    case kRangeSharedSet:
    case kRangeThreeSets:
      // Compaction maps the k used values of a channel onto 0 .. k - 1, all of
      // which occur.
      for (int c = 0; c < channels; ++c) {
        const int k = CountValues(header.valueSets[c]);
        // If a set holds 5, 9 and 200, then k is 3 and the range must start at 0 with modulus 3.
        if (k == 0 || ranges[c].minValue != 0 || ranges[c].modulus != k) return DecodeStatus::kBadAuxiliary;
      }
      return DecodeStatus::kOk;
    default:
      // Every palette colour occurs, so the indices span 0 .. n - 1.
      if (ranges[0].minValue != 0 || ranges[0].modulus != header.palette.count) return DecodeStatus::kBadAuxiliary;
      return DecodeStatus::kOk;
  }
}

DecodeStatus UndoValueMapping(Image& image, const AuxiliaryHeader& header, bool singleChannel) {
  // Statistics are dropped before the first write, so they are also invalid after a failure
  // part-way, when earlier pixels are already converted.
  image.stats.reset();
  image.statsValid = 0;
  if (header.rangeMode == kRangePalette) {
    const int n = header.palette.count;
    for (Pixel& p : image.pixels) {
      if (p.c[0] >= n) return DecodeStatus::kBadAuxiliary;
      // The colour is read from the header's palette, so overwriting byte 0, the index, does not
      // disturb the next two copies.
      const uint8_t* colour = header.palette.entries[p.c[0]];
      p.c[0] = colour[0];
      p.c[1] = colour[1];
      p.c[2] = colour[2];
    }
    return DecodeStatus::kOk;
  }

  const int channels = singleChannel ? 1 : 3;
  if (header.rangeMode != kRangePlain) {
    // Rank r of channel c stands for the r-th used value.
    uint8_t original[3][256] = {};
    int used[3] = {0, 0, 0};
    // Ascending order defines the ranks: for used values 5, 9 and 200, rank 1 becomes 9. The final
    // used[c] is the number of ranks and bounds the check below.
    for (int c = 0; c < channels; ++c)
      for (int v = 0; v < 256; ++v)
        if (HasValue(header.valueSets[c], v)) original[c][used[c]++] = static_cast<uint8_t>(v);
    for (Pixel& p : image.pixels) {
      for (int c = 0; c < channels; ++c) {
        if (p.c[c] >= used[c]) return DecodeStatus::kBadAuxiliary;
        p.c[c] = original[c][p.c[c]];
      }
    }
  }
  // Grey images carry their value in channel 0 only; palette images returned earlier, so their
  // colours are not overwritten here.
  if (singleChannel) {
    for (Pixel& p : image.pixels) p.c[1] = p.c[2] = p.c[0];
  }
  return DecodeStatus::kOk;
}
