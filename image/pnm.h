// Reader of PNM images (ReadPnmBytes in image/image_io.h): P5 and P2 (grey),
// P6 and P3 (colour, red, green, blue per pixel) with maxval 255, and the
// bitmaps P4 and P1 (1 is black, 0 white; read as grey 0 and 255). The
// header is the magic, width, height and (not for bitmaps) maxval as decimal
// numbers separated by whitespace, with '#' comments running to the end of a
// line; binary forms have one whitespace byte before the pixels. Bytes after
// the pixels are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "image/image.h"

// The image of a PNM file, or null when ReadPnmBytes refuses it.
std::unique_ptr<Image> DecodePnm(std::span<const uint8_t> bytes);
