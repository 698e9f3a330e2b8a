// The adaptive predictor over several strips at once: the encoder's groups
// of neighbouring strips (independent after row 1) and the decoder's lanes
// of strips of different rows.
#pragma once

#include <cstdint>

#include "decorrelation/adaptive.h"
#include "decorrelation/intercomponent.h"

inline constexpr int kStripGroup = 8;

// Codes channels c0 ... c1 - 1 of rows y0 ... y1 (y0 >= 2) of the strips
// first ... first + count - 1 (count 1 ... kStripGroup; only the last strip of
// the image may be narrower than 12 columns), whose sums are
// strips[0 ... count - 1]: the same residuals and sums as the pixel-by-pixel
// code. The channels are independent of each other, so a group may be coded
// a channel at a time.
void CodeStripGroup(const Image& image, const ChannelRange ranges[3], int c0, int c1, StripAccumulators* strips,
                    int32_t first, int32_t count, int32_t y0, int32_t y1, uint8_t* const planes[3]);

// One strip of one row for RebuildStripLanes. Its pixels hold their residual
// bytes until they are rebuilt.
struct RebuildLane {
  Pixel* row;                       // the strip's row; the row above is row - width
  int32_t x;                        // first column: 1 + 12 s, s >= 1, and x + 12 < width
  StripAccumulators* sums;          // the strip's sums after the row above
  const CoefficientTriple* k;       // the coefficients of the strip's block; null: not transformed
  uint8_t predictor[kStripWidth];   // per column: a fixed predictor or kAdaptivePredictor
};

// Rebuilds count (1 ... kStripGroup) strips of rows y >= 2 column by column
// side by side, with the pixels and sums the one-strip rebuild gives. Every
// neighbour a strip reads must be rebuilt, except that the NE neighbour of
// a strip's last column may be the first pixel of another lane (the strip to
// its right in the row above): every lane's first column is rebuilt before
// any lane's last one. order names the channels' order of
// the inverse transform; channels is 1 or 3.
void RebuildStripLanes(const RebuildLane* lanes, int count, int32_t width, const ChannelRange ranges[3],
                       const int order[3], int channels);
