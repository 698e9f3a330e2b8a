// Builds Windows bitmap files in memory for tests: any depth, compression,
// palette, masks and header values, including ones a reader must refuse.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "image/image.h"

struct BmpFixture {
  int32_t width = 1;
  int32_t height = 1;  // as stored: positive bottom-up, negative top-down
  uint16_t bitsPerPixel = 24;
  uint32_t compression = 0;
  std::vector<Pixel> palette;            // red, green, blue; stored blue, green, red, 0
  std::array<uint32_t, 3> masks = {};    // stored for 16 and 32 bits (unless writeMasks is false)
  bool writeMasks = true;
  std::vector<uint8_t> data;             // the pixel data as stored
  std::optional<uint32_t> dataOffset;    // default: 54 + palette + masks
  std::optional<uint32_t> imageSize;     // default: data size
  uint32_t infoHeaderSize = 40;
  uint8_t magic[2] = {'B', 'M'};
  std::vector<uint8_t> trailer;          // bytes appended after the data
};

std::vector<uint8_t> BuildBmp(const BmpFixture& fixture);

// Uncompressed rows of values (row-major, top row first) at the given depth,
// each row padded to 4 bytes, stored bottom row first when bottomUp. Values
// are palette indices (1, 4, 8 bits), the pixel word (16, 32 bits) or
// 0xRRGGBB (24 bits).
std::vector<uint8_t> PackRows(const std::vector<uint32_t>& values, int32_t width, int32_t height,
                              uint16_t bitsPerPixel, bool bottomUp);

// A grey palette of count entries: entry i is (i, i, i) scaled to 0..255.
std::vector<Pixel> GreyPalette(int count);
