// Candidate evaluation of one block, compiled once per instruction set and
// chosen at run time. The loops run over the 36 pixels of a block row with
// integer arithmetic only, so every target computes the same bytes.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "decorrelation/predictor_bank_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "decorrelation/predictor_bank.h"
#include "decorrelation/simd_dispatch.h"

HWY_BEFORE_NAMESPACE();
namespace rwc_simd {
namespace HWY_NAMESPACE {

// One block row of one channel: the neighbours and the value of every pixel.
struct RowNeighbours {
  int32_t w[kBlockSize], nw[kBlockSize], n[kBlockSize], ne[kBlockSize], x[kBlockSize];
};

// Residuals of fixed predictor P over a block row, wrapped into the window
// without branches (residuals of noisy pixels wrap unpredictably).
template <int P>
HWY_INLINE void FixedResidualRow(const RowNeighbours& nb, const ChannelRange& range, int8_t* out) {
  const int32_t minValue = range.minValue, maxValue = range.maxValue;
  const int32_t low = range.low, high = range.high, modulus = range.modulus;
  for (int32_t i = 0; i < kBlockSize; ++i) {
    int32_t r = nb.x[i] - FixedPrediction(P, nb.w[i], nb.nw[i], nb.n[i], nb.ne[i], minValue, maxValue);
    r += modulus & -static_cast<int32_t>(r < low);
    r -= modulus & -static_cast<int32_t>(r > high);
    out[i] = static_cast<int8_t>(r);
  }
}

template <int... P>
HWY_INLINE void AllFixedResidualRows(std::integer_sequence<int, P...>, const RowNeighbours& nb,
                                     const ChannelRange& range, CandidateTable& table, int c, int32_t j) {
  (FixedResidualRow<P>(nb, range, table.residual[c][P][j]), ...);
}

void EvaluateBlockCandidatesKernel(const CandidateInputs& in, int32_t k, int32_t i0,
                                   const CoefficientTriple& coefficients, CandidateTable& table) {
  const Image& image = *in.image;
  const int32_t width = image.width;
  const int channels = in.singleChannel ? 1 : 3;
  const int base = in.order[0], second = in.order[1], third = in.order[2];
  const ChannelRange& secondRange = in.ranges[second];
  const ChannelRange& thirdRange = in.ranges[third];
  const int32_t* costBase = in.costs->cost[base];
  const int32_t* costSecond = in.costs->cost[second];
  const int32_t* costThird = in.costs->cost[third];
  const int32_t* cost0 = in.costs->cost[0];
  RowNeighbours nb;
  for (int32_t j = 0; j < kBlockSize; ++j) {
    const int32_t y = i0 + j;
    const size_t rowStart = static_cast<size_t>(y) * static_cast<size_t>(width);
    const Pixel* row = &image.pixels[rowStart];
    const Pixel* above = row - width;
    for (int c = 0; c < 3; ++c) {
      const uint8_t* plane = in.planes[c] + rowStart + static_cast<size_t>(k);
      int8_t* out = table.residual[c][kAdaptivePredictor][j];
      for (int32_t i = 0; i < kBlockSize; ++i) out[i] = static_cast<int8_t>(plane[i]);
    }
    for (int c = 0; c < channels; ++c) {
      for (int32_t i = 0; i < kBlockSize; ++i) {
        const int32_t x = k + i;
        const int32_t xn = x + 1 == width ? x : x + 1;  // NE is N in the last column
        nb.w[i] = row[x - 1].c[c];
        nb.nw[i] = above[x - 1].c[c];
        nb.n[i] = above[x].c[c];
        nb.ne[i] = above[xn].c[c];
        nb.x[i] = row[x].c[c];
      }
      AllFixedResidualRows(std::make_integer_sequence<int, kFixedPredictorCount>{}, nb, in.ranges[c], table, c, j);
    }
    if (in.singleChannel) {
      // Only channel 0 is coded: the other residuals of the fixed predictors
      // stay 0.
      for (int p = 0; p < kPredictorCount; ++p) {
        if (p != kAdaptivePredictor) {
          for (int32_t i = 0; i < kBlockSize; ++i) table.residual[1][p][j][i] = table.residual[2][p][j][i] = 0;
        }
        const int8_t* r0 = table.residual[0][p][j];
        int32_t* cost = table.cost[p][j];
        for (int32_t i = 0; i < kBlockSize; ++i) cost[i] = cost0[static_cast<uint8_t>(r0[i])];
      }
    } else {
      for (int p = 0; p < kPredictorCount; ++p) {
        const int8_t* rb = table.residual[base][p][j];
        const int8_t* rs = table.residual[second][p][j];
        const int8_t* rt = table.residual[third][p][j];
        int32_t* cost = table.cost[p][j];
        // The transform runs in vectors, the table lookups after it.
        uint8_t tw[kBlockSize], tx[kBlockSize];
        for (int32_t i = 0; i < kBlockSize; ++i) {
          const TransformedPair t = ForwardTransform(rb[i], rs[i], rt[i], coefficients, secondRange, thirdRange);
          tw[i] = static_cast<uint8_t>(t.w);
          tx[i] = static_cast<uint8_t>(t.x);
        }
        for (int32_t i = 0; i < kBlockSize; ++i)
          cost[i] = costBase[static_cast<uint8_t>(rb[i])] + costSecond[tw[i]] + costThird[tx[i]];
      }
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace rwc_simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace rwc_simd {
// The copies of the kernel, one per compiled target.
const SimdCopy<decltype(HWY_STATIC_DISPATCH(EvaluateBlockCandidatesKernel))> kEvaluateBlockCandidatesKernelCopies[] = RWC_SIMD_COPIES(EvaluateBlockCandidatesKernel);
}  // namespace rwc_simd

void EvaluateBlockCandidates(const CandidateInputs& in, int32_t k, int32_t i0, const CoefficientTriple& coefficients,
                             CandidateTable& table) {
  ChooseSimdCopy(rwc_simd::kEvaluateBlockCandidatesKernelCopies)(in, k, i0, coefficients, table);
}
#endif  // HWY_ONCE
