// Reader for Windows bitmaps with the 40-byte info header: 1, 4 and 8 bits per
// pixel with a palette (4 and 8 also run-length encoded), 16 and 32 bits with
// channel masks, 24 bits. Every pixel becomes three channels, red, green, blue.
#pragma once

#include <memory>

#include "image/image.h"
#include "image/raw_image.h"

// Reads a bitmap from the start of source. Returns null when the file is
// refused (too short, wrong magic or header size, unsupported depth or
// compression, zero mask, short data, sizes the file cannot hold).
std::unique_ptr<Image> ReadBitmap(ByteSource& source);
