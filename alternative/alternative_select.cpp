/*
 * Picks each tile's cross-channel weights by estimated cost and turns spatial predictions into
 * residual planes. Both steps start from the same spatial predictions, which do not depend on the
 * cross weights, so trying weights needs no new run of the predictors. With tileCross set, the
 * choice has to come first, because the residual step reads the per-tile weights it leaves in
 * params. The residuals must follow the prediction walk's arithmetic, or decoding rebuilds other
 * values.
 */
#include "alternative/alternative_select.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>


namespace {

// Estimated cost of a residual of magnitude a, in 1/16 bit: about the length
// of a code for a two-sided geometric distribution, 16 log2(1 + a) + 16.
struct CostTable {
  // Entries run from 16 at magnitude 0 to 144 at 256; magnitude 3 gives 16 * 2 + 16 = 48, or three
  // bits.
  int32_t cost[257];
  CostTable() {
    for (int a = 0; a <= 256; ++a) cost[a] = static_cast<int32_t>(16.0 * std::log2(1.0 + a)) + 16;
  }
};

const CostTable& Costs() {
  static const CostTable table;
  return table;
}

inline int32_t ResidualCost(const int32_t* costs, const ChannelRange& range, int32_t value, int32_t prediction) {
  return costs[std::abs(WrapResidual(range, value - prediction))];
}

struct TileBounds {
  int32_t x0, y0, x1, y1;
};

TileBounds BoundsOf(const AlternativeParams& params, int32_t tx, int32_t ty, int32_t width, int32_t height) {
  const int32_t side = int32_t{1} << params.tileShift;
  // Tiles at the right and lower edges are cut to the image: with tileShift 4 and width 40, tx 2
  // covers columns 32 to 39.
  return {tx * side, ty * side, std::min(width, (tx + 1) * side), std::min(height, (ty + 1) * side)};
}

}  // namespace

void AltResidualsFromSpatial(const AlternativeParams& params, const ChannelRange ranges[3], const Image& image,
                             const std::vector<uint8_t>& spatial, uint8_t* const planes[3]) {
  const uint8_t* pixels = reinterpret_cast<const uint8_t*>(image.pixels.data());
  const bool tiles = AltUsesTiles(params);
  for (int32_t y = 0; y < image.height; ++y) {
    const size_t rowStart = static_cast<size_t>(y) * static_cast<size_t>(image.width);
    const size_t tileRow = tiles ? static_cast<size_t>(y >> params.tileShift) * static_cast<size_t>(params.tilesX) : 0;
    for (int32_t x = 0; x < image.width; ++x) {
      const size_t at = rowStart + static_cast<size_t>(x);
      int second = params.secondWeight, third = params.thirdWeight;
      if (params.tileCross) {
        const size_t tile = tileRow + static_cast<size_t>(x >> params.tileShift);
        second = params.tileSecond[tile];
        third = params.tileThird[tile];
      }
      int32_t d[2] = {0, 0};
      for (int k = 0; k < 3; ++k) {
        const size_t c = static_cast<size_t>(params.order[k]);
        const int32_t value = pixels[3 * at + c];
        const int32_t s = spatial[3 * at + c];
        const ChannelRange& range = ranges[c];
        // Planes are indexed by channel, not by coding position. The byte holds the signed
        // residual, so -3 is stored as 253 and the decoding walk reads it back through int8_t.
        planes[c][at] = static_cast<uint8_t>(WrapResidual(range, value - AltCrossPrediction(range, k, s, d[0], d[1], second, third)));
        // Later channels are predicted from the error of the spatial prediction, not from the
        // residual just stored; the walk keeps the same difference.
        if (k < 2) d[k] = value - s;
      }
    }
  }
}

void AltChooseTileCross(AlternativeParams& params, const ChannelRange ranges[3], const Image& image,
                        const std::vector<uint8_t>& spatial) {
  const uint8_t* pixels = reinterpret_cast<const uint8_t*>(image.pixels.data());
  const int32_t* costs = Costs().cost;
  const int32_t width = image.width;
  const int32_t height = image.height;
  const int c0 = params.order[0], c1 = params.order[1], c2 = params.order[2];
  const ChannelRange& r1 = ranges[c1];
  const ChannelRange& r2 = ranges[c2];
  for (int32_t ty = 0; ty < params.tilesY; ++ty) {
    for (int32_t tx = 0; tx < params.tilesX; ++tx) {
      const size_t tile = static_cast<size_t>(ty) * static_cast<size_t>(params.tilesX) + static_cast<size_t>(tx);
      int64_t cost2[kAltSecondWeights] = {};
      int64_t cost3[kAltThirdWeights] = {};
      const TileBounds b = BoundsOf(params, tx, ty, width, height);
      for (int32_t y = b.y0; y < b.y1; ++y) {
        for (int32_t x = b.x0; x < b.x1; ++x) {
          const size_t at = 3 * (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x));
          const int32_t d0 = pixels[at + static_cast<size_t>(c0)] - spatial[at + static_cast<size_t>(c0)];
          const int32_t v1 = pixels[at + static_cast<size_t>(c1)];
          const int32_t s1 = spatial[at + static_cast<size_t>(c1)];
          // This difference is the same whichever second weight wins, so the two weights are
          // searched independently in one pass rather than as pairs.
          const int32_t d1 = v1 - s1;
          const int32_t v2 = pixels[at + static_cast<size_t>(c2)];
          const int32_t s2 = spatial[at + static_cast<size_t>(c2)];
          for (int w = 0; w < kAltSecondWeights; ++w) cost2[w] += ResidualCost(costs, r1, v1, AltCrossPrediction(r1, 1, s1, d0, 0, w, 0));
          for (int w = 0; w < kAltThirdWeights; ++w) cost3[w] += ResidualCost(costs, r2, v2, AltCrossPrediction(r2, 2, s2, d0, d1, 0, w));
        }
      }
      int best2 = 0, best3 = 0;
      for (int w = 1; w < kAltSecondWeights; ++w)
        if (cost2[w] < cost2[best2]) best2 = w;
      for (int w = 1; w < kAltThirdWeights; ++w)
        if (cost3[w] < cost3[best3]) best3 = w;
      // Stored by index without resizing, so both arrays need tilesX * tilesY entries before the
      // call.
      params.tileSecond[tile] = static_cast<uint8_t>(best2);
      params.tileThird[tile] = static_cast<uint8_t>(best3);
    }
  }
}
