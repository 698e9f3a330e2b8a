// Channel ranges and value compaction: the modular window of every channel,
// the optional compaction of sparse channels to the ranks of their used values,
// and the non-palette header of the auxiliary stream; with the decoding side:
// parsing the header and mapping decoded values back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "container/decode_status.h"
#include "decorrelation/channel_range.h"
#include "decorrelation/palette.h"
#include "image/image.h"

// Range modes, bits 0-1 of auxiliary byte 1.
inline constexpr int kRangePlain = 0;
inline constexpr int kRangeSharedSet = 1;
inline constexpr int kRangeThreeSets = 2;
inline constexpr int kRangePalette = 3;

// Set of used values of a channel: value v is bit (v mod 8) of byte v div 8.
inline constexpr size_t kValueSetBytes = 32;

// Header lengths of the auxiliary stream for range modes 0, 1, 2.
inline constexpr size_t kPlainHeaderLength = 2;
inline constexpr size_t kSharedSetHeaderLength = 2 + kValueSetBytes;
inline constexpr size_t kThreeSetsHeaderLength = 2 + 3 * kValueSetBytes;

// Takes the histograms of channels 0, 1, 2, then the minima, then the maxima
// (in that order, so statistics are computed from the current pixels when
// absent) and fills the three ranges.
void ComputeChannelRanges(Image& image, ChannelRange ranges[3]);

// Number of values strictly inside a channel's range that never occur, summed
// over the three channels. histograms[c] is channel c's full 256-entry
// histogram.
int32_t CountRangeGaps(const uint32_t* const histograms[3], const ChannelRange ranges[3]);

// For an image that is not paletted, after ComputeChannelRanges: compacts the
// channels when the gaps exceed a tenth of the summed moduli (remapping the
// image and updating ranges), then writes the header 0, range mode, and the
// value sets of mode 1 or 2. Bytes past the end of aux are not written.
// Returns the header length (2, 34 or 98); the range mode is aux[1] & 3.
size_t CompactAndWriteHeader(Image& image, ChannelRange ranges[3], std::span<uint8_t> aux);

// The byte-aligned header of the auxiliary stream as a decoder reads it.
struct AuxiliaryHeader {
  int rangeMode = kRangePlain;
  size_t headerLength = 0;                         // where the bit stream starts, in bytes
  uint8_t valueSets[3][kValueSetBytes] = {};       // modes 1 and 2 (mode 1: three copies)
  Palette palette;                                 // mode 3
  int channelOrder[3] = {0, 1, 2};                 // colour mode
};

// Parses the header. singleChannel: the file codes channel 0 only. Fails with
// kBadAuxiliary on a stream too short for its header, a nonzero byte 0, a
// palette in colour mode, channel-order bits in single-channel mode or an
// order that is not a permutation of 0, 1, 2.
DecodeStatus ReadAuxiliaryHeader(std::span<const uint8_t> aux, bool singleChannel, AuxiliaryHeader& out);

// Checks the decoder's channel ranges (as the range bytes give them) against
// the header: a compacted channel must span exactly 0 .. (used values - 1), a
// paletted channel 0 must lie inside 0 .. n - 1. Only channel 0 is checked in
// single-channel mode.
DecodeStatus CheckRangesAgainstHeader(const AuxiliaryHeader& header, const ChannelRange ranges[3], bool singleChannel);

// Maps reconstructed values back to the original ones: compacted ranks to the
// used values, palette indices to colours (all three bytes), and for
// single-channel images that are not paletted copies channel 0 into channels
// 1 and 2. Returns kBadAuxiliary when a value has no original (a rank past the
// used values or an index past the palette).
DecodeStatus UndoValueMapping(Image& image, const AuxiliaryHeader& header, bool singleChannel);
