// The adaptive predictor over a group of kStripGroup complete strips side by
// side, compiled once per instruction set and chosen at run time. Lane l of
// every array is strip first + l; each lane performs exactly the operations
// of the one-strip code in adaptive.cpp, in the same order and without fused
// multiply-add, so the doubles, and with them the residuals, are bit for bit
// those of the scalar code on every target. Pivots that the scalar code
// skips are computed here too and then discarded by a select. The sums of a
// pixel follow from integer updates alone, so a row's sums are taken first
// and its solves, independent of each other, run back to back.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "decorrelation/adaptive_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decorrelation/adaptive_strips.h"
#include "decorrelation/simd_dispatch.h"

HWY_BEFORE_NAMESPACE();
namespace rwc_simd {
namespace HWY_NAMESPACE {

constexpr int L = kStripGroup;

// Entry (i, j) of the upper-triangle storage, i <= j or not.
constexpr int kTri[4][4] = {{0, 1, 2, 3}, {1, 4, 5, 6}, {2, 5, 7, 8}, {3, 6, 8, 9}};

namespace hn = hwy::HWY_NAMESPACE;

// The sums a pixel's solve reads, already shifted right by 4, for the L
// lanes.
struct LaneSums {
  int32_t s[10][L];
  int32_t t[4][L];
};

// Solve and prediction of one channel for the L lanes, a vector of lanes
// l0 ... at a time; w, nw, n, ne are the neighbours of the L lanes.
HWY_INLINE void SolveLanes(const LaneSums& sums, const int32_t* w, const int32_t* nw, const int32_t* n,
                           const int32_t* ne, int32_t* out) {
  const hn::CappedTag<double, L> d;
  const hn::Rebind<int32_t, decltype(d)> di;
  using V = hn::Vec<decltype(d)>;
  const V eps = hn::Set(d, 0.001);
  const V half = hn::Set(d, 0.5);
  for (int l0 = 0; l0 < L; l0 += static_cast<int>(hn::Lanes(d))) {
    auto sum = [&](const int32_t* p) { return hn::PromoteTo(d, hn::Load(di, p + l0)); };
    V A[4][4], B[4], k[4];
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) A[i][j] = sum(sums.s[kTri[i][j]]);
      B[i] = sum(sums.t[i]);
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
    const auto wi = hn::Load(di, w + l0), nwi = hn::Load(di, nw + l0);
    const auto ni = hn::Load(di, n + l0), nei = hn::Load(di, ne + l0);
    const V prediction = k[0] * hn::PromoteTo(d, wi) + k[1] * hn::PromoteTo(d, nwi) + k[2] * hn::PromoteTo(d, ni) +
                         k[3] * hn::PromoteTo(d, nei);
    V p = hn::Trunc(prediction + half);
    const V smallest = hn::PromoteTo(d, hn::Min(hn::Min(wi, nwi), hn::Min(ni, nei)));
    const V largest = hn::PromoteTo(d, hn::Max(hn::Max(wi, nwi), hn::Max(ni, nei)));
    p = hn::IfThenElse(p >= smallest, p, smallest);  // a NaN becomes the smallest neighbour
    p = hn::IfThenElse(p > largest, largest, p);
    hn::Store(hn::DemoteTo(di, p), di, out + l0);
  }
}

// Columns of a group row that the pixels of the L lanes read: slot q of lane l
// is column 1 + 12 first - 1 + q + 12 l, q = 0 ... 13 (W and NW at q = i, X and
// N at q = i + 1, NE at q = i + 2 for the pixel at column i of its strip).
constexpr int kSlots = kStripWidth + 2;

// A row of the group in three steps: the sums before every pixel (integer,
// a short chain per strip and channel), then all solves of the row, which
// are independent of each other and overlap, then the residuals.
void CodeStripGroupKernel(const Image& image, const ChannelRange* ranges, int channels, StripAccumulators* strips,
                          int32_t first, int32_t y0, int32_t y1, uint8_t* const* planes) {
  const hn::CappedTag<int32_t, L> di;
  using VI = hn::Vec<decltype(di)>;
  const int step = static_cast<int>(hn::Lanes(di));
  const int32_t width = image.width;
  const size_t w = static_cast<size_t>(width);
  const int32_t xs = 1 + first * kStripWidth;  // first column of the group
  HWY_ALIGN int32_t S[3][10][L];
  HWY_ALIGN int32_t T[3][4][L];
  for (int c = 0; c < channels; ++c)
    for (int l = 0; l < L; ++l) {
      for (int e = 0; e < 10; ++e) S[c][e][l] = strips[l].s[c][e];
      for (int e = 0; e < 4; ++e) T[c][e][l] = strips[l].t[c][e];
    }
  HWY_ALIGN int32_t cur[3][kSlots][L];
  HWY_ALIGN int32_t abv[3][kSlots][L];
  HWY_ALIGN LaneSums before[kStripWidth][3];
  HWY_ALIGN int32_t p[L];
  uint8_t residuals[3][kStripWidth * L];
  for (int32_t y = y0; y <= y1; ++y) {
    const size_t rowStart = static_cast<size_t>(y) * w;
    const Pixel* row = image.pixels.data() + rowStart;
    const Pixel* above = row - w;
    for (int l = 0; l < L; ++l)
      for (int q = 0; q < kSlots; ++q) {
        // Only the NE slot of the last lane can pass the last column, where NE is N.
        const int32_t x = std::min(xs - 1 + q + kStripWidth * l, width - 1);
        for (int c = 0; c < channels; ++c) {
          cur[c][q][l] = row[x].c[c];
          abv[c][q][l] = above[x].c[c];
        }
      }
    for (int c = 0; c < channels; ++c) {
      for (int l0 = 0; l0 < L; l0 += step) {
        VI s[10], t[4];
        for (int e = 0; e < 10; ++e) s[e] = hn::Load(di, S[c][e] + l0);
        for (int e = 0; e < 4; ++e) t[e] = hn::Load(di, T[c][e] + l0);
        for (int i = 0; i < kStripWidth; ++i) {
          LaneSums& b = before[i][c];
          for (int e = 0; e < 10; ++e) hn::Store(hn::ShiftRight<4>(s[e]), di, b.s[e] + l0);
          for (int e = 0; e < 4; ++e) hn::Store(hn::ShiftRight<4>(t[e]), di, b.t[e] + l0);
          // The sums after the pixel, each decayed by a sixteenth.
          const VI v[4] = {hn::Load(di, cur[c][i] + l0), hn::Load(di, abv[c][i] + l0),
                           hn::Load(di, abv[c][i + 1] + l0), hn::Load(di, abv[c][i + 2] + l0)};
          const VI value = hn::Load(di, cur[c][i + 1] + l0);
          for (int a = 0; a < 4; ++a) {
            t[a] = hn::Add(hn::Sub(t[a], hn::ShiftRight<4>(t[a])), hn::Mul(v[a], value));
            for (int bb = a; bb < 4; ++bb) {
              VI& e = s[kTri[a][bb]];
              e = hn::Add(hn::Sub(e, hn::ShiftRight<4>(e)), hn::Mul(v[a], v[bb]));
            }
          }
        }
        for (int e = 0; e < 10; ++e) hn::Store(s[e], di, S[c][e] + l0);
        for (int e = 0; e < 4; ++e) hn::Store(t[e], di, T[c][e] + l0);
      }
    }
    for (int i = 0; i < kStripWidth; ++i)
      for (int c = 0; c < channels; ++c) {
        SolveLanes(before[i][c], cur[c][i], abv[c][i], abv[c][i + 1], abv[c][i + 2], p);
        const ChannelRange& range = ranges[c];
        for (int l = 0; l < L; ++l) {
          int32_t r = cur[c][i + 1][l] - p[l];
          if (r < range.low) r += range.modulus;
          if (r > range.high) r -= range.modulus;
          residuals[c][i + kStripWidth * l] = static_cast<uint8_t>(r);
        }
      }
    for (int c = 0; c < channels; ++c)
      std::memcpy(planes[c] + rowStart + static_cast<size_t>(xs), residuals[c], sizeof residuals[c]);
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
