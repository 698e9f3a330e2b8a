#include "image/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <vector>

namespace {

struct BitmapHeader {
  uint32_t dataOffset = 0;
  int32_t width = 0;
  int32_t height = 0;  // absolute value of the stored height
  bool bottomUp = false;
  uint16_t bitsPerPixel = 0;
  uint32_t compression = 0;
  uint32_t imageSize = 0;
};

enum class Coding { kRows, kRle8, kRle4 };

// Palette entries a 4- or 8-bit bitmap holds: the full count, or what fits
// between the headers and the data offset when that offset is lower. Zero or
// less when the offset leaves no room for one entry.
int64_t PaletteEntries(uint32_t dataOffset, uint32_t fullOffset, int64_t fullCount) {
  if (dataOffset < fullOffset) return (static_cast<int64_t>(dataOffset) - kBitmapHeadersSize) / 4;
  return fullCount;
}

void ReadPalette(const uint8_t* data, int64_t entries, std::vector<Pixel>& palette) {
  palette.resize(static_cast<size_t>(entries));
  for (int64_t i = 0; i < entries; ++i) {
    const uint8_t* e = data + 4 * i;  // blue, green, red, reserved
    palette[static_cast<size_t>(i)] = Pixel{{e[2], e[1], e[0]}};
  }
}

bool IsGreyPalette(const std::vector<Pixel>& palette) {
  return std::all_of(palette.begin(), palette.end(),
                     [](const Pixel& p) { return p.c[0] == p.c[1] && p.c[1] == p.c[2]; });
}

// Channel and luma ranges over every palette entry.
void RangesFromPalette(const std::vector<Pixel>& palette, Image& image) {
  for (int k = 0; k < 3; ++k) {
    image.minRGB[k] = 255;
    image.maxRGB[k] = 0;
  }
  image.lumaMin = 255;
  image.lumaMax = 0;
  for (const Pixel& p : palette) {
    for (int k = 0; k < 3; ++k) {
      image.minRGB[k] = std::min(image.minRGB[k], p.c[k]);
      image.maxRGB[k] = std::max(image.maxRGB[k], p.c[k]);
    }
    const uint8_t luma = Luma(p.c[0], p.c[1], p.c[2]);
    image.lumaMin = std::min(image.lumaMin, luma);
    image.lumaMax = std::max(image.lumaMax, luma);
  }
  image.statsValid = 1;
}

// An index past the entries read takes entry 0, so every pixel keeps a
// colour of the palette (and the palette's ranges stay true).
const Pixel& Entry(const std::vector<Pixel>& palette, unsigned index) {
  return index < palette.size() ? palette[index] : palette[0];
}

struct ChannelMasks {
  uint32_t mask[3] = {0, 0, 0};
  int shift[3] = {0, 0, 0};
};

ChannelMasks ReadMasks(const uint8_t* data) {
  ChannelMasks m;
  for (int k = 0; k < 3; ++k) {
    m.mask[k] = LoadLe32(data + 4 * k);
    m.shift[k] = m.mask[k] ? std::countr_zero(m.mask[k]) : 0;
  }
  return m;
}

Pixel FromMasks(const ChannelMasks& m, uint32_t v) {
  Pixel p;
  for (int k = 0; k < 3; ++k) p.c[k] = static_cast<uint8_t>((v & m.mask[k]) >> m.shift[k]);
  return p;
}

// Decodes rows of uncompressed data; data holds at least rowLength x height bytes.
void DecodeRows(const BitmapHeader& h, const uint8_t* data, uint64_t rowLength, const std::vector<Pixel>& palette,
                const ChannelMasks& masks, Image& image) {
  const size_t width = static_cast<size_t>(h.width);
  for (int32_t r = 0; r < h.height; ++r) {
    const uint8_t* row = data + static_cast<uint64_t>(r) * rowLength;
    const int32_t y = h.bottomUp ? h.height - 1 - r : r;
    Pixel* out = image.pixels.data() + static_cast<size_t>(y) * width;
    switch (h.bitsPerPixel) {
      case 1:
        for (size_t x = 0; x < width; ++x) out[x] = Entry(palette, (row[x >> 3] >> (7 - (x & 7))) & 1u);
        break;
      case 4:
        for (size_t x = 0; x < width; ++x) {
          const uint8_t b = row[x >> 1];
          out[x] = Entry(palette, (x & 1) ? (b & 0x0Fu) : (b >> 4));
        }
        break;
      case 8:
        for (size_t x = 0; x < width; ++x) out[x] = Entry(palette, row[x]);
        break;
      case 16:
        for (size_t x = 0; x < width; ++x) out[x] = FromMasks(masks, LoadLe16(row + 2 * x));
        break;
      case 24:
        for (size_t x = 0; x < width; ++x) out[x] = Pixel{{row[3 * x + 2], row[3 * x + 1], row[3 * x]}};
        break;
      case 32:
        for (size_t x = 0; x < width; ++x) out[x] = FromMasks(masks, LoadLe32(row + 4 * x));
        break;
      default:
        break;
    }
  }
}

// Run-length decoding, always from the bottom row up. Codes that leave the
// picture drop their pixels; decoding stops at the end-of-bitmap code, when
// the position has moved above the top row, or when a code's operands run
// past the end of the data.
void DecodeRunLength(const BitmapHeader& h, std::span<const uint8_t> data, bool fourBits,
                     const std::vector<Pixel>& palette, Image& image) {
  const int64_t width = h.width;
  int64_t x = 0;
  int64_t y = static_cast<int64_t>(h.height) - 1;
  size_t i = 0;
  const size_t n = data.size();
  auto put = [&](unsigned index) {
    if (x >= width) return;  // past the end of the row: dropped, x stays
    image.pixels[static_cast<size_t>(y * width + x)] = Entry(palette, index);
    ++x;
  };
  while (i < n && y >= 0) {
    const uint8_t count = data[i++];
    if (count >= 1) {
      if (i >= n) return;
      const uint8_t c = data[i++];
      for (unsigned k = 0; k < count; ++k) put(fourBits ? ((k & 1) ? (c & 0x0Fu) : (c >> 4)) : c);
      continue;
    }
    if (i >= n) return;
    const uint8_t escape = data[i++];
    if (escape == 0) {  // end of line
      x = 0;
      --y;
    } else if (escape == 1) {  // end of bitmap
      return;
    } else if (escape == 2) {  // delta
      if (n - i < 2) return;
      x += data[i];
      y -= data[i + 1];
      i += 2;
      if (x >= width) {
        x -= width;
        --y;
      }
    } else {  // absolute run of escape pixels
      const size_t bytes = fourBits ? (escape + 1u) / 2u : escape;
      for (unsigned k = 0; k < escape; ++k) {
        const size_t at = i + (fourBits ? k / 2 : k);
        if (at >= n) return;
        const uint8_t b = data[at];
        put(fourBits ? ((k & 1) ? (b & 0x0Fu) : (b >> 4)) : b);
      }
      i += bytes + (bytes & 1u);  // keep codes at even offsets
    }
  }
}

}  // namespace

uint64_t BitmapRowLength(uint16_t bitsPerPixel, int32_t width) {
  const uint64_t w = width > 0 ? static_cast<uint64_t>(width) : 0;
  switch (bitsPerPixel) {
    case 1: return (w + 31) / 32 * 4;
    case 4: return (w + 7) / 8 * 4;
    case 8: return (w + 3) / 4 * 4;
    case 16: return (w + 1) / 2 * 4;
    case 24: return (3 * w + 3) / 4 * 4;
    case 32: return 4 * w;
    default: return 0;
  }
}

std::unique_ptr<Image> ReadBitmap(ByteSource& source) {
  if (source.Remaining() < kBitmapMinimumFileSize) return nullptr;
  uint8_t headers[kBitmapHeadersSize];
  if (source.Read(headers, sizeof headers) != sizeof headers) return nullptr;
  if (LoadLe16(headers) != kBitmapMagic) return nullptr;
  const uint8_t* info = headers + kBitmapFileHeaderSize;
  if (LoadLe32(info) != kBitmapInfoHeaderSize) return nullptr;

  BitmapHeader h;
  h.dataOffset = LoadLe32(headers + 10);
  h.width = static_cast<int32_t>(LoadLe32(info + 4));
  const int64_t storedHeight = static_cast<int32_t>(LoadLe32(info + 8));
  h.bottomUp = storedHeight > 0;
  h.bitsPerPixel = LoadLe16(info + 14);
  h.compression = LoadLe32(info + 16);
  h.imageSize = LoadLe32(info + 20);
  const int64_t height = std::llabs(storedHeight);
  if (h.width < 1 || height < 1 || height > INT32_MAX) return nullptr;
  h.height = static_cast<int32_t>(height);

  // What follows the headers: palette or masks, then the data, by depth.
  const uint64_t rowLength = BitmapRowLength(h.bitsPerPixel, h.width);
  const uint64_t rowsSize = rowLength * static_cast<uint64_t>(h.height);  // below 2^33 x 2^31
  int64_t paletteEntries = 0;
  uint64_t maskBytes = 0;
  Coding coding = Coding::kRows;
  uint64_t dataSize = 0;
  switch (h.bitsPerPixel) {
    case 1:
      paletteEntries = 2;
      break;
    case 4:
      paletteEntries = PaletteEntries(h.dataOffset, 118, 16);
      if (h.compression == 2) coding = Coding::kRle4;
      else if (h.compression != 0) return nullptr;
      break;
    case 8:
      paletteEntries = PaletteEntries(h.dataOffset, 1078, 256);
      if (h.compression == 1) coding = Coding::kRle8;
      else if (h.compression != 0) return nullptr;
      break;
    case 16:
    case 32:
      maskBytes = 12;
      break;
    case 24:
      break;
    default:
      return nullptr;
  }
  const bool paletted = h.bitsPerPixel <= 8;
  if (paletted && paletteEntries <= 0) return nullptr;

  if (coding != Coding::kRows) {
    dataSize = h.imageSize;
  } else if (h.bitsPerPixel == 8) {
    dataSize = rowsSize;
  } else if (h.imageSize != 0) {
    dataSize = h.imageSize;
  } else {
    if (h.compression != 0) return nullptr;
    dataSize = rowsSize;
  }
  // Rows must all be present in the data; a shorter data size cannot be decoded.
  if (coding == Coding::kRows && dataSize < rowsSize) return nullptr;

  // Everything the reads below ask for must be in the file before any pixel
  // memory is taken.
  const uint64_t paletteBytes = static_cast<uint64_t>(paletteEntries) * 4;
  const uint64_t tableBytes = paletteBytes + maskBytes;
  if (tableBytes > source.Remaining() || dataSize > source.Remaining() - tableBytes) return nullptr;
  const uint64_t pixelCount = static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height);
  if (coding != Coding::kRows && pixelCount > kRunLengthPixelFloor && pixelCount / kRunLengthPixelsPerByte > dataSize)
    return nullptr;

  const uint8_t* rest = source.bytes.data() + source.position;
  std::vector<Pixel> palette;
  ChannelMasks masks;
  if (paletted) {
    ReadPalette(rest, paletteEntries, palette);
  } else if (maskBytes) {
    masks = ReadMasks(rest);
    for (uint32_t m : masks.mask) {
      if (h.bitsPerPixel == 16 ? (m & 0xFFFFu) == 0 : m == 0) return nullptr;
    }
  }

  std::unique_ptr<Image> image = CreateImage(h.width, h.height, 1);
  if (!IsValidImage(image.get())) return nullptr;
  if (paletted) {
    if (IsGreyPalette(palette)) image->colour = 0;
    if (h.bitsPerPixel <= 4) RangesFromPalette(palette, *image);
  }
  const uint8_t* data = rest + paletteBytes + maskBytes;
  source.position += static_cast<size_t>(paletteBytes + maskBytes + dataSize);

  if (coding == Coding::kRows) {
    DecodeRows(h, data, rowLength, palette, masks, *image);
  } else {
    DecodeRunLength(h, std::span<const uint8_t>(data, static_cast<size_t>(dataSize)), coding == Coding::kRle4,
                    palette, *image);
  }
  image->source = paletted ? kSourcePalettedBitmap : kSourceTrueColourBitmap;
  return image;
}
