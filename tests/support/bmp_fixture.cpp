/*
 * Writes a bitmap file field by field into a byte vector and packs pixel values into rows for its
 * data part. BuildBmp copies header values as given, even when they contradict the data, so that
 * broken files can be made. PackRows and GreyPalette supply matching data and palette, which the
 * caller puts into the fixture.
 */
#include "support/bmp_fixture.h"

#include "image/raw_image.h"

namespace {

// Little-endian fields as the image formats store them (16-bit values cut to
// their low bits, as a writer of a broken file may give them).
void Put16(std::vector<uint8_t>& out, uint32_t v) { AppendLe16(out, static_cast<uint16_t>(v)); }
void Put32(std::vector<uint8_t>& out, uint32_t v) { AppendLe32(out, v); }

}  // namespace

std::vector<uint8_t> BuildBmp(const BmpFixture& fixture) {
  const bool hasMasks = (fixture.bitsPerPixel == 16 || fixture.bitsPerPixel == 32) && fixture.writeMasks;
  // Four bytes for each palette entry and 12 for three masks. With the 54 header bytes, two
  // entries and no masks place the pixels at 62.
  const uint32_t tables = static_cast<uint32_t>(fixture.palette.size() * 4) + (hasMasks ? 12u : 0u);
  const uint32_t offset = fixture.dataOffset.value_or(54 + tables);
  std::vector<uint8_t> out;
  out.push_back(fixture.magic[0]);
  out.push_back(fixture.magic[1]);
  // The file size follows the bytes really written, even if dataOffset or imageSize is overridden.
  Put32(out, static_cast<uint32_t>(54 + tables + fixture.data.size() + fixture.trailer.size()));
  Put32(out, 0);
  Put32(out, offset);
  Put32(out, fixture.infoHeaderSize);
  Put32(out, static_cast<uint32_t>(fixture.width));
  // A negative height is stored in two's complement, which marks a top-down image.
  Put32(out, static_cast<uint32_t>(fixture.height));
  Put16(out, 1);
  Put16(out, fixture.bitsPerPixel);
  Put32(out, fixture.compression);
  Put32(out, fixture.imageSize.value_or(static_cast<uint32_t>(fixture.data.size())));
  Put32(out, 2835);
  Put32(out, 2835);
  Put32(out, static_cast<uint32_t>(fixture.palette.size()));
  Put32(out, 0);
  for (const Pixel& p : fixture.palette) out.insert(out.end(), {p.c[2], p.c[1], p.c[0], 0});
  if (hasMasks)
    for (uint32_t m : fixture.masks) Put32(out, m);
  out.insert(out.end(), fixture.data.begin(), fixture.data.end());
  out.insert(out.end(), fixture.trailer.begin(), fixture.trailer.end());
  return out;
}

std::vector<uint8_t> PackRows(const std::vector<uint32_t>& values, int32_t width, int32_t height,
                              uint16_t bitsPerPixel, bool bottomUp) {
  const size_t w = static_cast<size_t>(width);
  const size_t used = (w * bitsPerPixel + 7) / 8;
  // Three pixels of 24 bits use 9 bytes, and the row is padded to 12.
  const size_t stride = (used + 3) / 4 * 4;
  std::vector<uint8_t> out(stride * static_cast<size_t>(height), 0);
  for (int32_t y = 0; y < height; ++y) {
    const size_t stored = static_cast<size_t>(bottomUp ? height - 1 - y : y);
    uint8_t* row = out.data() + stored * stride;
    for (size_t x = 0; x < w; ++x) {
      const uint32_t v = values[static_cast<size_t>(y) * w + x];
      switch (bitsPerPixel) {
        // The leftmost pixel goes into the highest bit, and at 4 bits into the high half of the
        // byte.
        case 1: row[x / 8] |= static_cast<uint8_t>((v & 1) << (7 - x % 8)); break;
        case 4: row[x / 2] |= static_cast<uint8_t>((v & 15) << (x % 2 ? 0 : 4)); break;
        case 8: row[x] = static_cast<uint8_t>(v); break;
        case 16:
          row[2 * x] = static_cast<uint8_t>(v);
          row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
          break;
        case 24:
          row[3 * x] = static_cast<uint8_t>(v);            // blue
          row[3 * x + 1] = static_cast<uint8_t>(v >> 8);   // green
          row[3 * x + 2] = static_cast<uint8_t>(v >> 16);  // red
          break;
        case 32:
          for (int b = 0; b < 4; ++b) row[4 * x + b] = static_cast<uint8_t>(v >> (8 * b));
          break;
        default: break;
      }
    }
  }
  return out;
}

std::vector<Pixel> GreyPalette(int count) {
  std::vector<Pixel> palette;
  for (int i = 0; i < count; ++i) {
    // Four entries give 0, 85, 170 and 255. A single entry is set to 0, as the formula would
    // divide by zero.
    const uint8_t g = static_cast<uint8_t>(count > 1 ? i * 255 / (count - 1) : 0);
    palette.push_back(Pixel{{g, g, g}});
  }
  return palette;
}
