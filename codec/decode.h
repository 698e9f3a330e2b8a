// The decoding pipeline behind DecodeImage: the inverse of every stage of
// the encoder, in the opposite order.
#pragma once

#include <cstdint>

// The largest number of pixels per plane a file may announce: the format's
// stream sizes are 32-bit, and every residual plane holds one byte per pixel.
inline constexpr int64_t kMaxDecodedPixels = INT64_C(0x7FFFFFFF);

// Threads the decoder runs on for an image of this many pixels when
// requested may be used (below 1: every core): one per kDecoderPixelsPerThread
// pixels, at least one. Below that the threads' start and the hand-overs
// between them cost more than they gain.
inline constexpr int64_t kDecoderPixelsPerThread = int64_t{1} << 18;
int DecoderThreads(int requested, int64_t pixels);
