// The decoding side of the residual coder and the definitions it shares.
#include "alternative/alternative_coder.h"

#include "alternative/alternative_coder_contexts.h"

using namespace alt_coder;

namespace {

// Residual i of channel c goes to planes[c][i * kPitch]; those of the
// channels a grey walk does not code are 0.
template <class Model, int kPitch>
bool DecodeWith(const AlternativeParams& params, int32_t width, int32_t height, std::span<const uint8_t> coded,
                uint8_t* const planes[3]) {
  Decoder coder(coded);
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  if constexpr (kPitch == 1) {
    for (int c = 0; c < 3; ++c) std::fill(planes[c], planes[c] + pixels, uint8_t{0});
  } else {
    std::fill(planes[0], planes[0] + kPitch * pixels, uint8_t{0});  // planes[0] starts the pixels
  }
  return Walk<Model, kPitch>(params, width, height, planes, [&](PositionModels<Model>& pm, int cls, int spatial, int signs, uint8_t) -> int8_t {
    if (coder.Code(pm.zero[cls]) == 0) return 0;
    const bool negative = coder.Code(pm.sign[signs]) != 0;
    int e = 0;
    while (e < kExponents - 1 && coder.Code(pm.exponent[cls][e]) != 0) ++e;
    int u = 1;
    if (e > 0) {
      u = (u << 1) | coder.Code(pm.firstMantissa[spatial][e]);
      for (int j = e - 2; j >= 0; --j) u = (u << 1) | coder.Code(pm.mantissa[e][j]);
    }
    return static_cast<int8_t>(negative ? -u : u);
  });
}

}  // namespace

bool AltDecodeResiduals(const AlternativeParams& params, int32_t width, int32_t height, std::span<const uint8_t> coded,
                        uint8_t* const planes[3]) {
  return params.warmCoder ? DecodeWith<WarmBitModel, 1>(params, width, height, coded, planes)
                          : DecodeWith<BitModel, 1>(params, width, height, coded, planes);
}

bool AltDecodeResidualsInto(const AlternativeParams& params, int32_t width, int32_t height,
                            std::span<const uint8_t> coded, uint8_t* pixels) {
  uint8_t* const planes[3] = {pixels, pixels + 1, pixels + 2};
  return params.warmCoder ? DecodeWith<WarmBitModel, 3>(params, width, height, coded, planes)
                          : DecodeWith<BitModel, 3>(params, width, height, coded, planes);
}
