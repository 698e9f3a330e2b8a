// The bitmap row layout that the reader and the writer share.
#include "image/bitmap.h"

uint64_t BitmapRowLength(uint16_t bitsPerPixel, int32_t width) {
  const uint64_t w = width > 0 ? static_cast<uint64_t>(width) : 0;
  switch (bitsPerPixel) {
    case 1: return (w + 31) / 32 * 4;
    case 2: return (w + 15) / 16 * 4;
    case 4: return (w + 7) / 8 * 4;
    case 8: return (w + 3) / 4 * 4;
    case 16: return (w + 1) / 2 * 4;
    case 24: return (3 * w + 3) / 4 * 4;
    case 32: return 4 * w;
    default: return 0;
  }
}
