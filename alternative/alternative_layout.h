// Split layout of the residual planes on the alternative path. The entropy
// coder gives every plane one static code; sorting the residuals into three
// planes by the activity around them (small, middle, large residuals nearby)
// gives each class of residuals its own code. The class of a residual depends
// only on residuals before it, so a decoder sorts them back as it reads.
#pragma once

#include <cstdint>

#include "alternative/alternative_model.h"

// Largest activity a residual can have.
inline constexpr int32_t kAltMaxActivity = 20 * 128;

// Residuals in the layout order: pixels in raster order, in every pixel the
// channels in coding order (only the first for a grey image). Activity of the
// residual of channel c at coding position k, pixel (x, y), from the channel
// planes (signed bytes, row-major): 2|R(W)| + 2|R(N)| + the magnitudes of the
// twelve residuals NW, NE, NN, WW, NNE, NWW, NEE, NNW, NNWW, NNEE, WWW, NNN of
// channel c (0 outside the image), plus 2|R| of the channels at positions
// k - 1 and 0 (when k >= 1, k = 2) of the same pixel. Class 0 when the
// activity is below splitLow, 1 below splitHigh, else 2; the residual goes to
// the next free byte of the plane of its class, or of the planes after it
// (cyclically) when that plane holds width * height residuals already. Unused
// bytes are 0.

// Chooses the thresholds for the channel planes of an encoded image by the
// estimated code length of the classes; false when the plain layout (plane c
// holds channel c) is estimated smaller. Sets params.split, splitLow and
// splitHigh. Effort 0: the best pair of a quick screen of many pairs,
// estimated over every fourth row; 1: the best of the screen's three best.
// Below 0: the plain layout.
// estimate, when given, receives the estimated code length in bits of the
// layout chosen (scaled to the whole image when rows were skipped).
bool AltChooseSplit(AlternativeParams& params, int32_t width, int32_t height, uint8_t* const planes[3], int effort,
                    double* estimate = nullptr);

// Rearranges the channel planes into the split layout, in place. False when
// out of memory (the planes are then unchanged).
bool AltSplitPlanes(const AlternativeParams& params, int32_t width, int32_t height, uint8_t* const planes[3]);

// Rebuilds the channel planes (out, width * height bytes each) from planes in
// the split layout. For a grey image the planes of the second and third
// channels are 0. False when an unused byte is not 0 (or memory runs out).
bool AltJoinPlanes(const AlternativeParams& params, int32_t width, int32_t height, const uint8_t* const planes[3],
                   uint8_t* const out[3]);
