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

// Fixed prediction number p (0 ... 30) of one channel from its neighbour
// values; the ones that can leave the channel's values are limited to
// minValue ... maxValue. With a constant p the switch folds away (always
// inlined: only one formula remains). The candidate evaluation computes the
// same formulas on vector lanes; a test holds it to this definition on every
// instruction set.
[[gnu::always_inline]] inline int32_t FixedPrediction(int p, int32_t w, int32_t nw, int32_t n, int32_t ne, int32_t minValue,
                                                   int32_t maxValue) {
  auto limit = [minValue, maxValue](int32_t v) { return v < minValue ? minValue : v > maxValue ? maxValue : v; };
  switch (p) {
    case 0: return (w + nw + n + ne + 2) >> 2;
    case 1: return (w + 2 * nw + n + 2) >> 2;
    case 2: return (nw + 2 * n + ne + 2) >> 2;
    case 3: return (nw + n + 2 * ne + 2) >> 2;
    case 4: return w;
    case 5: return (w + 3 * nw + 2) >> 2;
    case 6: return (nw + n + 1) >> 1;
    case 7: return (nw + 3 * n + 2) >> 2;
    case 8: return n;
    case 9: return (3 * n + ne + 2) >> 2;
    case 10: return (n + ne + 1) >> 1;
    case 11: return (n + 3 * ne + 2) >> 2;
    case 12: return ne;
    case 13: return (w + n + 1) >> 1;
    case 14: return (w + 3 * n + 2) >> 2;
    case 15: return (w + 2 * n + ne + 2) >> 2;
    case 16: return (3 * w + n + 2) >> 2;
    case 17: return limit(w + n - nw);
    case 18: return limit((w + 2 * n - nw + 1) >> 1);
    case 19: return limit((3 * w + 2 * n - 2 * nw + ne + 2) >> 2);
    case 20: return limit((4 * w - 2 * nw + n + ne + 2) >> 2);
    case 21: return limit((w - nw + 2 * n + 2 * ne + 2) >> 2);
    case 22: return limit((w - nw + 3 * n + ne + 2) >> 2);
    case 23: return limit((w - nw + 4 * n + 2) >> 2);
    case 24: return limit((2 * w + 2 * n - nw + ne + 2) >> 2);
    case 25: return limit((2 * w - nw + 3 * n + 2) >> 2);
    case 26: return limit((3 * w - nw + n + ne + 2) >> 2);
    case 27: return limit((3 * w - nw + 2 * n + 2) >> 2);
    case 28: return limit((2 * w - nw + n + 2 * ne + 2) >> 2);
    case 29: return (3 * w + ne + 2) >> 2;
    default: {
      const int votesN = (nw == n) + (n == ne);
      const int votesW = (w == nw) + (w == ne);
      return votesN > votesW ? n : w;
    }
  }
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
