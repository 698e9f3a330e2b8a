// Reader of Windows bitmaps (ReadBitmapBytes in image/image_io.h).
//
// File header (14 bytes: "BM", file size, two reserved words, offset of the
// pixel data), then an info header of 12 bytes (OS/2 1.x: 16-bit sizes,
// 3-byte palette entries), 16 (OS/2 2.x up to the bits per pixel, no
// compression) or of 40, 52, 56, 64 (OS/2 2.x), 108 or 124 bytes
// (size, width, height, planes, bits per pixel, compression, image size,
// resolutions, colours used, colours important, then red, green, blue and
// alpha masks from 52 and 56 bytes on). With compression 3 or 6 and a
// 40-byte header, three or four masks follow the header. Then the palette of
// 1-, 2-, 4- and 8-bit bitmaps (entries blue, green, red, reserved) and the
// pixel data at the file header's offset. A positive height stores the bottom
// row first; run-length data is always decoded from the bottom row up.
//
// The palette is what lies between the tables and the pixel data, up to
// 2^bits entries; a palette index past the entries present takes entry 0.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kBitmapFileHeaderSize = 14;
inline constexpr uint32_t kBitmapInfoHeaderSize = 40;
inline constexpr size_t kBitmapHeadersSize = kBitmapFileHeaderSize + kBitmapInfoHeaderSize;  // 54

// Run-length data can describe a large picture with few bytes. Beyond this
// many pixels a run-length bitmap must carry at least one data byte per
// kRunLengthPixelsPerByte pixels (an encoded run of 255 pixels takes two), so
// that a tiny hostile file cannot make the reader take gigabytes.
inline constexpr uint64_t kRunLengthPixelFloor = uint64_t{1} << 24;
inline constexpr uint64_t kRunLengthPixelsPerByte = 256;

// Bytes in one stored row of uncompressed data: whole bytes, filled up to a
// multiple of 4. 0 for an unsupported depth.
uint64_t BitmapRowLength(uint16_t bitsPerPixel, int32_t width);
