// Builds bitmap, PNG and PNM files in memory for tests and fuzz seeds: every
// bitmap header size, compression and mask layout, PNG of every colour type
// and bit depth (through libspng), and the six PNM kinds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"

struct BitmapFile {
  uint32_t headerSize = 40;  // 12, 40, 52, 56, 64, 108 or 124
  int32_t width = 1;
  int32_t height = 1;  // as stored: positive bottom-up, negative top-down
  uint16_t bitsPerPixel = 24;
  uint32_t compression = 0;
  std::vector<Pixel> palette;         // stored blue, green, red (, 0)
  std::array<uint32_t, 4> masks{};    // red, green, blue, alpha
  bool masksAfterHeader = false;      // 40-byte header: 3 masks (4 with compression 6) follow it
  std::vector<uint8_t> data;          // the pixel data as stored
  size_t gap = 0;                     // bytes of 0xEE between the tables and the data
  std::optional<uint32_t> imageSize;  // default: data size
  uint32_t coloursUsed = 0;
};

std::vector<uint8_t> BuildBitmapFile(const BitmapFile& desc);

// Packs rows of values at a bitmap depth (1 to 32 bits; values are indices or
// pixel words, 24 bits: 0xRRGGBB), each row padded to 4 bytes, the bottom row
// first when bottomUp.
std::vector<uint8_t> PackBitmapRows(const std::vector<uint32_t>& values, int32_t width, int32_t height,
                                    uint16_t bitsPerPixel, bool bottomUp);

struct PngFile {
  uint32_t width = 1;
  uint32_t height = 1;
  uint8_t colourType = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
  uint8_t bitDepth = 8;
  bool interlaced = false;
  std::vector<uint32_t> samples;  // per pixel, channel after channel, top row first
  std::vector<Pixel> palette;
  std::vector<uint8_t> paletteAlpha;       // tRNS of a palette image
  std::optional<uint16_t> transparentGrey;  // tRNS of a grey image
  std::optional<std::array<uint16_t, 3>> transparentColour;  // tRNS of an RGB image
  bool gama = false, srgb = false, iccp = false, chrm = false;
};

// The PNG file, or empty when libspng refuses the description.
std::vector<uint8_t> BuildPngFile(const PngFile& desc);

// A PNM file: header text "P<kind> width height [maxval]" then the samples,
// as binary bytes (kinds 4 to 6; kind 4 packs 8 pixels a byte) or decimal
// text (kinds 1 to 3).
std::vector<uint8_t> BuildPnmFile(int kind, int32_t width, int32_t height, int maxval,
                                  const std::vector<uint32_t>& samples);
