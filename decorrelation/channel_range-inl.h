// ClampPrediction and WrapResidual (channel_range.h) on vector lanes, for
// the encoder's and the decoder's kernels alike.
//
// Included once per target, inside a file compiled through Highway's
// foreach_target (per-target include guard).
#if defined(RWC_DECORRELATION_CHANNEL_RANGE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef RWC_DECORRELATION_CHANNEL_RANGE_INL_H_
#undef RWC_DECORRELATION_CHANNEL_RANGE_INL_H_
#else
#define RWC_DECORRELATION_CHANNEL_RANGE_INL_H_
#endif

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace rwc_simd {
namespace HWY_NAMESPACE {

// p held to low ... high.
template <class V>
HWY_INLINE V ClampLanes(V p, V low, V high) {
  return hwy::HWY_NAMESPACE::Min(hwy::HWY_NAMESPACE::Max(p, low), high);
}

// A residual brought back into the channel's window low ... high by one
// modulus up or down.
template <class V>
HWY_INLINE V WrapLanes(V r, V low, V high, V modulus) {
  namespace hn = hwy::HWY_NAMESPACE;
  r = hn::IfThenElse(hn::Lt(r, low), hn::Add(r, modulus), r);
  return hn::IfThenElse(hn::Gt(r, high), hn::Sub(r, modulus), r);
}

}  // namespace HWY_NAMESPACE
}  // namespace rwc_simd
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
