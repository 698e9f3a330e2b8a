// The forward inter-component transform over rows of residual planes,
// compiled once per instruction set and chosen at run time (integer code
// only: every target writes the same bytes). Each lane does exactly the
// arithmetic of ForwardTransform on one pixel. A vector of pixels is read
// before its results are stored, so the output may be the input itself.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "decorrelation/intercomponent_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <cstddef>
#include <cstdint>

#include "decorrelation/channel_range-inl.h"
#include "decorrelation/intercomponent.h"
#include "decorrelation/simd_dispatch.h"

HWY_BEFORE_NAMESPACE();
namespace rwc_simd {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

void TransformRowsKernel(const uint8_t* v, const uint8_t* w, const uint8_t* x, size_t stride, uint8_t* outW,
                         uint8_t* outX, size_t outStride, int32_t count, int32_t rows, const CoefficientTriple& k,
                         const ChannelRange& second, const ChannelRange& third) {
  const hn::ScalableTag<int32_t> d;
  const hn::Rebind<int8_t, decltype(d)> d8;
  const hn::Rebind<uint32_t, decltype(d)> du;
  const hn::Rebind<uint8_t, decltype(d)> du8;
  using V = hn::Vec<decltype(d)>;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d));
  const V k0 = hn::Set(d, k.k0), k1 = hn::Set(d, k.k1), k2 = hn::Set(d, k.k2);
  const V lowW = hn::Set(d, second.low), highW = hn::Set(d, second.high), modW = hn::Set(d, second.modulus);
  const V lowX = hn::Set(d, third.low), highX = hn::Set(d, third.high), modX = hn::Set(d, third.modulus);
  for (int32_t y = 0; y < rows; ++y) {
    const uint8_t* rv = v + static_cast<size_t>(y) * stride;
    const uint8_t* rw = w + static_cast<size_t>(y) * stride;
    const uint8_t* rx = x + static_cast<size_t>(y) * stride;
    uint8_t* ow = outW + static_cast<size_t>(y) * outStride;
    uint8_t* ox = outX + static_cast<size_t>(y) * outStride;
    int32_t i = 0;
    for (; i + lanes <= count; i += lanes) {
      const V pv = hn::PromoteTo(d, hn::LoadU(d8, reinterpret_cast<const int8_t*>(rv + i)));
      const V pw = hn::PromoteTo(d, hn::LoadU(d8, reinterpret_cast<const int8_t*>(rw + i)));
      const V px = hn::PromoteTo(d, hn::LoadU(d8, reinterpret_cast<const int8_t*>(rx + i)));
      const V tw = WrapLanes(hn::Sub(pw, ClampLanes(hn::ShiftRight<6>(hn::Mul(k0, pv)), lowW, highW)), lowW, highW, modW);
      const V predX = hn::ShiftRight<6>(hn::Add(hn::Mul(k2, pw), hn::Mul(k1, pv)));
      const V tx = WrapLanes(hn::Sub(px, ClampLanes(predX, lowX, highX)), lowX, highX, modX);
      hn::StoreU(hn::TruncateTo(du8, hn::BitCast(du, tw)), du8, ow + i);
      hn::StoreU(hn::TruncateTo(du8, hn::BitCast(du, tx)), du8, ox + i);
    }
    for (; i < count; ++i) {
      const TransformedPair t = ForwardTransform(static_cast<int8_t>(rv[i]), static_cast<int8_t>(rw[i]),
                                                 static_cast<int8_t>(rx[i]), k, second, third);
      ow[i] = static_cast<uint8_t>(t.w);
      ox[i] = static_cast<uint8_t>(t.x);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace rwc_simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace rwc_simd {
// The copies of the kernel, one per compiled target.
const SimdCopy<decltype(HWY_STATIC_DISPATCH(TransformRowsKernel))> kTransformRowsKernelCopies[] = RWC_SIMD_COPIES(TransformRowsKernel);
}  // namespace rwc_simd

void TransformRows(const uint8_t* v, const uint8_t* w, const uint8_t* x, size_t stride, uint8_t* outW, uint8_t* outX,
                   size_t outStride, int32_t count, int32_t rows, const CoefficientTriple& k, const ChannelRange& second,
                   const ChannelRange& third) {
  ChooseSimdCopy(rwc_simd::kTransformRowsKernelCopies)(v, w, x, stride, outW, outX, outStride, count, rows, k, second,
                                                       third);
}
#endif  // HWY_ONCE
