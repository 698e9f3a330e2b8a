// The encoder's choices between the components: channel order and coefficients.
#include "decorrelation/intercomponent.h"

#include <algorithm>

CoefficientTriple LeastSquaresCoefficients(const RegionSums& sums) {
  // All five sums lose the same factor of 16, which nearly keeps their ratios and leaves the
  // products below more room before they wrap.
  const int32_t s0 = sums.s[0] >> 4;
  const int32_t s1 = sums.s[1] >> 4;
  const int32_t s2 = sums.s[2] >> 4;
  const int32_t s3 = sums.s[3] >> 4;
  const int32_t s4 = sums.s[4] >> 4;
  CoefficientTriple k;
  k.k0 = s0 != 0 ? WrapDiv(WrapShl(s2, 6), s0) : 64;
  // Dividing the determinant by 64 here puts the quotients below in 1/64 units: s0 = s1 = 16, s2 =
  // s4 = 0 and s3 = 8 give d = 4 and k1 = 128 / 4 = 32, one half.
  const int32_t d = WrapSub(WrapMul(s1, s0), WrapMul(s2, s2)) >> 6;
  if (d != 0) {
    k.k1 = WrapDiv(WrapSub(WrapMul(s3, s1), WrapMul(s4, s2)), d);
    k.k2 = WrapDiv(WrapSub(WrapMul(s4, s0), WrapMul(s2, s3)), d);
  } else if (s0 != 0) {
    // Without a usable determinant, base and second share the prediction equally, hence a shift by
    // 5 instead of 6; the cap of 32 applies upwards only.
    k.k1 = std::min(WrapDiv(WrapShl(s3, 5), s0), 32);
    k.k2 = k.k1;
  } else {
    k.k1 = 32;
    k.k2 = 32;
  }
  return k;
}

void ChooseChannelOrder(int64_t s0, int64_t s1, int64_t s2, int order[3]) {
  int base = 0, second = 1, third = 2;
  if (s1 > s2) {
    std::swap(s1, s2);
    second = 2;
    third = 1;
  }
  if (s1 < s0) {
    std::swap(s0, s1);
    base = second;
    second = 0;
  }
  // The second place goes to the largest count: 5, 9, 7 end as the order 0, 1, 2.
  if (s1 < s2) std::swap(second, third);
  order[0] = base;
  order[1] = second;
  order[2] = third;
}

CoefficientTriple ClampTopBandCoefficients(const CoefficientTriple& k) {
  CoefficientTriple out;
  out.k0 = std::clamp(k.k0, -32, 95);
  out.k1 = std::clamp(k.k1, -32, 95);
  out.k2 = std::clamp(k.k2, -32, 95);
  return out;
}

CoefficientTriple LimitAgainstPrevious(const CoefficientTriple& computed, const CoefficientTriple& previous,
                                       int32_t deltas[3]) {
  const int32_t c[3] = {computed.k0, computed.k1, computed.k2};
  const int32_t p[3] = {previous.k0, previous.k1, previous.k2};
  int32_t out[3];
  for (int i = 0; i < 3; ++i) {
    // The difference is exact (a computed coefficient may lie anywhere in the
    // 32-bit range); only the limited delta is added back.
    const auto delta = static_cast<int32_t>(std::clamp<int64_t>(int64_t{c[i]} - p[i], -32, 31));
    // With 64 before and 100 computed, the delta stops at 31 and 95 is stored.
    out[i] = WrapAdd(p[i], delta);
    if (deltas) deltas[i] = delta;
  }
  CoefficientTriple k;
  k.k0 = out[0];
  k.k1 = out[1];
  k.k2 = out[2];
  return k;
}
