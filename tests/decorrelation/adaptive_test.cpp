/*
 * Checks an adaptive pixel predictor whose weights come from running least-squares sums over the
 * neighbours W, NW, N and NE, and the residual planes built from it. Small hand-worked images pin
 * down the edge rules, the sums and the rounding, a separate solver cross-checks the weights, and
 * round trips rebuild images from their residuals. At an interior pixel the order is PrepareStrip,
 * then predict, then AdaptiveUpdate with the true value, going row by row. Encoder and decoder
 * stay in step because both keep that order and predict from pixels already coded. Sums are held
 * per channel and per strip of twelve columns.
 */
#include "decorrelation/adaptive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "platform/recording_platform.h"
#include "support/test_images.h"

namespace {

// The casts keep the low eight bits and do not clamp, so a caller whose values may leave 0 .. 255
// has to mask or limit them first.
Pixel Rgb(int a, int b, int c) { return Pixel{{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)}}; }

using PixelFn = std::function<Pixel(int32_t x, int32_t y)>;

// fn runs once per pixel in row-major order, so a generator that draws from a seeded engine
// produces a repeatable image.
std::unique_ptr<Image> Generate(int32_t width, int32_t height, const PixelFn& fn) {
  auto image = CreateImage(width, height, 1);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) image->At(x, y) = fn(x, y);
  return image;
}

// The ranges of the image's own channels.
void RangesOf(const Image& image, ChannelRange ranges[3]) {
  for (int c = 0; c < 3; ++c) {
    // The bounds start crossed so that the first pixel sets both. The image needs at least one
    // pixel, or MakeChannelRange would be handed (255, 0).
    uint8_t lo = 255, hi = 0;
    for (const Pixel& p : image.pixels) {
      lo = std::min(lo, p.c[c]);
      hi = std::max(hi, p.c[c]);
    }
    ranges[c] = MakeChannelRange(lo, hi);
  }
}

// One residual plane per channel, row-major with no gap between rows. ptr is the form the tested
// functions take and points into bytes, so the vectors must not be resized afterwards, and a copy
// of the struct would still point into the original's storage.
struct Planes {
  std::vector<uint8_t> bytes[3];
  uint8_t* ptr[3];
  explicit Planes(size_t n, uint8_t fill = 0) {
    for (int c = 0; c < 3; ++c) {
      bytes[c].assign(n, fill);
      ptr[c] = bytes[c].data();
    }
  }
};

// The signed cast matters: byte 0xFA has to read as -6, while the raw byte would compare as 250.
int8_t Residual(const Planes& planes, int c, const Image& image, int32_t x, int32_t y) {
  return static_cast<int8_t>(planes.bytes[c][static_cast<size_t>(y) * image.width + x]);
}

TEST(PredictorNeighbourhood, NeighboursAndLastColumn) {
  auto image = Generate(4, 3, [](int32_t x, int32_t y) { return Rgb(10 * y + x, 100 + x, 200 - y); });
  const PredictorNeighbourhood inner = GetPredictorNeighbourhood(*image, 2, 1);
  EXPECT_EQ(inner.X, image->At(2, 1));
  EXPECT_EQ(inner.W, image->At(1, 1));
  EXPECT_EQ(inner.NW, image->At(1, 0));
  EXPECT_EQ(inner.N, image->At(2, 0));
  EXPECT_EQ(inner.NE, image->At(3, 0));
  // Column 3 is the last of 4, so nothing lies up and to the right. NE then repeats N, here At(3,
  // 1), instead of reading beyond the row.
  const PredictorNeighbourhood last = GetPredictorNeighbourhood(*image, 3, 2);
  EXPECT_EQ(last.X, image->At(3, 2));
  EXPECT_EQ(last.W, image->At(2, 2));
  EXPECT_EQ(last.NW, image->At(2, 1));
  EXPECT_EQ(last.N, image->At(3, 1));
  EXPECT_EQ(last.NE, image->At(3, 1));
}

TEST(AdaptiveDecorrelate, EdgeAndFirstInteriorResiduals) {
  // 3 x 3; values of channel 0 chosen so that folding matters.
  const int v[3][3] = {{30, 10, 40}, {20, 25, 33}, {5, 39, 12}};
  auto image = Generate(3, 3, [&](int32_t x, int32_t y) { return Rgb(v[y][x], 7, v[y][x] / 2 + 100); });
  ChannelRange ranges[3];
  RangesOf(*image, ranges);  // channel 0: 5 .. 40, modulus 36, window [-18, 17]
  Planes planes(9);
  AdaptiveDecorrelate(*image, ranges, false, planes.ptr, SilentObserver());
  auto fold = [&](int r) { return WrapResidual(ranges[0], r); };
  // The corner has no neighbour and is predicted a quarter of the way up the range: 5 + (35 >> 2)
  // = 13. The residual 30 - 13 = 17 is the top of the window, so it stays unfolded.
  EXPECT_EQ(Residual(planes, 0, *image, 0, 0), fold(30 - (5 + ((40 - 5) >> 2))));
  // The rest of row 0 is predicted from the left. 10 - 30 = -20 lies below -18, so the modulus 36
  // is added and 16 is stored.
  EXPECT_EQ(Residual(planes, 0, *image, 1, 0), fold(10 - 30));
  EXPECT_EQ(Residual(planes, 0, *image, 2, 0), fold(40 - 10));  // 30 folds to -6
  EXPECT_EQ(Residual(planes, 0, *image, 2, 0), -6);
  // Column 0 is predicted from above: -10 here and 5 - 20 = -15 in the next row, both already
  // inside the window.
  EXPECT_EQ(Residual(planes, 0, *image, 0, 1), fold(20 - 30));
  EXPECT_EQ(Residual(planes, 0, *image, 0, 2), fold(5 - 20));
  // (1, 1): all sums zero, so the prediction is min(W, NW, N, NE) = min(20, 30, 10, 40).
  EXPECT_EQ(Residual(planes, 0, *image, 1, 1), fold(25 - 10));
  // Channel 1 has one value: window [0, 0], every residual 0.
  for (uint8_t b : planes.bytes[1]) EXPECT_EQ(b, 0);
  // Channel 2, (1, 1): min(110, 115, 105, 120) = 105; X = 112.
  EXPECT_EQ(Residual(planes, 2, *image, 1, 1), WrapResidual(ranges[2], 112 - 105));
}

// With a single column each pixel is an edge pixel, so the least-squares model plays no part.
// Channel 0 spans 0 .. 255, which makes the modulus 256 and lets differences wrap as bytes do.
TEST(AdaptiveDecorrelate, WidthOneUsesThePixelAbove) {
  const int v[5] = {90, 0, 255, 254, 3};
  auto image = Generate(1, 5, [&](int32_t, int32_t y) { return Rgb(v[y], v[4 - y], 60); });
  ChannelRange ranges[3];
  RangesOf(*image, ranges);
  Planes planes(5);
  AdaptiveDecorrelate(*image, ranges, false, planes.ptr, SilentObserver());
  // The corner prediction is 63, which leaves a residual of 27 that needs no folding.
  EXPECT_EQ(Residual(planes, 0, *image, 0, 0), 90 - (0 + (255 >> 2)));
  // Entry 0 is not read, as the loop below starts at row 1.
  const int expected[5] = {0, -90, -1, -1, 5};  // 0 - 90, 255 - 0 folds to -1, 254 - 255, 3 - 254 folds to 5
  for (int32_t y = 1; y < 5; ++y) EXPECT_EQ(Residual(planes, 0, *image, 0, y), expected[y]) << y;
  // Row 0 can be included here: in a channel with one value the corner prediction is 60 + (0 >> 2)
  // = 60, so its residual is 0 as well.
  for (int32_t y = 0; y < 5; ++y) EXPECT_EQ(Residual(planes, 2, *image, 0, y), 0) << y;
}

TEST(AdaptiveModel, FirstUpdateThenRankOneSolution) {
  // Row 0: 8 8 16; row 1: 8 8 12. After (1, 1) the sums are v v^T and v X with
  // v = (8, 8, 8, 16) and X = 8; divided by 16 the system is rank one with
  // weight 1 on W, so (2, 1) is predicted by its W = 8.
  auto image = Generate(3, 2, [](int32_t x, int32_t y) {
    const int v[2][3] = {{8, 8, 16}, {8, 8, 12}};
    return Rgb(v[y][x], v[y][x], v[y][x]);
  });
  AdaptiveModel model;
  InitAdaptiveModel(model, 3);
  ASSERT_EQ(model.strips.size(), 1u);
  const PredictorNeighbourhood first = GetPredictorNeighbourhood(*image, 1, 1);
  // With all sums still zero no pivot is usable, and the prediction falls back to the smallest
  // neighbour, min(8, 8, 8, 16) = 8.
  EXPECT_EQ(AdaptivePrediction(model, 0, 1, first), 8);
  AdaptiveUpdate(model, 0, 1, first);
  // The ten sums are the upper triangle of a symmetric 4 x 4 matrix, stored as 00 01 02 03 11 12
  // 13 22 23 33 with the neighbours ordered W, NW, N, NE. Entry 3 is therefore W * NE = 8 * 16 =
  // 128.
  const int32_t expectedS[10] = {64, 64, 64, 128, 64, 64, 128, 64, 128, 256};
  const int32_t expectedT[4] = {64, 64, 64, 128};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(model.strips[0].s[0][i], expectedS[i]) << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(model.strips[0].t[0][i], expectedT[i]) << i;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(model.strips[0].s[1][i], 0) << "other channels untouched";
  // Column 2 is the last one, so NE repeats N and both are 16.
  const PredictorNeighbourhood second = GetPredictorNeighbourhood(*image, 2, 1);
  EXPECT_EQ(AdaptivePrediction(model, 0, 2, second), 8);
  // Decay: each sum loses its own sixteenth (arithmetic shift) before the add.
  AdaptiveUpdate(model, 0, 2, second);  // v = (8, 8, 16, 16), X = 12
  // The three checks take the first and last matrix sums and the last right-hand sum: 124 from W *
  // W, 496 from NE * NE and 312 from NE * X.
  EXPECT_EQ(model.strips[0].s[0][0], 64 - 4 + 64);
  EXPECT_EQ(model.strips[0].s[0][9], 256 - 16 + 256);
  EXPECT_EQ(model.strips[0].t[0][3], 128 - 8 + 16 * 12);
}

// Reference solve in long double with partial pivoting, for systems whose
// pivots are all well above the skip threshold.
long double ReferencePrediction(const StripAccumulators& strip, int c, const PredictorNeighbourhood& nb, bool skipW) {
  // Maps a full matrix position to its packed index. Mirrored positions share an entry, so (1, 2)
  // and (2, 1) both read sum 5.
  const int tri[4][4] = {{0, 1, 2, 3}, {1, 4, 5, 6}, {2, 5, 7, 8}, {3, 6, 8, 9}};
  // Leaving out row and column 0 gives the same answer as a skipped first pivot with weight 0, and
  // it spares this solver a division by zero.
  const int first = skipW ? 1 : 0;
  const int n = 4 - first;
  long double a[4][5];
  for (int i = 0; i < n; ++i) {
    // The shift is done on the integers before conversion, because the discarded low four bits
    // would otherwise change the weights: a sum of 47 has to enter as 2, not as 2.9375.
    for (int j = 0; j < n; ++j) a[i][j] = strip.s[c][tri[i + first][j + first]] >> 4;
    a[i][n] = strip.t[c][i + first] >> 4;
  }
  for (int col = 0; col < n; ++col) {
    int best = col;
    for (int r = col + 1; r < n; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[best][col])) best = r;
    // Swapping whole rows carries the right-hand side in column n along, and the order of the
    // unknowns does not change.
    std::swap(a[col], a[best]);
    // Each column is cleared above the pivot as well as below it, so the matrix ends up diagonal.
    // The weights are then plain quotients and need no back substitution.
    for (int r = 0; r < n; ++r) {
      if (r == col) continue;
      const long double f = a[r][col] / a[col][col];
      for (int k = col; k <= n; ++k) a[r][k] -= f * a[col][k];
    }
  }
  const int v[4] = {nb.W.c[c], nb.NW.c[c], nb.N.c[c], nb.NE.c[c]};
  long double p = 0;
  // The offset first lines the weights up with their neighbours again: without W, weight 0 belongs
  // to NW.
  for (int i = 0; i < n; ++i) p += a[i][n] / a[i][i] * v[i + first];
  return p;
}

TEST(AdaptiveModel, LeastSquaresAgreesWithAnIndependentSolve) {
  std::mt19937 rng(2024);
  int compared = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const bool skipW = trial % 4 == 3;  // W always 0: pivot 0 is skipped, weight 0
    AdaptiveModel model;
    InitAdaptiveModel(model, 20);
    PredictorNeighbourhood nb;
    // Pixels near a random plane with noise, so the weights are far from trivial.
    const double a = std::uniform_real_distribution<double>(-1, 2)(rng);
    const double b = std::uniform_real_distribution<double>(-1, 1)(rng);
    auto sample = [&](double base) {
      return static_cast<uint8_t>(std::clamp(static_cast<int>(base + static_cast<int>(rng() % 21) - 10), 0, 255));
    };
    // Twelve noisy samples for four unknowns keep the system from being rank deficient, which the
    // reference solver could not handle. Only channel 1 is filled and used.
    for (int k = 0; k < 12; ++k) {
      const double base = 60 + static_cast<int>(rng() % 120);
      nb.W.c[1] = skipW ? 0 : sample(base);
      nb.NW.c[1] = sample(base + b);
      nb.N.c[1] = sample(base + a);
      nb.NE.c[1] = sample(base + a + b);
      nb.X.c[1] = sample(base + a * 0.7 + b * 0.3);
      AdaptiveUpdate(model, 1, 5, nb);
    }
    PredictorNeighbourhood query;
    // The query values lie far apart, with NW at most 70 and N at least 190. The limits applied
    // below therefore leave a wide interval in which the weights decide the result. W lies between
    // those two, so it never sets a limit, even in the trials where its weight is 0.
    query.W.c[1] = sample(120);
    query.NW.c[1] = sample(60);
    query.N.c[1] = sample(200);
    query.NE.c[1] = sample(140);
    const long double reference = ReferencePrediction(model.strips[0], 1, query, skipW);
    const long double shifted = reference + 0.5L;
    // Adding 0.5 and truncating is the rounding under test. Near a whole number, a tiny difference
    // between the two solvers could give neighbouring integers, for instance 87.9999999 against
    // 88.0000001, so such trials are left out.
    const long double frac = shifted - std::floor(shifted);
    if (frac < 1e-6L || frac > 1 - 1e-6L || std::fabs(reference) > 1e6L) continue;  // rounding too close to call
    long double expected = std::trunc(shifted);
    // The prediction is limited to the span of the four neighbours, so the reference has to be
    // limited in the same way.
    const int lo = std::min({query.W.c[1], query.NW.c[1], query.N.c[1], query.NE.c[1]});
    const int hi = std::max({query.W.c[1], query.NW.c[1], query.N.c[1], query.NE.c[1]});
    expected = std::clamp<long double>(expected, lo, hi);
    ASSERT_EQ(AdaptivePrediction(model, 1, 5, query), static_cast<int32_t>(expected)) << trial << " " << static_cast<double>(reference);
    ++compared;
  }
  // Guards against passing by skipping: more than 300 of the 400 trials must really have been
  // compared.
  EXPECT_GT(compared, 300);
}

TEST(AdaptiveModel, StripOfColumnsAndCopyOnRowOne) {
  // Column 0 is an edge and belongs to no strip, so a column's strip is (x - 1) / 12.
  EXPECT_EQ(StripOf(1), 0);
  EXPECT_EQ(StripOf(12), 0);
  EXPECT_EQ(StripOf(13), 1);
  EXPECT_EQ(StripOf(25), 2);
  for (int32_t width : {1, 2, 13, 14, 25, 26}) {
    AdaptiveModel model;
    InitAdaptiveModel(model, width);
    // Applying the strip formula to the width gives the count. Width 13 therefore has 2 strips,
    // although its last interior column, 12, still falls in strip 0.
    EXPECT_EQ(model.strips.size(), static_cast<size_t>((width - 1) / 12 + 1)) << width;
  }
  // Width 14: columns 1 .. 12 are strip 0, column 13 alone strip 1.
  for (bool single : {false, true}) {
    std::mt19937 rng(single ? 1 : 2);
    auto image = Generate(14, 4, [&](int32_t, int32_t) { return Rgb(rng() % 256, rng() % 256, rng() % 256); });
    AdaptiveModel model;
    InitAdaptiveModel(model, 14);
    const int channels = single ? 1 : 3;
    for (int32_t y = 1; y < 4; ++y) {
      for (int32_t x = 1; x < 14; ++x) {
        // The snapshot is taken before PrepareStrip, so a difference afterwards can come from that
        // call alone and not from the updates of earlier pixels.
        const StripAccumulators before = model.strips[1];
        PrepareStrip(model, x, y, single);
        // On row 1, strip 1 has no history when column 13 is reached, so it starts from the sums
        // strip 0 has gathered over columns 1 .. 12 of that row. In single mode just channel 0 is
        // copied, and the other two must equal the snapshot.
        if (x == 13 && y == 1) {
          for (int c = 0; c < 3; ++c) {
            const StripAccumulators& expected = c < channels ? model.strips[0] : before;
            for (int i = 0; i < 10; ++i) ASSERT_EQ(model.strips[1].s[c][i], expected.s[c][i]) << c;
            for (int i = 0; i < 4; ++i) ASSERT_EQ(model.strips[1].t[c][i], expected.t[c][i]) << c;
          }
          // Rules out a trivial match of zeros with zeros, by showing that strip 0 had gathered
          // data before the copy.
          EXPECT_NE(model.strips[1].s[0][0], 0);
        } else {
          // Elsewhere PrepareStrip must leave strip 1 alone. This includes column 13 on rows 2 and
          // 3, where a second copy would throw away the strip's own sums.
          ASSERT_EQ(std::memcmp(&before, &model.strips[1], sizeof before), 0) << x << "," << y;
        }
        const PredictorNeighbourhood nb = GetPredictorNeighbourhood(*image, x, y);
        // Updating after the check feeds strip 0 with columns 1 .. 12 before column 13 is
        // prepared.
        for (int c = 0; c < channels; ++c) AdaptiveUpdate(model, c, x, nb);
      }
    }
  }
}


TEST(AdaptiveDecorrelate, Progress) {
  for (int32_t height : {1, 2, 4}) {
    ProgressRecorder rec;
    auto image = Generate(3, height, [](int32_t x, int32_t y) { return Rgb(x, y, x + y); });
    ChannelRange ranges[3];
    RangesOf(*image, ranges);
    Planes planes(static_cast<size_t>(3) * height);
    AdaptiveDecorrelate(*image, ranges, false, planes.ptr, rec.observer);
    const auto& events = rec.platform.events;
    // One caption, one range and one position for each row after the first. Height 1 gives two
    // events and the range (1, 0). The count is asserted because the lines below index into the
    // list.
    ASSERT_EQ(events.size(), static_cast<size_t>(2 + height - 1)) << height;
    EXPECT_EQ(events[0].kind, PlatformEvent::Kind::kCaption);
    EXPECT_EQ(events[0].text, "Adaptive decorrelation");
    EXPECT_EQ(events[1].flags, kPbmSetRange);
    EXPECT_EQ(events[1].lParam, MakeRangeParam(1, height - 1));
    for (int32_t y = 1; y < height; ++y) {
      // Row y reports at index 1 + y, so the first position, for y = 1, follows the two setup
      // events.
      EXPECT_EQ(events[1 + y].flags, kPbmSetPos);
      EXPECT_EQ(events[1 + y].wParam, static_cast<uint32_t>(y));
    }
  }
}

// In single mode the first row and first column are still written for all three channels, while
// the interior is written for channel 0 alone. The fill 0x5A marks bytes that were not touched,
// and the colour run supplies the expected edge bytes.
TEST(AdaptiveDecorrelate, SingleChannelLeavesInteriorOfPlanesOneAndTwo) {
  std::mt19937 rng(8);
  auto image = Generate(9, 6, [&](int32_t, int32_t) { return Rgb(rng() % 256, rng() % 256, rng() % 256); });
  ChannelRange ranges[3];
  RangesOf(*image, ranges);
  Planes single(54, 0x5A);
  AdaptiveDecorrelate(*image, ranges, true, single.ptr, SilentObserver());
  Planes colour(54, 0x5A);
  AdaptiveDecorrelate(*image, ranges, false, colour.ptr, SilentObserver());
  EXPECT_EQ(single.bytes[0], colour.bytes[0]);
  for (int c = 1; c < 3; ++c)
    for (int32_t y = 0; y < 6; ++y)
      for (int32_t x = 0; x < 9; ++x) {
        const size_t i = static_cast<size_t>(y) * 9 + x;
        const uint8_t expected = (x == 0 || y == 0) ? colour.bytes[c][i] : 0x5A;
        EXPECT_EQ(single.bytes[c][i], expected) << c << " " << x << "," << y;
      }
}

// Residuals are taken modulo the size of the range, so a byte outside the residual window must
// still land inside the range. For 10 .. 20 the modulus is 11; p = 10 and r = -128 give -118, and
// adding 12 * 11 yields 14.
TEST(ReconstructValue, EveryResidualByteStaysInTheRange) {
  for (const ChannelRange range : {MakeChannelRange(0, 255), MakeChannelRange(10, 20), MakeChannelRange(3, 3), MakeChannelRange(0, 1)}) {
    for (int32_t p = range.minValue; p <= range.maxValue; ++p) {
      for (int32_t r = -128; r < 128; ++r) {
        const int32_t v = ReconstructValue(range, p, r);
        ASSERT_GE(v, range.minValue);
        ASSERT_LE(v, range.maxValue);
        // The remainder of a negative number is negative or zero in C++, hence the second modulus
        // step before comparing.
        ASSERT_EQ(((v - p - r) % range.modulus + range.modulus) % range.modulus, 0);
      }
      // The inverse property: for a true value v, folding v - p and reconstructing from the same p
      // returns v exactly.
      for (int32_t v = range.minValue; v <= range.maxValue; ++v) ASSERT_EQ(ReconstructValue(range, p, WrapResidual(range, v - p)), v);
    }
  }
}

// A named pixel generator. It takes the engine as an argument, so each test image can start from
// its own seed, and the name shows up in failure traces.
struct ImageKind {
  const char* name;
  std::function<Pixel(std::mt19937&, int32_t x, int32_t y)> fn;
};

// The kinds differ mainly in their channel ranges: nearly full ones, narrow ones with a small
// modulus, a constant channel with modulus 1, and a channel jumping between 0 and 255. The last
// kind has blocks of 5 x 3 pixels with sharp steps, where predictions go badly wrong.
const ImageKind kKinds[] = {
    {"noise", [](std::mt19937& r, int32_t, int32_t) { return Rgb(r() % 256, r() % 256, r() % 256); }},
    {"gradient", [](std::mt19937& r, int32_t x, int32_t y) { return Rgb((x * 3 + y) & 255, (x + y * 5) / 2 & 255, 128 + (r() % 3)); }},
    {"compacted", [](std::mt19937& r, int32_t x, int32_t y) { return Rgb(r() % 5, (x / 4 + y) % 9, 2 + r() % 2); }},
    {"single value", [](std::mt19937& r, int32_t x, int32_t) { return Rgb(77, x % 2 ? 0 : 255, r() % 256); }},
    {"edges", [](std::mt19937& r, int32_t x, int32_t y) { const int v = ((x / 5 + y / 3) % 2) * 200 + static_cast<int>(r() % 4); return Rgb(v, 255 - v, v / 2); }},
};

TEST(AdaptiveReconstruct, RoundTrip) {
  for (const ImageKind& kind : kKinds) {
    // Width 1 has no interior, 2 has one interior column, 13 ends exactly at strip 0, 14 adds a
    // strip of one column, 25 fills strip 1, and 100 needs several more.
    for (int32_t width : {1, 2, 13, 14, 25, 100}) {
      for (int32_t height : {1, 2, 9}) {
        for (bool single : {false, true}) {
          SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(width) + "x" + std::to_string(height) + (single ? " single" : ""));
          std::mt19937 rng(static_cast<uint32_t>(width * 131 + height));
          auto image = Generate(width, height, [&](int32_t x, int32_t y) { return kind.fn(rng, x, y); });
          ChannelRange ranges[3];
          RangesOf(*image, ranges);
          const size_t n = static_cast<size_t>(width) * height;
          // The default fill of 0 keeps the window check below true for interior bytes that single
          // mode leaves unwritten.
          Planes planes(n);
          AdaptiveDecorrelate(*image, ranges, single, planes.ptr, SilentObserver());
          for (int c = 0; c < 3; ++c)
            for (uint8_t b : planes.bytes[c]) {
              ASSERT_GE(static_cast<int8_t>(b), ranges[c].low);
              ASSERT_LE(static_cast<int8_t>(b), ranges[c].high);
            }
          auto rebuilt = CreateImage(width, height, 1);
          // Starting from a filler colour exposes a decoder that reads a pixel before rebuilding
          // it. It also shows which channels are written.
          const Pixel filler = Rgb(0xA5, 0x3C, 0x99);
          std::fill(rebuilt->pixels.begin(), rebuilt->pixels.end(), filler);
          const uint8_t* const read[3] = {planes.ptr[0], planes.ptr[1], planes.ptr[2]};
          AdaptiveReconstruct(*rebuilt, ranges, single, read);
          for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(rebuilt->pixels[i].c[0], image->pixels[i].c[0]) << i;
            // In single mode the decoder leaves channels 1 and 2 alone everywhere, including the
            // first row and column, although the encoder does write edge residuals for them.
            for (int c = 1; c < 3; ++c) ASSERT_EQ(rebuilt->pixels[i].c[c], single ? filler.c[c] : image->pixels[i].c[c]) << i;
          }
        }
      }
    }
  }
}

// A decoder driven only by the shared model functions, on an image whose
// pixels after the current one are garbage, computes at every interior pixel
// the same prediction as the encoder-side model on the finished image.
TEST(AdaptiveModel, DecoderPathPredictsLikeTheEncoderPath) {
  for (int32_t width : {2, 13, 14, 40}) {
    std::mt19937 rng(static_cast<uint32_t>(width));
    auto image = Generate(width, 17, [&](int32_t x, int32_t y) {
      return Rgb((x * 7 + y * 3 + static_cast<int>(rng() % 9)) & 255, rng() % 256, (x * y) & 255);
    });
    ChannelRange ranges[3];
    RangesOf(*image, ranges);
    const size_t n = static_cast<size_t>(width) * 17;
    Planes planes(n);
    AdaptiveDecorrelate(*image, ranges, false, planes.ptr, SilentObserver());

    auto decoded = CreateImage(width, 17, 1);
    std::mt19937 junk(5);
    for (Pixel& p : decoded->pixels) p = Rgb(junk() % 256, junk() % 256, junk() % 256);
    AdaptiveModel encoder, decoder;
    InitAdaptiveModel(encoder, width);
    InitAdaptiveModel(decoder, width);
    for (int32_t y = 0; y < 17; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        const size_t at = static_cast<size_t>(y) * width + x;
        if (x == 0 || y == 0) {
          for (int c = 0; c < 3; ++c) {
            // Edges bypass the model: they need just a neighbour already rebuilt, or the range at
            // the corner. Equal predictions here show that no garbage pixel was read.
            const int32_t p = EdgePrediction(*decoded, ranges[c], c, x, y);
            ASSERT_EQ(p, EdgePrediction(*image, ranges[c], c, x, y));
            decoded->pixels[at].c[c] = static_cast<uint8_t>(ReconstructValue(ranges[c], p, static_cast<int8_t>(planes.bytes[c][at])));
          }
          continue;
        }
        // Both models are prepared before predicting, so that a strip's starting sums are in place
        // when its first pixel is solved.
        PrepareStrip(encoder, x, y, false);
        PrepareStrip(decoder, x, y, false);
        const PredictorNeighbourhood enc = GetPredictorNeighbourhood(*image, x, y);
        // Not const, because X still holds garbage at this point. It is replaced by the
        // reconstructed value before AdaptiveUpdate uses it.
        PredictorNeighbourhood dec = GetPredictorNeighbourhood(*decoded, x, y);
        int32_t together[3];
        // Computed before this pixel updates any channel, yet compared with single predictions
        // made after the updates of earlier channels. Agreement therefore also shows that the
        // channels do not influence each other.
        AdaptivePredictions(decoder, x, dec, together);
        for (int c = 0; c < 3; ++c) {
          const int32_t pe = AdaptivePrediction(encoder, c, x, enc);
          const int32_t pd = AdaptivePrediction(decoder, c, x, dec);
          ASSERT_EQ(pd, pe) << width << " " << x << "," << y << " c" << c;
          ASSERT_EQ(together[c], pd) << width << " " << x << "," << y << " c" << c;
          ASSERT_EQ(WrapResidual(ranges[c], enc.X.c[c] - pe), static_cast<int8_t>(planes.bytes[c][at]));
          // X must be rebuilt before the update below. Feeding garbage into the decoder's sums
          // would make its later predictions drift away from the encoder's.
          dec.X.c[c] = static_cast<uint8_t>(ReconstructValue(ranges[c], pd, static_cast<int8_t>(planes.bytes[c][at])));
          decoded->pixels[at].c[c] = dec.X.c[c];
          AdaptiveUpdate(encoder, c, x, enc);
          AdaptiveUpdate(decoder, c, x, dec);
        }
      }
    }
    EXPECT_EQ(decoded->pixels, image->pixels);
  }
}

// Sums set directly: entries are 16 a + 15 so that the shift by 4 gives a.
StripAccumulators SumsOf(const int32_t s[10], const int32_t t[4], int channel) {
  // Value initialisation leaves the other two channels at zero. As an example of the packing, 2 is
  // stored as 47, and 47 >> 4 is 2 again.
  StripAccumulators strip{};
  for (int i = 0; i < 10; ++i) strip.s[channel][i] = 16 * s[i] + 15;
  for (int i = 0; i < 4; ++i) strip.t[channel][i] = 16 * t[i] + 15;
  return strip;
}

// X is not filled in, since it is the value being predicted.
PredictorNeighbourhood NeighboursOf(int channel, int w, int nw, int n, int ne) {
  PredictorNeighbourhood nb;
  nb.W.c[channel] = static_cast<uint8_t>(w);
  nb.NW.c[channel] = static_cast<uint8_t>(nw);
  nb.N.c[channel] = static_cast<uint8_t>(n);
  nb.NE.c[channel] = static_cast<uint8_t>(ne);
  return nb;
}

// Systems whose exact solution puts P + 0.5 on (or next to) a whole number, so
// the integer prediction depends on which entries the elimination updates, the
// entries the back substitution reads and the order of the weighted sum.
TEST(AdaptiveModel, RoundingBoundariesFollowTheOrderOfOperations) {
  struct Case {
    int32_t s[10];  // shifted sums: 00 01 02 03 11 12 13 22 23 33
    int32_t t[4];
    int w, nw, n, ne;
    int32_t expected;
  };
  // In the first case the weights are 1/4, 1, -3/4 and 1/4, so P = 2 * 1/4 + 1 = 1.5 and P + 0.5
  // is exactly 2. An error that leaves the sum slightly below 2 would truncate to 1 and fail.
  const Case cases[] = {
      {{2, 1, 1, 1, 3, 2, 1, 2, 1, 2}, {1, 2, 1, 1}, 2, 1, 0, 0, 2},
      {{2, 1, 1, 0, 3, 2, 2, 3, 2, 3}, {1, 1, 1, 1}, 2, 3, 3, 0, 1},
      {{2, 1, 1, 1, 3, 2, 1, 2, 1, 2}, {1, 1, 1, 0}, 3, 1, 0, 0, 2},
      {{2, 1, 1, 1, 3, 2, 1, 2, 1, 2}, {1, 0, 0, 1}, 0, 2, 0, 3, 2},
      {{2, 1, 1, 1, 2, 1, 0, 2, 1, 2}, {1, 1, 1, 1}, 3, 3, 0, 2, 2},
      {{2, 1, 1, 1, 2, 1, 0, 2, 1, 2}, {1, 1, 1, 1}, 3, 2, 0, 3, 2},
      {{2, 1, 1, 1, 2, 1, 0, 2, 1, 2}, {1, 1, 1, 1}, 0, 3, 1, 0, 2},
  };
  for (const Case& c : cases) {
    // The same system is placed in each channel in turn, which catches a channel index mixed up in
    // either the single or the combined prediction.
    for (int channel = 0; channel < 3; ++channel) {
      AdaptiveModel model;
      InitAdaptiveModel(model, 2);
      model.strips[0] = SumsOf(c.s, c.t, channel);
      const PredictorNeighbourhood nb = NeighboursOf(channel, c.w, c.nw, c.n, c.ne);
      EXPECT_EQ(AdaptivePrediction(model, channel, 1, nb), c.expected) << c.w << c.nw << c.n << c.ne;
      int32_t all[3];
      AdaptivePredictions(model, 1, nb, all);
      EXPECT_EQ(all[channel], c.expected);
    }
  }
}

// A pivot is used only when it exceeds 0.001 after the elimination: with
// W and NW only, the second pivot is 17 - 132 * 132 / 1025 = 1 / 1025 (skipped,
// weights (1, 0), P = W) or 26 - 161 * 161 / 997 = 1 / 997 (used, the weights
// become large and the prediction is limited to the largest neighbour).
TEST(AdaptiveModel, PivotThreshold) {
  struct Case {
    int32_t a00, a01, a11, b0, b1;
    int32_t expected;
  };
  for (const Case c : {Case{1025, 132, 17, 1025, 133, 100}, Case{997, 161, 26, 997, 162, 200}}) {
    // The rows for N and NE are zero, so their pivots are skipped too. Those neighbours get no
    // weight but still count for the limits, which is where the 200 comes from.
    const int32_t s[10] = {c.a00, c.a01, 0, 0, c.a11, 0, 0, 0, 0, 0};
    const int32_t t[4] = {c.b0, c.b1, 0, 0};
    AdaptiveModel model;
    InitAdaptiveModel(model, 2);
    model.strips[0] = SumsOf(s, t, 0);
    // In the second case the weights are -160 and 997, so P = -16000 + 49850 = 33850, limited to
    // 200. Using the tiny pivot in the first case would also end at 200 instead of 100.
    EXPECT_EQ(AdaptivePrediction(model, 0, 1, NeighboursOf(0, 100, 50, 200, 150)), c.expected) << c.a00;
  }
}

// The largest product is 255 * 255; with the decay by a sixteenth each sum
// settles just above 16 times it, far inside the signed 32-bit range.
TEST(AdaptiveModel, SumsOfSaturatedPixelsStayBounded) {
  AdaptiveModel model;
  InitAdaptiveModel(model, 2);
  const PredictorNeighbourhood nb = [] {
    PredictorNeighbourhood n;
    n.X = n.W = n.NW = n.N = n.NE = Rgb(255, 255, 255);
    return n;
  }();
  for (int k = 0; k < 3000; ++k) AdaptiveUpdate(model, 0, 1, nb);
  for (int i = 0; i < 10; ++i) {
    // A sum stops growing once its sixteenth equals the product, that is when s >> 4 is 65025.
    // This holds from 1040400 to 1040415, which gives the two bounds.
    EXPECT_GE(model.strips[0].s[0][i], 16 * 65025) << i;
    EXPECT_LE(model.strips[0].s[0][i], 16 * 65025 + 15) << i;
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(model.strips[0].t[0][i], 16 * 65025) << i;
    EXPECT_LE(model.strips[0].t[0][i], 16 * 65025 + 15) << i;
  }
  // All four neighbours are 255, so the limits alone already force this value.
  EXPECT_EQ(AdaptivePrediction(model, 0, 1, nb), 255);
}

}  // namespace
