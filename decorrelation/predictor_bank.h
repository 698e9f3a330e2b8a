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

// Fixed predictors 0 ... 29 are weighted sums of the neighbours, rounded:
// (ww w + wnw nw + wn n + wne ne + ((1 << shift) >> 1)) >> shift, limited to
// the channel's values when a weight is negative. Predictor 30 is a vote:
// N when more of NW and NE equal it than equal W, else W.
struct LinearPredictor {
  int8_t ww, wnw, wn, wne;
  int8_t shift;
  bool limited;
};
inline constexpr int kLinearPredictorCount = 30;
inline constexpr int kVotePredictor = 30;
inline constexpr LinearPredictor kLinearPredictors[kLinearPredictorCount] = {
    {1, 1, 1, 1, 2, false},  // 0
    {1, 2, 1, 0, 2, false},  // 1
    {0, 1, 2, 1, 2, false},  // 2
    {0, 1, 1, 2, 2, false},  // 3
    {1, 0, 0, 0, 0, false},  // 4
    {1, 3, 0, 0, 2, false},  // 5
    {0, 1, 1, 0, 1, false},  // 6
    {0, 1, 3, 0, 2, false},  // 7
    {0, 0, 1, 0, 0, false},  // 8
    {0, 0, 3, 1, 2, false},  // 9
    {0, 0, 1, 1, 1, false},  // 10
    {0, 0, 1, 3, 2, false},  // 11
    {0, 0, 0, 1, 0, false},  // 12
    {1, 0, 1, 0, 1, false},  // 13
    {1, 0, 3, 0, 2, false},  // 14
    {1, 0, 2, 1, 2, false},  // 15
    {3, 0, 1, 0, 2, false},  // 16
    {1, -1, 1, 0, 0, true},  // 17
    {1, -1, 2, 0, 1, true},  // 18
    {3, -2, 2, 1, 2, true},  // 19
    {4, -2, 1, 1, 2, true},  // 20
    {1, -1, 2, 2, 2, true},  // 21
    {1, -1, 3, 1, 2, true},  // 22
    {1, -1, 4, 0, 2, true},  // 23
    {2, -1, 2, 1, 2, true},  // 24
    {2, -1, 3, 0, 2, true},  // 25
    {3, -1, 1, 1, 2, true},  // 26
    {3, -1, 2, 0, 2, true},  // 27
    {2, -1, 1, 2, 2, true},  // 28
    {3, 0, 0, 1, 2, false},  // 29
};

// Fixed prediction number p (0 ... 30) of one channel from its neighbour
// values. With a constant p everything but one formula folds away (always
// inlined). The candidate evaluation and the decoder's lanes compute the
// same formulas from the same table on vector lanes; tests hold them to
// this definition on every instruction set.
[[gnu::always_inline]] inline int32_t FixedPrediction(int p, int32_t w, int32_t nw, int32_t n, int32_t ne, int32_t minValue,
                                                   int32_t maxValue) {
  if (p < kLinearPredictorCount) {
    const LinearPredictor& f = kLinearPredictors[p];
    const int32_t v = (f.ww * w + f.wnw * nw + f.wn * n + f.wne * ne + ((1 << f.shift) >> 1)) >> f.shift;
    return f.limited ? (v < minValue ? minValue : v > maxValue ? maxValue : v) : v;
  }
  const int votesN = (nw == n) + (n == ne);
  const int votesW = (w == nw) + (w == ne);
  return votesN > votesW ? n : w;
}

// All 31 fixed predictions of one channel.
inline void FixedPredictions(int32_t w, int32_t nw, int32_t n, int32_t ne, int32_t minValue, int32_t maxValue,
                             int32_t out[kFixedPredictorCount]) {
  for (int p = 0; p < kFixedPredictorCount; ++p) out[p] = FixedPrediction(p, w, nw, n, ne, minValue, maxValue);
}

// Symbol costs in 1/256 bit, indexed by channel and residual byte.
struct CostTable {
  int32_t cost[3][256];
};

// T = 256 ln(N / (h + 1)) / ln 2, truncated, at most 4096, from the counts of
// each residual byte. Channels 1 and 2 are left at 0 in single-channel mode.
void BuildCostTable(const int32_t histogram[3][256], int64_t pixelCount, bool singleChannel, CostTable& table);

// All candidates of one block: every predictor's residual bytes of channels
// 0, 1, 2 and its cost, for the pixel offset (i, j) at column i, row j. One
// array per channel and predictor with the pixels of a row side by side, so
// that the evaluation runs over pixels and the cell sums over rows.
struct CandidateTable {
  int8_t residual[3][kPredictorCount][kBlockSize][kBlockSize];  // [c][p][j][i]
  int32_t cost[kPredictorCount][kBlockSize][kBlockSize];        // [p][j][i]

  int8_t& Residual(int c, int32_t i, int32_t j, int p) { return residual[c][p][j][i]; }
  int8_t Residual(int c, int32_t i, int32_t j, int p) const { return residual[c][p][j][i]; }
  int32_t& Cost(int32_t i, int32_t j, int p) { return cost[p][j][i]; }
  int32_t Cost(int32_t i, int32_t j, int p) const { return cost[p][j][i]; }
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
