#include "decorrelation/predictor_bank.h"

#include <cmath>

void BuildCostTable(const int32_t histogram[3][256], int64_t pixelCount, bool singleChannel, CostTable& table) {
  const double n = static_cast<double>(pixelCount);
  const int channels = singleChannel ? 1 : 3;
  for (int c = 0; c < 3; ++c) {
    for (int b = 0; b < 256; ++b) {
      if (c >= channels) {
        table.cost[c][b] = 0;
        continue;
      }
      const double bits = 256.0 * std::log(n / (static_cast<double>(histogram[c][b]) + 1.0)) / std::log(2.0);
      int32_t cost = static_cast<int32_t>(bits);
      if (cost > kMaxSymbolCost) cost = kMaxSymbolCost;
      table.cost[c][b] = cost;
    }
  }
}

void EvaluateBlockCandidates(const CandidateInputs& in, int32_t k, int32_t i0, const CoefficientTriple& coefficients,
                             CandidateTable& table) {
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
  for (int32_t j = 0; j < kBlockSize; ++j) {
    const int32_t y = i0 + j;
    const Pixel* row = &image.pixels[static_cast<size_t>(y) * static_cast<size_t>(width)];
    const Pixel* above = row - width;
    for (int32_t i = 0; i < kBlockSize; ++i) {
      const int32_t x = k + i;
      CandidateEntry* e = table.entry[i][j];
      const size_t index = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
      for (int c = 0; c < 3; ++c) e[kAdaptivePredictor].residual[c] = static_cast<int8_t>(in.planes[c][index]);
      const int32_t xn = x + 1 == width ? x : x + 1;  // NE is N in the last column
      for (int c = 0; c < channels; ++c) {
        const ChannelRange& range = in.ranges[c];
        int32_t pred[kFixedPredictorCount];
        FixedPredictions(row[x - 1].c[c], above[x - 1].c[c], above[x].c[c], above[xn].c[c], range.minValue,
                         range.maxValue, pred);
        const int32_t value = row[x].c[c];
        const int32_t low = range.low, high = range.high, modulus = range.modulus;
        for (int p = 0; p < kFixedPredictorCount; ++p) {
          // WrapResidual without branches: residuals of noisy pixels wrap
          // unpredictably.
          int32_t r = value - pred[p];
          r += modulus & -static_cast<int32_t>(r < low);
          r -= modulus & -static_cast<int32_t>(r > high);
          e[p].residual[c] = static_cast<int8_t>(r);
        }
      }
      if (in.singleChannel) {
        // Only channel 0 is coded: the other residuals of the fixed
        // predictors stay 0.
        for (int p = 0; p < kPredictorCount; ++p) {
          if (p != kAdaptivePredictor) e[p].residual[1] = e[p].residual[2] = 0;
          e[p].cost = cost0[static_cast<uint8_t>(e[p].residual[0])];
        }
      } else {
        for (int p = 0; p < kPredictorCount; ++p) {
          const int32_t v = e[p].residual[base];
          const TransformedPair t =
              ForwardTransform(v, e[p].residual[second], e[p].residual[third], coefficients, secondRange, thirdRange);
          e[p].cost = costBase[static_cast<uint8_t>(v)] + costSecond[static_cast<uint8_t>(t.w)] +
                      costThird[static_cast<uint8_t>(t.x)];
        }
      }
    }
  }
}
