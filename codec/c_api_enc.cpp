// The encoding half of the C interface.
#include <cstdlib>
#include <cstring>
#include <new>

#include "rwc/codec.h"
#include "rwc/rwc.h"

// Compresses tightly packed 8-bit pixels for C callers: they are widened into a three-channel
// Image, coded by EncodeImage, and the bytes copied into a malloc buffer, which rwc_free can
// release. The outputs are set only on success.
extern "C" int rwc_encode(const uint8_t* pixels, int32_t width, int32_t height, int channels, int level, uint8_t** out,
                          size_t* out_size) {
  if (!pixels || !out || !out_size || width < 1 || height < 1 || (channels != 1 && channels != 3) || level < 0 ||
      level > 9)
    return RWC_INVALID_ARGUMENT;
  std::unique_ptr<Image> image = CreateImage(width, height, channels == 3 ? 1 : 0);
  if (!image) return RWC_OUT_OF_MEMORY;
  const uint8_t* p = pixels;
  for (Pixel& pixel : image->pixels) {
    if (channels == 3) {
      std::memcpy(pixel.c, p, 3);
    } else {
      // Grey is repeated in all three channels, so a sample of 90 becomes 90, 90, 90.
      pixel.c[0] = pixel.c[1] = pixel.c[2] = p[0];
    }
    p += channels;
  }
  EncodeOptions options;
  options.level = level;
  EncodedFile encoded;
  EncodeStatus status;
  try {
    status = EncodeImage(*image, options, encoded);
  } catch (const std::bad_alloc&) {
    // An allocation failure becomes a status, since C callers cannot catch it.
    status = EncodeStatus::kOutOfMemory;
  }
  if (status == EncodeStatus::kOutOfMemory) return RWC_OUT_OF_MEMORY;
  if (status != EncodeStatus::kOk) return RWC_ENCODE_FAILED;
  // malloc(0) may return null, which would read as out of memory.
  auto* buffer = static_cast<uint8_t*>(std::malloc(encoded.bytes.empty() ? 1 : encoded.bytes.size()));
  if (!buffer) return RWC_OUT_OF_MEMORY;
  std::memcpy(buffer, encoded.bytes.data(), encoded.bytes.size());
  *out = buffer;
  *out_size = encoded.bytes.size();
  return RWC_OK;
}
