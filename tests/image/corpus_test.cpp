#include <gtest/gtest.h>

#include <filesystem>

#include "image/image_writers.h"
#include "image/pnm.h"
#include "image/raw_image.h"
#include "support/scratch.h"

namespace {

// Every NAME.bmp of the corpus read and compared pixel for pixel with its
// NAME.ppm or NAME.pgm (grey: all three channels equal the grey value), and
// NAME.rw likewise.
TEST(Corpus, BitmapsAndRawFilesMatchTheirPnm) {
  const std::string dir = CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "no corpus";
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".bmp") continue;
    const std::string stem = (entry.path().parent_path() / entry.path().stem()).string();
    const bool grey = std::filesystem::exists(stem + ".pgm");
    const auto pnmBytes = ReadFileBytes(stem + (grey ? ".pgm" : ".ppm"));
    auto reference = DecodePnm(pnmBytes);
    ASSERT_TRUE(IsValidImage(reference.get())) << stem;
    EXPECT_EQ(reference->colour, grey ? 0 : 1);

    const auto bmpBytes = ReadFileBytes(entry.path().string());
    auto bitmap = ReadImage(bmpBytes);
    {
      ASSERT_TRUE(IsValidImage(bitmap.get())) << stem;
      EXPECT_EQ(bitmap->width, reference->width) << stem;
      EXPECT_EQ(bitmap->height, reference->height) << stem;
      EXPECT_EQ(bitmap->pixels, reference->pixels) << stem;
      EXPECT_EQ(bitmap->source, bmpBytes[28] <= 8 ? kSourcePalettedBitmap : kSourceTrueColourBitmap) << stem;
      if (grey) {
        EXPECT_EQ(bitmap->colour, 0) << stem;
      }
      ++compared;
    }

    if (std::filesystem::exists(stem + ".rw")) {
      auto raw = ReadImage(ReadFileBytes(stem + ".rw"));
      ASSERT_TRUE(IsValidImage(raw.get())) << stem;
      EXPECT_EQ(raw->colour, grey ? 0 : 1) << stem;
      EXPECT_EQ(raw->pixels, reference->pixels) << stem;
      // Writing it again gives the file back (the corpus stores no ranges).
      std::vector<uint8_t> again;
      ASSERT_TRUE(EncodeRawImage(*raw, again));
      EXPECT_EQ(again, ReadFileBytes(stem + ".rw")) << stem;
      // The bitmap writer gives the corpus bitmap back for grey and 24-bit
      // pictures (the paletted ones are stored with their own palettes).
      std::vector<uint8_t> bmp;
      ASSERT_TRUE(EncodeBitmap(*raw, bmp));
      if (grey || bmpBytes[28] == 24) {
        EXPECT_EQ(bmp, bmpBytes) << stem;
      }
      // And the pnm writer gives the reference file back.
      std::vector<uint8_t> pnm;
      ASSERT_TRUE(EncodePnm(*raw, grey, pnm));
      EXPECT_EQ(pnm, pnmBytes) << stem;
    }
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
