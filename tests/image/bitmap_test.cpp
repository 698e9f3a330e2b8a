/*
 * Checks the bitmap reader against files built in memory. A test fills a BmpFixture, whose fields
 * include ones that contradict each other, BuildBmp turns it into bytes, and Read returns an image
 * or null. Refusal tests that need the exact reason call ReadBitmapBytes instead. Pictures are
 * compared in top-down order with red first, whatever the stored row order and channel layout. The
 * later tests separate damage that refuses the file, such as missing rows or bad masks, from
 * damage that is tolerated, such as run-length codes that leave the picture.
 */
#include <gtest/gtest.h>

#include <random>

#include "image/bitmap.h"
#include "image/image_io.h"
#include "image/raw_image.h"
#include "support/bmp_fixture.h"

namespace {

// Pixels that no run-length code paints are expected in this colour, not in palette entry 0.
const Pixel kBlack{{0, 0, 0}};

// A refused file gives null, so tests check the pointer before reading pixels.
std::unique_ptr<Image> Read(const std::vector<uint8_t>& bytes) { return ReadImage(bytes); }

std::vector<Pixel> ColourPalette(std::mt19937& rng, int count) {
  std::vector<Pixel> palette(static_cast<size_t>(count));
  for (Pixel& p : palette)
    for (uint8_t& c : p.c) c = static_cast<uint8_t>(rng());
  palette[0].c[0] |= 1;  // entry 0 is not black, so unpainted pixels tell themselves apart
  return palette;
}

// ---- The documented examples ----

TEST(BitmapRead, TwentyFourBitsBottomUpAndTopDown) {
  // Rows as stored: 9 bytes of blue, green, red then 3 filler bytes.
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE,
                                     11, 12, 13, 14, 15, 16, 17, 18, 19, 0xEE, 0xEE, 0xEE};
  // The same bytes are read both ways. With a positive height the first stored row is the bottom
  // one, y = 1, and with a negative height it is y = 0.
  for (int32_t storedHeight : {2, -2}) {
    BmpFixture fixture;
    fixture.width = 3;
    fixture.height = storedHeight;
    fixture.data = data;
    auto image = Read(BuildBmp(fixture));
    ASSERT_TRUE(IsValidImage(image.get())) << storedHeight;
    EXPECT_EQ(image->width, 3);
    EXPECT_EQ(image->height, 2);
    EXPECT_EQ(image->colour, 1);
    EXPECT_EQ(image->source, kSourceTrueColourBitmap);
    EXPECT_EQ(image->statsValid, 0);
    const int32_t firstRow = storedHeight > 0 ? 1 : 0;
    // The stored order is blue, green, red, so the bytes 1, 2, 3 become the pixel 3, 2, 1.
    EXPECT_EQ(image->At(0, firstRow), (Pixel{{3, 2, 1}}));
    EXPECT_EQ(image->At(2, firstRow), (Pixel{{9, 8, 7}}));
    EXPECT_EQ(image->At(0, 1 - firstRow), (Pixel{{13, 12, 11}}));
    EXPECT_EQ(image->At(2, 1 - firstRow), (Pixel{{19, 18, 17}}));
  }
}

TEST(BitmapRead, EightBitGreyPaletteGivesGreyImage) {
  BmpFixture fixture;
  fixture.width = 3;
  fixture.height = 1;
  fixture.bitsPerPixel = 8;
  fixture.palette = GreyPalette(256);
  // Three indices and one filler byte, since rows are padded to a multiple of four bytes.
  fixture.data = {0, 128, 255, 0};
  auto image = Read(BuildBmp(fixture));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->colour, 0);
  EXPECT_EQ(image->source, kSourcePalettedBitmap);
  EXPECT_EQ(image->statsValid, 0);
  EXPECT_EQ(image->pixels[1], (Pixel{{128, 128, 128}}));
  EXPECT_EQ(image->pixels[2], (Pixel{{255, 255, 255}}));
  // One non-grey entry, even unused, makes the image colour.
  fixture.palette[200].c[1] = 7;
  EXPECT_EQ(Read(BuildBmp(fixture))->colour, 1);
}

TEST(BitmapRead, OneBitRangesComeFromThePalette) {
  BmpFixture fixture;
  fixture.width = 3;
  fixture.height = 2;
  fixture.bitsPerPixel = 1;
  fixture.palette = {kBlack, Pixel{{255, 255, 255}}};
  fixture.data = PackRows(std::vector<uint32_t>(6, 0), 3, 2, 1, true);  // only black used
  auto image = Read(BuildBmp(fixture));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->colour, 0);
  // At 1 and 4 bits the ranges are taken from the palette and marked valid at once. The 8-bit and
  // 24-bit images above leave them invalid.
  EXPECT_EQ(image->statsValid, 1);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(image->minRGB[k], 0);
    // White is never used by a pixel, yet the maximum is 255, because the range covers both
    // palette entries.
    EXPECT_EQ(image->maxRGB[k], 255);
  }
  EXPECT_EQ(image->lumaMin, 0);
  EXPECT_EQ(image->lumaMax, 255);
  EXPECT_FALSE(image->stats);

  fixture.palette = {Pixel{{200, 10, 50}}, Pixel{{100, 20, 40}}};
  image = Read(BuildBmp(fixture));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->colour, 1);
  // Each channel has its own range: red 100 comes from the second entry and green 10 from the
  // first. The two minima need not belong to one colour, which is why luma is compared per entry
  // below and not derived from them.
  EXPECT_EQ(image->minRGB[0], 100);
  EXPECT_EQ(image->maxRGB[0], 200);
  EXPECT_EQ(image->minRGB[1], 10);
  EXPECT_EQ(image->maxRGB[2], 50);
  const uint8_t a = Luma(200, 10, 50), b = Luma(100, 20, 40);
  EXPECT_EQ(image->lumaMin, std::min(a, b));
  EXPECT_EQ(image->lumaMax, std::max(a, b));
}

TEST(BitmapRead, FourBitPaletteSizedByDataOffset) {
  BmpFixture fixture;
  fixture.width = 5;
  fixture.height = 1;
  fixture.bitsPerPixel = 4;
  fixture.palette = {Pixel{{10, 20, 30}}, Pixel{{40, 50, 60}}, Pixel{{70, 80, 90}}, Pixel{{5, 250, 6}}};
  // The palette length follows from the space between the 54 header bytes and the pixel data, at 4
  // bytes an entry.
  fixture.dataOffset = 70;  // (70 - 54) / 4 = 4 entries
  // Indices 3, 1, 9, 0, 2: index 9 lies past the 4 entries read and takes entry 0.
  fixture.data = {0x31, 0x90, 0x2F, 0xFF};
  auto image = Read(BuildBmp(fixture));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->pixels[0], fixture.palette[3]);
  EXPECT_EQ(image->pixels[1], fixture.palette[1]);
  EXPECT_EQ(image->pixels[2], fixture.palette[0]);
  EXPECT_EQ(image->pixels[3], fixture.palette[0]);
  EXPECT_EQ(image->pixels[4], fixture.palette[2]);  // odd width: high nibble of the last byte
  // Ranges over the four entries.
  EXPECT_EQ(image->statsValid, 1);
  EXPECT_EQ(image->minRGB[0], 5);
  EXPECT_EQ(image->maxRGB[0], 70);
  EXPECT_EQ(image->minRGB[1], 20);
  EXPECT_EQ(image->maxRGB[1], 250);
  EXPECT_EQ(image->maxRGB[2], 90);
}

TEST(BitmapRead, FullPaletteWhenDataOffsetIsHigh) {
  // A data offset past the full palette leaves a gap: the palette keeps its
  // 16 entries and the pixels are read at the offset.
  std::mt19937 rng(3);
  BmpFixture fixture;
  fixture.width = 2;
  fixture.height = 1;
  fixture.bitsPerPixel = 4;
  fixture.palette = ColourPalette(rng, 16);
  fixture.dataOffset = 500;
  // Headers and palette end at 54 + 64 = 118, so the gap has 382 bytes. Its 0x11 bytes would show
  // up as entry 1 if pixels were read straight after the palette.
  fixture.data.assign(500 - 54 - 64, 0x11);  // the gap, which must not be read as pixels
  fixture.data.insert(fixture.data.end(), {0xF7, 0, 0, 0});
  // The image size counts the one padded row and leaves out the gap.
  fixture.imageSize = 4;
  auto image = Read(BuildBmp(fixture));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->pixels[0], fixture.palette[15]);
  EXPECT_EQ(image->pixels[1], fixture.palette[7]);
}

BmpFixture RleFixture(uint16_t bits, int32_t width, int32_t height, std::vector<uint8_t> data, std::vector<Pixel> palette) {
  BmpFixture fixture;
  fixture.width = width;
  fixture.height = height;
  fixture.bitsPerPixel = bits;
  // Compression 1 is the 8-bit run-length coding and 2 the 4-bit one.
  fixture.compression = bits == 8 ? 1 : 2;
  fixture.palette = std::move(palette);
  fixture.data = std::move(data);
  return fixture;
}

TEST(BitmapRead, Rle8RunThenEndOfLineThenEnd) {
  std::mt19937 rng(11);
  const auto palette = ColourPalette(rng, 256);
  // 03 05 paints three pixels of entry 5 in the bottom row, 00 00 ends the line and 00 01 ends the
  // bitmap. The other nine pixels must be black; entry 0 would differ, since ColourPalette never
  // makes it black.
  auto image = Read(BuildBmp(RleFixture(8, 4, 3, {0x03, 0x05, 0x00, 0x00, 0x00, 0x01}, palette)));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->source, kSourcePalettedBitmap);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x)
      EXPECT_EQ(image->At(x, y), (y == 2 && x < 3) ? palette[5] : kBlack) << x << "," << y;
}

TEST(BitmapRead, RleIsBottomUpWhateverTheHeightSign) {
  std::mt19937 rng(12);
  const auto palette = ColourPalette(rng, 256);
  // The height is -2, yet the first run must land in the bottom row, unlike an uncompressed bitmap
  // with a negative height.
  auto image = Read(BuildBmp(RleFixture(8, 2, -2, {0x01, 0x07, 0x00, 0x01}, palette)));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->At(0, 1), palette[7]);
  EXPECT_EQ(image->At(0, 0), kBlack);
}

TEST(BitmapRead, Rle4RunAlternatesAndDropsPastTheRow) {
  std::mt19937 rng(13);
  const auto palette = ColourPalette(rng, 16);
  // Width 5: two pixels of entry 3, then a run of 5 with 12 hex of which only
  // three fit; the end of line starts the row above at x = 0.
  auto image = Read(BuildBmp(RleFixture(4, 5, 2, {0x02, 0x33, 0x05, 0x12, 0x00, 0x00, 0x01, 0x40, 0x00, 0x01}, palette)));
  ASSERT_TRUE(IsValidImage(image.get()));
  // The second run starts at x = 2 and begins its own alternation with the high nibble: 1, 2, 1
  // fill the row and the last two pixels are dropped, not carried to the next row.
  const Pixel bottom[5] = {palette[3], palette[3], palette[1], palette[2], palette[1]};
  for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(image->At(x, 1), bottom[x]) << x;
  EXPECT_EQ(image->At(0, 0), palette[4]);
  for (int32_t x = 1; x < 5; ++x) EXPECT_EQ(image->At(x, 0), kBlack);

  // Without room to drop: the full alternation 1, 2, 1, 2, 1.
  image = Read(BuildBmp(RleFixture(4, 6, 1, {0x05, 0x12}, palette)));
  ASSERT_TRUE(IsValidImage(image.get()));
  const Pixel expected[6] = {palette[1], palette[2], palette[1], palette[2], palette[1], kBlack};
  for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(image->At(x, 0), expected[x]) << x;
}

TEST(BitmapRead, AbsoluteRunsKeepCodesAtEvenOffsets) {
  std::mt19937 rng(14);
  const auto palette = ColourPalette(rng, 256);
  // 00 03 a b c + one skipped byte, then 00 04 a b c d with none, then a run.
  auto image = Read(BuildBmp(RleFixture(
      8, 9, 1, {0x00, 0x03, 10, 11, 12, 0xFF, 0x00, 0x04, 20, 21, 22, 23, 0x02, 30, 0x00, 0x01}, palette)));
  ASSERT_TRUE(IsValidImage(image.get()));
  // Had the skipped byte after the first three codes been left in the stream, 0xFF would be taken
  // for a run length and the rest would be misread.
  const int expected[9] = {10, 11, 12, 20, 21, 22, 23, 30, 30};
  for (int32_t x = 0; x < 9; ++x) EXPECT_EQ(image->At(x, 0), palette[expected[x]]) << x;

  // Four bits: 5 pixels occupy 3 bytes (one skipped byte follows); 4 pixels
  // occupy 2 (none).
  const auto palette4 = ColourPalette(rng, 16);
  image = Read(BuildBmp(RleFixture(
      4, 10, 1, {0x00, 0x05, 0x12, 0x34, 0x50, 0xFF, 0x00, 0x04, 0x67, 0x89, 0x01, 0xAA, 0x00, 0x01}, palette4)));
  ASSERT_TRUE(IsValidImage(image.get()));
  const int expected4[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (int32_t x = 0; x < 10; ++x) EXPECT_EQ(image->At(x, 0), palette4[expected4[x]]) << x;
}

TEST(BitmapRead, RleDeltaMovesRightAndUpAndWraps) {
  std::mt19937 rng(15);
  const auto palette = ColourPalette(rng, 256);
  // 4 x 3. Delta (1, 1) from (0, 2) -> (1, 1); paint; delta (3, 0) from (2, 1)
  // -> x = 5 >= 4 -> (1, 0); paint.
  auto image =
      Read(BuildBmp(RleFixture(8, 4, 3, {0x00, 0x02, 1, 1, 0x01, 9, 0x00, 0x02, 3, 0, 0x01, 8, 0x00, 0x01}, palette)));
  ASSERT_TRUE(IsValidImage(image.get()));
  for (int32_t y = 0; y < 3; ++y) {
    for (int32_t x = 0; x < 4; ++x) {
      Pixel want = kBlack;
      if (x == 1 && y == 1) want = palette[9];
      if (x == 1 && y == 0) want = palette[8];
      EXPECT_EQ(image->At(x, y), want) << x << "," << y;
    }
  }
}

TEST(BitmapRead, SixteenBitMasks) {
  // Masked samples are scaled to 8 bits: v * 255 / max, rounded.
  BmpFixture fixture;
  fixture.width = 3;
  fixture.height = 1;
  fixture.bitsPerPixel = 16;
  fixture.compression = 3;
  fixture.masks = {0xF800, 0x07E0, 0x001F};
  fixture.imageSize = 0;  // the rows are sized from the width
  // 0xF81F has the red and blue bits set and no green, so it must give 255, 0, 255.
  fixture.data = PackRows({0xFFFF, 0x0000, 0xF81F}, 3, 1, 16, true);
  auto image = Read(BuildBmp(fixture));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->source, kSourceTrueColourBitmap);
  EXPECT_EQ(image->pixels[0], (Pixel{{255, 255, 255}}));
  EXPECT_EQ(image->pixels[1], kBlack);
  EXPECT_EQ(image->pixels[2], (Pixel{{255, 0, 255}}));
  fixture.masks = {0x7C00, 0x03E0, 0x001F};
  // With 5-5-5 masks, 0x0421 holds the sample 1 in each channel. 0x8000 has just the bit that no
  // mask covers, so it must read as black.
  fixture.data = PackRows({0x7FFF, 0x0421, 0x8000}, 3, 1, 16, true);
  image = Read(BuildBmp(fixture));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->pixels[0], (Pixel{{255, 255, 255}}));
  EXPECT_EQ(image->pixels[1], (Pixel{{8, 8, 8}}));  // 255 / 31 = 8.2
  EXPECT_EQ(image->pixels[2], kBlack);
  // A mask wider than 8 bits is refused, never cut.
  fixture.masks = {0xFFFF, 0x0003, 0x0FF0};
  EXPECT_EQ(Read(BuildBmp(fixture)), nullptr);
}

TEST(BitmapRead, ThirtyTwoBitMasks) {
  BmpFixture fixture;
  fixture.width = 2;
  fixture.height = -1;
  fixture.bitsPerPixel = 32;
  fixture.compression = 3;
  // Blue sits in the top byte here, so the channels have to be picked by mask and not by position.
  // For 0x11223344 red is 0x22, green 0x33 and blue 0x11, and the low byte 0x44 belongs to no
  // mask.
  fixture.masks = {0x00FF0000, 0x0000FF00, 0xFF000000};
  fixture.data = PackRows({0x11223344, 0xAABBCCDD}, 2, 1, 32, false);
  auto image = Read(BuildBmp(fixture));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->pixels[0], (Pixel{{0x22, 0x33, 0x11}}));
  EXPECT_EQ(image->pixels[1], (Pixel{{0xBB, 0xCC, 0xAA}}));
}

// ---- Generated pictures at every uncompressed depth ----

TEST(BitmapRead, GeneratedUncompressedPicturesEveryDepth) {
  std::mt19937 rng(2024);
  // The widths vary the row padding. At 1 bit, 31 pixels nearly fill a four-byte row, 33 need a
  // second group of four bytes and 64 fill two groups exactly.
  const std::pair<int32_t, int32_t> sizes[] = {{1, 2}, {2, 1}, {3, 3}, {7, 5}, {31, 2}, {33, 4}, {64, 3}, {13, 17}};
  for (uint16_t bits : {1, 4, 8, 16, 24, 32}) {
    for (auto [w, h] : sizes) {
      for (bool bottomUp : {true, false}) {
        BmpFixture fixture;
        fixture.width = w;
        // The sign of the height tells the reader the row order. It has to agree with the bottomUp
        // argument given to PackRows below.
        fixture.height = bottomUp ? h : -h;
        fixture.bitsPerPixel = bits;
        if (bits <= 8) fixture.palette = ColourPalette(rng, bits == 1 ? 2 : bits == 4 ? 16 : 256);
        if (bits == 16) fixture.masks = {0x7C00, 0x03E0, 0x001F};
        if (bits == 32) fixture.masks = {0x000000FF, 0x0000FF00, 0x00FF0000};
        if (bits == 16 || bits == 32) fixture.compression = 3;
        std::vector<uint32_t> values(static_cast<size_t>(w * h));
        std::vector<Pixel> expected(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
          const uint32_t r = static_cast<uint32_t>(rng());
          switch (bits) {
            case 1: case 4: case 8:
              values[i] = r & ((1u << bits) - 1);
              expected[i] = fixture.palette[values[i]];
              break;
            case 16:
              // The top bit stays random although the 5-5-5 masks leave it out, so a reader that
              // lets it leak into red gives a wrong pixel. The top byte at 32 bits serves the same
              // way.
              values[i] = r & 0xFFFF;
              expected[i] = Pixel{{uint8_t(((r >> 10) & 31) * 255 / 31.0 + 0.5), uint8_t(((r >> 5) & 31) * 255 / 31.0 + 0.5),
                                   uint8_t((r & 31) * 255 / 31.0 + 0.5)}};
              break;
            case 24:
              values[i] = r & 0xFFFFFF;
              // Blue is the low byte of a 24-bit value, as it is stored first.
              expected[i] = Pixel{{uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)}};
              break;
            case 32:
              values[i] = r;
              expected[i] = Pixel{{uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16)}};
              break;
          }
        }
        fixture.data = PackRows(values, w, h, bits, bottomUp);
        // Filler bytes are not pixels: set them so a reader that uses them shows.
        if (bits == 24 || bits == 32) fixture.imageSize = static_cast<uint32_t>(fixture.data.size());
        auto image = Read(BuildBmp(fixture));
        ASSERT_TRUE(IsValidImage(image.get())) << bits << " bits " << w << "x" << h;
        EXPECT_EQ(image->width, w);
        EXPECT_EQ(image->height, h);
        // Values and expected pixels are both in top-down order, so a single comparison covers
        // both storage directions.
        EXPECT_EQ(image->pixels, expected) << bits << " bits " << w << "x" << h << (bottomUp ? " up" : " down");
      }
    }
  }
}

// A simple run-length writer: per row, encoded runs for repeats and absolute
// runs for stretches of 3 or more, end of line after every row but the last,
// end of bitmap at the end. Rows are given top first; the data starts with
// the bottom row.
std::vector<uint8_t> EncodeRle(const std::vector<uint8_t>& indices, int32_t w, int32_t h, bool fourBits) {
  std::vector<uint8_t> out;
  for (int32_t y = h - 1; y >= 0; --y) {
    const uint8_t* row = indices.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    int32_t x = 0;
    while (x < w) {
      int32_t run = 1;
      while (x + run < w && run < 255 && row[x + run] == row[x]) ++run;
      // An absolute run needs at least 3 pixels, because after a zero byte the values 0, 1 and 2
      // mean end of line, end of bitmap and delta. With fewer than 3 pixels left, even a single
      // pixel is written as an encoded run.
      if (run >= 2 || w - x < 3) {
        out.push_back(static_cast<uint8_t>(run));
        // A 4-bit run alternates between two nibbles, so both must carry the same index to repeat
        // one colour.
        out.push_back(fourBits ? static_cast<uint8_t>(row[x] << 4 | row[x]) : row[x]);
        x += run;
        continue;
      }
      int32_t n = 1;
      while (x + n < w && n < 255 && (x + n + 1 >= w || row[x + n] != row[x + n + 1])) ++n;
      // At least 3 pixels remain here, so raising n stays inside the row. For the row 1, 2, 3, 3
      // the stretch stops at 2 and is raised to 3: the output is 00 03 1 2 3, a zero to pad, and
      // then 01 03 for the last pixel.
      if (n < 3) n = 3;
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(n));
      size_t bytes = 0;
      for (int32_t k = 0; k < n; k += fourBits ? 2 : 1, ++bytes) {
        if (fourBits) {
          // An odd count leaves half a byte, which is filled with 0.
          const uint8_t lo = k + 1 < n ? row[x + k + 1] : 0;
          out.push_back(static_cast<uint8_t>(row[x + k] << 4 | lo));
        } else {
          out.push_back(row[x + k]);
        }
      }
      // Codes start at even offsets, so an absolute run with an odd number of data bytes gets one
      // more.
      if (bytes & 1) out.push_back(0);
      x += n;
    }
    if (y > 0) out.insert(out.end(), {0, 0});
  }
  out.insert(out.end(), {0, 1});
  return out;
}

TEST(BitmapRead, GeneratedRunLengthPictures) {
  std::mt19937 rng(77);
  // A row of 300 pixels cannot be covered by one code, since a count ends at 255.
  const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {3, 2}, {5, 5}, {17, 3}, {300, 4}, {64, 64}};
  for (bool fourBits : {false, true}) {
    for (auto [w, h] : sizes) {
      const auto palette = ColourPalette(rng, fourBits ? 16 : 256);
      std::vector<uint8_t> indices(static_cast<size_t>(w * h));
      uint8_t v = 0;
      for (uint8_t& i : indices) {
        // The index changes for about one pixel in three at most, which mixes repeats with
        // stretches of differing pixels and uses both branches of EncodeRle.
        if (rng() % 3 == 0) v = static_cast<uint8_t>(rng() % (fourBits ? 16 : 256));
        i = v;
      }
      auto image = Read(BuildBmp(RleFixture(fourBits ? 4 : 8, w, h, EncodeRle(indices, w, h, fourBits), palette)));
      ASSERT_TRUE(IsValidImage(image.get())) << w << "x" << h;
      for (size_t i = 0; i < indices.size(); ++i)
        ASSERT_EQ(image->pixels[i], palette[indices[i]]) << (fourBits ? "RLE4 " : "RLE8 ") << w << "x" << h << " at " << i;
    }
  }
}

// ---- Refusals and clipping ----

BmpFixture Small24() {
  BmpFixture fixture;
  fixture.width = 3;
  fixture.height = 2;
  // The values are whole 24-bit pixels given from the top row down. The last one, 6, lands at (2,
  // 1) and has just its blue byte set, so it reads as 0, 0, 6.
  fixture.data = PackRows({1, 2, 3, 4, 5, 6}, 3, 2, 24, true);
  return fixture;
}

BmpFixture Small8() {
  BmpFixture fixture;
  fixture.width = 2;
  fixture.height = 2;
  fixture.bitsPerPixel = 8;
  // Four grey entries are enough for the indices 0 to 3, and entry 3 is white.
  fixture.palette = GreyPalette(4);
  fixture.data = PackRows({0, 1, 2, 3}, 2, 2, 8, true);
  return fixture;
}

BmpFixture Small16() {
  BmpFixture fixture;
  fixture.width = 3;
  fixture.height = 1;
  fixture.bitsPerPixel = 16;
  fixture.compression = 3;
  fixture.masks = {0xF800, 0x07E0, 0x001F};
  fixture.data = PackRows({1, 2, 3}, 3, 1, 16, true);
  return fixture;
}

TEST(BitmapRefuse, TruncationAtEveryOffset) {
  std::mt19937 rng(5);
  BmpFixture one;
  one.width = 9;
  one.height = 2;
  one.bitsPerPixel = 1;
  one.palette = {kBlack, Pixel{{255, 255, 255}}};
  one.data = PackRows(std::vector<uint32_t>(18, 1), 9, 2, 1, true);
  // Missing end codes are tolerated in run-length data, as the clipping cases further down show. A
  // cut file must still be refused, because it is shorter than its own headers say.
  BmpFixture rle = RleFixture(4, 4, 2, {0x04, 0x12, 0x00, 0x00, 0x00, 0x03, 0x12, 0x30, 0x00, 0x01}, ColourPalette(rng, 16));
  for (const BmpFixture& fixture : {Small24(), Small8(), Small16(), one, rle}) {
    const auto full = BuildBmp(fixture);
    // The complete file has to read first; otherwise the refusals below would prove nothing about
    // the cut.
    ASSERT_TRUE(IsValidImage(Read(full).get())) << fixture.bitsPerPixel;
    for (size_t n = 0; n < full.size(); ++n) {
      const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(Read(cut), nullptr) << fixture.bitsPerPixel << " bits, cut at " << n;
    }
  }
}

TEST(BitmapRefuse, MalformedHeaders) {
  struct Case {
    const char* what;
    BmpFixture fixture;
    ImageStatus status;
  };
  std::vector<Case> cases;
  // The fixture is taken by value, so s can be changed and used again after each call without
  // altering the stored cases.
  auto add = [&](const char* what, BmpFixture fixture, ImageStatus status) {
    cases.push_back({what, std::move(fixture), status});
  };
  using S = ImageStatus;
  BmpFixture s;
  s = Small24(); s.magic[1] = 'A'; add("magic BA", s, S::kUnknownFormat);
  // These sizes lie on both sides of 40, the size of the info header used by the other tests.
  for (uint32_t size : {0u, 20u, 39u, 41u, 100u, 128u}) {
    s = Small24(); s.infoHeaderSize = size; add("header size not read", s, S::kUnsupportedHeader);
  }
  s = Small24(); s.width = 0; add("width 0", s, S::kBadHeader);
  s = Small24(); s.height = 0; add("height 0", s, S::kBadHeader);
  s = Small24(); s.width = -3; add("negative width", s, S::kBadHeader);
  // The row count is the height without its sign, and 2^31 does not fit in a signed 32-bit
  // integer.
  s = Small24(); s.height = INT32_MIN; add("height -2^31", s, S::kBadHeader);
  // One row takes 2147483647 * 3 bytes, about 6.4 thousand million, so the row size must be
  // computed in more than 32 bits for the file to be found too short.
  s = Small24(); s.width = INT32_MAX; add("width 2^31-1", s, S::kTruncated);
  // Row size times height is about 1.38 * 10^19 here, more than a signed 64-bit integer can hold.
  s = Small24(); s.width = INT32_MAX; s.height = INT32_MAX; add("2^31-1 squared", s, S::kTruncated);
  // The rows need 196608 * 65536 = 3 * 2^32 bytes. The low 32 bits of that product are all zero,
  // so a 32-bit size would come out as 0 and seem to fit.
  s = Small24(); s.width = 65536; s.height = -65536; s.imageSize = 0; add("rows beyond the file", s, S::kTruncated);
  for (uint16_t bits : {0, 3, 7, 15, 48}) {
    s = Small24(); s.bitsPerPixel = bits; add("unsupported depth", s, S::kUnsupportedDepth);
  }
  s = Small24(); s.bitsPerPixel = 64; add("64 bits: 16-bit samples", s, S::kWideSamples);
  // Codes that mean nothing at 1, 16, 24 and 32 bits are refused when the
  // image size field is 0 (with a size, earlier builds read rows: see below).
  s = Small24(); s.compression = 3; s.imageSize = 0; add("24 bits, compression 3", s, S::kUnsupportedCompression);
  s = Small24(); s.compression = 1; s.imageSize = 0; add("24 bits, compression 1", s, S::kUnsupportedCompression);
  s = Small16(); s.compression = 2; s.imageSize = 0; add("16 bits, compression 2", s, S::kUnsupportedCompression);
  s = Small24(); s.compression = 4; add("embedded JPEG", s, S::kEmbeddedJpegPng);
  s = Small24(); s.compression = 5; add("embedded PNG", s, S::kEmbeddedJpegPng);
  s = Small24(); s.compression = 7; s.imageSize = 0; add("compression 7", s, S::kUnsupportedCompression);
  // At 4 and 8 bits an unknown or mismatched code is refused without clearing the image size
  // first. The leniency described above is for the other depths.
  s = Small8(); s.compression = 7; add("8 bits, compression 7", s, S::kUnsupportedCompression);
  s = Small8(); s.compression = 2; add("8 bits with RLE4", s, S::kUnsupportedCompression);
  s = Small8(); s.compression = 3; add("8 bits compression 3", s, S::kUnsupportedCompression);
  s = Small8(); s.bitsPerPixel = 4; s.palette = GreyPalette(16); s.compression = 1; add("4 bits with RLE8", s, S::kUnsupportedCompression);
  // 0x10000 is bit 16, one above the highest bit of a 16-bit pixel.
  s = Small16(); s.masks = {0xF800, 0x10000, 0x001F}; add("16-bit mask past the pixel", s, S::kBadMasks);
  s = Small16(); s.masks = {0, 0x07E0, 0x001F}; add("16-bit zero mask", s, S::kBadMasks);
  // 0xF100 has bits 12 to 15 and bit 8 set; a mask must be one unbroken group.
  s = Small16(); s.masks = {0xF100, 0x07E0, 0x001F}; add("mask with a hole", s, S::kBadMasks);
  s = Small16(); s.masks = {0xFF80, 0x007E, 0x0001}; add("9-bit mask", s, S::kWideSamples);
  // Three 32-bit pixels need 12 bytes, so the data is enlarged to leave the masks as the reason
  // for refusal.
  s = Small16(); s.bitsPerPixel = 32; s.masks = {0xFF, 0, 0xFF0000}; s.data.resize(12); add("32-bit zero mask", s, S::kBadMasks);
  s = Small16(); s.bitsPerPixel = 32; s.masks = {0x3FF, 0xFFC00, 0x3FF00000}; s.data.resize(12); add("10-10-10", s, S::kWideSamples);
  // A palette needs at least one whole entry of 4 bytes after the 54 header bytes. Offset 57
  // leaves 3 bytes, and 3 / 4 = 0 entries.
  for (uint32_t offset : {0u, 20u, 54u, 57u}) {
    s = Small8(); s.dataOffset = offset; add("8 bits, offset leaves no entry", s, S::kBadDataOffset);
    s = Small8(); s.bitsPerPixel = 4; s.dataOffset = offset; add("4 bits, offset leaves no entry", s, S::kBadDataOffset);
    // Offset 54 is correct for 24 bits, which has no palette, so the larger values are lowered to
    // 53.
    s = Small24(); s.dataOffset = offset > 53 ? 53 : offset; add("24 bits, offset inside the headers", s, S::kBadDataOffset);
  }
  // Three masks of 4 bytes follow the headers, so pixel data can start at 54 + 12 = 66 at the
  // earliest.
  s = Small16(); s.dataOffset = 62; add("16 bits, offset inside the masks", s, S::kBadDataOffset);
  s = Small24(); s.dataOffset = 1000; add("offset past the end", s, S::kTruncated);
  s = Small24(); s.dataOffset = 55; add("offset leaves the rows one byte short", s, S::kTruncated);
  for (const Case& c : cases) {
    // Both are created anew for each case, so an image left from an earlier one cannot hide or
    // cause a failure.
    std::unique_ptr<Image> image;
    ImageSourceInfo info;
    EXPECT_EQ(ReadBitmapBytes(BuildBmp(c.fixture), image, info), c.status) << c.what;
    EXPECT_EQ(image, nullptr) << c.what;
  }
}

TEST(BitmapRead, OneByOneOfFiftyEightBytes) {
  BmpFixture fixture;  // 1 x 1 at 24 bits: 54 + 4 bytes
  // One pixel takes 3 bytes and its row is padded to 4. Without the filler byte the row is
  // incomplete and the file is refused.
  fixture.data = {1, 2, 3, 0};
  auto bytes = BuildBmp(fixture);
  ASSERT_EQ(bytes.size(), 58u);
  auto image = Read(bytes);
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->pixels[0], (Pixel{{3, 2, 1}}));
  bytes.pop_back();
  EXPECT_EQ(Read(bytes), nullptr);
}

TEST(BitmapAccept, MeaninglessCompressionWithAnImageSizeReadsRows) {
  // As earlier builds did: the compression field of 1-, 16-, 24- and 32-bit
  // bitmaps is not looked at when the image size is given, unless it names
  // a coding of these depths (bit fields at 16 and 32 bits, JPEG, PNG).
  for (uint32_t compression : {1u, 2u, 3u, 9u}) {
    BmpFixture s = Small24();
    s.compression = compression;
    auto image = Read(BuildBmp(s));
    ASSERT_TRUE(IsValidImage(image.get())) << compression;
    // The expected pixels are those of the plain fixture, so the rows were read as if no
    // compression had been named.
    EXPECT_EQ(image->At(2, 1), (Pixel{{0, 0, 6}}));
    s = Small16();
    s.compression = compression;
    image = Read(BuildBmp(s));
    ASSERT_TRUE(IsValidImage(image.get())) << compression;
    EXPECT_EQ(image->pixels[2], (Pixel{{0, 0, 25}}));  // the 5-6-5 masks after the header
  }
}

TEST(BitmapAccept, ImageSizeFieldDoesNotMatterForRows) {
  // Uncompressed rows are read from the offset whatever the image size field
  // says; bytes after them are dropped.
  for (uint32_t imageSize : {0u, 1u, 7u, 100u, 0xFFFFFFFFu}) {
    BmpFixture s = Small16();
    // Adds bytes after the rows, so that the file holds more data than the picture needs.
    s.trailer.assign(100, 0xAB);
    s.imageSize = imageSize;
    auto image = Read(BuildBmp(s));
    ASSERT_TRUE(IsValidImage(image.get())) << imageSize;
    EXPECT_EQ(image->pixels[2], (Pixel{{0, 0, 25}}));  // 3 * 255 / 31 = 24.7
    s = Small24();
    s.imageSize = imageSize;
    image = Read(BuildBmp(s));
    ASSERT_TRUE(IsValidImage(image.get())) << imageSize;
    EXPECT_EQ(image->At(2, 1), (Pixel{{0, 0, 6}}));
    s = Small8();
    s.imageSize = imageSize;
    image = Read(BuildBmp(s));
    ASSERT_TRUE(IsValidImage(image.get())) << imageSize;
    EXPECT_EQ(image->At(1, 1), (Pixel{{255, 255, 255}}));
  }
}

TEST(BitmapClip, PaletteIndexBeyondEntriesTakesEntryZero) {
  BmpFixture s = Small8();
  s.palette = {Pixel{{1, 2, 3}}, Pixel{{4, 5, 6}}};
  // (62 - 54) / 4 = 2 entries, so the indices 2 and 255 are both out of range.
  s.dataOffset = 62;
  s.data = PackRows({1, 2, 255, 0}, 2, 2, 8, true);
  auto image = Read(BuildBmp(s));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->colour, 1);
  EXPECT_EQ(image->pixels[0], s.palette[1]);
  EXPECT_EQ(image->pixels[1], s.palette[0]);
  EXPECT_EQ(image->pixels[2], s.palette[0]);
  // The absolute run claims three codes, but two pixels of the row are already painted. Its first
  // code fills the last one.
  auto rle = Read(BuildBmp(RleFixture(8, 3, 1, {0x02, 0x09, 0x00, 0x03, 1, 7, 0, 0}, {Pixel{{9, 9, 9}}, Pixel{{8, 8, 8}}})));
  ASSERT_TRUE(IsValidImage(rle.get()));
  EXPECT_EQ(rle->colour, 0);
  EXPECT_EQ(rle->pixels[0], (Pixel{{9, 9, 9}}));
  EXPECT_EQ(rle->pixels[1], (Pixel{{9, 9, 9}}));  // the run's index 9 takes entry 0
  EXPECT_EQ(rle->pixels[2], (Pixel{{8, 8, 8}}));  // the absolute run: 1 -> entry 1, 7 dropped past the row
}

TEST(BitmapClip, RunLengthCodesThatLeaveThePicture) {
  std::mt19937 rng(21);
  const auto palette = ColourPalette(rng, 256);
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    std::vector<std::pair<int, int>> painted;  // (index into pixels, palette entry)
  };
  // Codes outside the picture are dropped while decoding goes on, and missing bytes end it without
  // an error. In the first case one end of line leads to the top row, where 3 is painted; two more
  // lead above it, so 4 and 5 vanish. In the fourth, x = 250 wraps once to 248, still outside, but
  // y has moved to the top row. The end of line then leaves the picture, so 6 is dropped as well.
  const Case cases[] = {
      {"end of line above the top", {0x00, 0x00, 0x01, 3, 0x00, 0x00, 0x00, 0x00, 0x02, 4, 0x01, 5}, {{0, 3}}},
      {"delta above the top", {0x00, 0x02, 1, 200, 0x02, 4}, {}},
      {"delta past the row wraps once", {0x00, 0x02, 3, 0, 0x02, 4}, {{1, 4}}},
      {"delta far right drops", {0x00, 0x02, 250, 0, 0x02, 4, 0x00, 0x00, 0x01, 6}, {}},
      {"run byte missing", {0x01, 2, 0x03}, {{2, 2}}},
      {"escape byte missing", {0x01, 2, 0x00}, {{2, 2}}},
      {"delta operands missing", {0x01, 2, 0x00, 0x02, 1}, {{2, 2}}},
      {"absolute run past the data", {0x00, 0x05, 7, 8}, {{2, 7}, {3, 8}}},
      {"pad byte missing", {0x00, 0x03, 7, 8, 9}, {{2, 7}, {3, 8}}},
      {"no end of bitmap", {0x02, 2}, {{2, 2}, {3, 2}}},
      {"empty data", {}, {}},
  };
  // 2 x 2: the bottom row is pixels 2 and 3.
  for (const Case& c : cases) {
    auto image = Read(BuildBmp(RleFixture(8, 2, 2, c.data, palette)));
    ASSERT_TRUE(IsValidImage(image.get())) << c.what;
    std::vector<Pixel> expected(4, kBlack);
    // Starting from black and adding the listed pixels also checks that nothing else was painted.
    for (auto [i, e] : c.painted) expected[static_cast<size_t>(i)] = palette[static_cast<size_t>(e)];
    EXPECT_EQ(image->pixels, expected) << c.what;
  }
  // A hostile header: a huge run-length picture from a few bytes is refused
  // before any pixel memory is taken.
  EXPECT_EQ(Read(BuildBmp(RleFixture(8, 30000, 30000, {0x00, 0x01}, palette))), nullptr);
  EXPECT_EQ(Read(BuildBmp(RleFixture(4, INT32_MAX, INT32_MAX, {0x00, 0x01}, GreyPalette(16)))), nullptr);
  // Run-length data shorter than its image size field.
  BmpFixture cut = RleFixture(8, 2, 2, {0x02, 1, 0x00, 0x01}, palette);
  // The codes take 4 bytes and the field claims 5. Short data is tolerated when the field agrees
  // with it, as in the cases above, but not when bytes are missing.
  cut.imageSize = 5;
  EXPECT_EQ(Read(BuildBmp(cut)), nullptr);
  // A large all-black picture within the bound reads.
  auto big = Read(BuildBmp(RleFixture(8, 1000, 1000, {0x00, 0x01}, palette)));
  ASSERT_TRUE(IsValidImage(big.get()));
  EXPECT_EQ(big->pixels[999999], kBlack);
}

}  // namespace

namespace {

// Seeded byte corruption of small valid files: whatever the bytes say, the
// readers either refuse or give a whole picture (run under the sanitizers to
// see any access outside a buffer).
TEST(BitmapRefuse, CorruptedFilesNeverGiveBrokenImages) {
  // A fixed seed repeats the same corruptions on each run, so a failure can be reproduced.
  std::mt19937 rng(31337);
  std::vector<std::vector<uint8_t>> seeds;
  // Rows of one colour become a single encoded run each. The 4-bit seed below has no equal
  // neighbours within a row, so it consists of absolute runs with padding, and the two seeds cover
  // both kinds of code.
  seeds.push_back(BuildBmp(RleFixture(8, 7, 5, EncodeRle(std::vector<uint8_t>(35, 3), 7, 5, false), GreyPalette(256))));
  std::vector<uint8_t> mixed(24);
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<uint8_t>(i % 16);
  seeds.push_back(BuildBmp(RleFixture(4, 6, 4, EncodeRle(mixed, 6, 4, true), GreyPalette(16))));
  seeds.push_back(BuildBmp(Small16()));
  seeds.push_back(BuildBmp(Small8()));
  seeds.push_back(BuildBmp(Small24()));
  for (const auto& seed : seeds) {
    for (int trial = 0; trial < 400; ++trial) {
      std::vector<uint8_t> bytes = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        const size_t at = rng() % bytes.size();
        // About a quarter of the edits write 0xFF, which gives very large or negative header
        // fields more often than random bytes would.
        bytes[at] = (rng() % 4 == 0) ? 0xFF : static_cast<uint8_t>(rng());
      }
      // Shortens about one file in five, possibly to nothing, so that truncation and altered
      // fields also occur together.
      if (rng() % 5 == 0) bytes.resize(rng() % bytes.size());
      auto image = Read(bytes);
      if (!image) continue;
      if (IsValidImage(image.get())) {
        // The sides are widened before multiplying, so the product of two large 32-bit values does
        // not overflow on platforms with a 64-bit size_t.
        ASSERT_EQ(image->pixels.size(), static_cast<size_t>(image->width) * static_cast<size_t>(image->height));
      }
    }
  }
}

}  // namespace
