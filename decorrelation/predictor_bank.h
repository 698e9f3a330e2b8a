// The bank of 32 spatial predictors (31 fixed ones over the causal neighbours
// W, NW, N, NE, and the adaptive one as number 31), the per-image symbol cost
// table, and the candidate table of one block: every predictor's residuals
// and estimated cost for every pixel.
#pragma once

#include <cstdint>

#include "decorrelation/channel_range.h"
#include "decorrelation/geometry.h"
#include "decorrelation/intercomponent.h"
#include "image/image.h"

inline constexpr int kFixedPredictorCount = 31;
inline constexpr int32_t kMaxSymbolCost = 4096;  // 16 bits in 1/256 bit

// The 31 fixed predictions of one channel from its neighbour values; the ones
// that can leave the channel's values are limited to minValue ... maxValue.
inline void FixedPredictions(int32_t w, int32_t nw, int32_t n, int32_t ne, int32_t minValue, int32_t maxValue,
                             int32_t out[kFixedPredictorCount]) {
  auto limit = [minValue, maxValue](int32_t p) {
    if (p < minValue) p = minValue;
    if (p > maxValue) p = maxValue;
    return p;
  };
  out[0] = (w + nw + n + ne + 2) >> 2;
  out[1] = (w + 2 * nw + n + 2) >> 2;
  out[2] = (nw + 2 * n + ne + 2) >> 2;
  out[3] = (nw + n + 2 * ne + 2) >> 2;
  out[4] = w;
  out[5] = (w + 3 * nw + 2) >> 2;
  out[6] = (nw + n + 1) >> 1;
  out[7] = (nw + 3 * n + 2) >> 2;
  out[8] = n;
  out[9] = (3 * n + ne + 2) >> 2;
  out[10] = (n + ne + 1) >> 1;
  out[11] = (n + 3 * ne + 2) >> 2;
  out[12] = ne;
  out[13] = (w + n + 1) >> 1;
  out[14] = (w + 3 * n + 2) >> 2;
  out[15] = (w + 2 * n + ne + 2) >> 2;
  out[16] = (3 * w + n + 2) >> 2;
  out[17] = limit(w + n - nw);
  out[18] = limit((w + 2 * n - nw + 1) >> 1);
  out[19] = limit((3 * w + 2 * n - 2 * nw + ne + 2) >> 2);
  out[20] = limit((4 * w - 2 * nw + n + ne + 2) >> 2);
  out[21] = limit((w - nw + 2 * n + 2 * ne + 2) >> 2);
  out[22] = limit((w - nw + 3 * n + ne + 2) >> 2);
  out[23] = limit((w - nw + 4 * n + 2) >> 2);
  out[24] = limit((2 * w + 2 * n - nw + ne + 2) >> 2);
  out[25] = limit((2 * w - nw + 3 * n + 2) >> 2);
  out[26] = limit((3 * w - nw + n + ne + 2) >> 2);
  out[27] = limit((3 * w - nw + 2 * n + 2) >> 2);
  out[28] = limit((2 * w - nw + n + 2 * ne + 2) >> 2);
  out[29] = (3 * w + ne + 2) >> 2;
  const int votesN = (nw == n) + (n == ne);
  const int votesW = (w == nw) + (w == ne);
  out[30] = votesN > votesW ? n : w;
}

// Symbol costs in 1/256 bit, indexed by channel and residual byte.
struct CostTable {
  int32_t cost[3][256];
};

// T = 256 ln(N / (h + 1)) / ln 2, truncated, at most 4096, from the counts of
// each residual byte. Channels 1 and 2 are left at 0 in single-channel mode.
void BuildCostTable(const int32_t histogram[3][256], int64_t pixelCount, bool singleChannel, CostTable& table);

// One candidate: the residual bytes of channels 0, 1, 2 and the cost.
struct CandidateEntry {
  int8_t residual[3] = {0, 0, 0};
  uint8_t unused = 0;
  int32_t cost = 0;
};

// All candidates of one block, pixel offset (i, j) at column i, row j.
struct CandidateTable {
  CandidateEntry entry[kBlockSize][kBlockSize][kPredictorCount];  // [i][j][p]
};

// What candidate evaluation reads besides the block position.
struct CandidateInputs {
  const Image* image = nullptr;          // pixels after palette indexing and compaction
  const uint8_t* planes[3] = {};         // adaptive residual planes
  const ChannelRange* ranges = nullptr;  // three channel ranges
  const CostTable* costs = nullptr;
  bool singleChannel = false;
  int order[3] = {0, 1, 2};  // base, second, third
};

// Fills the table for the block whose first pixel is (k, i0); in colour mode
// the costs use the triple coefficients on the residuals (the stored residuals
// stay untransformed).
void EvaluateBlockCandidates(const CandidateInputs& in, int32_t k, int32_t i0, const CoefficientTriple& coefficients,
                             CandidateTable& table);
