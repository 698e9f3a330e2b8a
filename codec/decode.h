// The decoding pipeline behind DecodeImage: the inverse of every stage of
// the encoder, in the opposite order.
#pragma once

#include <cstdint>

// The largest number of pixels per plane a file may announce: the format's
// stream sizes are 32-bit, and every residual plane holds one byte per pixel.
inline constexpr int64_t kMaxDecodedPixels = INT64_C(0x7FFFFFFF);
