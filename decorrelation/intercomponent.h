// Inter-component transform: the base channel's residual predicts the second
// channel's, base and second together predict the third's, with integer
// coefficients in 1/64 estimated by least squares over a region. All sums and
// products wrap modulo 2^32; shifts of signed values are arithmetic.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "decorrelation/channel_range.h"

struct CoefficientTriple {
  int32_t k0 = 64;  // second from base
  int32_t k1 = 32;  // third from base
  int32_t k2 = 32;  // third from second
  bool operator==(const CoefficientTriple&) const = default;
};

// S0 = sum v*v, S1 = sum w*w, S2 = sum v*w, S3 = sum x*v, S4 = sum x*w over a
// region, v, w, x the base, second and third residuals; wrapping.
struct RegionSums {
  int32_t s[5] = {0, 0, 0, 0, 0};
};

// 32-bit two's-complement helpers (no signed overflow in C++ terms).
constexpr int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
constexpr int32_t WrapShl(int32_t a, int s) { return static_cast<int32_t>(static_cast<uint32_t>(a) << s); }
// Truncating division; the one quotient that does not fit, -2^31 / -1, gives
// -2^31 (the wrapped result). The divisor must not be 0.
constexpr int32_t WrapDiv(int32_t a, int32_t b) {
  if (b == -1) return WrapSub(0, a);
  return a / b;
}

inline void AddToSums(RegionSums& sums, int32_t v, int32_t w, int32_t x) {
  sums.s[0] = WrapAdd(sums.s[0], v * v);
  sums.s[1] = WrapAdd(sums.s[1], w * w);
  sums.s[2] = WrapAdd(sums.s[2], v * w);
  sums.s[3] = WrapAdd(sums.s[3], x * v);
  sums.s[4] = WrapAdd(sums.s[4], x * w);
}

// Least-squares solution of w ~ k0 v / 64 and x ~ (k1 v + k2 w) / 64.
CoefficientTriple LeastSquaresCoefficients(const RegionSums& sums);

// Channel order (base, second, third) from the small-residual counts of
// channels 0, 1, 2: the base gets the fewest small residuals.
void ChooseChannelOrder(int64_t s0, int64_t s1, int64_t s2, int order[3]);

// Forward transform of one pixel's residuals (v, w, x of base, second and
// third channel): returns w' and x' in the windows of second and third.
struct TransformedPair {
  int32_t w = 0;
  int32_t x = 0;
};

// Written without branches (the encoder runs it over every pixel, where the
// limits are hit unpredictably): the same values as WrapResidual and
// ClampPrediction, whose window always has low <= high.
inline TransformedPair ForwardTransform(int32_t v, int32_t w, int32_t x, const CoefficientTriple& k,
                                        const ChannelRange& second, const ChannelRange& third) {
  auto clamp = [](const ChannelRange& r, int32_t p) { return std::min(std::max(p, r.low), r.high); };
  auto wrap = [](const ChannelRange& r, int32_t d) {
    d += r.modulus & -static_cast<int32_t>(d < r.low);
    return d - (r.modulus & -static_cast<int32_t>(d > r.high));
  };
  TransformedPair out;
  out.w = wrap(second, w - clamp(second, WrapMul(k.k0, v) >> 6));
  out.x = wrap(third, x - clamp(third, WrapAdd(WrapMul(k.k2, w), WrapMul(k.k1, v)) >> 6));
  return out;
}

// Inverse of ForwardTransform: from v, w', x' back to w and x.
inline TransformedPair InverseTransform(int32_t v, int32_t wt, int32_t xt, const CoefficientTriple& k,
                                        const ChannelRange& second, const ChannelRange& third) {
  TransformedPair out;
  out.w = WrapResidual(second, wt + ClampPrediction(second, WrapMul(k.k0, v) >> 6));
  out.x = WrapResidual(third, xt + ClampPrediction(third, WrapAdd(WrapMul(k.k2, out.w), WrapMul(k.k1, v)) >> 6));
  return out;
}

// ForwardTransform on rows rows of count pixels of three planes (base v,
// second w, third x, rows stride bytes apart) into outW and outX (rows
// outStride bytes apart), which may be w and x themselves or other arrays.
void TransformRows(const uint8_t* v, const uint8_t* w, const uint8_t* x, size_t stride, uint8_t* outW, uint8_t* outX,
                   size_t outStride, int32_t count, int32_t rows, const CoefficientTriple& k, const ChannelRange& second,
                   const ChannelRange& third);

// Top-band coefficients are clamped to -32 ... 95 and sent as k + 32 in 7 bits.
CoefficientTriple ClampTopBandCoefficients(const CoefficientTriple& k);

// Limits each coefficient to previous - 32 ... previous + 31; the stored
// triple. deltas (optional) receives the three deltas (-32 ... 31).
CoefficientTriple LimitAgainstPrevious(const CoefficientTriple& computed, const CoefficientTriple& previous,
                                       int32_t deltas[3]);

// Sums of one rectangle of residual planes (rows y0 ... y1, columns x0 ... x1),
// reading each plane byte as a signed value; order gives the base, second and
// third plane.
void AccumulatePlaneSums(RegionSums& sums, const uint8_t* const planes[3], const int order[3], int32_t width,
                         int32_t x0, int32_t x1, int32_t y0, int32_t y1);
