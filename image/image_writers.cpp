#include "image/image_writers.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "image/bitmap.h"
#include "image/raw_image.h"
#include "platform/file.h"

namespace {

// IsValidImage only asks for a non-empty vector. The encoders need the exact count, because
// EncodeBitmap addresses rows by width and height and would run past a shorter vector.
bool HasAllPixels(const Image& image) {
  return IsValidImage(&image) &&
         image.pixels.size() == static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
}

}  // namespace

// The colour must be in the palette: for an absent one, lower_bound gives the insertion point,
// which is the index of another entry or one past the end.
uint8_t PaletteIndex(const std::vector<Pixel>& palette, const Pixel& colour) {
  const auto it = std::lower_bound(palette.begin(), palette.end(), colour,
                                   [](const Pixel& a, const Pixel& b) { return std::memcmp(a.c, b.c, 3) < 0; });
  return static_cast<uint8_t>(it - palette.begin());
}

bool CollectPalette(const Image& image, std::vector<Pixel>& palette) {
  palette.clear();
  // A bit per colour: 2^24 bits, 2 MiB.
  std::vector<uint64_t> seen;
  try {
    seen.assign(size_t{1} << 18, 0);
    // Reserved inside the try block, so the push_back calls below, at most 256, never allocate.
    palette.reserve(257);
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t count = 0;
  for (const Pixel& p : image.pixels) {
    // Colour (1, 2, 3) gives key 66051, which is word 1032, bit 3.
    const uint32_t key = (uint32_t{p.c[0]} << 16) | (uint32_t{p.c[1]} << 8) | p.c[2];
    uint64_t& word = seen[key >> 6];
    const uint64_t bit = uint64_t{1} << (key & 63);
    if (word & bit) continue;
    word |= bit;
    if (++count > 256) {
      palette.clear();
      return false;
    }
    palette.push_back(p);
  }
  std::sort(palette.begin(), palette.end(),
            [](const Pixel& a, const Pixel& b) { return std::memcmp(a.c, b.c, 3) < 0; });
  return true;
}

bool EncodeBitmap(const Image& image, std::vector<uint8_t>& out, bool paletted) {
  out.clear();
  if (!HasAllPixels(image)) return false;
  const bool grey = image.colour == 0;
  std::vector<Pixel> palette;
  // The palette stays empty for grey images and is left empty when collecting fails, so the loop
  // that writes it adds entries only for indexed output. A failure falls back to 24 bits.
  const bool indexed = !grey && paletted && CollectPalette(image, palette);
  const uint16_t bitsPerPixel = grey || indexed ? 8 : 24;
  const uint32_t entries = grey ? 256 : static_cast<uint32_t>(palette.size());
  const uint64_t paletteBytes = grey || indexed ? entries * 4 : 0;
  const uint64_t rowLength = BitmapRowLength(bitsPerPixel, image.width);
  const uint64_t dataSize = rowLength * static_cast<uint64_t>(image.height);
  const uint64_t dataOffset = kBitmapHeadersSize + paletteBytes;
  const uint64_t fileSize = dataOffset + dataSize;
  // The header stores sizes and offsets in 32-bit fields; the file size bounds the other two.
  if (fileSize > UINT32_MAX) return false;
  out.reserve(static_cast<size_t>(fileSize));

  // File header.
  AppendLe16(out, kBitmapMagic);
  AppendLe32(out, static_cast<uint32_t>(fileSize));
  AppendLe32(out, 0);  // two reserved words
  AppendLe32(out, static_cast<uint32_t>(dataOffset));
  // Info header.
  AppendLe32(out, kBitmapInfoHeaderSize);
  AppendLe32(out, static_cast<uint32_t>(image.width));
  AppendLe32(out, static_cast<uint32_t>(image.height));  // positive: bottom row first
  AppendLe16(out, 1);                                     // planes
  AppendLe16(out, bitsPerPixel);
  AppendLe32(out, 0);  // no compression
  AppendLe32(out, static_cast<uint32_t>(dataSize));
  AppendLe32(out, 0);  // horizontal resolution
  AppendLe32(out, 0);  // vertical resolution
  AppendLe32(out, bitsPerPixel == 8 ? entries : 0);  // colours used
  AppendLe32(out, bitsPerPixel == 8 ? entries : 0);  // colours important
  if (grey) {
    for (int v = 0; v < 256; ++v) {
      const uint8_t g = static_cast<uint8_t>(v);
      out.insert(out.end(), {g, g, g, 0});
    }
  }
  for (const Pixel& p : palette) out.insert(out.end(), {p.c[2], p.c[1], p.c[0], 0});
  const size_t width = static_cast<size_t>(image.width);
  // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits take 15 bytes, so 1 is added.
  const size_t padding = static_cast<size_t>(rowLength) - (bitsPerPixel == 8 ? width : 3 * width);
  // y is signed so that the loop can end at -1.
  for (int32_t y = image.height - 1; y >= 0; --y) {
    const Pixel* row = image.pixels.data() + static_cast<size_t>(y) * width;
    for (size_t x = 0; x < width; ++x) {
      if (grey) {
        out.push_back(row[x].c[0]);
      } else if (indexed) {
        out.push_back(PaletteIndex(palette, row[x]));
      } else {
        out.insert(out.end(), {row[x].c[2], row[x].c[1], row[x].c[0]});
      }
    }
    out.insert(out.end(), padding, 0);
  }
  return true;
}

namespace {

std::string PnmHead(const Image& image, bool grey) {
  return std::string(grey ? "P5" : "P6") + "\n" + std::to_string(image.width) + " " + std::to_string(image.height) +
         "\n255\n";
}

}  // namespace

bool EncodePnm(const Image& image, bool grey, std::vector<uint8_t>& out) {
  out.clear();
  if (!HasAllPixels(image)) return false;
  const std::string header = PnmHead(image, grey);
  out.reserve(header.size() + image.pixels.size() * (grey ? 1 : 3));
  out.insert(out.end(), header.begin(), header.end());
  for (const Pixel& p : image.pixels) {
    if (grey) {
      out.push_back(p.c[0]);
    } else {
      out.insert(out.end(), p.c, p.c + 3);
    }
  }
  return true;
}

bool WritePnm(const Image& image, bool grey, File& file) {
  if (!HasAllPixels(image)) return false;
  const std::string header = PnmHead(image, grey);
  if (file.Write(header.data(), header.size()) != header.size()) return false;
  if (!grey) {
    static_assert(sizeof(Pixel) == 3, "a colour image's pixels are the file's bytes");
    const size_t bytes = 3 * image.pixels.size();
    return file.Write(image.pixels.data(), bytes) == bytes;
  }
  const auto width = static_cast<size_t>(image.width);
  std::vector<uint8_t> row;
  try {
    row.resize(width);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t at = 0; at < image.pixels.size(); at += width) {
    for (size_t x = 0; x < width; ++x) row[x] = image.pixels[at + x].c[0];
    if (file.Write(row.data(), width) != width) return false;
  }
  return true;
}
