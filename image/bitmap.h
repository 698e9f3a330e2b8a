// Reader for Windows bitmaps with the 40-byte info header: 1, 4 and 8 bits per
// pixel with a palette (4 and 8 also run-length encoded), 16 and 32 bits with
// channel masks, 24 bits. Every pixel becomes three channels, red, green, blue.
//
// Layout read, with no seeking: file header (14 bytes: "BM", file size, two
// reserved words, data offset), info header (40 bytes: header size, width,
// height, planes, bits per pixel, compression, image size, two resolutions,
// colours used, colours important), then the palette (entries blue, green,
// red, reserved) for 1, 4 and 8 bits or three masks (red, green, blue) for 16
// and 32 bits, then the pixel data. The data offset only sizes the palette of
// 4- and 8-bit bitmaps. A positive height stores the bottom row first;
// run-length data is always decoded from the bottom row up.
#pragma once

#include <cstdint>
#include <memory>

#include "image/image.h"
#include "image/raw_image.h"

inline constexpr size_t kBitmapFileHeaderSize = 14;
inline constexpr uint32_t kBitmapInfoHeaderSize = 40;
inline constexpr size_t kBitmapHeadersSize = kBitmapFileHeaderSize + kBitmapInfoHeaderSize;  // 54
// A bitmap file must be longer than 58 bytes.
inline constexpr size_t kBitmapMinimumFileSize = 59;

// Run-length data can describe a large picture with few bytes. Beyond this
// many pixels a run-length bitmap must carry at least one data byte per
// kRunLengthPixelsPerByte pixels (an encoded run of 255 pixels takes two), so
// that a tiny hostile file cannot make the reader take gigabytes.
inline constexpr uint64_t kRunLengthPixelFloor = uint64_t{1} << 24;
inline constexpr uint64_t kRunLengthPixelsPerByte = 256;

// Bytes in one stored row of uncompressed data: whole bytes, filled up to a
// multiple of 4. 0 for an unsupported depth.
uint64_t BitmapRowLength(uint16_t bitsPerPixel, int32_t width);

// Reads a bitmap from the start of source. Returns null when the file is
// refused: 58 bytes or fewer, wrong magic or header size, width or height
// below 1, unsupported depth or compression, a zero mask, a data offset that
// leaves no room for one palette entry, data shorter than the rows need, any
// read that the file cannot satisfy. Palette indices past the entries read
// take entry 0; run-length codes that leave the picture or run past the data
// stop or drop pixels as their comments say.
std::unique_ptr<Image> ReadBitmap(ByteSource& source);
