#include "decorrelation/ranges.h"
#include "support/test_images.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "platform/recording_platform.h"

namespace {

using PixelFn = std::function<Pixel(int32_t x, int32_t y)>;

// Calls fn once per pixel, row by row and left to right, so a function that draws from a random
// engine fills the image in a repeatable order.
std::unique_ptr<Image> Generate(int32_t width, int32_t height, uint8_t colour, const PixelFn& fn) {
  auto image = CreateImage(width, height, colour);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) image->At(x, y) = fn(x, y);
  return image;
}

std::vector<Pixel> Copy(const Image& image) { return {image.pixels.begin(), image.pixels.end()}; }

// The casts keep the low 8 bits, so 256 would become 0; the generators below stay within 0 .. 255.
Pixel Rgb(int a, int b, int c) { return Pixel{{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)}}; }

// Pins the signed window of each modulus: low is -(modulus / 2) with integer division, and high is
// low + modulus - 1. For 10 .. 20 the modulus is 11 and 11 / 2 is 5, so the window is -5 .. 5;
// modulus 2 gives -1 .. 0.
TEST(ChannelRanges, WindowsOfTheWorkedRanges) {
  struct Case {
    uint8_t lo, hi;
    int32_t modulus, low, high;
  };
  for (const Case c : {Case{0, 255, 256, -128, 127}, Case{10, 20, 11, -5, 5}, Case{0, 1, 2, -1, 0}, Case{7, 7, 1, 0, 0}}) {
    auto image = Generate(4, 3, 1, [&](int32_t x, int32_t y) {
      // The checkerboard makes both ends occur in channel 0, while channels 1 and 2 hold one value
      // each and so must get modulus 1.
      const int v = (x + y) % 2 ? c.lo : c.hi;
      return Rgb(v, c.lo, c.hi);
    });
    ChannelRange ranges[3];
    ComputeChannelRanges(*image, ranges);
    EXPECT_EQ(ranges[0].minValue, c.lo);
    EXPECT_EQ(ranges[0].maxValue, c.hi);
    EXPECT_EQ(ranges[0].modulus, c.modulus);
    EXPECT_EQ(ranges[0].low, c.low);
    EXPECT_EQ(ranges[0].high, c.high);
    EXPECT_EQ(ranges[1].modulus, 1);
    EXPECT_EQ(ranges[2].modulus, 1);
  }
}

TEST(ChannelRanges, RangesFromAReaderAreReplacedByThoseOfThePixels) {
  auto image = Generate(3, 3, 1, [](int32_t x, int32_t y) { return Rgb(10 + x, 20 + y, 30); });
  // A reader supplied (wrong) ranges without a histogram block.
  image->statsValid = 1;
  // The stored limits 0 .. 255 are wider than the pixels' 10 .. 12, 20 .. 22 and 30, so a result
  // taken from them would fail the checks below.
  for (int c = 0; c < 3; ++c) {
    image->minRGB[c] = 0;
    image->maxRGB[c] = 255;
  }
  ChannelRange ranges[3];
  ComputeChannelRanges(*image, ranges);
  EXPECT_EQ(ranges[0].minValue, 10);
  EXPECT_EQ(ranges[0].maxValue, 12);
  EXPECT_EQ(ranges[1].minValue, 20);
  EXPECT_EQ(ranges[1].maxValue, 22);
  EXPECT_EQ(ranges[2].modulus, 1);
}

// A gap is a value with a zero count strictly between the two ends, and the result is the sum over
// the three channels. The range 3 .. 9 has seven positions, three of them occupied, which leaves
// 4.
TEST(CountRangeGaps, EndsOfTheRangeAreNotGaps) {
  uint32_t h[3][256] = {};
  h[0][0] = h[0][255] = 1;       // only 0 and 255: 254 gaps
  h[1][5] = 3;                   // one value: no gaps
  h[2][3] = h[2][4] = h[2][9] = 1;  // 5 .. 8 missing: 4 gaps
  const uint32_t* hist[3] = {h[0], h[1], h[2]};
  const ChannelRange ranges[3] = {MakeChannelRange(0, 255), MakeChannelRange(5, 5), MakeChannelRange(3, 9)};
  EXPECT_EQ(CountRangeGaps(hist, ranges), 254 + 0 + 4);
}

struct CompactionCase {
  const char* name;
  int32_t width, height;
  PixelFn fn;
  int mode;
  // Header bytes: 2 in plain mode, 2 + 32 with one shared set of 256 bits, and 2 + 3 * 32 = 98
  // with a set per channel.
  size_t length;
  int maxValues[3];  // expected maxValue after the step; minValue is 0 when compacted
};

// Channel 0 of a 10 x 10 image takes 100 - gaps values of 0 .. 99 (0 and 99
// always present); channels 1 and 2 take all of 0 .. 99: moduli sum 300.
PixelFn GappedFirstChannel(int gaps) {
  // Captures gaps by value because the returned function outlives the parameter. With 30 gaps the
  // channel keeps 0 and 31 .. 99, which is 70 values; gaps must stay below 99 or the upper end
  // would vanish too.
  return [gaps](int32_t x, int32_t y) {
    const int i = y * 10 + x;
    int v = i;
    if (v >= 1 && v <= gaps) v = 0;  // values 1 .. gaps never occur
    return Rgb(v, i, 99 - i);
  };
}

// Covers the choice of mode. Compaction starts when the gaps of the three channels together exceed
// a tenth of the sum of their moduli: 30 of 300 stays plain, 31 is compacted. Channels with the
// same values share one set.
TEST(CompactAndWriteHeader, ModesAndLengths) {
  // With 31 gaps, 69 values remain and map to 0 .. 68, hence the maximum 68. In the row with 0 and
  // 255, channel 2 holds 41 .. 44 without gaps but still moves to 0 .. 3, because compaction
  // applies to the three channels together.
  const CompactionCase cases[] = {
      {"every value present", 16, 16, [](int32_t x, int32_t y) { return Rgb(y * 16 + x, x, 255 - y); }, kRangePlain, 2, {255, 15, 255}},
      {"grey even values", 16, 8, [](int32_t x, int32_t y) { const int v = 2 * (y * 16 + x); return Rgb(v, v, v); },
       kRangeSharedSet, 34, {127, 127, 127}},
      {"gaps equal to a tenth", 10, 10, GappedFirstChannel(30), kRangePlain, 2, {99, 99, 99}},
      {"gaps one above a tenth", 10, 10, GappedFirstChannel(31), kRangeThreeSets, 98, {68, 99, 99}},
      {"only 0 and 255", 4, 4, [](int32_t x, int32_t y) { const int v = (x + y) % 2 ? 255 : 0; return Rgb(v, 40, 41 + x); },
       kRangeThreeSets, 98, {1, 0, 3}},
      {"single value everywhere", 5, 2, [](int32_t, int32_t) { return Rgb(17, 17, 17); }, kRangePlain, 2, {17, 17, 17}},
  };
  for (const CompactionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = Generate(c.width, c.height, 1, c.fn);
    const std::vector<Pixel> before = Copy(*image);
    ChannelRange ranges[3];
    ComputeChannelRanges(*image, ranges);
    // CompactAndWriteHeader updates ranges in place, so the old minimum is kept for plain mode,
    // where it must not move.
    const ChannelRange original[3] = {ranges[0], ranges[1], ranges[2]};
    // The buffer is longer than the longest header here and holds a filler, so the byte just after
    // the header shows whether too much was written.
    std::vector<uint8_t> aux(200, 0xCC);
    const size_t length = CompactAndWriteHeader(*image, ranges, aux);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(aux[0], 0);
    EXPECT_EQ(aux[1], c.mode);
    EXPECT_EQ(aux[length], 0xCC);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(ranges[k].maxValue, c.maxValues[k]) << k;
      const bool compacted = c.mode != kRangePlain;
      EXPECT_EQ(ranges[k].minValue, compacted ? 0 : original[k].minValue) << k;
      EXPECT_EQ(ranges[k].modulus, ranges[k].maxValue - ranges[k].minValue + 1);
      // The image statistics agree with the ranges (they feed the file header).
      EXPECT_EQ(GetMinRGB(*image)[k], ranges[k].minValue) << k;
      EXPECT_EQ(GetMaxRGB(*image)[k], ranges[k].maxValue) << k;
    }
    // Plain mode must leave the pixels alone. The order check after this runs in each mode;
    // stepping j by 7 cuts the number of pairs compared.
    if (c.mode == kRangePlain) {
      EXPECT_EQ(image->pixels, before);
    }
    // Order is kept: a compacted channel is a monotone map of the original.
    for (size_t i = 0; i < before.size(); ++i)
      for (size_t j = 0; j < before.size(); j += 7)
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(before[i].c[k] < before[j].c[k], image->pixels[i].c[k] < image->pixels[j].c[k]);
  }
}

// Value v is stored as bit v % 8 of byte 2 + v / 8. Even values set bits 0, 2, 4 and 6, and 1 + 4
// + 16 + 64 is 0x55.
TEST(CompactAndWriteHeader, SharedValueSetBitmap) {
  auto image = Generate(16, 8, 1, [](int32_t x, int32_t y) { const int v = 2 * (y * 16 + x); return Rgb(v, v, v); });
  ChannelRange ranges[3];
  ComputeChannelRanges(*image, ranges);
  std::vector<uint8_t> aux(34);
  ASSERT_EQ(CompactAndWriteHeader(*image, ranges, aux), 34u);
  for (size_t i = 2; i < 34; ++i) EXPECT_EQ(aux[i], 0x55) << i;
  // Pixel i held 2 * i, which has i smaller values in the set, so it becomes i.
  for (int32_t i = 0; i < 128; ++i) EXPECT_EQ(image->pixels[i], Rgb(i, i, i));
}

TEST(CompactAndWriteHeader, ThreeSetsInChannelOrderAndShiftOfAFullChannel) {
  // Channel 0: values 0, 100, 200; channel 1: 50 .. 52 (no gaps); channel 2: 9.
  auto image = Generate(3, 3, 1, [](int32_t x, int32_t y) { return Rgb(100 * x, 50 + y, 9); });
  // Channel 0 spans 201 values with 3 present, giving 198 gaps against a moduli sum of 201 + 3 + 1
  // = 205, far above a tenth.
  ChannelRange ranges[3];
  ComputeChannelRanges(*image, ranges);
  std::vector<uint8_t> aux(98);
  ASSERT_EQ(CompactAndWriteHeader(*image, ranges, aux), 98u);
  EXPECT_EQ(aux[1], kRangeThreeSets);
  // The three sets start at bytes 2, 34 and 66. Value 100 of channel 0 lands in byte 2 + 12 = 14,
  // bit 4.
  std::vector<uint8_t> expected(98, 0);
  expected[1] = 2;
  expected[2 + 0] |= 1;
  expected[2 + 100 / 8] |= 1 << (100 % 8);
  expected[2 + 200 / 8] |= 1 << (200 % 8);
  expected[34 + 50 / 8] |= (1 << (50 % 8)) | (1 << (51 % 8)) | (1 << (52 % 8));
  expected[66 + 9 / 8] |= 1 << (9 % 8);
  EXPECT_EQ(aux, expected);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(image->At(x, y), Rgb(x, y, 0));
  EXPECT_EQ(ranges[2].modulus, 1);
  EXPECT_EQ(ranges[2].low, 0);
  EXPECT_EQ(ranges[2].high, 0);
}

TEST(CompactAndWriteHeader, NeverWritesPastTheBuffer) {
  auto image = Generate(16, 8, 1, [](int32_t x, int32_t y) { const int v = 2 * (y * 16 + x); return Rgb(v, v, v); });
  ChannelRange ranges[3];
  ComputeChannelRanges(*image, ranges);
  std::vector<uint8_t> storage(40, 0x11);
  // The span exposes 10 of the 40 bytes. The return value is still 34: it tells the length the
  // header needs, not how much was stored.
  EXPECT_EQ(CompactAndWriteHeader(*image, ranges, std::span<uint8_t>(storage.data(), 10)), 34u);
  for (size_t i = 10; i < storage.size(); ++i) EXPECT_EQ(storage[i], 0x11) << i;
}

// Encodes the header of a generated image and decodes it back to the pixels.
void ExpectHeaderRoundTrip(const Image& source, bool singleChannel) {
  // Works on a copy, because the steps below change pixels in place and source is needed for the
  // final comparison.
  auto image = CreateImage(source.width, source.height, source.colour);
  image->pixels = source.pixels;
  ChannelRange ranges[3];
  ComputeChannelRanges(*image, ranges);
  std::vector<uint8_t> aux(98 + 5, 0);
  const size_t length = CompactAndWriteHeader(*image, ranges, aux);
  aux.resize(length + 5);  // a bit stream follows the header
  // In colour mode the inter-component step stores its channel order in byte 1.
  if (!singleChannel) aux[1] = static_cast<uint8_t>(aux[1] | 1 << 2 | 2 << 4 | 0 << 6);
  AuxiliaryHeader header;
  ASSERT_EQ(ReadAuxiliaryHeader(aux, singleChannel, header), DecodeStatus::kOk);
  EXPECT_EQ(header.headerLength, length);
  if (!singleChannel) {
    EXPECT_EQ(header.channelOrder[0], 1);
    EXPECT_EQ(header.channelOrder[1], 2);
    EXPECT_EQ(header.channelOrder[2], 0);
  }
  EXPECT_EQ(header.rangeMode, aux[1] & 3);
  // These are the ranges as the compaction left them, so a set of n values has to meet a range 0
  // .. n - 1.
  ASSERT_EQ(CheckRangesAgainstHeader(header, ranges, singleChannel), DecodeStatus::kOk);
  if (singleChannel)
    for (Pixel& p : image->pixels) p.c[1] = p.c[2] = 0;  // a decoder rebuilds channel 0 only
  ASSERT_EQ(UndoValueMapping(*image, header, singleChannel), DecodeStatus::kOk);
  EXPECT_EQ(image->pixels, source.pixels);
}

TEST(AuxiliaryHeader, RoundTripOfEveryRangeMode) {
  std::mt19937 rng(12345);
  // Channel 2 takes 3, 12, 21, 30 and 39. Once all five occur, 32 of its 37 positions are gaps,
  // which exceeds a tenth of the moduli sum even for step 1 (at most 16 + 256 + 37 = 309), so
  // three sets are written.
  auto sparse = [&](int step) {
    return Generate(23, 11, 1, [&, step](int32_t, int32_t) {
      return Rgb(static_cast<int>(rng() % 16) * step, static_cast<int>(rng() % 256), 3 + static_cast<int>(rng() % 5) * 9);
    });
  };
  for (int step : {1, 7, 16}) {
    SCOPED_TRACE(step);
    ExpectHeaderRoundTrip(*sparse(step), false);
  }
  // Equal channels with values 3, 8, 13 and so on lead to the shared set.
  auto grey = Generate(19, 7, 0, [&](int32_t, int32_t) { const int v = static_cast<int>(rng() % 40) * 5 + 3; return Rgb(v, v, v); });
  ExpectHeaderRoundTrip(*grey, true);
  // Each of 0 .. 255 occurs once, so there are no gaps and the header is plain.
  auto greyFull = Generate(16, 16, 0, [](int32_t x, int32_t y) { const int v = x * 16 + y; return Rgb(v, v, v); });
  ExpectHeaderRoundTrip(*greyFull, true);
}

TEST(AuxiliaryHeader, PaletteRoundTrip) {
  RecordingPlatform platform;
  ScopedPlatform scope(platform);
  std::mt19937 rng(99);
  std::vector<Pixel> colours;
  for (int i = 0; i < 40; ++i) colours.push_back(Rgb(rng() % 256, rng() % 256, rng() % 256));
  auto source = Generate(17, 9, 1, [&](int32_t, int32_t) { return colours[rng() % colours.size()]; });
  auto image = CreateImage(17, 9, 1);
  image->pixels = source->pixels;
  Palette palette;
  // Replaces the pixels by palette indices in channel 0, so the ranges must be computed after it.
  ASSERT_TRUE(DetectPalette(*image, palette, SilentObserver()));
  ChannelRange ranges[3];
  ComputeChannelRanges(*image, ranges);
  std::vector<uint8_t> aux(PaletteHeaderLength(palette.count) + 3);
  ASSERT_EQ(WritePaletteHeader(palette, aux), PaletteHeaderLength(palette.count));
  AuxiliaryHeader header;
  // Read in single-channel mode although the image is in colour, because the indices form a single
  // channel.
  ASSERT_EQ(ReadAuxiliaryHeader(aux, true, header), DecodeStatus::kOk);
  EXPECT_EQ(header.rangeMode, kRangePalette);
  EXPECT_EQ(header.headerLength, PaletteHeaderLength(palette.count));
  ASSERT_EQ(CheckRangesAgainstHeader(header, ranges, true), DecodeStatus::kOk);
  for (Pixel& p : image->pixels) p.c[1] = p.c[2] = 0;
  ASSERT_EQ(UndoValueMapping(*image, header, true), DecodeStatus::kOk);
  EXPECT_EQ(image->pixels, source->pixels);
}

// Byte 1 holds the range mode in bits 0 and 1, then three channel numbers of two bits each. Here
// the fields from bit 2 upwards are 2, 0 and 1.
TEST(AuxiliaryHeader, ChannelOrderInColourMode) {
  const uint8_t aux[] = {0, static_cast<uint8_t>(0 | 2 << 2 | 0 << 4 | 1 << 6)};
  AuxiliaryHeader header;
  ASSERT_EQ(ReadAuxiliaryHeader(aux, false, header), DecodeStatus::kOk);
  EXPECT_EQ(header.channelOrder[0], 2);
  EXPECT_EQ(header.channelOrder[1], 0);
  EXPECT_EQ(header.channelOrder[2], 1);
  EXPECT_EQ(header.headerLength, 2u);
}

TEST(AuxiliaryHeader, CorruptHeadersAreRejected) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool singleChannel;
  };
  // The third byte is the colour count minus one, so 9 means 10 colours and a full header of 3 + 3
  // * 10 = 33 bytes; the resize stops one byte short.
  std::vector<uint8_t> paletteShort = {0, 3, 9};  // claims 10 colours
  paletteShort.resize(3 + 3 * 10 - 1, 1);
  const Case cases[] = {
      {"empty", {}, true},
      {"one byte", {0}, false},
      {"nonzero first byte", {1, 0 | 1 << 4 | 2 << 6}, false},
      {"shared set cut short", std::vector<uint8_t>(33, 0), true},
      {"three sets cut short", [] { std::vector<uint8_t> v(97, 0); v[1] = 2; return v; }(), true},
      {"palette count past the stream", paletteShort, true},
      {"palette without count", {0, 3}, true},
      {"palette in colour mode", {0, 3 | 1 << 4 | 2 << 6, 0, 1, 2, 3}, false},
      {"order bits in single-channel mode", {0, 0 | 1 << 4}, true},
      {"order not a permutation", {0, 0 | 1 << 2 | 1 << 4 | 2 << 6}, false},
      {"order names channel 3", {0, 0 | 3 << 2 | 1 << 4 | 2 << 6}, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = c.bytes;
    // The row's bytes are zeros, which would read as a complete plain header; mode 1 makes the 33
    // bytes one too few for a shared set.
    if (std::string(c.name) == "shared set cut short") bytes[1] = 1;
    AuxiliaryHeader header;
    EXPECT_EQ(ReadAuxiliaryHeader(bytes, c.singleChannel, header), DecodeStatus::kBadAuxiliary) << c.name;
  }
}

// In a compacted mode a range must start at 0 and its modulus must equal the number of bits in its
// set. The wide case has modulus 4 against 3 values; the shifted one has the right modulus but
// starts at 1.
TEST(AuxiliaryHeader, RangesThatContradictTheHeader) {
  AuxiliaryHeader compacted;
  compacted.rangeMode = kRangeThreeSets;
  compacted.valueSets[0][0] = 0x07;  // 3 values
  compacted.valueSets[1][1] = 0x01;  // 1 value
  compacted.valueSets[2][3] = 0x03;  // 2 values
  const ChannelRange good[3] = {MakeChannelRange(0, 2), MakeChannelRange(0, 0), MakeChannelRange(0, 1)};
  EXPECT_EQ(CheckRangesAgainstHeader(compacted, good, false), DecodeStatus::kOk);
  const ChannelRange wide[3] = {MakeChannelRange(0, 3), MakeChannelRange(0, 0), MakeChannelRange(0, 1)};
  EXPECT_EQ(CheckRangesAgainstHeader(compacted, wide, false), DecodeStatus::kBadAuxiliary);
  const ChannelRange shifted[3] = {MakeChannelRange(0, 2), MakeChannelRange(0, 0), MakeChannelRange(1, 2)};
  EXPECT_EQ(CheckRangesAgainstHeader(compacted, shifted, false), DecodeStatus::kBadAuxiliary);
  EXPECT_EQ(CheckRangesAgainstHeader(compacted, shifted, true), DecodeStatus::kOk);  // channel 0 only
  // A range holds at least one value, so an empty set cannot match it.
  AuxiliaryHeader empty;
  empty.rangeMode = kRangeSharedSet;
  EXPECT_EQ(CheckRangesAgainstHeader(empty, good, true), DecodeStatus::kBadAuxiliary);

  AuxiliaryHeader paletted;
  paletted.rangeMode = kRangePalette;
  paletted.palette.count = 5;
  // Five colours allow indices 0 .. 4. The full ranges of channels 1 and 2 do not matter in
  // single-channel mode.
  const ChannelRange indices[3] = {MakeChannelRange(0, 4), MakeChannelRange(0, 255), MakeChannelRange(0, 255)};
  EXPECT_EQ(CheckRangesAgainstHeader(paletted, indices, true), DecodeStatus::kOk);
  const ChannelRange pastPalette[3] = {MakeChannelRange(0, 5), MakeChannelRange(0, 255), MakeChannelRange(0, 255)};
  EXPECT_EQ(CheckRangesAgainstHeader(paletted, pastPalette, true), DecodeStatus::kBadAuxiliary);
}

TEST(UndoValueMapping, ValuesWithoutOriginalAreRejected) {
  AuxiliaryHeader paletted;
  paletted.rangeMode = kRangePalette;
  paletted.palette.count = 2;
  auto image = CreateImage(2, 1, 1);
  // With two colours, index 1 is the last valid one and index 2 must be refused.
  image->pixels = {Rgb(1, 0, 0), Rgb(2, 0, 0)};
  EXPECT_EQ(UndoValueMapping(*image, paletted, true), DecodeStatus::kBadAuxiliary);

  AuxiliaryHeader compacted;
  compacted.rangeMode = kRangeSharedSet;
  // A packed value is a rank in the set: 0 stands for 1 and 1 for 3. No reader has run here, so
  // each channel's set is filled by hand.
  for (auto& set : compacted.valueSets) set[0] = 0x0A;  // values 1 and 3
  auto colour = CreateImage(2, 1, 1);
  colour->pixels = {Rgb(1, 1, 0), Rgb(0, 1, 1)};
  ASSERT_EQ(UndoValueMapping(*colour, compacted, false), DecodeStatus::kOk);
  EXPECT_EQ(colour->pixels, (std::vector<Pixel>{Rgb(3, 3, 1), Rgb(1, 3, 3)}));
  colour->pixels = {Rgb(1, 2, 0)};
  // The width follows the shortened vector. Channel 1 now asks for rank 2 in a set of two values.
  colour->width = 1;
  EXPECT_EQ(UndoValueMapping(*colour, compacted, false), DecodeStatus::kBadAuxiliary);
}

TEST(UndoValueMapping, SingleChannelPlainCopiesChannelZero) {
  AuxiliaryHeader plain;
  auto image = CreateImage(3, 1, 0);
  image->pixels = {Rgb(5, 0, 0), Rgb(250, 1, 2), Rgb(0, 9, 9)};
  ASSERT_EQ(UndoValueMapping(*image, plain, true), DecodeStatus::kOk);
  EXPECT_EQ(image->pixels, (std::vector<Pixel>{Rgb(5, 5, 5), Rgb(250, 250, 250), Rgb(0, 0, 0)}));
  image->pixels = {Rgb(5, 6, 7)};
  image->width = 1;
  ASSERT_EQ(UndoValueMapping(*image, plain, false), DecodeStatus::kOk);
  EXPECT_EQ(image->pixels[0], Rgb(5, 6, 7));
}

}  // namespace
