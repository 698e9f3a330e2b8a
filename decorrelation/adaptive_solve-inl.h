// The least-squares solve of the adaptive predictor on vector lanes, shared
// by the encoder's strip groups and the decoder's diagonal of strips: lane l
// of every array is one strip, and each lane performs exactly the operations
// of the one-strip solve in adaptive.cpp, in the same order and without fused
// multiply-add, so the doubles are bit for bit those of the scalar code on
// every target. Pivots that the scalar code skips are computed here too and
// then discarded by a select.
//
// Included once per target, inside a file compiled through Highway's
// foreach_target (per-target include guard).
#if defined(RWC_DECORRELATION_ADAPTIVE_SOLVE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef RWC_DECORRELATION_ADAPTIVE_SOLVE_INL_H_
#undef RWC_DECORRELATION_ADAPTIVE_SOLVE_INL_H_
#else
#define RWC_DECORRELATION_ADAPTIVE_SOLVE_INL_H_
#endif

#include <cstdint>

#include "hwy/highway.h"

#include "decorrelation/adaptive_strips.h"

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

// One solve of a row: a pixel column and channel, for the L lanes.
struct SolveJob {
  const LaneSums* sums;
  const int32_t *w, *nw, *n, *ne;  // neighbours of the L lanes
  int32_t* out;                    // predictions of the L lanes
};

// Solves and predictions of kCount jobs for the L lanes, a vector of lanes
// l0 ... at a time. The jobs are independent; stepping them together at every
// stage lets their chains of divisions overlap. Per job and lane the
// operations are exactly those of the one-strip solve.
template <int kCount>
HWY_INLINE void SolveLanes(const SolveJob* jobs) {
  const hn::CappedTag<double, L> d;
  const hn::Rebind<int32_t, decltype(d)> di;
  using V = hn::Vec<decltype(d)>;
  const V eps = hn::Set(d, 0.001);
  const V half = hn::Set(d, 0.5);
  for (int l0 = 0; l0 < L; l0 += static_cast<int>(hn::Lanes(d))) {
    V A[kCount][4][4], B[kCount][4], k[kCount][4];
    for (int c = 0; c < kCount; ++c) {
      const LaneSums& sums = *jobs[c].sums;
      auto sum = [&](const int32_t* p) { return hn::PromoteTo(d, hn::Load(di, p + l0)); };
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) A[c][i][j] = sum(sums.s[kTri[i][j]]);
        B[c][i] = sum(sums.t[i]);
      }
    }
    // Elimination without row exchange; pivots not above 0.001 are skipped.
    for (int i = 0; i < 3; ++i) {
      for (int c = 0; c < kCount; ++c) {
        const auto used = A[c][i][i] > eps;
        for (int r = i + 1; r < 4; ++r) {
          const V f = A[c][i][r] / A[c][i][i];
          for (int s = i + 1; s < 4; ++s) A[c][s][r] = hn::IfThenElse(used, A[c][s][r] - f * A[c][s][i], A[c][s][r]);
          B[c][r] = hn::IfThenElse(used, B[c][r] - f * B[c][i], B[c][r]);
        }
      }
    }
    // Back substitution.
    for (int i = 3; i >= 0; --i) {
      for (int c = 0; c < kCount; ++c) {
        V b = B[c][i];
        for (int j = 3; j > i; --j) b = b - A[c][j][i] * k[c][j];
        k[c][i] = hn::IfThenElseZero(A[c][i][i] > eps, b / A[c][i][i]);
      }
    }
    for (int c = 0; c < kCount; ++c) {
      const SolveJob& job = jobs[c];
      const auto wi = hn::Load(di, job.w + l0), nwi = hn::Load(di, job.nw + l0);
      const auto ni = hn::Load(di, job.n + l0), nei = hn::Load(di, job.ne + l0);
      const V prediction = k[c][0] * hn::PromoteTo(d, wi) + k[c][1] * hn::PromoteTo(d, nwi) +
                           k[c][2] * hn::PromoteTo(d, ni) + k[c][3] * hn::PromoteTo(d, nei);
      V p = hn::Trunc(prediction + half);
      const V smallest = hn::PromoteTo(d, hn::Min(hn::Min(wi, nwi), hn::Min(ni, nei)));
      const V largest = hn::PromoteTo(d, hn::Max(hn::Max(wi, nwi), hn::Max(ni, nei)));
      p = hn::IfThenElse(p >= smallest, p, smallest);  // a NaN becomes the smallest neighbour
      p = hn::IfThenElse(p > largest, largest, p);
      hn::Store(hn::DemoteTo(di, p), di, job.out + l0);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace rwc_simd
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
