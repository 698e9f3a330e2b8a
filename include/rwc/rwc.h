/* The rwc lossless image codec: a C interface for programs in C or any
 * language with a C foreign-function interface. Images are 8 bits per sample,
 * rows from the top, samples of a pixel side by side: one per pixel (grey) or
 * three (red, green, blue). Every function may be called from several threads
 * at once on different data. */
#ifndef RWC_RWC_H
#define RWC_RWC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results. rwc_error_text gives an English description of each. */
enum {
  RWC_OK = 0,
  RWC_INVALID_ARGUMENT = 1, /* a null pointer, a size below 1, 0 or 2 channels, a level outside 0 .. 9 */
  RWC_OUT_OF_MEMORY = 2,
  RWC_LIMIT_EXCEEDED = 3,   /* the image is larger than the decoder's limits */
  RWC_CORRUPT_DATA = 4,     /* not a ".rwc" file, or a damaged one */
  RWC_UNSUPPORTED = 5,      /* made by a coding path this decoder does not contain */
  RWC_ENCODE_FAILED = 6     /* the encoder could not code the image */
};

/* Version of the library, "major.minor.patch". */
const char* rwc_version(void);

/* Encodes width x height pixels of channels samples (1 or 3) at level 0 to 9
 * into a new buffer of the bytes of a ".rwc" file. On RWC_OK *out holds the
 * buffer (free it with rwc_free) and *out_size its length; else both are
 * left alone. */
int rwc_encode(const uint8_t* pixels, int32_t width, int32_t height, int channels, int level, uint8_t** out,
               size_t* out_size);

/* Decodes the size bytes of a ".rwc" file into a new buffer of pixels. The
 * image may have at most max_pixels pixels and need at most max_bytes of
 * working memory; 0 for either takes the default (2^28 pixels, 16 GiB). On
 * RWC_OK *pixels holds the buffer (free it with rwc_free), *width, *height
 * and *channels (1 or 3) describe it; else all four are left alone. */
int rwc_decode(const uint8_t* data, size_t size, int64_t max_pixels, int64_t max_bytes, uint8_t** pixels,
               int32_t* width, int32_t* height, int* channels);

/* Frees a buffer of rwc_encode or rwc_decode; null is ignored. */
void rwc_free(void* buffer);

/* A short English description of a result of the functions above. */
const char* rwc_error_text(int status);

#ifdef __cplusplus
}
#endif

#endif /* RWC_RWC_H */
