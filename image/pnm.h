// Reader of binary PNM images with maxval 255: P5 (grey, one byte per pixel)
// and P6 (colour, red, green, blue per pixel). The header is the magic, width,
// height and maxval as decimal numbers separated by whitespace, with '#'
// comments running to the end of a line, and one whitespace byte before the
// pixels. Bytes after the pixels are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "image/image.h"

// The image of a P5 (colour 0, three equal channels) or P6 (colour 1) file,
// source 0, no statistics. Null for another magic or maxval, a size that is
// not positive or does not fit 32 bits, or pixels the bytes do not hold.
std::unique_ptr<Image> DecodePnm(std::span<const uint8_t> bytes);
