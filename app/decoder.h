// Decoding of one compressed image file held in memory: the inverse of every
// stage of the encoder, in the opposite order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "container/decode_status.h"
#include "image/image.h"

class ThreadPool;

// The largest number of pixels per plane a file may announce: the format's
// stream sizes are 32-bit, and every residual plane holds one byte per pixel.
inline constexpr int64_t kMaxDecodedPixels = INT64_C(0x7FFFFFFF);

// Decodes bytes (a whole ".rwc" file) into out and returns the file's flags
// byte (bit 0: the image came from a bitmap). On failure out is null and the
// status names the first fault found.
DecodeStatus DecodeCompressedImage(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out, uint8_t& flags);
// The same with the pixels rebuilt on pool (null: one thread).
DecodeStatus DecodeCompressedImage(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out, uint8_t& flags,
                                   ThreadPool* pool);
