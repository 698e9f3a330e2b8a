/*
 * Runs the whole decorrelation stage on small synthetic images and checks both that it can be
 * undone and what it writes. RoundTrip passes a copy through DecorrelateImage and gives the four
 * resulting streams and the value ranges to ReconstructImage. Streams 0 to 2 hold one residual
 * byte per pixel, stream 3 the header and the packed block records. Other tests recompute
 * residuals, channel order and coefficients with the stage's own building blocks and compare them
 * with the streams and the debug images. The fixture installs a recording platform first, so that
 * captions, progress values and message boxes can be compared as events.
 */
#include "decorrelation/decorrelate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decorrelation/adaptive.h"
#include "decorrelation/block_record.h"
#include "decorrelation/channel_range.h"
#include "decorrelation/geometry.h"
#include "decorrelation/intercomponent.h"
#include "decorrelation/reconstruct.h"
#include "entropy/bits.h"
#include "image/raw_image.h"
#include "platform/platform.h"
#include "platform/recording_platform.h"
#include "app/console_observer.h"
#include "support/scratch.h"
#include "support/test_images.h"

namespace {


// Values are cut to 8 bits, so callers bring them into 0 ... 255 themselves.
Pixel Grey(int v) { return Pixel{{static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v)}}; }
Pixel Rgb(int r, int g, int b) {
  return Pixel{{static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)}};
}

// rangeMode stays -1 and ok stays false when RoundTrip returns before reaching them. ok covers the
// pixel comparison only; the other expectations report failures on their own.
struct RoundTripResult {
  bool ok = false;
  bool singleChannel = false;
  int rangeMode = -1;
  std::vector<uint8_t> aux;
  DecorrelationReport report;
};

// Decorrelates a copy of image and rebuilds it from the streams and the
// ranges a decoder reads; expects the original pixels back.
RoundTripResult RoundTrip(const Image& original, const std::string& label) {
  RoundTripResult result;
  // The stage gets a copy, so original stays available for the comparison and work can be asked
  // for its value ranges afterwards.
  auto work = CreateImage(original.width, original.height, original.colour);
  work->pixels = original.pixels;
  // Progress stays off; messages and debug images go out as in rwc.
  ProgressWindow window;
  ConsoleObserver observer(window);
  DecorrelationDecisions decisions;
  std::unique_ptr<StreamSet> set = DecorrelateImage(*work, observer, &decisions, &result.report);
  EXPECT_NE(set, nullptr) << label;
  if (!set) return result;

  const size_t n = static_cast<size_t>(original.width) * static_cast<size_t>(original.height);
  EXPECT_EQ(set->count, 4) << label;
  for (int c = 0; c < 3; ++c) EXPECT_EQ((*set)[c].size(), n) << label;
  EXPECT_EQ(static_cast<int64_t>((*set)[3].size()), BytesForBits(result.report.auxiliaryBits)) << label;
  EXPECT_GE((*set)[3].size(), 2u) << label;
  if ((*set)[3].size() < 2) return result;
  // The first header byte is 0; the second holds the range mode in its low two bits and the
  // channel order above them.
  EXPECT_EQ((*set)[3][0], 0) << label;
  result.rangeMode = (*set)[3][1] & 3;
  result.aux = (*set)[3];
  result.singleChannel = decisions.singleChannel;
  EXPECT_EQ(set->singleChannel, decisions.singleChannel) << label;

  // The range bytes the file carries: the statistics of the stage's image.
  const uint8_t* mins = GetMinRGB(*work);
  const uint8_t* maxs = GetMaxRGB(*work);
  // With one channel the decoder gets two range bytes, otherwise the three minima followed by the
  // three maxima.
  std::vector<uint8_t> rangeBytes;
  if (result.singleChannel) {
    rangeBytes = {mins[0], maxs[0]};
  } else {
    rangeBytes = {mins[0], mins[1], mins[2], maxs[0], maxs[1], maxs[2]};
  }
  for (int c = 0; c < (result.singleChannel ? 1 : 3); ++c) {
    EXPECT_EQ(decisions.ranges[c].minValue, mins[c]) << label;
    EXPECT_EQ(decisions.ranges[c].maxValue, maxs[c]) << label;
  }
  // Every residual lies in its channel's window.
  for (int c = 0; c < (result.singleChannel ? 1 : 3); ++c) {
    // Bytes are signed residuals, so 255 means -1. The loop stops at the first one outside the
    // window, which limits the output to one failure per channel.
    for (uint8_t b : (*set)[c]) {
      const int32_t r = static_cast<int8_t>(b);
      if (r < decisions.ranges[c].low || r > decisions.ranges[c].high) {
        ADD_FAILURE() << label << ": residual " << r << " outside the window of channel " << c;
        break;
      }
    }
  }

  if (result.singleChannel) {
    // Planes 1 and 2 keep only the row-0 and column-0 residuals.
    size_t stray = 0;
    for (int c = 1; c < 3; ++c)
      for (int32_t y = 1; y < original.height; ++y)
        for (int32_t x = 1; x < original.width; ++x)
          stray += (*set)[c][static_cast<size_t>(y) * static_cast<size_t>(original.width) + static_cast<size_t>(x)] != 0;
    EXPECT_EQ(stray, 0u) << label;
  }

  std::unique_ptr<Image> back;
  const DecodeStatus status =
      ReconstructImage(*set, original.width, original.height, result.singleChannel, rangeBytes, back);
  EXPECT_EQ(status, DecodeStatus::kOk) << label;
  if (status != DecodeStatus::kOk || !back) return result;
  EXPECT_EQ(back->width, original.width);
  EXPECT_EQ(back->height, original.height);
  size_t wrong = 0, first = 0;
  // wrong++ runs only for differing pixels, so first keeps the index of the earliest one while
  // wrong goes on counting.
  for (size_t i = 0; i < n; ++i)
    if (!(back->pixels[i] == original.pixels[i]) && wrong++ == 0) first = i;
  EXPECT_EQ(wrong, 0u) << label << ": first wrong pixel at (" << first % static_cast<size_t>(original.width) << ", "
                       << first / static_cast<size_t>(original.width) << ")";
  // The rebuilt colour flag follows the pixels, not the flag of the input: a colour image with
  // only grey pixels comes back as grey.
  const bool grey = std::all_of(original.pixels.begin(), original.pixels.end(),
                                [](const Pixel& p) { return p.c[0] == p.c[1] && p.c[1] == p.c[2]; });
  EXPECT_EQ(back->colour, grey ? 0 : 1) << label;
  result.ok = wrong == 0;
  return result;
}

// Members are built in this order and destroyed in reverse: platform has to exist before installed
// takes it, and window before observer. The stage's debug images are looked up in scratch.
class DecorrelateTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  RecordingPlatform platform;
  ScopedPlatform installed{platform};
  ProgressWindow window;
  ConsoleObserver observer{window};
  DecorrelationDecisions decisions;
  DecorrelationReport report;
};

// Smooth colour picture with correlated channels, edges and a noisy corner.
Pixel Natural(int32_t x, int32_t y, uint32_t seed) {
  // The result depends on nothing but position and seed, so a picture can be made again at will.
  // noise runs from -4 to 4. Example: Natural(0, 0, 5) has h = 5, noise = -4 and lies in a flat
  // patch, so base = 36 and the pixel is (36, 42, 219).
  const uint32_t h = (static_cast<uint32_t>(x) * 73856093u) ^ (static_cast<uint32_t>(y) * 19349663u) ^ seed;
  const int noise = static_cast<int>((h >> 7) % 9) - 4;
  int base = static_cast<int>(128 + 60 * std::sin(x * 0.07) + 50 * std::cos(y * 0.05)) + noise;
  if ((x / 23 + y / 17) % 3 == 0) base = 40 + noise;  // flat patches with sharp edges
  // Added after the patches, so patches in this wedge are raised too: 40 becomes 70.
  if (x > 2 * y) base += 30;
  base = std::clamp(base, 0, 255);
  return Rgb(base, std::clamp(base + 10 + noise, 0, 255), std::clamp(255 - base + (x % 7), 0, 255));
}

TEST_F(DecorrelateTest, GreyAndColourContentRoundTrips) {
  std::mt19937 rng(1);
  // One table serves both noise cases; it is indexed by y * 100 + x and therefore fits their size
  // of 100 x 80 only.
  std::vector<Pixel> noise(100 * 80);
  for (Pixel& p : noise) p = Rgb(static_cast<int>(rng() % 256), static_cast<int>(rng() % 256), static_cast<int>(rng() % 256));
  struct Case {
    const char* name;
    int32_t w, h;
    uint8_t colour;
    PixelFunction f;
    bool single;
  };
  // single is the expected choice of one channel. It depends on the pixels, so the image with the
  // colour flag but equal components counts as single as well.
  const Case cases[] = {
      {"grey noise", 100, 80, 0, [&](int32_t x, int32_t y) { return Grey(noise[static_cast<size_t>(y * 100 + x)].c[0]); }, true},
      {"grey gradient", 100, 80, 0, [](int32_t x, int32_t y) { return Grey((x * 2 + y) % 256); }, true},
      {"grey flat", 100, 80, 0, [](int32_t, int32_t) { return Grey(77); }, true},
      {"grey edges", 100, 80, 0, [](int32_t x, int32_t y) { return Grey(((x / 9) ^ (y / 5)) & 1 ? 250 : 3); }, true},
      {"colour noise", 100, 80, 1, [&](int32_t x, int32_t y) { return noise[static_cast<size_t>(y * 100 + x)]; }, false},
      {"colour natural", 100, 80, 1, [](int32_t x, int32_t y) { return Natural(x, y, 5); }, false},
      {"colour flag, grey pixels", 100, 80, 1, [](int32_t x, int32_t y) { return Grey((x * 3 + y * 5) % 256); }, true},
      {"colour gradient", 100, 80, 1, [](int32_t x, int32_t y) { return Rgb(x * 2, y * 3, (x + y) % 256); }, false},
  };
  for (const Case& c : cases) {
    // The image lives until the end of this full expression, long enough for RoundTrip.
    const RoundTripResult r = RoundTrip(*MakeImage(c.w, c.h, c.colour, c.f), c.name);
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.singleChannel, c.single) << c.name;
    if (c.single && r.aux.size() > 1) {
      EXPECT_EQ(r.aux[1] >> 2, 0) << c.name;  // no channel order
    }
  }
}

TEST_F(DecorrelateTest, PalettedImagesRoundTrip) {
  std::mt19937 rng(2);
  std::vector<Pixel> colours;
  // The first 256 colours differ in red. Number 256 is (0, 1, 53) and differs from number 0, (0,
  // 1, 3), in blue alone.
  for (int i = 0; i < 257; ++i) colours.push_back(Rgb(i % 256, (i * 7 + 1) % 256, 3 + 50 * (i / 256)));
  struct Case {
    const char* name;
    int n;
    int32_t w, h;
    bool paletted;
  };
  const Case cases[] = {
      {"one colour", 1, 50, 50, true},   {"two colours", 2, 60, 40, true},      {"256 colours", 256, 80, 80, true},
      {"257 colours", 257, 80, 80, false}, {"256 colours, tiny", 256, 16, 16, true}, {"256 colours, 37x37", 256, 37, 37, true},
  };
  for (const Case& c : cases) {
    auto image = MakeImage(c.w, c.h, 1, [&](int32_t x, int32_t y) {
      // The first n pixels in raster order show every colour once, which makes the number of
      // colours exact; the remaining pixels pick at random. The 16 x 16 case has just the 256
      // pixels this takes.
      const int index = (x + y * c.w) < c.n ? (x + y * c.w) : static_cast<int>(rng() % static_cast<unsigned>(c.n));
      return colours[static_cast<size_t>(index)];
    });
    const RoundTripResult r = RoundTrip(*image, c.name);
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.rangeMode == 3, c.paletted) << c.name;
    if (c.paletted) {
      EXPECT_TRUE(r.singleChannel) << c.name;
      // Three leading bytes and three per colour: 9 for two colours, 771 for 256. The count is
      // stored minus one, which lets 256 fit a byte as 255.
      EXPECT_EQ(r.report.headerLength, 3 + 3 * c.n) << c.name;
      ASSERT_GE(r.aux.size(), 3u);
      EXPECT_EQ(r.aux[2], c.n - 1) << c.name;
    }
  }
  // Two colours with equal keys: the first in raster order gets index 0.
  auto equalKeys = MakeImage(40, 40, 1, [](int32_t x, int32_t) { return x < 20 ? Rgb(0, 1, 0) : Rgb(2, 0, 0); });
  const RoundTripResult r = RoundTrip(*equalKeys, "equal keys");
  EXPECT_TRUE(r.ok);
  ASSERT_GE(r.aux.size(), 9u);
  // Entry 0 takes bytes 3 to 5 and entry 1 bytes 6 to 8, so these values show (0, 1, 0) ahead of
  // (2, 0, 0).
  EXPECT_EQ(r.aux[3], 0);
  EXPECT_EQ(r.aux[4], 1);
  EXPECT_EQ(r.aux[6], 2);
}

TEST_F(DecorrelateTest, CompactionModesAndSingleValueChannels) {
  struct Case {
    const char* name;
    uint8_t colour;
    PixelFunction f;
    int rangeMode;
  };
  // The expected modes are 0 for ordinary content, 1 where the channels draw on one sparse set of
  // values and 2 where just one channel is sparse. With -1 the mode is not checked, only the round
  // trip.
  const Case cases[] = {
      {"plain", 1, [](int32_t x, int32_t y) { return Natural(x, y, 9); }, 0},
      {"grey even values", 0, [](int32_t x, int32_t y) { return Grey(((x * 5 + y * 3) % 128) * 2); }, 1},
      {"colour shared sparse set", 1,
       [](int32_t x, int32_t y) { return Rgb(((x + y) % 64) * 4, ((x * 3) % 64) * 4, ((y * 5) % 64) * 4); }, 1},
      {"one sparse channel", 1,
       [](int32_t x, int32_t y) { return Rgb((x * 2 + y) % 256, (x + 3 * y) % 256, ((x * y) % 8) * 32); }, 2},
      {"single-value channel", 1, [](int32_t x, int32_t y) { return Rgb((x * 3 + y) % 200, 9, (x + y * 7) % 256); }, -1},
      {"two single-value channels", 1, [](int32_t x, int32_t y) { return Rgb((x * 3 + y) % 256, 0, 255); }, -1},
      {"values 0 and 255 only", 1, [](int32_t x, int32_t y) { return Rgb((x + y) % 2 ? 255 : 0, x % 256, y % 256); }, -1},
  };
  for (const Case& c : cases) {
    const RoundTripResult r = RoundTrip(*MakeImage(90, 77, c.colour, c.f), c.name);
    EXPECT_TRUE(r.ok) << c.name;
    if (c.rangeMode >= 0) {
      EXPECT_EQ(r.rangeMode, c.rangeMode) << c.name;
    }
  }
}

TEST_F(DecorrelateTest, SizesAtTheGeometryEdges) {
  struct Size {
    int32_t w, h;
  };
  // A block needs 36 columns after column 0 and a band 36 rows below at least one top row, so 36
  // is the largest side without blocks, 37 gives one, 73 two and 109 three.
  const Size sizes[] = {{1, 1},  {2, 2},   {3, 7},   {7, 3},   {1, 50}, {50, 1},  {36, 36}, {37, 37},
                        {37, 80}, {73, 40}, {109, 37}, {80, 30}, {30, 80}, {100, 80}, {38, 73}, {14, 14}};
  for (const Size& s : sizes) {
    for (uint8_t colour : {0, 1}) {
      const std::string label = std::to_string(s.w) + "x" + std::to_string(s.h) + (colour ? " colour" : " grey");
      auto image = MakeImage(s.w, s.h, colour, [&](int32_t x, int32_t y) {
        const Pixel p = Natural(x, y, static_cast<uint32_t>(s.w * 31 + s.h));
        return colour ? p : Grey(p.c[0]);
      });
      const RoundTripResult r = RoundTrip(*image, label);
      EXPECT_TRUE(r.ok) << label;
      const FrameGeometry g = MakeFrameGeometry(s.w, s.h);
      EXPECT_EQ(r.report.blocks, g.blockCount) << label;
      // 21 bits are three coefficients of 7 bits each; a single-channel image has none.
      if (g.blockCount == 0) {
        // Only the top-band coefficients (colour) or nothing follow the header.
        EXPECT_EQ(r.report.auxiliaryBits, 8 * r.report.headerLength + (r.singleChannel ? 0 : 21)) << label;
      }
    }
  }
}

TEST_F(DecorrelateTest, FlatBlockStreamsByteForByte) {
  // A flat grey 37 x 37 image: window [0, 0], every candidate costs 0, so
  // the one block takes predictor 0 for the whole block (2 + 5 bits: 3, 0)
  // after the plain 2-byte header.
  auto grey = MakeImage(37, 37, 0, [](int32_t, int32_t) { return Grey(77); });
  auto set = DecorrelateImage(*grey, observer, &decisions, &report);
  ASSERT_NE(set, nullptr);
  // The 7 bits fill from the low end: 3 in bits 0 and 1, predictor 0 in bits 2 to 6, which makes
  // 0x03.
  EXPECT_EQ((*set)[3], (std::vector<uint8_t>{0, 0, 0x03}));
  EXPECT_EQ(report.schemeCount[3], 1);
  for (int c = 0; c < 3; ++c)
    EXPECT_TRUE(std::all_of((*set)[c].begin(), (*set)[c].end(), [](uint8_t b) { return b == 0; }));
  // One non-grey colour: a palette of one entry (header 0, 3, n - 1, the
  // colour), then the same record.
  auto one = MakeImage(37, 37, 1, [](int32_t, int32_t) { return Rgb(10, 20, 30); });
  set = DecorrelateImage(*one, observer, &decisions, &report);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ((*set)[3], (std::vector<uint8_t>{0, 3, 0, 10, 20, 30, 0x03}));
  // Both runs share the platform, so a count of one also shows that the grey image raised no box.
  ASSERT_EQ(platform.MessageTexts().size(), 1u);
  EXPECT_EQ(platform.MessageTexts()[0], "Paletted image!\nNumColors=1");
}

TEST_F(DecorrelateTest, TopBandCoefficientsAndTransform) {
  // H <= 36: only the top band. Its three 7-bit fields are the clamped
  // least-squares coefficients of the adaptive residuals, and the final
  // planes are those residuals transformed with them.
  auto image = MakeImage(80, 30, 1, [](int32_t x, int32_t y) { return Natural(x, y, 12); });
  auto set = DecorrelateImage(*image, observer, &decisions, &report);
  ASSERT_NE(set, nullptr);
  ASSERT_FALSE(decisions.singleChannel);
  std::vector<uint8_t> adaptive[3];
  uint8_t* planes[3];
  for (int c = 0; c < 3; ++c) {
    adaptive[c].assign(80 * 30, 0);
    planes[c] = adaptive[c].data();
  }
  // Repeats the first step of the stage with the ranges it decided on, giving the residuals before
  // any mixing of channels.
  AdaptiveDecorrelate(*image, decisions.ranges, false, planes, observer);
  // The channel order follows the small-residual counts of these planes.
  int64_t small[3] = {0, 0, 0};
  // Counts residuals from -2 to 2, stored as 0 ... 2 and 254 ... 255.
  for (int c = 0; c < 3; ++c)
    for (uint8_t b : adaptive[c]) small[c] += b <= 2 || b >= 254;
  int order[3];
  ChooseChannelOrder(small[0], small[1], small[2], order);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(decisions.channelOrder[c], order[c]);
  const std::vector<uint8_t>& aux = (*set)[3];
  const size_t header = static_cast<size_t>(report.headerLength);
  // The order fills the six bits above the range mode; order 1, 0, 2 would give 1 | 0 | 32 = 33.
  EXPECT_EQ(aux[1] >> 2, order[0] | order[1] << 2 | order[2] << 4);
  RegionSums sums;
  const uint8_t* read[3] = {planes[0], planes[1], planes[2]};
  // Column and row bounds are inclusive: the region is the whole 80 x 30 image, since it has no
  // bands.
  AccumulatePlaneSums(sums, read, order, 80, 0, 79, 0, 29);
  const CoefficientTriple k = ClampTopBandCoefficients(LeastSquaresCoefficients(sums));
  BitReader bits(aux, static_cast<int64_t>(header) * 8);
  // Coefficients are stored with 32 added, so the 7-bit field covers -32 ... 95.
  EXPECT_EQ(static_cast<int32_t>(ReadBits(bits, 7)), k.k0 + 32);
  EXPECT_EQ(static_cast<int32_t>(ReadBits(bits, 7)), k.k1 + 32);
  EXPECT_EQ(static_cast<int32_t>(ReadBits(bits, 7)), k.k2 + 32);
  EXPECT_EQ(aux.size(), header + 3);  // 21 bits
  for (size_t i = 0; i < adaptive[0].size(); ++i) {
    // The first channel in the order is the input both directions share, so it must come through
    // unchanged; only the other two are replaced.
    const TransformedPair t = ForwardTransform(static_cast<int8_t>(adaptive[order[0]][i]),
                                               static_cast<int8_t>(adaptive[order[1]][i]),
                                               static_cast<int8_t>(adaptive[order[2]][i]), k,
                                               decisions.ranges[order[1]], decisions.ranges[order[2]]);
    ASSERT_EQ((*set)[order[0]][i], adaptive[order[0]][i]);
    ASSERT_EQ(static_cast<int8_t>((*set)[order[1]][i]), t.w);
    ASSERT_EQ(static_cast<int8_t>((*set)[order[2]][i]), t.x);
  }
}

TEST_F(DecorrelateTest, BlockCoefficientsComeFromTheChosenResiduals) {
  // Each block's stored triple is the least-squares estimate over its
  // transform region of the residuals before the transform, limited against
  // the block before; the region's planes hold the transform with it.
  auto image = MakeImage(100, 80, 1, [](int32_t x, int32_t y) { return Natural(x, y, 21); });
  auto set = DecorrelateImage(*image, observer, &decisions, &report);
  ASSERT_NE(set, nullptr);
  ASSERT_FALSE(decisions.singleChannel);
  const FrameGeometry g = MakeFrameGeometry(100, 80);
  const std::vector<uint8_t>& aux = (*set)[3];
  // Reading starts behind the header with the top band's triple, which is also the reference for
  // the first block's differences.
  BitReader bits(aux, static_cast<int64_t>(report.headerLength) * 8);
  CoefficientTriple previous;
  previous.k0 = static_cast<int32_t>(ReadBits(bits, 7)) - 32;
  previous.k1 = static_cast<int32_t>(ReadBits(bits, 7)) - 32;
  previous.k2 = static_cast<int32_t>(ReadBits(bits, 7)) - 32;
  const int* order = decisions.channelOrder;
  int blocks = 0;
  for (int32_t band = 0; band < g.bandCount; ++band) {
    for (int32_t column = 0; column < g.blocksPerBand; ++column, ++blocks) {
      // The choice has to be read even though it isn't used: it moves the reader on to the
      // coefficient differences.
      BlockPredictors predictors;
      ASSERT_TRUE(ReadBlockChoice(bits, predictors));
      const CoefficientTriple stored = ReadCoefficientDeltas(bits, previous);
      const int32_t i0 = BandStart(g, band);
      // The transform region can be wider than the block: it takes in column 0 on the left and the
      // columns past the last block on the right.
      const ColumnSpan span = TransformColumns(g, BlockStart(column));
      RegionSums sums;
      for (int32_t y = i0; y < i0 + kBlockSize; ++y)
        for (int32_t x = span.first; x <= span.last; ++x) {
          const size_t i = static_cast<size_t>(y) * 100 + static_cast<size_t>(x);
          const int32_t v = static_cast<int8_t>((*set)[order[0]][i]);
          // Undoing the transform gives back the residuals the encoder had measured. The sums have
          // to be taken over these, not over the stored ones.
          const TransformedPair before = InverseTransform(v, static_cast<int8_t>((*set)[order[1]][i]),
                                                          static_cast<int8_t>((*set)[order[2]][i]), stored,
                                                          decisions.ranges[order[1]], decisions.ranges[order[2]]);
          AddToSums(sums, v, before.w, before.x);
        }
      EXPECT_EQ(LimitAgainstPrevious(LeastSquaresCoefficients(sums), previous, nullptr), stored) << blocks;
      // stored is the value a reader has too, so both sides limit and code the next block against
      // the same triple.
      previous = stored;
    }
  }
  EXPECT_EQ(blocks, 4);
  // The last record ends in the last byte, so nothing follows it.
  EXPECT_EQ(BytesForBits(bits.position), static_cast<int64_t>(aux.size()));
  EXPECT_FALSE(bits.overrun);
}

TEST_F(DecorrelateTest, GeometryOf100x80) {
  // Two bands of 36 rows fill the image from the bottom and leave 80 - 72 = 8 rows on top. Blocks
  // start at column 1, so two of them cover columns 1 to 72.
  const FrameGeometry g = MakeFrameGeometry(100, 80);
  EXPECT_EQ(g.topRows, 8);
  EXPECT_EQ(g.bandCount, 2);
  EXPECT_EQ(BandStart(g, 0), 8);
  EXPECT_EQ(BandStart(g, 1), 44);
  EXPECT_EQ(g.blocksPerBand, 2);
  EXPECT_EQ(BlockStart(0), 1);
  EXPECT_EQ(BlockStart(1), 37);
  EXPECT_EQ(g.blockCount, 4);
  EXPECT_EQ(3 + 3 * g.blockCount, 15);  // coefficient array entries
  EXPECT_EQ(g.mapWidth, 72);
  EXPECT_EQ(g.mapHeight, 72);
  EXPECT_EQ(AuxiliaryCapacity(g), 4000);
  EXPECT_EQ(TransformColumns(g, 1).first, 0);
  EXPECT_EQ(TransformColumns(g, 1).last, 36);
  EXPECT_EQ(TransformColumns(g, 37).first, 37);
  EXPECT_EQ(TransformColumns(g, 37).last, 99);  // columns 73 ... 99 join the last block
  const FrameGeometry w37 = MakeFrameGeometry(37, 37);
  EXPECT_EQ(w37.blockCount, 1);
  EXPECT_EQ(TransformColumns(w37, 1).last, 36);
  const FrameGeometry w73 = MakeFrameGeometry(73, 37);
  EXPECT_EQ(TransformColumns(w73, 37).last, 72);
  EXPECT_EQ(MakeFrameGeometry(36, 200).blockCount, 0);
  EXPECT_EQ(MakeFrameGeometry(200, 36).blockCount, 0);
  // Tiny images: the capacity still holds the longest header.
  EXPECT_GE(AuxiliaryCapacity(MakeFrameGeometry(1, 1)), 771);
}

TEST_F(DecorrelateTest, DebugImagesProgressAndMessages) {
  // The window has to exist before the stage runs; without it no captions are recorded, as the
  // grey image further down shows.
  window.Create();
  auto image = MakeImage(100, 80, 1, [](int32_t x, int32_t y) { return Natural(x, y, 3); });
  auto set = DecorrelateImage(*image, observer, &decisions, &report);
  window.Destroy();
  ASSERT_NE(set, nullptr);
  std::vector<std::string> captions = platform.Captions();
  const std::vector<std::string> expected = {"Test pallette", "Adaptive decorrelation", "Inter-component processing",
                                             "Multi-prediction decorrelation"};
  EXPECT_EQ(captions, expected);
  // Range P ... H - 37 after the adaptive stage, then the band starts twice.
  std::vector<std::pair<unsigned, uint32_t>> bar;
  // Positions sent during the adaptive stage are left out by waiting for the next caption. A range
  // message carries its value in lParam, a position in wParam.
  bool afterAdaptive = false;
  for (const PlatformEvent& e : platform.events) {
    if (e.kind == PlatformEvent::Kind::kCaption && e.text == "Inter-component processing") afterAdaptive = true;
    if (afterAdaptive && e.kind == PlatformEvent::Kind::kProgressMessage)
      bar.emplace_back(e.flags, e.flags == kPbmSetRange ? e.lParam : e.wParam);
  }
  const std::vector<std::pair<unsigned, uint32_t>> expectedBar = {
      {kPbmSetPos, 8}, {kPbmSetPos, 44}, {kPbmSetPos, 8}, {kPbmSetPos, 44}};
  EXPECT_EQ(bar, expectedBar);
  bool rangeSeen = false;
  for (const PlatformEvent& e : platform.events)
    if (e.kind == PlatformEvent::Kind::kProgressMessage && e.flags == kPbmSetRange && e.lParam == MakeRangeParam(8, 43))
      rangeSeen = true;
  EXPECT_TRUE(rangeSeen);
  EXPECT_TRUE(platform.Messages().empty());

  for (const char* name : {"dec_a.rw", "dec_ai.rw", "maski.rw", "dec_m.rw"})
    EXPECT_TRUE(std::filesystem::exists(scratch.File(name))) << name;
  const std::vector<uint8_t> finalBytes = ReadFileBytes(scratch.File("dec_m.rw"));
  std::unique_ptr<Image> final = ReadImage(finalBytes);
  ASSERT_NE(final, nullptr);
  ASSERT_EQ(final->width, 100);
  ASSERT_EQ(final->colour, 1);
  // Debug images store residuals with 128 added, so 0 appears as mid-grey and -128 as 0.
  for (size_t i = 0; i < final->pixels.size(); ++i)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(final->pixels[i].c[c], static_cast<uint8_t>((*set)[c][i] + 128));
  // "dec_a.rw": the adaptive residuals, before any inter-component step.
  uint8_t* planes[3];
  std::vector<uint8_t> adaptive[3];
  for (int c = 0; c < 3; ++c) {
    adaptive[c].assign(final->pixels.size(), 0);
    planes[c] = adaptive[c].data();
  }
  // Recomputed here because the returned set holds the final planes only.
  AdaptiveDecorrelate(*image, decisions.ranges, false, planes, observer);
  std::unique_ptr<Image> first = ReadImage(ReadFileBytes(scratch.File("dec_a.rw")));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->pixels.size(), final->pixels.size());
  for (size_t i = 0; i < first->pixels.size(); ++i)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(first->pixels[i].c[c], static_cast<uint8_t>(adaptive[c][i] + 128));
  // "dec_ai.rw": the top band already holds its final transform; in the
  // bands the base channel still holds the adaptive residuals.
  std::unique_ptr<Image> analysis = ReadImage(ReadFileBytes(scratch.File("dec_ai.rw")));
  ASSERT_NE(analysis, nullptr);
  // The top band is 8 rows of 100 pixels and comes first in raster order.
  for (size_t i = 0; i < 8 * 100; ++i) ASSERT_EQ(analysis->pixels[i], final->pixels[i]);
  for (size_t i = 8 * 100; i < first->pixels.size(); ++i) {
    ASSERT_EQ(analysis->pixels[i].c[decisions.channelOrder[0]], first->pixels[i].c[decisions.channelOrder[0]]);
  }
  // In the bands, the second and third channels hold the adaptive residuals
  // transformed with each block's estimate: least squares over its region,
  // limited against the estimate of the block before (the top band's for the
  // first block).
  {
    const FrameGeometry g = MakeFrameGeometry(100, 80);
    const int* order = decisions.channelOrder;
    const uint8_t* read[3] = {planes[0], planes[1], planes[2]};
    RegionSums topSums;
    AccumulatePlaneSums(topSums, read, order, 100, 0, 99, 0, g.topRows - 1);
    // The chain of estimates starts at the top band and then runs band by band, left to right;
    // each block is limited against the one before, so the order of these loops matters.
    CoefficientTriple previous = ClampTopBandCoefficients(LeastSquaresCoefficients(topSums));
    for (int32_t band = 0; band < g.bandCount; ++band) {
      for (int32_t column = 0; column < g.blocksPerBand; ++column) {
        const int32_t i0 = BandStart(g, band);
        const ColumnSpan span = TransformColumns(g, BlockStart(column));
        RegionSums sums;
        AccumulatePlaneSums(sums, read, order, 100, span.first, span.last, i0, i0 + kBlockSize - 1);
        // This estimate rests on the adaptive residuals. It is separate from the stored triple,
        // which comes from the residuals of the predictors chosen later.
        const CoefficientTriple estimate = LimitAgainstPrevious(LeastSquaresCoefficients(sums), previous, nullptr);
        for (int32_t y = i0; y < i0 + kBlockSize; ++y)
          for (int32_t x = span.first; x <= span.last; ++x) {
            const size_t i = static_cast<size_t>(y) * 100 + static_cast<size_t>(x);
            const TransformedPair t =
                ForwardTransform(static_cast<int8_t>(planes[order[0]][i]), static_cast<int8_t>(planes[order[1]][i]),
                                 static_cast<int8_t>(planes[order[2]][i]), estimate, decisions.ranges[order[1]],
                                 decisions.ranges[order[2]]);
            ASSERT_EQ(analysis->pixels[i].c[order[1]], static_cast<uint8_t>(t.w + 128)) << x << "," << y;
            ASSERT_EQ(analysis->pixels[i].c[order[2]], static_cast<uint8_t>(t.x + 128)) << x << "," << y;
          }
        previous = estimate;
      }
    }
  }

  std::unique_ptr<Image> map = ReadImage(ReadFileBytes(scratch.File("maski.rw")));
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->width, 72);
  EXPECT_EQ(map->height, 72);
  EXPECT_EQ(map->colour, 0);
  // Each map pixel is a predictor number, one per pixel of the 2 x 2 blocks, whose area is 72 x
  // 72.
  for (const Pixel& p : map->pixels) ASSERT_LT(p.c[0], 32);

  // A grey image writes no "dec_ai.rw"; the earlier one stays from before.
  std::filesystem::remove(scratch.File("dec_ai.rw"));
  // Clears the captions of the first run, so that an empty list speaks for the run without a
  // window.
  platform.Clear();
  auto grey = MakeImage(50, 50, 0, [](int32_t x, int32_t y) { return Grey(x ^ y); });
  ASSERT_NE(DecorrelateImage(*grey, observer, &decisions, &report), nullptr);
  EXPECT_FALSE(std::filesystem::exists(scratch.File("dec_ai.rw")));
  EXPECT_TRUE(platform.Captions().empty());  // no progress window now

  // Narrow images have no blocks: the predictor map has no pixels.
  auto narrow = MakeImage(36, 90, 1, [](int32_t x, int32_t y) { return Natural(x, y, 1); });
  ASSERT_NE(DecorrelateImage(*narrow, observer, &decisions, &report), nullptr);
  std::unique_ptr<Image> emptyMap = ReadImage(ReadFileBytes(scratch.File("maski.rw")));
  // Both outcomes pass: the reader may refuse an image of no pixels or return an empty one.
  EXPECT_TRUE(emptyMap == nullptr || emptyMap->pixels.empty());
}

TEST_F(DecorrelateTest, UnopenableDebugFilesAreReportedAndTheStageGoesOn) {
  // Folders in the way of the four debug images: each write shows the
  // open-error box (OK button) and the stage still returns its set.
  for (const char* name : {"dec_a.rw", "dec_ai.rw", "maski.rw", "dec_m.rw"})
    std::filesystem::create_directory(scratch.File(name));
  auto image = MakeImage(50, 40, 1, [](int32_t x, int32_t y) { return Natural(x, y, 4); });
  const RoundTripResult r = RoundTrip(*image, "blocked debug files");
  EXPECT_TRUE(r.ok);
  std::vector<RecordedMessage> openErrors;
  for (const char* name : {"dec_a.rw", "dec_ai.rw", "maski.rw", "dec_m.rw"})
    openErrors.push_back({std::string("Ошибка открытия выходного файла: ") + name + ": Is a directory", kMbOk});
  // Comparing the whole list also fixes the order of the four writes and excludes further boxes.
  // The image has to be in colour, since a grey one doesn't write "dec_ai.rw".
  EXPECT_EQ(platform.Messages(), openErrors);
}

TEST_F(DecorrelateTest, ShortImagesSendTheRangeAsWindowsPacksIt) {
  // H = 20: P = 20 and the range P ... H - 37 has a negative upper bound,
  // which the bar receives cut to 16 bits, before the inter-component
  // caption. Without bands no position follows.
  window.Create();
  auto image = MakeImage(60, 20, 1, [](int32_t x, int32_t y) { return Natural(x, y, 2); });
  auto set = DecorrelateImage(*image, observer, &decisions, &report);
  window.Destroy();
  ASSERT_NE(set, nullptr);
  std::vector<PlatformEvent> tail;  // from the last message of the adaptive stage on
  for (const PlatformEvent& e : platform.events) {
    // Starting over at the caption drops the events of the stages before it.
    if (e.kind == PlatformEvent::Kind::kCaption && e.text == "Adaptive decorrelation") tail.clear();
    if (e.kind == PlatformEvent::Kind::kCaption || e.kind == PlatformEvent::Kind::kProgressMessage) tail.push_back(e);
  }
  ASSERT_GE(tail.size(), 4u);
  const PlatformEvent* range = &tail[tail.size() - 3];
  EXPECT_EQ(range->kind, PlatformEvent::Kind::kProgressMessage);
  EXPECT_EQ(range->flags, kPbmSetRange);
  // 20 - 37 = -17, and its low 16 bits are 0xFFEF; they go in the upper half, the lower bound 20
  // in the lower half.
  EXPECT_EQ(range->lParam, 20u | 0xFFEFu << 16);
  EXPECT_EQ(tail[tail.size() - 2].text, "Inter-component processing");
  EXPECT_EQ(tail[tail.size() - 1].text, "Multi-prediction decorrelation");
}

TEST_F(DecorrelateTest, LargeImagesReachEverySchemeAndPruning) {
  std::mt19937 rng(4);
  // Regions of different texture: flat, ramps in several directions, fine
  // patterns, noise; each favours other predictors and cell sizes.
  auto image = MakeImage(253, 181, 1, [&](int32_t x, int32_t y) {
    const int region = x < 80 && y < 80 ? 0 : (x / 29 + 3 * (y / 31)) % 7;
    const int n = static_cast<int>(rng() % 5) - 2;
    int v;
    switch (region) {
      case 0: v = 90; break;
      case 1: v = x * 3 + n; break;
      case 2: v = y * 2 + x + n; break;
      case 3: v = ((x / 3) % 2) * 120 + (y % 5) * 9; break;
      case 4: v = static_cast<int>(rng() % 256); break;
      case 5: v = (x * x + y * y) / 50 + n; break;
      default: v = ((x + y) / 2) % 2 ? 200 : 20; break;
    }
    // Brings v into 0 ... 255 also when the noise makes it negative: -2 % 256 is -2, plus 256 is
    // 254. A plain % would keep the sign.
    v = ((v % 256) + 256) % 256;
    return Rgb(v, (v + x) % 256, (v * 3 + y) % 256);
  });
  const RoundTripResult colour = RoundTrip(*image, "textures colour");
  EXPECT_TRUE(colour.ok);
  // Takes the red values of the colour picture. 217 = 6 * 36 + 1 and 145 = 4 * 36 + 1 give 24
  // blocks, after 35 in the 253 x 181 picture.
  auto grey = MakeImage(217, 145, 0, [&](int32_t x, int32_t y) { return Grey(image->At(x, y).c[0]); });
  const RoundTripResult single = RoundTrip(*grey, "textures grey");
  EXPECT_TRUE(single.ok);
  // The schemes may be spread over both images, but each image has to prune by itself.
  for (int s = 0; s < 4; ++s)
    EXPECT_GT(colour.report.schemeCount[s] + single.report.schemeCount[s], 0) << "scheme " << s;
  EXPECT_GT(colour.report.prunedPredictors, 0);
  EXPECT_GT(single.report.prunedPredictors, 0);
}

TEST_F(DecorrelateTest, CorruptAuxiliaryStreamsAreRefusedSafely) {
  auto image = MakeImage(110, 90, 1, [](int32_t x, int32_t y) { return Natural(x, y, 8); });
  auto work = CreateImage(110, 90, 1);
  work->pixels = image->pixels;
  auto set = DecorrelateImage(*work, observer, &decisions, &report);
  ASSERT_NE(set, nullptr);
  const std::vector<uint8_t> range = {GetMinRGB(*work)[0], GetMinRGB(*work)[1], GetMinRGB(*work)[2],
                                      GetMaxRGB(*work)[0], GetMaxRGB(*work)[1], GetMaxRGB(*work)[2]};
  const std::vector<uint8_t> aux = (*set)[3];
  std::unique_ptr<Image> out;
  // Confirms that the untouched streams decode, so that a refusal below comes from the change made
  // there.
  ASSERT_EQ(ReconstructImage(*set, 110, 90, false, range, out), DecodeStatus::kOk);
  // Cut streams end inside a record.
  for (size_t cut = 0; cut + 1 < aux.size(); cut += 1 + cut / 8) {
    (*set)[3].assign(aux.begin(), aux.begin() + static_cast<std::ptrdiff_t>(cut));
    // The step grows with the length: cuts go up one by one to 8 bytes and more thinly after that.
    // The planes stay whole, so the status points to the auxiliary stream.
    EXPECT_EQ(ReconstructImage(*set, 110, 90, false, range, out), DecodeStatus::kBadAuxiliary) << cut;
  }
  // Bytes after the last record are refused too: the encoder never writes them.
  (*set)[3] = aux;
  (*set)[3].push_back(0);
  EXPECT_EQ(ReconstructImage(*set, 110, 90, false, range, out), DecodeStatus::kBadAuxiliary);
  // Flipped bits give some status, never a read outside the buffers.
  std::mt19937 rng(6);
  for (int trial = 0; trial < 200; ++trial) {
    (*set)[3] = aux;
    // Flips up to three bits in a fresh copy; the result may even decode, so the status is not
    // checked.
    for (int f = 0; f < 3; ++f) {
      const size_t at = rng() % aux.size();
      (*set)[3][at] = static_cast<uint8_t>((*set)[3][at] ^ (1u << (rng() % 8)));
    }
    (void)ReconstructImage(*set, 110, 90, false, range, out);
  }
  // Random streams behind a valid first byte, and random planes.
  for (int trial = 0; trial < 100; ++trial) {
    std::vector<uint8_t> noise(1 + rng() % 400);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    noise[0] = 0;
    // On odd trials 0x1B keeps the mode bits and bits 3 and 4. If both of these are set, the order
    // field is 6 = 2 | 1 << 2, the valid order 2, 1, 0, which raises the share of trials with a
    // usable order.
    if (noise.size() > 1) noise[1] = static_cast<uint8_t>(noise[1] & (trial % 2 ? 0x1B : 0xFF));
    (*set)[3] = noise;
    for (int c = 0; c < 3; ++c)
      for (auto& b : (*set)[c]) b = static_cast<uint8_t>(rng());
    (void)ReconstructImage(*set, 110, 90, trial % 3 == 0, range, out);
  }
  // Wrong plane sizes and impossible ranges.
  (*set)[3] = aux;
  (*set)[1].pop_back();
  EXPECT_EQ(ReconstructImage(*set, 110, 90, false, range, out), DecodeStatus::kBadStreamSize);
  (*set)[1].push_back(0);
  // Channel 0 has the minimum 9 above the maximum 3. The planes still hold random bytes here; the
  // ranges alone decide.
  const std::vector<uint8_t> inverted = {9, 0, 0, 3, 255, 255};
  EXPECT_EQ(ReconstructImage(*set, 110, 90, false, inverted, out), DecodeStatus::kBadHeader);
}

TEST_F(DecorrelateTest, CorpusImagesRoundTrip) {
  const std::string dir = CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "no corpus";
  int done = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".rw") continue;
    std::unique_ptr<Image> image = ReadImage(ReadFileBytes(entry.path().string()));
    // Files that are not valid images are passed over, and the count at the end fails the test if
    // none was left to check.
    if (!IsValidImage(image.get())) continue;
    EXPECT_TRUE(RoundTrip(*image, entry.path().filename().string()).ok) << entry.path();
    ++done;
  }
  EXPECT_GT(done, 0);
}

}  // namespace
