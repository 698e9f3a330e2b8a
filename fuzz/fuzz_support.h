// Shared piece of the fuzz targets: the encoder run in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image.h"

// Encodes image as the batch encoder does at the given level (0: default
// decorrelation, 1 to 9: the alternative path), silently, into out. Returns
// false when a stage refuses the image; the image may be rewritten by the
// decorrelator, as in the encoder.
bool EncodeImageToMemory(Image& image, std::vector<uint8_t>& out, int level = 0);
