// The encoding side of the residual coder.
#include "alternative/alternative_coder.h"

#include "alternative/alternative_coder_contexts.h"

using namespace alt_coder;

namespace {

template <class Model>
bool CodeWith(const AlternativeParams& params, int32_t width, int32_t height, const uint8_t* const planes[3],
              std::vector<uint8_t>& out) {
  try {
    out.reserve(out.size() + static_cast<size_t>(width) * static_cast<size_t>(height) * (params.grey ? 1 : 3) / 2);
    Encoder coder(out);
    uint8_t* const writable[3] = {const_cast<uint8_t*>(planes[0]), const_cast<uint8_t*>(planes[1]),
                                  const_cast<uint8_t*>(planes[2])};
    // The walk writes back every residual as it was: the planes are unchanged.
    const bool ok = Walk<Model>(params, width, height, writable,
                                [&](PositionModels<Model>& pm, int cls, int spatial, int signs, uint8_t byte) {
      const auto r = static_cast<int8_t>(byte);
      coder.Code(pm.zero[cls], r != 0);
      if (r == 0) return r;
      coder.Code(pm.sign[signs], r < 0);
      const int u = r < 0 ? -r : r;  // 1 .. 128
      int e = 0;
      while ((u >> (e + 1)) != 0) ++e;
      for (int i = 0; i < kExponents - 1; ++i) {
        coder.Code(pm.exponent[cls][i], e > i);
        if (e == i) break;
      }
      if (e > 0) {
        coder.Code(pm.firstMantissa[spatial][e], (u >> (e - 1)) & 1);
        for (int j = e - 2; j >= 0; --j) coder.Code(pm.mantissa[e][j], (u >> j) & 1);
      }
      return r;
    });
    if (!ok) return false;
    coder.Finish();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

bool AltCodeResiduals(const AlternativeParams& params, int32_t width, int32_t height, const uint8_t* const planes[3],
                      std::vector<uint8_t>& out) {
  return params.warmCoder ? CodeWith<WarmBitModel>(params, width, height, planes, out)
                          : CodeWith<BitModel>(params, width, height, planes, out);
}
