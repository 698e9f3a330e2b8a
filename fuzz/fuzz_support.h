// Shared pieces of the fuzz targets: the encoder run in memory, and the
// lossless check every reader target ends with.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image.h"
#include "image/image_io.h"

// Encodes image as the batch encoder does at the given level (0: default
// decorrelation, 1 to 9: the alternative path), silently, into out. Returns
// false when a stage refuses the image; the image may be rewritten by the
// decorrelator, as in the encoder.
bool EncodeImageToMemory(Image& image, std::vector<uint8_t>& out, int level = 0);

// Prints "target: what" on stderr and aborts, so the fuzzer keeps the input.
[[noreturn]] void FuzzFail(const char* target, const char* what);

// Encodes image at level 0 and decodes the file again; aborts through
// FuzzFail when the file does not decode or gives other pixels. An image the
// encoder refuses (it reports why) passes.
void CheckLosslessRoundTrip(const char* target, Image& image);

// Writes image in format and reads the bytes back (recognised by content);
// aborts through FuzzFail when either fails or the pixels differ.
void CheckWrittenBack(const char* target, const Image& image, ImageFormat format, ImageWriteOptions options);
