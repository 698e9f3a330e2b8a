// The encoding pipeline behind EncodeImage, for programs that write the file
// themselves.
#pragma once

#include <cstdint>

#include "container/container.h"
#include "rwc/codec.h"

// Threads the encoder runs on for an image of this many pixels when
// requested may be used (below 1: every core): one per kEncoderPixelsPerThread
// pixels, at least one (pixels below 1: as requested). Smaller images are
// coded sooner on fewer threads: on 15 cores, an image of 0.1 to 0.6
// megapixels takes least time on 4 to 10 of them, and longer on all 15
// than on 8.
inline constexpr int64_t kEncoderPixelsPerThread = int64_t{1} << 15;
int EncoderThreads(int requested, int64_t pixels);

// Encodes image as EncodeImage does, into the pieces of its file (out is only
// written on success): a program writes them one after another instead of
// copying the coded streams into one buffer first.
EncodeStatus EncodeImageParts(Image& image, const EncodeOptions& options, CompressedFileParts& out);
