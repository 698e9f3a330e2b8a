/* Compresses a generated picture with the rwc C interface, decodes it again
 * and checks that every sample came back; then shows how a damaged file and
 * a too small limit are reported. Exit status 0 when all went as expected. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <rwc/rwc.h>

static int round_trip(const uint8_t* pixels, int32_t width, int32_t height, int channels, int level) {
  uint8_t* file = NULL;
  size_t file_size = 0;
  int status = rwc_encode(pixels, width, height, channels, level, &file, &file_size);
  if (status != RWC_OK) {
    fprintf(stderr, "encode: %s\n", rwc_error_text(status));
    return 0;
  }
  uint8_t* back = NULL;
  int32_t w = 0, h = 0;
  int c = 0;
  status = rwc_decode(file, file_size, 0, 0, &back, &w, &h, &c);
  int ok = status == RWC_OK && w == width && h == height && c == channels &&
           memcmp(back, pixels, (size_t)width * (size_t)height * (size_t)channels) == 0;
  printf("%dx%d, %d channel(s), level %d: %lu bytes -> %lu bytes, %s\n", (int)width, (int)height, channels, level,
         (unsigned long)((size_t)width * (size_t)height * (size_t)channels), (unsigned long)file_size,
         ok ? "identical" : "DIFFERENT");

  /* A limit below the image's size is refused as such. */
  uint8_t* unused = NULL;
  status = rwc_decode(file, file_size, (int64_t)width * height - 1, 0, &unused, &w, &h, &c);
  if (status != RWC_LIMIT_EXCEEDED || unused != NULL) ok = 0;
  /* A damaged file is refused, and nothing is returned. */
  file[file_size / 2] ^= 0x55;
  status = rwc_decode(file, file_size, 0, 0, &unused, &w, &h, &c);
  if (status == RWC_OK || unused != NULL) ok = 0;
  printf("  damaged copy: %s\n", rwc_error_text(status));

  rwc_free(back);
  rwc_free(file);
  return ok;
}

int main(void) {
  enum { kWidth = 97, kHeight = 61 };
  static uint8_t colour[kWidth * kHeight * 3];
  static uint8_t grey[kWidth * kHeight];
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = colour + 3 * (y * kWidth + x);
      p[0] = (uint8_t)(2 * x + y);
      p[1] = (uint8_t)(x * y / 8);
      p[2] = (uint8_t)((x ^ y) & 0xF0);
      grey[y * kWidth + x] = (uint8_t)(x + 3 * y + ((x * 7 + y * 13) % 5));
    }
  }
  printf("rwc %s\n", rwc_version());
  int ok = 1;
  const int levels[] = {0, 1, 9};
  for (size_t i = 0; i < sizeof levels / sizeof levels[0]; ++i) {
    ok &= round_trip(colour, kWidth, kHeight, 3, levels[i]);
    ok &= round_trip(grey, kWidth, kHeight, 1, levels[i]);
  }
  if (rwc_encode(colour, kWidth, kHeight, 2, 0, NULL, NULL) != RWC_INVALID_ARGUMENT) ok = 0;
  return ok ? 0 : 1;
}
