// The adaptive predictor's encoder over several strips at once (the strips
// are independent after row 1).
#pragma once

#include <cstdint>

#include "decorrelation/adaptive.h"

inline constexpr int kStripGroup = 8;

// Codes rows y0 ... y1 (y0 >= 2) of the strips first ... first + count - 1
// (count 1 ... kStripGroup; only the last strip of the image may be narrower
// than 12 columns), whose sums are strips[0 ... count - 1]: the same residuals
// and sums as the pixel-by-pixel code.
void CodeStripGroup(const Image& image, const ChannelRange ranges[3], int channels, StripAccumulators* strips,
                    int32_t first, int32_t count, int32_t y0, int32_t y1, uint8_t* const planes[3]);
