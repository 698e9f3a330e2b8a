// The adaptive predictor over a group of kStripGroup complete strips side by
// side, compiled once per instruction set and chosen at run time. Lane l of
// every array is strip first + l; each lane performs exactly the operations
// of the one-strip code in adaptive.cpp, in the same order and without fused
// multiply-add, so the doubles, and with them the residuals, are bit for bit
// those of the scalar code on every target. Pivots that the scalar code
// skips are computed here too and then discarded by a select.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "decorrelation/adaptive_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "decorrelation/adaptive_strips.h"
#include "decorrelation/simd_dispatch.h"

HWY_BEFORE_NAMESPACE();
namespace rwc_simd {
namespace HWY_NAMESPACE {

constexpr int L = kStripGroup;

// Entry (i, j) of the upper-triangle storage, i <= j or not.
constexpr int kTri[4][4] = {{0, 1, 2, 3}, {1, 4, 5, 6}, {2, 5, 7, 8}, {3, 6, 8, 9}};

namespace hn = hwy::HWY_NAMESPACE;

// Solve and prediction of one channel for the L lanes, a vector of lanes
// l0 ... at a time.
HWY_INLINE void SolveLanes(const int32_t (&S)[10][L], const int32_t (&T)[4][L], const int32_t (&v)[4][L],
                           int32_t (&out)[L]) {
  const hn::CappedTag<double, L> d;
  const hn::Rebind<int32_t, decltype(d)> di;
  using V = hn::Vec<decltype(d)>;
  const V eps = hn::Set(d, 0.001);
  const V half = hn::Set(d, 0.5);
  for (int l0 = 0; l0 < L; l0 += static_cast<int>(hn::Lanes(d))) {
    auto sum = [&](const int32_t* p) { return hn::PromoteTo(d, hn::ShiftRight<4>(hn::LoadU(di, p + l0))); };
    V A[4][4], B[4], k[4];
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) A[i][j] = sum(S[kTri[i][j]]);
      B[i] = sum(T[i]);
    }
    // Elimination without row exchange; pivots not above 0.001 are skipped.
    for (int i = 0; i < 3; ++i) {
      const auto used = A[i][i] > eps;
      for (int r = i + 1; r < 4; ++r) {
        const V f = A[i][r] / A[i][i];
        for (int s = i + 1; s < 4; ++s) A[s][r] = hn::IfThenElse(used, A[s][r] - f * A[s][i], A[s][r]);
        B[r] = hn::IfThenElse(used, B[r] - f * B[i], B[r]);
      }
    }
    // Back substitution.
    for (int i = 3; i >= 0; --i) {
      V b = B[i];
      for (int j = 3; j > i; --j) b = b - A[j][i] * k[j];
      k[i] = hn::IfThenElseZero(A[i][i] > eps, b / A[i][i]);
    }
    const auto wi = hn::LoadU(di, v[0] + l0), nwi = hn::LoadU(di, v[1] + l0);
    const auto ni = hn::LoadU(di, v[2] + l0), nei = hn::LoadU(di, v[3] + l0);
    const V prediction = k[0] * hn::PromoteTo(d, wi) + k[1] * hn::PromoteTo(d, nwi) + k[2] * hn::PromoteTo(d, ni) +
                         k[3] * hn::PromoteTo(d, nei);
    V p = hn::Trunc(prediction + half);
    const V smallest = hn::PromoteTo(d, hn::Min(hn::Min(wi, nwi), hn::Min(ni, nei)));
    const V largest = hn::PromoteTo(d, hn::Max(hn::Max(wi, nwi), hn::Max(ni, nei)));
    p = hn::IfThenElse(p >= smallest, p, smallest);  // a NaN becomes the smallest neighbour
    p = hn::IfThenElse(p > largest, largest, p);
    hn::StoreU(hn::DemoteTo(di, p), di, out + l0);
  }
}

void CodeStripGroupKernel(const Image& image, const ChannelRange* ranges, int channels, StripAccumulators* strips,
                          int32_t first, int32_t y0, int32_t y1, uint8_t* const* planes) {
  const int32_t width = image.width;
  const size_t w = static_cast<size_t>(width);
  alignas(64) int32_t S[3][10][L];
  alignas(64) int32_t T[3][4][L];
  for (int c = 0; c < channels; ++c)
    for (int l = 0; l < L; ++l) {
      for (int e = 0; e < 10; ++e) S[c][e][l] = strips[l].s[c][e];
      for (int e = 0; e < 4; ++e) T[c][e][l] = strips[l].t[c][e];
    }
  alignas(64) int32_t v[4][L];
  alignas(64) int32_t value[L];
  alignas(64) int32_t p[L];
  for (int32_t y = y0; y <= y1; ++y) {
    const size_t rowStart = static_cast<size_t>(y) * w;
    const Pixel* row = image.pixels.data() + rowStart;
    const Pixel* above = row - w;
    for (int32_t i = 0; i < kStripWidth; ++i) {
      const int32_t x0 = 1 + first * kStripWidth + i;  // lane l: x0 + 12 l
      for (int c = 0; c < channels; ++c) {
        for (int l = 0; l < L; ++l) {
          const int32_t x = x0 + l * kStripWidth;
          const int32_t xn = x + 1 == width ? x : x + 1;
          v[0][l] = row[x - 1].c[c];
          v[1][l] = above[x - 1].c[c];
          v[2][l] = above[x].c[c];
          v[3][l] = above[xn].c[c];
          value[l] = row[x].c[c];
        }
        SolveLanes(S[c], T[c], v, p);
        const ChannelRange& range = ranges[c];
        for (int l = 0; l < L; ++l) {
          int32_t r = value[l] - p[l];
          if (r < range.low) r += range.modulus;
          if (r > range.high) r -= range.modulus;
          planes[c][rowStart + static_cast<size_t>(x0 + l * kStripWidth)] = static_cast<uint8_t>(r);
        }
        // The sums after the pixel, each decayed by a sixteenth.
        for (int a = 0; a < 4; ++a) {
          for (int l = 0; l < L; ++l) T[c][a][l] = T[c][a][l] - (T[c][a][l] >> 4) + v[a][l] * value[l];
          for (int b = a; b < 4; ++b)
            for (int l = 0; l < L; ++l) {
              int32_t& e = S[c][kTri[a][b]][l];
              e = e - (e >> 4) + v[a][l] * v[b][l];
            }
        }
      }
    }
  }
  for (int c = 0; c < channels; ++c)
    for (int l = 0; l < L; ++l) {
      for (int e = 0; e < 10; ++e) strips[l].s[c][e] = S[c][e][l];
      for (int e = 0; e < 4; ++e) strips[l].t[c][e] = T[c][e][l];
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace rwc_simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace rwc_simd {
// The copies of the kernel, one per compiled target.
const SimdCopy<decltype(HWY_STATIC_DISPATCH(CodeStripGroupKernel))> kCodeStripGroupKernelCopies[] = RWC_SIMD_COPIES(CodeStripGroupKernel);
}  // namespace rwc_simd

void CodeStripGroup(const Image& image, const ChannelRange ranges[3], int channels, StripAccumulators* strips,
                    int32_t first, int32_t y0, int32_t y1, uint8_t* const planes[3]) {
  ChooseSimdCopy(rwc_simd::kCodeStripGroupKernelCopies)(image, ranges, channels, strips, first, y0, y1, planes);
}
#endif  // HWY_ONCE
