/*
 * Turns residual histograms into integer symbol costs, making rare residual bytes dearer than
 * frequent ones.
 */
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
      // Adding 1 keeps the divisor above zero for absent bytes; 1024 pixels and a count of 255
      // give about 512, two bits.
      const double bits = 256.0 * std::log(n / (static_cast<double>(histogram[c][b]) + 1.0)) / std::log(2.0);
      int32_t cost = static_cast<int32_t>(bits);
      if (cost > kMaxSymbolCost) cost = kMaxSymbolCost;
      table.cost[c][b] = cost;
    }
  }
}
