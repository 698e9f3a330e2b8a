#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "container/container.h"
#include "image/image_io.h"
#include "image/image_writers.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"
#include "platform/file.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"

namespace {

using S = ImageStatus;

// Keeps the three results of one read together. The image is null after a refusal, so a test must
// establish that status is kOk before it follows the pointer; this is why most status checks
// before pixel checks are ASSERT and not EXPECT.
struct Read {
  ImageStatus status;
  std::unique_ptr<Image> image;
  ImageSourceInfo info;
};

// The reader receives no file name, so the format can come from the bytes alone. Each call starts
// with a fresh info, so warnings of an earlier read cannot be counted again.
Read ReadBytes(const std::vector<uint8_t>& bytes) {
  Read r;
  r.status = ReadImageFromMemory(bytes, r.image, r.info);
  return r;
}

// Needs a count of at least 1, because entry 0 is always adjusted. Entries may repeat by chance,
// so count is an upper limit on the number of different colours.
std::vector<Pixel> RandomPalette(std::mt19937& rng, size_t count) {
  std::vector<Pixel> palette(count);
  for (Pixel& p : palette)
    for (uint8_t& c : p.c) c = static_cast<uint8_t>(rng());
  // Red becomes odd and green even, so the two always differ: 0x10, 0x10 turns into 0x11, 0x10.
  // Entry 0 can then be told apart from a pixel that was never written and stayed black.
  palette[0].c[0] |= 1;  // not black, not grey
  palette[0].c[1] &= 0xFE;
  return palette;
}

// The standard scaling of a sample of a mask of max: round(v * 255 / max).
uint8_t Scale(uint32_t v, uint32_t max) { return static_cast<uint8_t>(std::lround(v * 255.0 / max)); }

// ---- Bitmaps: every header size at every depth it has, both row orders ----

TEST(BitmapHeaders, EveryHeaderSizeDepthAndRowOrder) {
  std::mt19937 rng(14);
  // Counts the files really built, so that a skip condition that grows too wide fails the test at
  // the end and does not quietly shrink it.
  int checked = 0;
  for (uint32_t header : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u}) {
    const bool core = header == 12;
    for (uint16_t bits : {1, 2, 4, 8, 16, 24, 32}) {
      // The 12-byte header is tried at 1, 4, 8 and 24 bits, which leaves four files for it.
      if (core && (bits == 2 || bits == 16 || bits == 32)) continue;
      for (bool bottomUp : {true, false}) {
        if (core && !bottomUp) continue;  // the 12-byte header's height is unsigned
        // Widths from 1 to 13 give rows that end inside a byte at the low depths and rows that
        // need different amounts of padding. Width is drawn before height, and changing the order
        // of draws changes all the content that follows.
        const int32_t w = 1 + static_cast<int32_t>(rng() % 13), h = 1 + static_cast<int32_t>(rng() % 5);
        BitmapFile desc;
        desc.headerSize = header;
        desc.width = w;
        // A negative height marks the rows as stored from the top down; the picture itself still
        // has h rows.
        desc.height = bottomUp ? h : -h;
        desc.bitsPerPixel = bits;
        // The palette has all 2^bits entries, so any masked random value is a valid index here.
        // Short palettes have their own test below.
        if (bits <= 8) desc.palette = RandomPalette(rng, size_t{1} << bits);
        std::vector<uint32_t> values(static_cast<size_t>(w * h));
        std::vector<Pixel> expected(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
          const uint32_t r = static_cast<uint32_t>(rng());
          if (bits <= 8) {
            // Keeps the low bits of the random number: at 4 bits the mask is 15 and the index lies
            // between 0 and 15.
            values[i] = r & ((1u << bits) - 1);
            expected[i] = desc.palette[values[i]];
          } else if (bits == 16) {  // no masks: 5-5-5
            // Bit 15 is kept clear because 5-5-5 does not use it. A channel is scaled from 0..31
            // to 0..255, for example 16 * 255 / 31 = 131.6, which rounds to 132.
            values[i] = r & 0x7FFF;
            expected[i] = Pixel{{Scale((r >> 10) & 31, 31), Scale((r >> 5) & 31, 31), Scale(r & 31, 31)}};
          } else if (bits == 24) {
            values[i] = r & 0xFFFFFF;
            expected[i] = Pixel{{uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)}};
          } else {  // no masks: 8-8-8, the top byte unused
            // The random top byte goes into the file but not into the expected pixel. A reader
            // that took it for alpha would report transparency and fail the status check.
            values[i] = r;
            expected[i] = Pixel{{uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)}};
          }
        }
        // The packer must get the same row order that the sign of the height announces. The
        // expected pixels run from the top row down in both cases, so one list serves both orders.
        desc.data = PackBitmapRows(values, w, h, bits, bottomUp);
        const std::string what = std::to_string(header) + "-byte header, " + std::to_string(bits) + " bits, " +
                                 (bottomUp ? "bottom-up" : "top-down");
        Read r = ReadBytes(BuildBitmapFile(desc));
        ASSERT_EQ(r.status, S::kOk) << what << ": " << ImageStatusText(r.status);
        EXPECT_EQ(r.info.format, ImageFormat::kBitmap);
        EXPECT_EQ(r.info.paletted, bits <= 8) << what;
        EXPECT_EQ(r.image->source, bits <= 8 ? kSourcePalettedBitmap : kSourceTrueColourBitmap) << what;
        EXPECT_EQ(r.image->pixels, expected) << what;
        ++checked;
      }
    }
  }
  // Four depths in one row order for the 12-byte header, then seven header sizes with seven depths
  // in two row orders each: 4 + 7 * 14 = 102 files.
  EXPECT_EQ(checked, 4 + 7 * 14);
}

// Masks at any position and of any width up to 8 bits, in the header or
// after it, with compression 3 or 6, scaled the standard way.
TEST(BitmapHeaders, MasksAnyPositionAndWidth) {
  struct Case {
    uint16_t bits;
    uint32_t header;
    uint32_t compression;
    // Red, green, blue and alpha in that order. The first three must not be zero, because the
    // expected values are found by counting trailing zero bits, which is undefined for 0. An alpha
    // mask of 0 means there is no alpha.
    std::array<uint32_t, 4> masks;
  };
  const Case cases[] = {
      {16, 40, 3, {0xF800, 0x07E0, 0x001F, 0}},      // 5-6-5
      {16, 40, 3, {0x7C00, 0x03E0, 0x001F, 0}},      // 5-5-5
      {16, 56, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}},  // 4-4-4-4, opaque
      {16, 108, 3, {0x0003, 0x001C, 0x01E0, 0}},     // 2, 3, 4 bits, low and odd places
      {16, 52, 3, {0x8000, 0x4000, 0x0001, 0}},      // 1-bit channels
      {16, 40, 6, {0x7C00, 0x03E0, 0x001F, 0x8000}},  // 1-5-5-5 with alpha after the header
      {32, 40, 3, {0x00FF0000, 0x0000FF00, 0x000000FF, 0}},
      {32, 124, 3, {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000}},
      {32, 56, 3, {0xFF000000, 0x00FF0000, 0x0000FF00, 0}},
      {32, 108, 3, {0x3F800000, 0x007F0000, 0x0000003F, 0}},  // 7, 7, 6 bits
      {32, 40, 6, {0x0000FF00, 0x00FF0000, 0xFF000000, 0x000000FF}},
      {32, 124, 6, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}},
      {16, 108, 6, {0x0F00, 0x00F0, 0x000F, 0xF000}},
  };
  std::mt19937 rng(6);
  for (const Case& c : cases) {
    for (bool after : {false, true}) {
      // Runs each case exactly once: the masks follow a 40-byte header, while the larger headers
      // hold them inside.
      if (after != (c.header == 40)) continue;
      const int32_t w = 5, h = 3;
      BitmapFile desc;
      desc.headerSize = c.header;
      desc.width = w;
      desc.height = h;
      desc.bitsPerPixel = c.bits;
      desc.compression = c.compression;
      desc.masks = c.masks;
      desc.masksAfterHeader = after;
      std::vector<uint32_t> values(static_cast<size_t>(w * h));
      std::vector<Pixel> expected(values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        // Bits that belong to no mask stay random, so the test also shows that they do not leak
        // into a channel. For 16-bit pixels the value is cut to what two bytes can hold.
        uint32_t v = static_cast<uint32_t>(rng()) & (c.bits == 16 ? 0xFFFFu : 0xFFFFFFFFu);
        // Sets every alpha bit, since a random alpha would make the reader refuse the file for
        // transparency. Without an alpha mask this changes nothing.
        v |= c.masks[3];  // opaque
        values[i] = v;
        for (int k = 0; k < 3; ++k) {
          const uint32_t m = c.masks[static_cast<size_t>(k)];
          const int shift = __builtin_ctz(m);
          // Moves the channel down to bit 0 and scales by the mask's own maximum. With mask 0x07E0
          // the shift is 5 and the maximum 63, so a channel value of 32 gives 32 * 255 / 63 =
          // 129.5, rounded to 130. A 1-bit channel gives 0 or 255.
          expected[i].c[k] = Scale((v & m) >> shift, m >> shift);
        }
      }
      desc.data = PackBitmapRows(values, w, h, c.bits, true);
      Read r = ReadBytes(BuildBitmapFile(desc));
      ASSERT_EQ(r.status, S::kOk) << c.bits << " bits, header " << c.header << ", masks " << std::hex << c.masks[0];
      EXPECT_EQ(r.image->pixels, expected) << c.bits << " bits, header " << c.header << ", masks " << std::hex
                                           << c.masks[0];
    }
  }
}

TEST(BitmapHeaders, AlphaOpaqueDroppedUsedRefusedZeroIgnored) {
  struct Case {
    const char* what;
    // One alpha for each pixel of the 2 x 2 picture, in reading order.
    std::vector<uint32_t> alphas;
    ImageStatus status;
  };
  // A zero alpha counts as an unused byte when all pixels have it. A single zero among opaque
  // pixels is real transparency, so the reader cannot decide from one pixel alone.
  const Case cases[] = {
      {"all opaque", {255, 255, 255, 255}, S::kOk},
      {"all zero: an unused byte", {0, 0, 0, 0}, S::kOk},
      {"one pixel half transparent", {255, 255, 128, 255}, S::kTransparency},
      {"opaque and clear", {255, 0, 255, 255}, S::kTransparency},
  };
  for (const Case& c : cases) {
    for (uint32_t header : {40u, 56u, 124u}) {
      BitmapFile desc;
      desc.headerSize = header;
      desc.width = 2;
      desc.height = 2;
      desc.bitsPerPixel = 32;
      // Behind the 40-byte header compression 6 announces four masks, alpha included. The larger
      // headers have room for the alpha mask and use compression 3.
      desc.compression = header == 40 ? 6 : 3;
      desc.masksAfterHeader = header == 40;
      desc.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
      std::vector<uint32_t> values;
      // Places the alpha in the top byte above a fixed colour, so 128 gives 0x80102030.
      for (uint32_t a : c.alphas) values.push_back(a << 24 | 0x102030);
      desc.data = PackBitmapRows(values, 2, 2, 32, true);
      Read r = ReadBytes(BuildBitmapFile(desc));
      EXPECT_EQ(r.status, c.status) << c.what << ", header " << header;
      if (r.status == S::kOk) {
        // The colour must survive unchanged even where the alpha was zero; it is neither blackened
        // nor multiplied by the alpha.
        EXPECT_EQ(r.image->pixels[3], (Pixel{{0x10, 0x20, 0x30}})) << c.what;
      }
    }
  }
  EXPECT_STREQ(ImageStatusText(S::kTransparency), "has transparency, which is not kept");
}

// Uncompressed rows are decoded in pieces on a pool: the same image, or the
// same refusal, as on one thread, at every depth, stored either way up, with
// alpha seen in one piece only.
TEST(BitmapHeaders, RowsDecodedOnAPoolMatchOneThread) {
  ThreadPool pool(4);
  std::mt19937 rng(31);
  struct Case {
    const char* what;
    int32_t width, height;  // height as stored
    uint16_t bits;
    int transparentAt;  // a pixel whose alpha is half, or -1
    ImageStatus status;
  };
  const Case cases[] = {
      {"24 bits bottom-up", 1031, 517, 24, -1, S::kOk},
      {"24 bits top-down", 700, -600, 24, -1, S::kOk},
      {"8 bits", 1201, 1001, 8, -1, S::kOk},
      {"1 bit", 3001, 999, 1, -1, S::kOk},
      {"32 bits opaque", 1000, 300, 32, -1, S::kOk},
      {"32 bits, one pixel in the last rows half transparent", 1000, 300, 32, 299 * 1000 + 7, S::kTransparency},
      {"32 bits, one pixel in the first rows half transparent", 1000, -300, 32, 3, S::kTransparency},
  };
  for (const Case& c : cases) {
    const int32_t rows = std::abs(c.height);
    BitmapFile desc;
    desc.width = c.width;
    desc.height = c.height;
    desc.bitsPerPixel = c.bits;
    if (c.bits <= 8) {
      desc.palette.resize(size_t{1} << c.bits);
      for (Pixel& p : desc.palette)
        for (uint8_t& v : p.c) v = static_cast<uint8_t>(rng());
    }
    if (c.bits == 32) {
      desc.headerSize = 56;
      desc.compression = 3;
      desc.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    }
    std::vector<uint32_t> values(static_cast<size_t>(c.width) * rows);
    for (size_t i = 0; i < values.size(); ++i) {
      const uint32_t v = static_cast<uint32_t>(rng());
      values[i] = c.bits <= 8 ? v & ((1u << c.bits) - 1) : c.bits == 24 ? v & 0xFFFFFF : v | 0xFF000000;
      if (static_cast<int>(i) == c.transparentAt) values[i] = (values[i] & 0xFFFFFF) | 0x80000000;
    }
    desc.data = PackBitmapRows(values, c.width, rows, c.bits, c.height > 0);
    const std::vector<uint8_t> bytes = BuildBitmapFile(desc);
    std::unique_ptr<Image> one, pieces;
    ImageSourceInfo oneInfo, piecesInfo;
    ASSERT_EQ(ReadBitmapBytes(bytes, one, oneInfo), c.status) << c.what;
    ASSERT_EQ(ReadBitmapBytes(bytes, pieces, piecesInfo, &pool), c.status) << c.what;
    if (c.status != S::kOk) continue;
    EXPECT_EQ(pieces->pixels, one->pixels) << c.what;
    EXPECT_EQ(pieces->colour, one->colour) << c.what;
    EXPECT_EQ(pieces->source, one->source) << c.what;
    EXPECT_EQ(pieces->statsValid, one->statsValid) << c.what;
    EXPECT_EQ(piecesInfo.paletted, oneInfo.paletted) << c.what;
  }
}

TEST(BitmapHeaders, PaletteShortGapAndCoreEntries) {
  std::mt19937 rng(9);
  // Short palettes (3 of 256 entries, 1 of 2), a gap before the data, and
  // 3-byte entries of the 12-byte header; an index past the entries takes entry 0.
  struct Case {
    uint32_t header;
    uint16_t bits;
    size_t entries;
    size_t gap;
  };
  const Case cases[] = {{40, 8, 3, 0}, {124, 8, 3, 0}, {40, 1, 1, 0}, {40, 4, 16, 37}, {108, 8, 256, 100},
                        {12, 8, 5, 0}, {12, 4, 16, 2}, {40, 2, 3, 0}};
  for (const Case& c : cases) {
    BitmapFile desc;
    desc.headerSize = c.header;
    // Seven pixels leave the last used byte of a row partly filled at 1, 2 and 4 bits.
    desc.width = 7;
    desc.height = 2;
    desc.bitsPerPixel = c.bits;
    desc.palette = RandomPalette(rng, c.entries);
    desc.gap = c.gap;
    std::vector<uint32_t> values(14);
    std::vector<Pixel> expected(14);
    for (size_t i = 0; i < values.size(); ++i) {
      // The index may lie beyond the entries written: at 8 bits with 3 entries, 200 is a likely
      // kind of value.
      values[i] = static_cast<uint32_t>(rng()) & ((1u << c.bits) - 1);
      // Such an index is expected to give entry 0, which is never black, so a reader that left
      // those pixels black would fail.
      expected[i] = desc.palette[values[i] < c.entries ? values[i] : 0];
    }
    desc.data = PackBitmapRows(values, 7, 2, c.bits, true);
    Read r = ReadBytes(BuildBitmapFile(desc));
    const std::string what = std::to_string(c.header) + "/" + std::to_string(c.bits) + "/" + std::to_string(c.entries);
    ASSERT_EQ(r.status, S::kOk) << what;
    // Without a gap the data offset ends the palette, so the fallback to entry 0 can be checked.
    // The cases with a gap have full palettes, so the loop below still compares all of their
    // pixels.
    if (c.gap == 0) {
      EXPECT_EQ(r.image->pixels, expected) << what;
    }
    // With a gap, the gap's bytes are read as further palette entries up to
    // 2^bits (the palette is what lies before the data); indices below the
    // entries written still give their colours.
    for (size_t i = 0; i < values.size(); ++i)
      if (values[i] < c.entries) {
        EXPECT_EQ(r.image->pixels[i], expected[i]) << what << " at " << i;
      }
  }
}

TEST(BitmapHeaders, RunLengthWithLargerHeaders) {
  // RLE8 and RLE4 behind a 124-byte header: run, delta, end of line, absolute run, end of bitmap.
  std::mt19937 rng(10);
  for (uint32_t header : {52u, 108u, 124u}) {
    BitmapFile desc;
    desc.headerSize = header;
    desc.width = 4;
    desc.height = 3;
    desc.bitsPerPixel = 8;
    desc.compression = 1;
    // Sixteen entries cover the indices of the 8-bit stream, the highest being 11, and every
    // possible 4-bit index of the second stream.
    desc.palette = RandomPalette(rng, 16);
    // bottom row: 2 x entry 5, delta (1, 1) to x 3 row 1, entry 7; end of line; absolute 9 10 11; end.
    desc.data = {2, 5, 0, 2, 1, 1, 1, 7, 0, 0, 0, 3, 9, 10, 11, 0, 0, 1};
    // The 0 after index 11 pads the absolute run of three bytes to an even length. Without it the
    // closing pair 0, 1 would be read one byte out of step.
    Read r = ReadBytes(BuildBitmapFile(desc));
    ASSERT_EQ(r.status, S::kOk) << header;
    // Pixels that the delta jumps over or that an early end of line leaves out are expected to be
    // black, not palette entry 0.
    const Pixel black{};
    const std::vector<Pixel> expected = {desc.palette[9], desc.palette[10], desc.palette[11], black,  // top row
                                         black, black, black, desc.palette[7],
                                         desc.palette[5], desc.palette[5], black, black};
    EXPECT_EQ(r.image->pixels, expected) << header;
    desc.bitsPerPixel = 4;
    desc.compression = 2;
    // A 4-bit run alternates between the two halves of its byte, so three pixels of 0x12 are 1, 2,
    // 1.
    desc.data = {3, 0x12, 0, 1};
    r = ReadBytes(BuildBitmapFile(desc));
    ASSERT_EQ(r.status, S::kOk) << header;
    // The stream starts with the bottom row, and in a 4 x 3 picture stored from the top down that
    // row begins at pixel 8.
    EXPECT_EQ(r.image->pixels[8], desc.palette[1]);
    EXPECT_EQ(r.image->pixels[9], desc.palette[2]);
    EXPECT_EQ(r.image->pixels[10], desc.palette[1]);
  }
}

TEST(BitmapHeaders, Refusals) {
  struct Case {
    const char* what;
    BitmapFile desc;
    ImageStatus status;
  };
  // Makes a 2 x 2 file that each case then spoils in one respect, so the status can be traced to
  // that one change.
  auto base = [](uint32_t header, uint16_t bits, uint32_t compression) {
    BitmapFile s;
    s.headerSize = header;
    s.width = 2;
    s.height = 2;
    s.bitsPerPixel = bits;
    s.compression = compression;
    if (bits <= 8) s.palette.assign(size_t{1} << bits, Pixel{{1, 2, 3}});
    // Two 24-bit pixels take 6 bytes, padded to 8, so two rows need exactly 16; two rows at 32
    // bits need 16 as well. Up to that depth the data is long enough and a refusal has another
    // cause.
    s.data.assign(16, 0);
    return s;
  };
  // The meaning of a compression number depends on the header size: 4 is RLE24 behind the 64-byte
  // header but JPEG behind the 124-byte one. The 64-bit case has too little data as well, yet the
  // depth must be what is reported.
  std::vector<Case> cases = {
      {"OS/2 2.x Huffman", base(64, 1, 3), S::kUnsupportedCompression},
      {"OS/2 2.x RLE24", base(64, 24, 4), S::kUnsupportedCompression},
      {"JPEG in a 124-byte header", base(124, 24, 4), S::kEmbeddedJpegPng},
      {"PNG in a 108-byte header", base(108, 32, 5), S::kEmbeddedJpegPng},
      {"64 bits", base(124, 64, 0), S::kWideSamples},
      {"bit fields at 8 bits", base(124, 8, 3), S::kUnsupportedCompression},
  };
  BitmapFile wide = base(56, 32, 3);
  // Each mask is 10 bits wide, more than the 8 bits a channel of a pixel can keep.
  wide.masks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0};
  cases.push_back({"10-bit samples", wide, S::kWideSamples});
  BitmapFile wideAlpha = base(124, 32, 3);
  // The alpha mask has 9 bits, and its lowest, bit 23, also belongs to the third mask. The width
  // is expected to be reported here rather than the overlap.
  wideAlpha.masks = {0x0000FF, 0x00FF00, 0xFF0000, 0xFF800000};
  cases.push_back({"overlapping 9-bit alpha", wideAlpha, S::kWideSamples});
  BitmapFile holed = base(108, 16, 3);
  // 0x0015 is 10101 in binary, so its bits are not contiguous and a shift and a maximum would not
  // describe the channel.
  holed.masks = {0x7C00, 0x03E0, 0x0015, 0};
  cases.push_back({"mask with holes", holed, S::kBadMasks});
  BitmapFile empty = base(52, 16, 3);
  // A zero mask is accepted for alpha but not for a colour channel.
  empty.masks = {0x7C00, 0, 0x001F, 0};
  cases.push_back({"empty green mask", empty, S::kBadMasks});
  BitmapFile cut = base(124, 24, 0);
  cut.data.resize(15);
  cases.push_back({"rows one byte short", cut, S::kTruncated});
  for (const Case& c : cases) {
    Read r = ReadBytes(BuildBitmapFile(c.desc));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << ImageStatusText(r.status);
    EXPECT_EQ(r.image, nullptr) << c.what;
  }
  // A header cut short.
  std::vector<uint8_t> bytes = BuildBitmapFile(base(124, 24, 0));
  // Keeps the 14-byte file header and 100 of the 124 header bytes, so the cut falls inside the
  // header and not in the pixel data.
  bytes.resize(14 + 100);
  EXPECT_EQ(ReadBytes(bytes).status, S::kTruncated);
}

// ---- PNG ----

struct PngCase {
  const char* what;
  // The numbers are PNG's own: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGB with alpha.
  uint8_t colourType;
  uint8_t bitDepth;
  bool interlaced;
};

TEST(PngRead, EveryColourTypeAndDepth) {
  const PngCase cases[] = {
      {"grey 1", 0, 1, false},      {"grey 2", 0, 2, false},    {"grey 4", 0, 4, true},
      {"grey 8", 0, 8, false},      {"grey 8 interlaced", 0, 8, true}, {"RGB 8", 2, 8, false},
      {"RGB 8 interlaced", 2, 8, true}, {"palette 1", 3, 1, false}, {"palette 2", 3, 2, true},
      {"palette 4", 3, 4, false},   {"palette 8", 3, 8, true},  {"grey+alpha opaque", 4, 8, false},
      {"RGBA opaque", 6, 8, true},
  };
  std::mt19937 rng(11);
  for (const PngCase& c : cases) {
    PngFile desc;
    desc.width = 1 + rng() % 17;
    desc.height = 1 + rng() % 9;
    desc.colourType = c.colourType;
    desc.bitDepth = c.bitDepth;
    desc.interlaced = c.interlaced;
    const uint32_t channels = c.colourType == 2 ? 3 : c.colourType == 4 ? 2 : c.colourType == 6 ? 4 : 1;
    // The largest sample value at this depth, which is also the value of a fully opaque alpha.
    const uint32_t top = (1u << c.bitDepth) - 1;
    if (c.colourType == 3) desc.palette = RandomPalette(rng, size_t{1} << c.bitDepth);
    std::vector<Pixel> expected;
    for (uint32_t p = 0; p < desc.width * desc.height; ++p) {
      Pixel px;
      for (uint32_t k = 0; k < channels; ++k) {
        const bool alpha = (c.colourType == 4 && k == 1) || (c.colourType == 6 && k == 3);
        // Alpha samples stay at the maximum, because any lower value would have the file refused
        // for transparency.
        const uint32_t v = alpha ? top : static_cast<uint32_t>(rng()) & top;
        desc.samples.push_back(v);
        // The division is exact at 1, 2, 4 and 8 bits, as 1, 3, 15 and 255 all divide 255; a 4-bit
        // 9 gives 153. No rounding rule is involved, unlike the bitmap masks.
        if (!alpha && k < 3) px.c[k] = static_cast<uint8_t>(v * 255 / top);
      }
      // A palette pixel has one sample, so the last one pushed is its index. This replaces the
      // scaled value set in the loop above.
      if (c.colourType == 3) px = desc.palette[desc.samples.back()];
      if (c.colourType == 0 || c.colourType == 4) px.c[1] = px.c[2] = px.c[0];
      expected.push_back(px);
    }
    const std::vector<uint8_t> file = BuildPngFile(desc);
    ASSERT_FALSE(file.empty()) << c.what;
    Read r = ReadBytes(file);
    ASSERT_EQ(r.status, S::kOk) << c.what << ": " << ImageStatusText(r.status);
    EXPECT_EQ(r.info.format, ImageFormat::kPng);
    EXPECT_EQ(r.info.paletted, c.colourType == 3) << c.what;
    EXPECT_TRUE(r.info.warnings.empty()) << c.what;
    EXPECT_EQ(r.image->colour, (c.colourType == 0 || c.colourType == 4) ? 0 : 1) << c.what;
    EXPECT_EQ(r.image->source, c.colourType == 3 ? kSourcePalettedPng : kSourcePng) << c.what;
    EXPECT_EQ(r.image->pixels, expected) << c.what;
  }
}

TEST(PngRead, RefusalsAndWarnings) {
  // Despite its name it builds any colour type: 3 x 2 pixels with all samples at their maximum.
  // Alpha therefore starts out opaque, and palette pixels point at the highest index.
  auto grey = [](uint8_t depth, uint8_t type = 0) {
    PngFile s;
    s.width = 3;
    s.height = 2;
    s.colourType = type;
    s.bitDepth = depth;
    const uint32_t channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
    s.samples.assign(6 * channels, (1u << depth) - 1);
    return s;
  };
  struct Case {
    const char* what;
    PngFile desc;
    ImageStatus status;
  };
  std::vector<Case> cases;
  cases.push_back({"16-bit grey", grey(16), S::kWideSamples});
  cases.push_back({"16-bit RGB", grey(16, 2), S::kWideSamples});
  PngFile ga = grey(8, 4);
  // With two samples a pixel, sample 3 is the alpha of the second pixel.
  ga.samples[3] = 7;
  cases.push_back({"grey+alpha with a clear pixel", ga, S::kTransparency});
  PngFile rgba = grey(8, 6);
  // With four samples a pixel, sample 23 is the alpha of the sixth and last one. 254 is one step
  // below opaque, so a reader that stops early or allows a tolerance fails.
  rgba.samples[23] = 254;
  cases.push_back({"RGBA almost opaque", rgba, S::kTransparency});
  PngFile trnsGrey = grey(8);
  trnsGrey.samples[2] = 9;
  trnsGrey.transparentGrey = 9;
  cases.push_back({"tRNS grey colour used", trnsGrey, S::kTransparency});
  PngFile trnsUnused = grey(8);
  // The transparent grey is 9 but all samples are 255. Declaring a transparent colour is no reason
  // to refuse a file as long as no pixel uses it.
  trnsUnused.transparentGrey = 9;
  cases.push_back({"tRNS grey colour unused", trnsUnused, S::kOk});
  PngFile pal = grey(2, 3);
  pal.palette = {Pixel{{1, 2, 3}}, Pixel{{4, 5, 6}}, Pixel{{7, 8, 9}}, Pixel{{10, 11, 12}}};
  // The samples are all 3 at this point, which is the entry with alpha 0.
  pal.paletteAlpha = {255, 255, 255, 0};
  cases.push_back({"palette entry used is clear", pal, S::kTransparency});
  // Moves the pixels to entry 1, which is opaque. The case added before holds its own copy and
  // keeps its samples.
  pal.samples.assign(6, 1);
  cases.push_back({"palette clear entry unused", pal, S::kOk});
  for (const Case& c : cases) {
    const std::vector<uint8_t> file = BuildPngFile(c.desc);
    ASSERT_FALSE(file.empty()) << c.what;
    Read r = ReadBytes(file);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << ImageStatusText(r.status);
    EXPECT_EQ(r.image != nullptr, c.status == S::kOk) << c.what;
  }

  // Colour-space chunks are dropped with one warning line naming them.
  PngFile spaces = grey(8, 2);
  spaces.gama = spaces.chrm = true;
  Read r = ReadBytes(BuildPngFile(spaces));
  ASSERT_EQ(r.status, S::kOk);
  ASSERT_EQ(r.info.warnings.size(), 1u);
  EXPECT_EQ(r.info.warnings[0], "colour-space chunks dropped (gAMA, cHRM); the pixel values are kept");
  spaces = grey(8);
  spaces.srgb = true;
  r = ReadBytes(BuildPngFile(spaces));
  ASSERT_EQ(r.info.warnings.size(), 1u);
  // The brackets are part of the searched text, so it matches when this chunk is the sole one
  // named.
  EXPECT_NE(r.info.warnings[0].find("(sRGB)"), std::string::npos);
  spaces.srgb = false;
  spaces.iccp = true;
  r = ReadBytes(BuildPngFile(spaces));
  ASSERT_EQ(r.info.warnings.size(), 1u);
  EXPECT_NE(r.info.warnings[0].find("(iCCP)"), std::string::npos);

  // Damage: every truncation, and a flipped byte in the image data (CRC).
  const std::vector<uint8_t> whole = BuildPngFile(grey(8, 2));
  // The loop ends before the cut that would leave out just IEND, so the longest prefix also lacks
  // the last checksum byte of the chunk before it. The shortest one is empty.
  for (size_t n = 0; n < whole.size() - 12; ++n) {  // the last 12 bytes are IEND
    Read cut = ReadBytes(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n)));
    EXPECT_NE(cut.status, S::kOk) << "cut at " << n;
    EXPECT_EQ(cut.image, nullptr);
  }
  std::vector<uint8_t> flipped = whole;
  // Counted from the end, 12 bytes are IEND and 4 are the checksum of the chunk before, so this
  // byte is the fourth from the end of that chunk's data. The stored checksum is left alone and no
  // longer fits.
  flipped[whole.size() - 20] ^= 0x40;
  EXPECT_NE(ReadBytes(flipped).status, S::kOk);
}

// CRC-32 of a PNG chunk's type and data.
uint32_t ChunkCrc(const uint8_t* p, size_t n) {
  // The register starts with all bits set and is inverted at the end, as PNG's checksum requires.
  // With n = 0 the result is 0.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial is
    // mixed in exactly when the bit shifted out is 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

TEST(PngRead, HugeHeaderRefusedBeforeAllocation) {
  // A header announcing w x h RGB pixels over a few bytes of data: refused by
  // the deflate bound before the pixel buffer (gigabytes) is taken, while a
  // size whose rows the data can hold still reads.
  struct Case {
    uint32_t width, height;
    ImageStatus status;
  };
  // The first size needs 2.7 billion bytes of pixels and the second about 201 million, far beyond
  // what deflate can expand from a few bytes. The 1 x 1 case goes through the same patching and
  // must read, which shows that the patching itself does not break the file.
  const Case cases[] = {{30000, 30000, S::kTruncated}, {1u << 20, 64, S::kTruncated}, {1, 1, S::kOk}};
  PngFile small;
  small.width = 1;
  small.height = 1;
  small.samples = {1, 2, 3};
  const std::vector<uint8_t> base = BuildPngFile(small);
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = base;
    for (int k = 0; k < 4; ++k) {
      // IHDR's fields start after 8 signature bytes, 4 length bytes and 4 type bytes, so width is
      // at 16 and height at 20. Both are stored high byte first: 30000 becomes 00 00 75 30.
      bytes[16 + static_cast<size_t>(k)] = static_cast<uint8_t>(c.width >> (24 - 8 * k));
      bytes[20 + static_cast<size_t>(k)] = static_cast<uint8_t>(c.height >> (24 - 8 * k));
    }
    // The checksum covers type and data, 17 bytes from offset 12, and is stored right behind them
    // at 29. Without this update the file could be refused for its checksum, and the test would
    // say nothing about size.
    const uint32_t crc = ChunkCrc(bytes.data() + 12, 17);  // "IHDR" and its 13 bytes
    for (int k = 0; k < 4; ++k) bytes[29 + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    EXPECT_EQ(ReadBytes(bytes).status, c.status) << c.width << " x " << c.height;
  }
}

TEST(PngWrite, RoundTripsGreyColourAndPalette) {
  std::mt19937 rng(12);
  // Kind 0 is grey, 1 has random colours, 2 draws from at most 200 colours and 3 from at most 300.
  for (int kind = 0; kind < 4; ++kind) {
    const int32_t w = 1 + static_cast<int32_t>(rng() % 40), h = 1 + static_cast<int32_t>(rng() % 20);
    auto image = CreateImage(w, h, kind == 0 ? 0 : 1);
    const auto palette = RandomPalette(rng, kind == 3 ? 300 : 200);
    for (Pixel& p : image->pixels) {
      if (kind == 0) {
        p.c[0] = p.c[1] = p.c[2] = static_cast<uint8_t>(rng());
      } else if (kind == 1) {
        for (uint8_t& c : p.c) c = static_cast<uint8_t>(rng());
      } else {
        p = palette[rng() % palette.size()];
      }
    }
    for (bool paletted : {false, true}) {
      std::vector<uint8_t> png;
      ASSERT_EQ(WriteImageToMemory(*image, ImageFormat::kPng, ImageWriteOptions{paletted}, png), S::kOk);
      Read r = ReadBytes(png);
      ASSERT_EQ(r.status, S::kOk) << kind;
      EXPECT_EQ(r.image->pixels, image->pixels) << kind << " " << paletted;
      // A palette only when asked for and at most 256 colours are used.
      std::vector<Pixel> used;
      // Whether a palette is possible is worked out from the picture and not from its kind. A
      // small picture of kind 1 or 3 can have 256 colours or fewer, since the size is random too.
      const bool few = CollectPalette(*image, used);
      EXPECT_EQ(r.info.paletted, paletted && few) << kind;
      if (!paletted || !few) {
        // Offset 25 follows the width at 16, the height at 20 and the bit depth at 24.
        EXPECT_EQ(png[25], kind == 0 ? 0 : 2) << kind;  // the IHDR colour type
      } else {
        EXPECT_EQ(png[25], 3) << kind;
      }
    }
  }
}

TEST(BitmapWrite, PalettedWhenAskedAndFewColours) {
  std::mt19937 rng(13);
  auto image = CreateImage(9, 4, 1);
  const auto palette = RandomPalette(rng, 5);
  for (Pixel& p : image->pixels) p = palette[rng() % 5];
  std::vector<uint8_t> bmp;
  ASSERT_EQ(WriteImageToMemory(*image, ImageFormat::kBitmap, ImageWriteOptions{true}, bmp), S::kOk);
  EXPECT_EQ(bmp[28], 8);  // bits per pixel
  Read r = ReadBytes(bmp);
  ASSERT_EQ(r.status, S::kOk);
  EXPECT_TRUE(r.info.paletted);
  EXPECT_EQ(r.image->pixels, image->pixels);
  // The buffer still holds the 8-bit file, so the writer has to replace its content. If it
  // appended, byte 28 would still read 8.
  ASSERT_EQ(WriteImageToMemory(*image, ImageFormat::kBitmap, ImageWriteOptions{false}, bmp), S::kOk);
  EXPECT_EQ(bmp[28], 24);
  // More than 256 colours stay at 24 bits.
  for (size_t i = 0; i < image->pixels.size(); ++i) image->pixels[i] = Pixel{{uint8_t(i), 7, 9}};
  auto many = CreateImage(300, 1, 1);
  // The high byte of i goes into the second channel, so 256 gives 0, 1, 1 and differs from 0, 0, 1
  // for i = 0. All 300 pixels are different and a palette of 256 cannot hold them.
  for (int i = 0; i < 300; ++i) many->pixels[static_cast<size_t>(i)] = Pixel{{uint8_t(i), uint8_t(i >> 8), 1}};
  ASSERT_EQ(WriteImageToMemory(*many, ImageFormat::kBitmap, ImageWriteOptions{true}, bmp), S::kOk);
  EXPECT_EQ(bmp[28], 24);
  r = ReadBytes(bmp);
  ASSERT_EQ(r.status, S::kOk);
  EXPECT_EQ(r.image->pixels, many->pixels);
}

// ---- PNM ----

TEST(PnmRead, EveryKind) {
  std::mt19937 rng(15);
  // The kinds are the digits after P: 1 to 3 are the text forms of bitmap, grey and colour, and 4
  // to 6 the binary ones.
  for (int kind = 1; kind <= 6; ++kind) {
    const int32_t w = 1 + static_cast<int32_t>(rng() % 19), h = 1 + static_cast<int32_t>(rng() % 7);
    const bool bitmap = kind == 1 || kind == 4, colour = kind == 3 || kind == 6;
    std::vector<uint32_t> samples;
    std::vector<Pixel> expected;
    for (int32_t p = 0; p < w * h; ++p) {
      Pixel px;
      for (int k = 0; k < (colour ? 3 : 1); ++k) {
        const uint32_t v = bitmap ? rng() & 1 : rng() & 255;
        samples.push_back(v);
        px.c[k] = static_cast<uint8_t>(bitmap ? (v ? 0 : 255) : v);  // bitmaps: 1 is black
      }
      if (!colour) px.c[1] = px.c[2] = px.c[0];
      expected.push_back(px);
    }
    Read r = ReadBytes(BuildPnmFile(kind, w, h, 255, samples));
    ASSERT_EQ(r.status, S::kOk) << "P" << kind;
    // Bitmaps have no format of their own here: P1 and P4 are reported as grey, the same as P2 and
    // P5.
    EXPECT_EQ(r.info.format, colour ? ImageFormat::kPpm : ImageFormat::kPgm) << kind;
    EXPECT_EQ(r.image->colour, colour ? 1 : 0) << kind;
    EXPECT_EQ(r.image->pixels, expected) << "P" << kind;
  }
  // Text forms with comments and packed bitmap digits.
  const std::string p1 = "P1\n# c\n3 2\n101\n0 1 0";
  // The first row is written without spaces as 101, the second with spaces as 0 1 0. Pixel 4 is
  // the middle of the second row, a 1 and so black.
  Read r = ReadBytes(std::vector<uint8_t>(p1.begin(), p1.end()));
  ASSERT_EQ(r.status, S::kOk);
  EXPECT_EQ(r.image->pixels[0].c[0], 0);
  EXPECT_EQ(r.image->pixels[1].c[0], 255);
  EXPECT_EQ(r.image->pixels[4].c[0], 0);
}

// Files of a megabyte and more are read in pieces on a pool: the same image
// as read on one thread, for every binary PNM kind, with sizes that cut
// pieces and rows anywhere.
TEST(PnmRead, FilesReadOnAPoolMatchOneThread) {
  ScratchDir dir;
  std::mt19937 rng(23);
  ThreadPool pool(4);
  struct Case {
    int kind;
    int32_t width, height;
  };
  for (const Case c : {Case{6, 1031, 517}, Case{5, 1201, 1001}, Case{4, 3001, 2999}, Case{6, 7, 3}}) {
    const bool colour = c.kind == 6;
    std::vector<uint32_t> samples(static_cast<size_t>(c.width) * c.height * (colour ? 3 : 1));
    for (uint32_t& v : samples) v = c.kind == 4 ? rng() & 1 : rng() & 255;
    const std::string path = dir.File("p" + std::to_string(c.kind) + ".pnm");
    ASSERT_TRUE(WriteFileBytes(path, BuildPnmFile(c.kind, c.width, c.height, 255, samples)));
    Read one, pieces;
    File a, b;
    ASSERT_TRUE(a.Open(path, File::Mode::kRead));
    ASSERT_TRUE(b.Open(path, File::Mode::kRead));
    one.status = ReadImageFromFile(a, one.image, one.info);
    pieces.status = ReadImageFromFile(b, pieces.image, pieces.info, &pool);
    ASSERT_EQ(one.status, S::kOk) << c.kind;
    ASSERT_EQ(pieces.status, S::kOk) << c.kind;
    EXPECT_EQ(pieces.image->width, c.width);
    EXPECT_EQ(pieces.image->height, c.height);
    EXPECT_EQ(pieces.image->colour, one.image->colour);
    EXPECT_EQ(pieces.image->pixels, one.image->pixels) << c.kind;
    EXPECT_EQ(pieces.info.format, one.info.format);
  }
  // A header with a comment longer than the first bytes looked at.
  {
    const std::string head = "P6\n#" + std::string(5000, 'x') + "\n700 600\n255\n";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    for (int k = 0; k < 700 * 600 * 3; ++k) bytes.push_back(static_cast<uint8_t>(rng()));
    const std::string path = dir.File("comment.ppm");
    ASSERT_TRUE(WriteFileBytes(path, bytes));
    File f;
    ASSERT_TRUE(f.Open(path, File::Mode::kRead));
    Read r;
    ASSERT_EQ(ReadImageFromFile(f, r.image, r.info, &pool), S::kOk);
    EXPECT_EQ(r.image->pixels, ReadBytes(bytes).image->pixels);
  }
  // A truncated large file is refused the same way on the pool.
  std::vector<uint8_t> bytes = BuildPnmFile(6, 1024, 512, 255, std::vector<uint32_t>(1024 * 512 * 3, 7));
  bytes.resize(bytes.size() - 5);
  const std::string cut = dir.File("cut.ppm");
  ASSERT_TRUE(WriteFileBytes(cut, bytes));
  File f;
  ASSERT_TRUE(f.Open(cut, File::Mode::kRead));
  Read r;
  EXPECT_EQ(ReadImageFromFile(f, r.image, r.info, &pool), S::kTruncated);
}

TEST(PnmRead, Refusals) {
  // The string is made from a plain literal and ends at the first zero byte, so test data with a
  // zero in it needs another way in.
  auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ImageStatus status;
  };
  const std::vector<uint32_t> four(4, 1);
  // A maxval that is legal but not handled, such as 15, gets another status than one outside PNM's
  // range, such as 0 or 70000. The short P4 file has rows of 9 pixels, 2 bytes each, and holds 3
  // of the 4 bytes. The huge one must fail on its size and not on its missing data.
  const Case cases[] = {
      {"maxval 15", BuildPnmFile(5, 2, 2, 15, four), S::kUnsupportedMaxval},
      {"maxval 1", BuildPnmFile(2, 2, 2, 1, four), S::kUnsupportedMaxval},
      {"maxval 65535", BuildPnmFile(6, 2, 2, 65535, std::vector<uint32_t>(12, 1)), S::kWideSamples},
      {"maxval 0", BuildPnmFile(5, 2, 2, 0, four), S::kBadHeader},
      {"maxval 70000", text("P5 1 1 70000\n\x01"), S::kBadHeader},
      {"text sample above maxval", text("P2 2 1 255\n3 256\n"), S::kBadPnmData},
      {"text sample missing", text("P3 1 1 255\n3 4"), S::kTruncated},
      {"text sample not a number", text("P2 2 1 255\n3 x\n"), S::kBadPnmData},
      {"bitmap digit 2", text("P1 2 1\n1 2\n"), S::kBadPnmData},
      {"P4 row short", text("P4 9 2\n\x01\x02\x03"), S::kTruncated},
      {"P6 pixels short", text("P6 2 1 255\n12345"), S::kTruncated},
      {"width 0", text("P5 0 1 255\n"), S::kBadHeader},
      {"no space after maxval", text("P5 1 1 255x"), S::kBadHeader},
      {"header cut", text("P6 3"), S::kTruncated},
      {"huge", text("P5 2147483647 2147483647 255\n\x01"), S::kTooLarge},
      {"P7", text("P7\nWIDTH 1\n"), S::kUnknownFormat},
  };
  for (const Case& c : cases) {
    Read r = ReadBytes(c.bytes);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << ImageStatusText(r.status);
    EXPECT_EQ(r.image, nullptr) << c.what;
  }
}

// ---- Detection and the source flags ----

TEST(ImageDetect, ByContentNotName) {
  struct Case {
    std::vector<uint8_t> start;
    bool known;
    // Has a meaning just when known is true; in the other cases kRaw is a filler that is not
    // compared.
    ImageFormat format;
  };
  // Four bytes of the PNG signature are enough and three are not. Inputs shorter than any
  // signature, down to an empty one, must be answered without a match.
  const Case cases[] = {
      {{0xCD, 0x07}, true, ImageFormat::kRaw},
      {{'B', 'M'}, true, ImageFormat::kBitmap},
      {{0x89, 'P', 'N', 'G'}, true, ImageFormat::kPng},
      {{'P', '5'}, true, ImageFormat::kPgm},
      {{'P', '1'}, true, ImageFormat::kPgm},
      {{'P', '3'}, true, ImageFormat::kPpm},
      {{'P', '6'}, true, ImageFormat::kPpm},
      {{'P', '7'}, false, ImageFormat::kRaw},
      {{0x89, 'P', 'N'}, false, ImageFormat::kRaw},
      {{'G', 'I', 'F', '8'}, false, ImageFormat::kRaw},
      {{0xFF, 0xD8, 0xFF}, false, ImageFormat::kRaw},
      {{'B'}, false, ImageFormat::kRaw},
      {{}, false, ImageFormat::kRaw},
  };
  for (const Case& c : cases) {
    ImageFormat f = ImageFormat::kRaw;
    EXPECT_EQ(DetectImageFormat(c.start, f), c.known) << c.start.size();
    if (c.known) {
      EXPECT_EQ(f, c.format);
    } else {
      // Unrecognised content must also be refused by the reader itself, and not be tried as raw.
      EXPECT_EQ(ReadBytes(c.start).status, S::kUnknownFormat);
    }
  }
}

TEST(ImageDetect, SourceFlagsRoundTrip) {
  struct Case {
    int32_t source;
    uint8_t flags;
    ImageFormat back;
    // Both kinds of bitmap share flag 0x01, so the way back cannot tell them apart and asks for a
    // palette. The writer still falls back to 24 bits when there are more than 256 colours. For
    // PNG, bit 4 keeps the difference.
    bool palettedBack;
  };
  // Raw and bitmap sources set none of bits 2 to 7.
  const Case cases[] = {
      {kSourceRaw, 0x00, ImageFormat::kRaw, false},
      {kSourceTrueColourBitmap, 0x01, ImageFormat::kBitmap, true},
      {kSourcePalettedBitmap, 0x01, ImageFormat::kBitmap, true},
      {kSourcePng, 0x04, ImageFormat::kPng, false},
      {kSourcePalettedPng, 0x14, ImageFormat::kPng, true},
      {kSourcePgm, 0x08, ImageFormat::kPgm, false},
      {kSourcePpm, 0x0C, ImageFormat::kPpm, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourceFormatFlags(c.source), c.flags) << c.source;
    // Made anew for each case, so a paletted setting left by the previous one cannot satisfy the
    // check.
    ImageWriteOptions options;
    EXPECT_EQ(SourceFormatOfFlags(c.flags, options), c.back) << c.source;
    EXPECT_EQ(options.paletted, c.palettedBack) << c.source;
    // The zero-zone bit does not disturb the source.
    EXPECT_EQ(SourceFormatOfFlags(c.flags | kFlagAuxiliaryGrew, options), c.back) << c.source;
  }
  ImageWriteOptions options;
  // Bit 1 alone names no source, so the answer is the raw format.
  EXPECT_EQ(SourceFormatOfFlags(0x02, options), ImageFormat::kRaw);
}

// Every reader sets the image's source to what its info says.
TEST(ImageDetect, ReadersSetTheSource) {
  PngFile png;
  png.samples = {1, 2, 3};
  PngFile pal;
  pal.colourType = 3;
  pal.palette = {Pixel{{1, 2, 3}}};
  pal.samples = {0};
  BitmapFile bmp;
  // One 24-bit pixel takes three bytes, and the fourth pads the row.
  bmp.data = {1, 2, 3, 0};
  BitmapFile bmp8;
  bmp8.bitsPerPixel = 8;
  bmp8.palette = {Pixel{{1, 2, 3}}};
  // One index byte and three bytes of padding.
  bmp8.data = {0, 0, 0, 0};
  const std::pair<std::vector<uint8_t>, int32_t> cases[] = {
      {BuildPngFile(png), kSourcePng},           {BuildPngFile(pal), kSourcePalettedPng},
      {BuildPnmFile(5, 1, 1, 255, {7}), kSourcePgm}, {BuildPnmFile(4, 1, 1, 1, {1}), kSourcePgm},
      {BuildPnmFile(3, 1, 1, 255, {1, 2, 3}), kSourcePpm}, {BuildBitmapFile(bmp), kSourceTrueColourBitmap},
      {BuildBitmapFile(bmp8), kSourcePalettedBitmap},
  };
  for (const auto& [bytes, source] : cases) {
    Read r = ReadBytes(bytes);
    ASSERT_EQ(r.status, S::kOk) << source;
    EXPECT_EQ(r.image->source, source);
  }
}

TEST(ImageStatusText, EveryStatusHasItsOwnLine) {
  std::vector<std::string> seen;
  // Walks the statuses by number, which relies on them running from 0 without gaps up to
  // kCannotEncode. A status placed after that one would not be checked until this bound is moved.
  for (int s = 0; s <= static_cast<int>(S::kCannotEncode); ++s) {
    const std::string text = ImageStatusText(static_cast<S>(s));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
    seen.push_back(text);
  }
}

// ---- The corpus: every PNG, PPM and PGM gives the pixels of its .rw ----

TEST(ImageCorpus, PngAndPnmMatchTheRawFiles) {
  int compared = 0;
  // The second name stays empty when there is no corpus; otherwise "-extra" alone would be looked
  // up in the current directory.
  for (const std::string& dir : {CorpusDir(), CorpusDir().empty() ? std::string() : CorpusDir() + "-extra"}) {
    if (dir.empty() || !std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".png" && ext != ".ppm" && ext != ".pgm") continue;
      const std::string raw = (entry.path().parent_path() / entry.path().stem()).string() + ".rw";
      // A picture without a raw counterpart has nothing to be compared with and is passed over, so
      // it does not add to the count.
      if (!std::filesystem::exists(raw)) continue;
      std::unique_ptr<Image> expected, got;
      ImageSourceInfo rawInfo, info;
      ASSERT_EQ(ReadImageFromPath(raw, expected, rawInfo), S::kOk) << raw;
      ASSERT_EQ(ReadImageFromPath(entry.path().string(), got, info), S::kOk) << entry.path();
      EXPECT_EQ(got->width, expected->width) << entry.path();
      EXPECT_EQ(got->height, expected->height) << entry.path();
      EXPECT_EQ(got->pixels, expected->pixels) << entry.path();
      EXPECT_EQ(got->colour, expected->colour) << entry.path();
      // A warning would mean that something in the file was dropped, which is not expected of the
      // corpus.
      EXPECT_TRUE(info.warnings.empty()) << entry.path();
      ++compared;
    }
  }
  // Skips when no pair was compared, be it for a missing directory or for one without matching
  // files, so the test does not pass as if it had checked something.
  if (compared == 0) GTEST_SKIP() << "no corpus";
}

}  // namespace
