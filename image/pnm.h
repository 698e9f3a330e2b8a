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

#include "image/image_io.h"

// The header of a PNM file: its kind (1 to 6), sizes, maxval (1 for
// bitmaps) and the offset of the first byte after it.
struct PnmHeader {
  int kind = 0;
  int64_t width = 0, height = 0, maxval = 1;
  size_t dataOffset = 0;
};
// Reads the header from the first bytes of a file: kOk, or the status
// ReadPnmBytes gives for that header (kTruncated when the bytes end inside
// it).
ImageStatus ReadPnmHeader(std::span<const uint8_t> bytes, PnmHeader& header);

// The image of a PNM file, or null when ReadPnmBytes refuses it.
std::unique_ptr<Image> DecodePnm(std::span<const uint8_t> bytes);
