// Writers of decoded images in common formats, for the decoder program and
// tools: Windows bitmap (grey as 8 bits with the identity grey palette, colour
// as 24 bits or as 8 bits with a palette, both bottom-up with the 40-byte info header) and binary PNM
// (P5 grey or P6 colour, maxval 255).
#pragma once

#include <cstdint>
#include <vector>

#include "image/image.h"
#include "image/image_io.h"

class File;

// Replaces out with the bitmap file of image. With paletted, a colour image
// of at most 256 colours is written as 8 bits with those colours in
// ascending order as its palette. False (out empty) when the image is not
// valid or its file would not fit the format's 32-bit sizes.
bool EncodeBitmap(const Image& image, std::vector<uint8_t>& out, bool paletted = false);

// The index of colour in a palette made by CollectPalette (which holds it).
uint8_t PaletteIndex(const std::vector<Pixel>& palette, const Pixel& colour);

// Replaces out with a P5 file of channel 0 (grey) or a P6 file of all three
// channels. False (out empty) when the image is not valid.
bool EncodePnm(const Image& image, bool grey, std::vector<uint8_t>& out);

// Writes the bytes EncodePnm makes to file without a copy of the whole file
// in memory: the header, then a colour image's pixels straight from the
// image, a grey one's a row at a time. False when the image is not valid or
// a write fails.
bool WritePnm(const Image& image, bool grey, File& file);
