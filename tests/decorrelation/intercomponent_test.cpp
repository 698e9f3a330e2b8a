#include "decorrelation/intercomponent.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "decorrelation/simd_dispatch.h"
#include "decorrelation/simd_target_limit.h"

namespace {

TEST(ChannelOrder, ExamplesFromSmallResidualCounts) {
  struct Case {
    int64_t s0, s1, s2;
    int expected[3];
  };
  // The smallest sum gives the base channel in order[0], then comes the larger of the other two:
  // 10, 20, 30 gives 0, 2, 1. On a tie the lower index goes first, as with 5, 5, 3.
  const Case cases[] = {
      {10, 20, 30, {0, 2, 1}}, {30, 20, 10, {2, 0, 1}}, {20, 10, 30, {1, 2, 0}},
      {5, 5, 3, {2, 0, 1}},    {7, 7, 7, {0, 1, 2}},    {0, 0, 0, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    int order[3];
    ChooseChannelOrder(c.s0, c.s1, c.s2, order);
    EXPECT_EQ(order[0], c.expected[0]) << c.s0 << " " << c.s1 << " " << c.s2;
    EXPECT_EQ(order[1], c.expected[1]) << c.s0 << " " << c.s1 << " " << c.s2;
    EXPECT_EQ(order[2], c.expected[2]) << c.s0 << " " << c.s1 << " " << c.s2;
  }
}

// The elements of a triple are v, w and x; s[0] to s[4] collect v*v, w*w, v*w, v*x and w*x.
RegionSums SumsOf(const std::vector<std::array<int, 3>>& pixels) {
  RegionSums s;
  for (const auto& p : pixels) AddToSums(s, p[0], p[1], p[2]);
  return s;
}

TEST(LeastSquares, DegenerateRegions) {
  // All zero: S0 = 0, d = 0.
  EXPECT_EQ(LeastSquaresCoefficients(RegionSums{}), (CoefficientTriple{64, 32, 32}));
  // Base channel zero, others not: S0 = 0 and d = 0 still.
  std::vector<std::array<int, 3>> baseZero;
  for (int i = 0; i < 50; ++i) baseZero.push_back({0, (i % 7) - 3, (i % 5) - 2});
  EXPECT_EQ(LeastSquaresCoefficients(SumsOf(baseZero)), (CoefficientTriple{64, 32, 32}));
  // w = v everywhere: d = 0 with S0 != 0, k1 = k2 = (S3 << 5) / S0 capped at 32.
  std::vector<std::array<int, 3>> equal, equalHalf;
  for (int i = 0; i < 64; ++i) {
    const int v = (i % 9) - 4;
    equal.push_back({v, v, 3 * v});      // (S3 << 5) / S0 = 96 -> capped 32
    equalHalf.push_back({v, v, -v});     // -32
  }
  const CoefficientTriple a = LeastSquaresCoefficients(SumsOf(equal));
  EXPECT_EQ(a.k0, 64);
  EXPECT_EQ(a.k1, 32);
  EXPECT_EQ(a.k2, 32);
  // x = -v: the quotient stays below 32 and, with the sums shifted by 4
  // (toward minus infinity), lands just under -32.
  const RegionSums half = SumsOf(equalHalf);
  // The v*v sum is 436, so S0 >> 4 is 27 while -436 >> 4 is -28, and -896 / 27 truncates to -33.
  // The cap of 32 works on the upper side alone.
  const CoefficientTriple b = LeastSquaresCoefficients(half);
  EXPECT_EQ(b.k1, ((half.s[3] >> 4) * 32) / (half.s[0] >> 4));
  EXPECT_LE(b.k1, -32);
  EXPECT_EQ(b.k2, b.k1);
}

TEST(LeastSquares, RecoversLinearRelations) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(-20, 20);
  std::vector<std::array<int, 3>> pixels;
  for (int i = 0; i < 400; ++i) {
    const int v = d(rng), w0 = d(rng);
    // w0 keeps w from being a multiple of v, which would make d vanish, and its noise is why the
    // checks below allow a tolerance.
    const int w = v / 2 + w0;    // k0 about 32
    const int x = v - w;         // k1 about 64, k2 about -64
    pixels.push_back({v, w, x});
  }
  const CoefficientTriple k = LeastSquaresCoefficients(SumsOf(pixels));
  EXPECT_NEAR(k.k0, 32, 4);
  EXPECT_NEAR(k.k1, 64, 4);
  EXPECT_NEAR(k.k2, -64, 4);
}

TEST(LeastSquares, QuotientThatDoesNotFitWraps) {
  // S0 >> 4 = -1 and (S2 >> 4) << 6 = -2^31: k0 = -2^31 / -1.
  RegionSums s;
  // The true quotient 2^31 has no int32_t value, and plain division of INT32_MIN by -1 is
  // undefined in C++, so that pair must wrap to INT32_MIN. A sum of squares can be negative once
  // it has wrapped.
  s.s[0] = -16;
  s.s[2] = -(1 << 29);
  EXPECT_EQ(LeastSquaresCoefficients(s).k0, INT32_MIN);
  EXPECT_EQ(WrapDiv(INT32_MIN, -1), INT32_MIN);
  EXPECT_EQ(WrapDiv(-7, 2), -3);
  EXPECT_EQ(WrapDiv(7, -2), -3);
}

TEST(LeastSquares, WideRegionSumsWrapModulo32Bits) {
  // 36 rows of 20000 pixels of extreme residuals: the sums pass 2^31.
  const int32_t width = 20000;
  std::vector<uint8_t> p0(static_cast<size_t>(width) * 36, 0x80), p1(p0.size(), 0x7F), p2(p0.size(), 0x80);
  const uint8_t* planes[3] = {p0.data(), p1.data(), p2.data()};
  const int order[3] = {0, 1, 2};
  RegionSums s;
  // Bytes are read as signed, 0x80 as -128, and both column and row bounds are inclusive, giving
  // 720000 pixels.
  AccumulatePlaneSums(s, planes, order, width, 0, width - 1, 0, 35);
  const int64_t n = static_cast<int64_t>(width) * 36;
  // For s[0], 720000 * 16384 = 11796480000 leaves 3206545408 modulo 2^32, which reads as
  // -1088421888.
  auto wrap = [](int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); };
  EXPECT_EQ(s.s[0], wrap(n * 128 * 128));
  EXPECT_EQ(s.s[1], wrap(n * 127 * 127));
  EXPECT_EQ(s.s[2], wrap(n * -128 * 127));
  EXPECT_EQ(s.s[3], wrap(n * 128 * 128));
  EXPECT_EQ(s.s[4], wrap(n * -128 * 127));
  // Whatever the wrapped sums, the coefficients are defined.
  (void)LeastSquaresCoefficients(s);
}

TEST(Coefficients, TopBandClampAndBlockDeltaLimit) {
  // The limits -32 and 95 make each coefficient plus 32 fit in seven bits.
  const CoefficientTriple top = ClampTopBandCoefficients(CoefficientTriple{200, -100, 40});
  EXPECT_EQ(top, (CoefficientTriple{95, -32, 40}));
  EXPECT_EQ(top.k0 + 32, 127);
  EXPECT_EQ(top.k1 + 32, 0);
  int32_t deltas[3];
  const CoefficientTriple prev{10, 20, 30};
  // The result is prev plus the limited difference, not the computed value: 50 - 10 = 40 is cut to
  // 31, so k0 becomes 41.
  const CoefficientTriple next = LimitAgainstPrevious(CoefficientTriple{50, -30, 31}, prev, deltas);
  EXPECT_EQ(next, (CoefficientTriple{41, -12, 31}));
  EXPECT_EQ(deltas[0], 31);
  EXPECT_EQ(deltas[1], -32);
  EXPECT_EQ(deltas[2], 1);
  // The difference is taken exactly: a computed coefficient far below the
  // previous one gives -32 (a wrapped difference would turn positive), one far
  // above gives +31.
  struct Extreme {
    int32_t computed, previous, delta;
  };
  const Extreme extremes[] = {
      {INT32_MIN, 95, -32}, {INT32_MIN + 10, 200, -32}, {INT32_MAX, -32, 31}, {INT32_MAX - 5, -100, 31},
      {INT32_MIN, -32, -32}, {INT32_MAX, 95, 31},
  };
  for (const Extreme& e : extremes) {
    const CoefficientTriple limited = LimitAgainstPrevious(CoefficientTriple{e.computed, e.computed, e.computed},
                                                           CoefficientTriple{e.previous, 0, e.previous}, deltas);
    EXPECT_EQ(deltas[0], e.delta) << e.computed << " " << e.previous;
    EXPECT_EQ(deltas[2], e.delta) << e.computed << " " << e.previous;
    EXPECT_EQ(limited.k0, e.previous + e.delta) << e.computed << " " << e.previous;
    EXPECT_EQ(limited.k1, e.delta) << e.computed;
  }
}

TEST(PixelTransform, InverseUndoesForwardInEveryWindow) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 3000; ++trial) {
    ChannelRange r[3];
    for (auto& range : r) {
      const int lo = static_cast<int>(rng() % 256);
      const int hi = lo + static_cast<int>(rng() % static_cast<unsigned>(256 - lo));
      range = MakeChannelRange(static_cast<uint8_t>(lo), static_cast<uint8_t>(hi));
    }
    CoefficientTriple k;
    k.k0 = static_cast<int32_t>(rng() % 400) - 200;
    k.k1 = static_cast<int32_t>(rng() % 400) - 200;
    // A k2 near INT32_MIN pushes products past 32 bits; both directions must still form the same
    // prediction for the round trip to hold.
    k.k2 = trial % 50 == 0 ? INT32_MIN + static_cast<int32_t>(rng() % 1000) : static_cast<int32_t>(rng() % 400) - 200;
    auto pick = [&](const ChannelRange& range) {
      return range.low + static_cast<int32_t>(rng() % static_cast<unsigned>(range.modulus));
    };
    const int32_t v = pick(r[0]), w = pick(r[1]), x = pick(r[2]);
    const TransformedPair f = ForwardTransform(v, w, x, k, r[1], r[2]);
    ASSERT_GE(f.w, r[1].low);
    ASSERT_LE(f.w, r[1].high);
    ASSERT_GE(f.x, r[2].low);
    ASSERT_LE(f.x, r[2].high);
    // The inverse gets v unchanged and must recover w and x exactly from their wrapped forms.
    const TransformedPair back = InverseTransform(v, f.w, f.x, k, r[1], r[2]);
    ASSERT_EQ(back.w, w);
    ASSERT_EQ(back.x, x);
  }
}

// Rows of arbitrary bytes (values outside the windows too) with random
// windows and coefficients, every row length up to a few vectors and a tail:
// every compiled target writes exactly what ForwardTransform gives pixel by
// pixel, in place or into other rows, and nothing outside the rows.
TEST(PixelTransform, RowsMatchThePixelTransformOnEveryTarget) {
  std::mt19937 rng(29);
  constexpr int32_t kStride = 80, kRows = 3;
  for (int trial = 0; trial < 200; ++trial) {
    ChannelRange second, third;
    for (ChannelRange* range : {&second, &third}) {
      const int lo = static_cast<int>(rng() % 256);
      const int hi = lo + static_cast<int>(rng() % static_cast<unsigned>(256 - lo));
      *range = MakeChannelRange(static_cast<uint8_t>(lo), static_cast<uint8_t>(hi));
    }
    CoefficientTriple k;
    k.k0 = trial % 40 == 1 ? INT32_MAX - static_cast<int32_t>(rng() % 1000) : static_cast<int32_t>(rng() % 400) - 200;
    k.k1 = static_cast<int32_t>(rng() % 400) - 200;
    k.k2 = trial % 40 == 0 ? INT32_MIN + static_cast<int32_t>(rng() % 1000) : static_cast<int32_t>(rng() % 400) - 200;
    const int32_t count = 1 + trial % (kStride - 2);
    std::vector<uint8_t> planes[3];
    for (auto& plane : planes) {
      plane.resize(kStride * kRows);
      for (auto& byte : plane) byte = static_cast<uint8_t>(rng());
    }
    std::vector<uint8_t> expected[3] = {planes[0], planes[1], planes[2]};
    for (int32_t y = 0; y < kRows; ++y)
      for (int32_t i = 1; i <= count; ++i) {
        const size_t at = static_cast<size_t>(y * kStride + i);
        const TransformedPair t = ForwardTransform(static_cast<int8_t>(expected[0][at]), static_cast<int8_t>(expected[1][at]),
                                                   static_cast<int8_t>(expected[2][at]), k, second, third);
        expected[1][at] = static_cast<uint8_t>(t.w);
        expected[2][at] = static_cast<uint8_t>(t.x);
      }
    for (int64_t target : SimdTargetsToTest()) {
      SCOPED_TRACE("trial " + std::to_string(trial) + " target " + std::to_string(target));
      // In place.
      std::vector<uint8_t> out[3] = {planes[0], planes[1], planes[2]};
      LimitSimdTargets(target);
      uint8_t* w = out[1].data() + 1;
      uint8_t* x = out[2].data() + 1;
      TransformRows(out[0].data() + 1, w, x, kStride, w, x, kStride, count, kRows, k, second, third);
      // Into other rows of another stride; the inputs stay as they were.
      const int32_t otherStride = count + 3;
      std::vector<uint8_t> otherW(static_cast<size_t>(otherStride * kRows), 7), otherX(otherW);
      TransformRows(planes[0].data() + 1, planes[1].data() + 1, planes[2].data() + 1, kStride, otherW.data(),
                    otherX.data(), static_cast<size_t>(otherStride), count, kRows, k, second, third);
      LimitSimdTargets(0);
      for (int p = 0; p < 3; ++p) ASSERT_EQ(out[p], expected[p]) << "plane " << p;
      for (int32_t y = 0; y < kRows; ++y)
        for (int32_t i = 0; i < otherStride; ++i) {
          const size_t at = static_cast<size_t>(y * otherStride + i);
          const size_t from = static_cast<size_t>(y * kStride + i + 1);
          ASSERT_EQ(otherW[at], i < count ? expected[1][from] : 7) << y << " " << i;
          ASSERT_EQ(otherX[at], i < count ? expected[2][from] : 7) << y << " " << i;
        }
    }
  }
}

TEST(PixelTransform, ArithmeticShiftRoundsTowardMinusInfinity) {
  const ChannelRange full = MakeChannelRange(0, 255);
  // k0 v >> 6 = -65 >> 6 = -2, so w' = 0 - (-2) = 2.
  const TransformedPair t = ForwardTransform(-65, 0, 0, CoefficientTriple{1, 0, 0}, full, full);
  EXPECT_EQ(t.w, 2);
  // Prediction clamped into the window: 127 * 95 >> 6 = 188 -> 127.
  const TransformedPair c = ForwardTransform(127, -128, 0, CoefficientTriple{95, 0, 0}, full, full);
  // The difference -255 wraps to 1; without the clamp, -128 - 188 = -316 would wrap to -60.
  EXPECT_EQ(c.w, WrapResidual(full, -128 - 127));
}

}  // namespace
