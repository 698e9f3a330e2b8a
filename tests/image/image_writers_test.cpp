#include <gtest/gtest.h>

#include <random>
#include <string>

#include "image/bitmap.h"
#include "image/image_writers.h"
#include "image/pnm.h"
#include "image/raw_image.h"
#include "platform/file.h"
#include "support/scratch.h"
#include "support/test_images.h"

namespace {

// Reads four bytes, lowest first, without a bounds check, so callers assert the buffer size
// beforehand. The top byte is cast before the shift because a byte of 128 or more moved up by 24
// bits does not fit a signed int.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}


TEST(BitmapWriter, HeaderFieldsAndRowPadding) {
  auto image = CreateImage(3, 2, 1);
  image->pixels = {Pixel{{1, 2, 3}}, Pixel{{4, 5, 6}}, Pixel{{7, 8, 9}},
                   Pixel{{11, 12, 13}}, Pixel{{14, 15, 16}}, Pixel{{17, 18, 19}}};
  std::vector<uint8_t> out;
  ASSERT_TRUE(EncodeBitmap(*image, out));
  // The headers take 14 + 40 = 54 bytes. A row of three pixels is 9 bytes, padded to 12 because
  // bitmap rows are multiples of four. ASSERT stops the test here, before the fixed offsets below
  // are read.
  ASSERT_EQ(out.size(), 54u + 2 * 12);
  EXPECT_EQ(out[0], 'B');
  EXPECT_EQ(out[1], 'M');
  EXPECT_EQ(Le32(out, 2), out.size());
  EXPECT_EQ(Le32(out, 10), 54u);
  EXPECT_EQ(Le32(out, 14), 40u);
  EXPECT_EQ(Le32(out, 18), 3u);
  // A positive height means that rows are stored bottom up, as the pixel bytes below confirm.
  EXPECT_EQ(Le32(out, 22), 2u);
  EXPECT_EQ(out[26] | out[27] << 8, 1);
  EXPECT_EQ(out[28] | out[29] << 8, 24);
  EXPECT_EQ(Le32(out, 30), 0u);
  // The image size counts the padding: 2 rows * 12 bytes.
  EXPECT_EQ(Le32(out, 34), 24u);
  // Bottom row first, blue green red, three filler bytes.
  const std::vector<uint8_t> rows = {13, 12, 11, 16, 15, 14, 19, 18, 17, 0, 0, 0, 3, 2, 1, 6, 5, 4, 9, 8, 7, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 54, out.end()), rows);

  auto grey = CreateImage(5, 1, 0);
  for (int i = 0; i < 5; ++i) grey->pixels[static_cast<size_t>(i)] = Pixel{{uint8_t(40 + i), uint8_t(40 + i), uint8_t(40 + i)}};
  // out still holds the colour bitmap, so the size check also shows that the encoder replaces old
  // contents instead of appending.
  ASSERT_TRUE(EncodeBitmap(*grey, out));
  ASSERT_EQ(out.size(), 54u + 1024 + 8);
  EXPECT_EQ(Le32(out, 2), out.size());
  // Grey pixels are palette indices, so 256 entries of 4 bytes come before them: 54 + 1024 = 1078.
  EXPECT_EQ(Le32(out, 10), 1078u);
  EXPECT_EQ(out[28], 8);
  EXPECT_EQ(Le32(out, 34), 8u);
  // Entry i is the grey i in blue, green and red plus a zero byte, which makes each index equal to
  // its grey value.
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(out[54 + 4 * i], i);
    EXPECT_EQ(out[54 + 4 * i + 1], i);
    EXPECT_EQ(out[54 + 4 * i + 2], i);
    EXPECT_EQ(out[54 + 4 * i + 3], 0);
  }
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1078, out.end()), (std::vector<uint8_t>{40, 41, 42, 43, 44, 0, 0, 0}));
}

TEST(BitmapWriter, RoundTripsThroughTheReader) {
  std::mt19937 rng(99);
  // Widths 1, 2 and 3 need 3, 2 and 1 filler bytes in a grey row and 1, 2 and 3 in a colour row,
  // so every non-zero padding occurs in both forms.
  const std::pair<int32_t, int32_t> sizes[] = {{1, 2}, {2, 1}, {3, 3}, {5, 4}, {6, 7}, {33, 9}};
  for (auto [w, h] : sizes) {
    for (uint8_t colour : {0, 1}) {
      auto image = RandomImage(rng, w, h, colour);
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(EncodeBitmap(*image, bytes));
      auto back = ReadImage(bytes);
      // IsValidImage returns 0 for null, so this also stops the test before a missing image is
      // dereferenced.
      ASSERT_TRUE(IsValidImage(back.get())) << w << "x" << h;
      EXPECT_EQ(back->colour, colour);
      EXPECT_EQ(back->source, colour ? kSourceTrueColourBitmap : kSourcePalettedBitmap);
      EXPECT_EQ(back->pixels, image->pixels) << w << "x" << h;
    }
  }
}

TEST(BitmapWriter, RefusesInvalidImages) {
  std::vector<uint8_t> out = {1, 2};
  Image empty;
  EXPECT_FALSE(EncodeBitmap(empty, out));
  // A refused image leaves the output empty; the two bytes put there beforehand are gone.
  EXPECT_TRUE(out.empty());
  auto wrong = CreateImage(2, 2, 1);
  // Three pixels remain for a 2 x 2 image, and both encoders must notice the mismatch.
  wrong->pixels.pop_back();
  EXPECT_FALSE(EncodeBitmap(*wrong, out));
  EXPECT_FALSE(EncodePnm(*wrong, false, out));
}

TEST(PnmWriter, ExactBytes) {
  auto image = CreateImage(2, 1, 1);
  image->pixels = {Pixel{{1, 2, 3}}, Pixel{{4, 5, 6}}};
  std::vector<uint8_t> out;
  ASSERT_TRUE(EncodePnm(*image, false, out));
  std::string text = "P6\n2 1\n255\n";
  std::vector<uint8_t> expected(text.begin(), text.end());
  expected.insert(expected.end(), {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(out, expected);
  ASSERT_TRUE(EncodePnm(*image, true, out));
  text = "P5\n2 1\n255\n";
  expected.assign(text.begin(), text.end());
  // Grey output takes the first channel, not the luma: the luma of these pixels would be 2 and 5.
  expected.insert(expected.end(), {1, 4});
  EXPECT_EQ(out, expected);
}

// Written to a file, an image gives the bytes EncodePnm makes, grey and
// colour, with rows of one and of many pixels; an invalid image writes
// nothing and fails.
TEST(PnmWriter, FileHoldsTheBytesOfTheMemoryWriter) {
  ScratchDir scratch;
  std::mt19937 rng(9);
  for (auto [w, h] : {std::pair{1, 1}, std::pair{1, 6}, std::pair{9, 4}, std::pair{300, 2}}) {
    for (uint8_t colour : {0, 1}) {
      auto image = RandomImage(rng, w, h, colour);
      for (bool grey : {false, true}) {
        if (grey && colour) continue;
        std::vector<uint8_t> expected;
        ASSERT_TRUE(EncodePnm(*image, grey, expected));
        const std::string path = scratch.File("out.pnm");
        File file;
        ASSERT_TRUE(file.Open(path, File::Mode::kCreateWrite));
        EXPECT_TRUE(WritePnm(*image, grey, file));
        file.Close();
        EXPECT_EQ(ReadFileBytes(path), expected) << w << "x" << h << " grey " << grey;
      }
    }
  }
  auto wrong = CreateImage(2, 2, 1);
  wrong->pixels.pop_back();
  File file;
  ASSERT_TRUE(file.Open(scratch.File("wrong.pnm"), File::Mode::kCreateWrite));
  EXPECT_FALSE(WritePnm(*wrong, false, file));
  file.Close();
  EXPECT_TRUE(ReadFileBytes(scratch.File("wrong.pnm")).empty());
}

TEST(Pnm, RoundTrip) {
  std::mt19937 rng(4);
  for (auto [w, h] : {std::pair{1, 1}, std::pair{7, 3}, std::pair{40, 41}}) {
    for (uint8_t colour : {0, 1}) {
      auto image = RandomImage(rng, w, h, colour);
      std::vector<uint8_t> bytes;
      // Grey output keeps one byte per pixel, so the pixels can only compare equal if a grey image
      // has three equal channels.
      ASSERT_TRUE(EncodePnm(*image, colour == 0, bytes));
      auto back = DecodePnm(bytes);
      ASSERT_TRUE(IsValidImage(back.get()));
      EXPECT_EQ(back->width, w);
      EXPECT_EQ(back->height, h);
      EXPECT_EQ(back->colour, colour);
      EXPECT_EQ(back->pixels, image->pixels);
    }
  }
}

// The pixel bytes count up from 1, so a decoder that starts one byte too early or late gives
// different values.
std::vector<uint8_t> Bytes(const std::string& header, size_t pixelBytes) {
  std::vector<uint8_t> out(header.begin(), header.end());
  for (size_t i = 0; i < pixelBytes; ++i) out.push_back(static_cast<uint8_t>(i + 1));
  return out;
}

TEST(Pnm, HeaderForms) {
  auto image = DecodePnm(Bytes("P5 # comment\n# another\n 2\t1\r\n255\n", 2));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->pixels[1], (Pixel{{2, 2, 2}}));
  // Exactly one whitespace byte separates the maxval from the pixels.
  image = DecodePnm(Bytes("P6 1 1 255 ", 3));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->pixels[0], (Pixel{{1, 2, 3}}));
}

TEST(Pnm, MalformedInputs) {
  // The cases cover unsupported kinds, a maxval other than 255, sizes below one, numbers past 32
  // and 64 bits, short pixel data and headers that end early. With both sides at 2147483647 the P6
  // byte count is about 1.38e19, more than a signed 64-bit integer holds.
  const std::vector<std::vector<uint8_t>> cases = {
      Bytes("", 0),
      Bytes("P", 0),
      Bytes("P3 1 1 255\n", 3),
      Bytes("P4 9 1\n", 1),
      Bytes("P5 1 1 65535\n", 2),
      Bytes("P5 1 1 254\n", 1),
      Bytes("P5 0 1 255\n", 1),
      Bytes("P5 1 0 255\n", 1),
      Bytes("P5 -1 1 255\n", 1),
      Bytes("P5 2147483648 1 255\n", 1),
      Bytes("P5 99999999999999999999 1 255\n", 1),
      Bytes("P6 2147483647 2147483647 255\n", 12),
      Bytes("P5 2 2 255\n", 3),
      Bytes("P6 2 1 255\n", 5),
      Bytes("P5 2 2 255", 0),
      Bytes("P5 2 2", 0),
      Bytes("P5 2 # comment to the end", 0),
  };
  for (const auto& bytes : cases) EXPECT_EQ(DecodePnm(bytes), nullptr) << std::string(bytes.begin(), bytes.end());
}

}  // namespace
