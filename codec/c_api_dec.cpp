// The decoding half of the C interface, and what both halves share.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "rwc/codec.h"
#include "rwc/rwc.h"

namespace {

// Wraps DecodeImage for C callers: rwc_decode checks the arguments, decodes, and copies the pixels
// into a malloc buffer that the caller releases with rwc_free. DecodeStatus values are folded here
// into the RWC_ codes that rwc_error_text puts into words, with every status not listed counting
// as corrupt data. The output parameters are written only on success.
int FromDecodeStatus(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::kOk: return RWC_OK;
    case DecodeStatus::kOutOfMemory: return RWC_OUT_OF_MEMORY;
    case DecodeStatus::kLimitExceeded: return RWC_LIMIT_EXCEEDED;
    case DecodeStatus::kUnsupportedPath: return RWC_UNSUPPORTED;
    default: return RWC_CORRUPT_DATA;
  }
}

}  // namespace

extern "C" {

const char* rwc_version(void) { return CodecVersion(); }

int rwc_decode(const uint8_t* data, size_t size, int64_t max_pixels, int64_t max_bytes, uint8_t** pixels,
               int32_t* width, int32_t* height, int* channels) {
  // Null data is accepted only with size 0; the decoder then judges the empty input.
  if ((data == nullptr && size != 0) || !pixels || !width || !height || !channels || max_pixels < 0 || max_bytes < 0)
    return RWC_INVALID_ARGUMENT;
  DecodeOptions options;
  // A limit of 0 keeps the default of DecodeOptions.
  if (max_pixels != 0) options.maxPixels = max_pixels;
  if (max_bytes != 0) options.maxAllocationBytes = max_bytes;
  DecodedImage decoded;
  const DecodeStatus status = DecodeImage(std::span<const uint8_t>(data, size), options, decoded);
  if (status != DecodeStatus::kOk) return FromDecodeStatus(status);
  const Image& image = *decoded.image;
  const int n = image.colour ? 3 : 1;
  const size_t count = image.pixels.size();
  // n is at most 3, so this keeps the product below from wrapping to a short buffer.
  if (count > std::numeric_limits<size_t>::max() / 3) return RWC_OUT_OF_MEMORY;
  auto* out = static_cast<uint8_t*>(std::malloc(count * static_cast<size_t>(n)));
  if (!out) return RWC_OUT_OF_MEMORY;
  uint8_t* p = out;
  for (const Pixel& pixel : image.pixels) {
    // Grey takes only the first channel: two grey pixels fill 2 bytes, two colour pixels 6.
    std::memcpy(p, pixel.c, static_cast<size_t>(n));
    p += n;
  }
  *pixels = out;
  *width = image.width;
  *height = image.height;
  *channels = n;
  return RWC_OK;
}

void rwc_free(void* buffer) { std::free(buffer); }

const char* rwc_error_text(int status) {
  switch (status) {
    case RWC_OK: return "no error";
    case RWC_INVALID_ARGUMENT: return "invalid argument";
    case RWC_OUT_OF_MEMORY: return "out of memory";
    case RWC_LIMIT_EXCEEDED: return "image larger than the decoder's limits";
    case RWC_CORRUPT_DATA: return "not a compressed image, or a damaged one";
    case RWC_UNSUPPORTED: return "made by a coding path this decoder does not support";
    case RWC_ENCODE_FAILED: return "the encoder could not code the image";
  }
  return "unknown error";
}

}  // extern "C"
