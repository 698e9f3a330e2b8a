#include "image/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <vector>

#include "image/image_io.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"

namespace {

// Compression field values.
constexpr uint32_t kRgb = 0;
constexpr uint32_t kRle8 = 1;
constexpr uint32_t kRle4 = 2;
constexpr uint32_t kBitFields = 3;
constexpr uint32_t kJpeg = 4;
constexpr uint32_t kPng = 5;
constexpr uint32_t kAlphaBitFields = 6;

// Info header sizes read here.
constexpr uint32_t kCoreHeader = 12;     // OS/2 1.x
constexpr uint32_t kOs2ShortHeader = 16; // OS/2 2.x cut after the bits per pixel
constexpr uint32_t kV2Header = 52;       // red, green, blue masks
constexpr uint32_t kV3Header = 56;       // and alpha
constexpr uint32_t kOs2V2Header = 64;    // OS/2 2.x: compression 3 and 4 mean other codings there
constexpr uint32_t kV4Header = 108;
constexpr uint32_t kV5Header = 124;

enum class Coding { kRows, kRle8, kRle4 };

struct BitmapHeader {
  uint32_t headerSize = 0;
  uint32_t dataOffset = 0;
  int32_t width = 0;
  int32_t height = 0;  // absolute value of the stored height
  bool bottomUp = false;
  uint16_t bitsPerPixel = 0;
  uint32_t compression = 0;
  uint32_t imageSize = 0;
};

// Red, green, blue and alpha masks with each one's shift and largest value.
struct ChannelMasks {
  uint32_t mask[4] = {0, 0, 0, 0};
  int shift[4] = {0, 0, 0, 0};
  uint32_t max[4] = {0, 0, 0, 0};
  bool hasAlpha() const { return mask[3] != 0; }
};

// Checks every mask: contiguous, inside the pixel's bits, at most 8 bits
// wide; red, green and blue not empty.
ImageStatus PrepareMasks(ChannelMasks& m, uint16_t bitsPerPixel) {
  const uint64_t pixelBits = bitsPerPixel >= 32 ? UINT64_C(0xFFFFFFFF) : (UINT64_C(1) << bitsPerPixel) - 1;
  for (int k = 0; k < 4; ++k) {
    const uint32_t mask = m.mask[k];
    if (mask == 0) {
      if (k < 3) return ImageStatus::kBadMasks;
      continue;
    }
    if ((mask & ~pixelBits) != 0) return ImageStatus::kBadMasks;
    const int shift = std::countr_zero(mask);
    const uint32_t value = mask >> shift;
    if ((value & (value + 1)) != 0) return ImageStatus::kBadMasks;  // not one run of ones
    if (std::popcount(value) > 8) return ImageStatus::kWideSamples;
    m.shift[k] = shift;
    m.max[k] = value;
  }
  return ImageStatus::kOk;
}

// A masked sample scaled to 0..255: v * 255 / max, rounded.
inline uint8_t Scaled(uint32_t v, uint32_t max) {
  return static_cast<uint8_t>(max == 255 ? v : (v * 255 + max / 2) / max);
}

void ReadPalette(const uint8_t* data, int64_t entries, size_t entrySize, std::vector<Pixel>& palette) {
  palette.resize(static_cast<size_t>(entries));
  for (int64_t i = 0; i < entries; ++i) {
    const uint8_t* e = data + static_cast<size_t>(i) * entrySize;  // blue, green, red (, reserved)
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

// An index past the entries present takes entry 0, so every pixel keeps a
// colour of the palette (and the palette's ranges stay true).
const Pixel& Entry(const std::vector<Pixel>& palette, unsigned index) {
  return index < palette.size() ? palette[index] : palette[0];
}

// What the alpha samples of a picture were: all at the largest value
// (opaque), all 0 (an unused fourth byte), or mixed.
struct AlphaSeen {
  bool allMax = true;
  bool allZero = true;
};

// Decodes the stored rows [first, last) of uncompressed data; data holds at
// least rowLength x height bytes.
void DecodeRows(const BitmapHeader& h, const uint8_t* data, uint64_t rowLength, const std::vector<Pixel>& palette,
                const ChannelMasks& masks, int32_t first, int32_t last, Image& image, AlphaSeen& alpha) {
  const size_t width = static_cast<size_t>(h.width);
  auto fromMasks = [&](uint32_t v) {
    Pixel p;
    for (int k = 0; k < 3; ++k) p.c[k] = Scaled((v & masks.mask[k]) >> masks.shift[k], masks.max[k]);
    if (masks.hasAlpha()) {
      const uint32_t a = (v & masks.mask[3]) >> masks.shift[3];
      alpha.allMax = alpha.allMax && a == masks.max[3];
      alpha.allZero = alpha.allZero && a == 0;
    }
    return p;
  };
  for (int32_t r = first; r < last; ++r) {
    const uint8_t* row = data + static_cast<uint64_t>(r) * rowLength;
    const int32_t y = h.bottomUp ? h.height - 1 - r : r;
    Pixel* out = image.pixels.data() + static_cast<size_t>(y) * width;
    switch (h.bitsPerPixel) {
      case 1:
        for (size_t x = 0; x < width; ++x) out[x] = Entry(palette, (row[x >> 3] >> (7 - (x & 7))) & 1u);
        break;
      case 2:
        for (size_t x = 0; x < width; ++x) out[x] = Entry(palette, (row[x >> 2] >> (6 - 2 * (x & 3))) & 3u);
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
        for (size_t x = 0; x < width; ++x) out[x] = fromMasks(LoadLe16(row + 2 * x));
        break;
      case 24:
        for (size_t x = 0; x < width; ++x) out[x] = Pixel{{row[3 * x + 2], row[3 * x + 1], row[3 * x]}};
        break;
      case 32:
        for (size_t x = 0; x < width; ++x) out[x] = fromMasks(LoadLe32(row + 4 * x));
        break;
      default:
        break;
    }
  }
}

// Run-length decoding, always from the bottom row up. Codes that leave the
// picture drop their pixels; decoding stops at the end-of-bitmap code, when
// the position has moved above the top row, or when a code's operands run
// past the end of the data. Pixels no code paints stay black.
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

bool IsKnownHeaderSize(uint32_t size) {
  switch (size) {
    case kCoreHeader:
    case kOs2ShortHeader:
    case kBitmapInfoHeaderSize:
    case kV2Header:
    case kV3Header:
    case kOs2V2Header:
    case kV4Header:
    case kV5Header:
      return true;
    default:
      return false;
  }
}

}  // namespace

ImageStatus ReadBitmapBytes(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out, ImageSourceInfo& info,
                            ThreadPool* pool) {
  out.reset();
  info = ImageSourceInfo{};
  info.format = ImageFormat::kBitmap;
  const size_t size = bytes.size();
  const uint8_t* b = bytes.data();
  if (size < 2 || LoadLe16(b) != kBitmapMagic) return ImageStatus::kUnknownFormat;
  if (size < kBitmapFileHeaderSize + 4) return ImageStatus::kTruncated;

  BitmapHeader h;
  h.dataOffset = LoadLe32(b + 10);
  h.headerSize = LoadLe32(b + kBitmapFileHeaderSize);
  if (!IsKnownHeaderSize(h.headerSize)) return ImageStatus::kUnsupportedHeader;
  if (size - kBitmapFileHeaderSize < h.headerSize) return ImageStatus::kTruncated;
  const uint8_t* ih = b + kBitmapFileHeaderSize;

  int64_t storedHeight = 0;
  int64_t width = 0;
  if (h.headerSize == kCoreHeader) {
    width = LoadLe16(ih + 4);
    storedHeight = LoadLe16(ih + 6);  // unsigned: always bottom-up
    h.bitsPerPixel = LoadLe16(ih + 10);
  } else {
    width = static_cast<int32_t>(LoadLe32(ih + 4));
    storedHeight = static_cast<int32_t>(LoadLe32(ih + 8));
    h.bitsPerPixel = LoadLe16(ih + 14);
    if (h.headerSize > kOs2ShortHeader) {  // the short header ends here: no compression
      h.compression = LoadLe32(ih + 16);
      h.imageSize = LoadLe32(ih + 20);
    }
    // The colours-used field is not needed: the palette is sized by the data offset.
  }
  const int64_t height = std::llabs(storedHeight);
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return ImageStatus::kBadHeader;
  h.width = static_cast<int32_t>(width);
  h.height = static_cast<int32_t>(height);
  h.bottomUp = storedHeight > 0;

  // Depth and compression.
  if (h.compression == kJpeg || h.compression == kPng) {
    return h.headerSize == kOs2V2Header ? ImageStatus::kUnsupportedCompression : ImageStatus::kEmbeddedJpegPng;
  }
  if (h.bitsPerPixel == 64) return ImageStatus::kWideSamples;
  const uint16_t bpp = h.bitsPerPixel;
  if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return ImageStatus::kUnsupportedDepth;
  // Earlier builds did not look at the compression of 1-, 16-, 24- and
  // 32-bit bitmaps with an image size: a code that means nothing at these
  // depths (a run-length code, or 3 at 1 and 24 bits) still reads as rows,
  // with the masks after the header at 16 and 32 bits.
  uint32_t compression = h.compression;
  const bool nonsense = compression == kRle8 || compression == kRle4 || compression > kAlphaBitFields ||
                        (compression == kBitFields && (bpp == 1 || bpp == 24));
  if (nonsense && h.imageSize != 0 && h.headerSize == kBitmapInfoHeaderSize &&
      (bpp == 1 || bpp == 16 || bpp == 24 || bpp == 32))
    compression = bpp == 16 || bpp == 32 ? kBitFields : kRgb;
  Coding coding = Coding::kRows;
  bool bitFields = false;
  switch (compression) {
    case kRgb:
      break;
    case kRle8:
      if (bpp != 8) return ImageStatus::kUnsupportedCompression;
      coding = Coding::kRle8;
      break;
    case kRle4:
      if (bpp != 4) return ImageStatus::kUnsupportedCompression;
      coding = Coding::kRle4;
      break;
    case kBitFields:
    case kAlphaBitFields:
      // OS/2 2.x uses 3 for a Huffman coding, not read here.
      if (h.headerSize == kOs2V2Header || (bpp != 16 && bpp != 32)) return ImageStatus::kUnsupportedCompression;
      bitFields = true;
      break;
    default:
      return ImageStatus::kUnsupportedCompression;
  }

  // Masks: in the header from 52 bytes on, else after a 40-byte header; the
  // defaults of 16 and 32 bits without masks are 5-5-5 and 8-8-8.
  ChannelMasks masks;
  size_t tablesEnd = kBitmapFileHeaderSize + h.headerSize;
  if (bpp == 16 || bpp == 32) {
    if (bitFields) {
      const uint8_t* m = ih + kBitmapInfoHeaderSize;
      int count = compression == kAlphaBitFields ? 4 : 3;
      if (h.headerSize == kBitmapInfoHeaderSize) {
        if (size - tablesEnd < 4u * count) return ImageStatus::kTruncated;
        tablesEnd += 4u * count;
      } else if (h.headerSize >= kV3Header) {
        count = 4;
      }
      for (int k = 0; k < count; ++k) masks.mask[k] = LoadLe32(m + 4 * k);
    } else if (bpp == 16) {
      masks.mask[0] = 0x7C00;
      masks.mask[1] = 0x03E0;
      masks.mask[2] = 0x001F;
    } else {
      masks.mask[0] = 0x00FF0000;
      masks.mask[1] = 0x0000FF00;
      masks.mask[2] = 0x000000FF;
    }
    if (ImageStatus s = PrepareMasks(masks, bpp); s != ImageStatus::kOk) return s;
  }

  // The pixel data starts at the offset; for 1 to 8 bits the palette fills
  // the space between the tables and the data, up to 2^bits entries.
  if (h.dataOffset < tablesEnd) return ImageStatus::kBadDataOffset;
  if (h.dataOffset > size) return ImageStatus::kTruncated;
  const bool paletted = bpp <= 8;
  std::vector<Pixel> palette;
  if (paletted) {
    const size_t entrySize = h.headerSize == kCoreHeader ? 3 : 4;
    const int64_t entries = std::min<int64_t>(int64_t{1} << bpp, (h.dataOffset - tablesEnd) / entrySize);
    if (entries < 1) return ImageStatus::kBadDataOffset;
    ReadPalette(b + tablesEnd, entries, entrySize, palette);
  }

  // The data: whole rows for uncompressed pictures, the image size field's
  // bytes (or the rest of the file when it is 0) for run-length ones.
  const size_t available = size - h.dataOffset;
  const uint64_t rowLength = BitmapRowLength(bpp, h.width);
  const uint64_t rowsSize = rowLength * static_cast<uint64_t>(h.height);  // below 2^33 x 2^31
  const uint64_t pixelCount = static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height);
  uint64_t dataSize = 0;
  if (coding == Coding::kRows) {
    if (rowsSize > available) return ImageStatus::kTruncated;
    dataSize = rowsSize;
  } else {
    dataSize = h.imageSize != 0 ? h.imageSize : available;
    if (dataSize > available) return ImageStatus::kTruncated;
    if (pixelCount > kRunLengthPixelFloor && pixelCount / kRunLengthPixelsPerByte > dataSize)
      return ImageStatus::kTruncated;
  }
  if (pixelCount > static_cast<uint64_t>(INT32_MAX)) return ImageStatus::kTooLarge;

  // Rows fill every pixel; runs leave the ones no code paints black.
  std::unique_ptr<Image> image =
      coding == Coding::kRows ? CreateUnsetImage(h.width, h.height, 1) : CreateImage(h.width, h.height, 1);
  if (!IsValidImage(image.get())) return ImageStatus::kTooLarge;
  if (paletted) {
    if (IsGreyPalette(palette)) image->colour = 0;
    if (bpp <= 4) RangesFromPalette(palette, *image);
  }
  const uint8_t* data = b + h.dataOffset;
  AlphaSeen alpha;
  if (coding == Coding::kRows) {
    // Pieces of rows of about kRowPieceBytes on the pool, each noting the
    // alpha it saw.
    constexpr uint64_t kRowPieceBytes = uint64_t{1} << 18;
    const int32_t rowsEach = static_cast<int32_t>(std::clamp<uint64_t>(
        kRowPieceBytes / std::max<uint64_t>(rowLength, 1), 1, static_cast<uint64_t>(h.height)));
    const int64_t pieces = (static_cast<int64_t>(h.height) + rowsEach - 1) / rowsEach;
    std::vector<AlphaSeen> seen(static_cast<size_t>(pieces));
    ParallelFor(pieces > 1 ? pool : nullptr, pieces, [&](int64_t p, int) {
      const auto first = static_cast<int32_t>(p * rowsEach);
      const int32_t last = static_cast<int32_t>(std::min<int64_t>(h.height, first + static_cast<int64_t>(rowsEach)));
      DecodeRows(h, data, rowLength, palette, masks, first, last, *image, seen[static_cast<size_t>(p)]);
    });
    for (const AlphaSeen& a : seen) {
      alpha.allMax = alpha.allMax && a.allMax;
      alpha.allZero = alpha.allZero && a.allZero;
    }
  } else {
    DecodeRunLength(h, std::span<const uint8_t>(data, static_cast<size_t>(dataSize)), coding == Coding::kRle4,
                    palette, *image);
  }
  // Alpha that is used cannot be kept; all opaque is dropped, and an alpha
  // of 0 everywhere is taken for an unused fourth byte.
  if (masks.hasAlpha() && !alpha.allMax && !alpha.allZero) return ImageStatus::kTransparency;
  image->source = paletted ? kSourcePalettedBitmap : kSourceTrueColourBitmap;
  info.paletted = paletted;
  out = std::move(image);
  return ImageStatus::kOk;
}
