// Context coding of the residual planes on the alternative path: an adaptive
// binary range coder, with the contexts taken from the magnitudes of the
// residuals around each one. In place of one static code per plane it learns
// how residuals are spread where the image is flat and where it is busy, and
// codes long stretches of zeros in a small fraction of a bit each.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "alternative/alternative_model.h"

// Codes the residuals of the channel planes (signed bytes, width * height
// each, plane c = channel c) in the layout's order: pixels in raster order,
// in every pixel the channels in params.order, only the first in a grey walk.
// Appends the coded bytes to out. False when memory runs out.
bool AltCodeResiduals(const AlternativeParams& params, int32_t width, int32_t height, const uint8_t* const planes[3],
                      std::vector<uint8_t>& out);

// Rebuilds the channel planes from coded bytes (any bytes decode; bytes after
// the end read as 0). In a grey walk the planes of the channels at positions
// 1 and 2 are 0. False when memory runs out.
bool AltDecodeResiduals(const AlternativeParams& params, int32_t width, int32_t height, std::span<const uint8_t> coded,
                        uint8_t* const planes[3]);

// The same residuals written into pixels (three bytes per pixel, width *
// height pixels): channel c's residual in byte c of its pixel, as
// AltDecodeWalkInPlace takes them.
bool AltDecodeResidualsInto(const AlternativeParams& params, int32_t width, int32_t height,
                            std::span<const uint8_t> coded, uint8_t* pixels);
