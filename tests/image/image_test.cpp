#include <gtest/gtest.h>

#include <random>

#include "image/image.h"
#include "parallel/thread_pool.h"

namespace {

std::unique_ptr<Image> MakeImage(int32_t w, int32_t h, uint8_t colour, const std::vector<Pixel>& pixels) {
  auto image = CreateImage(w, h, colour);
  image->pixels.assign(pixels.begin(), pixels.end());
  return image;
}

TEST(ImageStats, OnePixelHasEqualMinimaAndMaxima) {
  auto image = MakeImage(1, 1, 1, {Pixel{{10, 200, 30}}});
  // This first getter triggers the computation. lo is still read after GetMaxRGB runs, so the
  // second getter must leave the first pointer valid.
  const uint8_t* lo = GetMinRGB(*image);
  const uint8_t* hi = GetMaxRGB(*image);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(lo[k], hi[k]);
  EXPECT_EQ(lo[0], 10);
  EXPECT_EQ(lo[1], 200);
  EXPECT_EQ(lo[2], 30);
  EXPECT_EQ(image->lumaMin, image->lumaMax);
  // (2990 + 117400 + 3420 + 500) / 1000 = 124; the 500 turns the integer division into rounding to
  // nearest.
  EXPECT_EQ(image->lumaMin, (299 * 10 + 587 * 200 + 114 * 30 + 500) / 1000);
  EXPECT_EQ(image->statsValid, 1);
  ASSERT_TRUE(image->stats);
}

TEST(ImageStats, LumaFormulaEnds) {
  EXPECT_EQ(Luma(255, 255, 255), 255);
  EXPECT_EQ(Luma(0, 0, 0), 0);
  // Rounding: 299 + 500 = 799 -> 0; 587 * 1 + 500 -> 1.
  EXPECT_EQ(Luma(1, 0, 0), 0);
  EXPECT_EQ(Luma(0, 1, 0), 1);
  // The weights add up to 1000, so (1000 * v + 500) / 1000 gives v back for every grey.
  for (int v = 0; v < 256; ++v) EXPECT_EQ(Luma(v, v, v), v);
}

TEST(ImageStats, GreyImageRangesAgreeWithLuma) {
  std::vector<Pixel> px;
  for (uint8_t v : {40, 90, 17, 250}) px.push_back(Pixel{{v, v, v}});
  auto image = MakeImage(2, 2, 0, px);
  const uint8_t* lo = GetMinRGB(*image);
  const uint8_t* hi = GetMaxRGB(*image);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(lo[k], 17);
    EXPECT_EQ(hi[k], 250);
  }
  EXPECT_EQ(image->lumaMin, lo[0]);
  EXPECT_EQ(image->lumaMax, hi[0]);
}

TEST(ImageStats, HistogramsCountEveryPixelAndStartAtMinimum) {
  // The channels span 0 to 99, 20 to 169 and 40 to 239. All fit a byte, and the raised minima of
  // channels 1 and 2 make the histogram offset matter.
  std::mt19937 rng(7);
  std::vector<Pixel> px(37 * 11);
  for (Pixel& p : px)
    for (int k = 0; k < 3; ++k) p.c[k] = static_cast<uint8_t>(20 * k + rng() % (100 + 50 * k));
  auto image = MakeImage(37, 11, 1, px);
  for (int k = 0; k < 3; ++k) {
    uint32_t expected[256] = {};
    uint8_t lo = 255, hi = 0;
    for (const Pixel& p : px) {
      ++expected[p.c[k]];
      lo = std::min(lo, p.c[k]);
      hi = std::max(hi, p.c[k]);
    }
    // On the first pass this call computes the statistics, so it must come before minRGB and
    // maxRGB are read.
    const uint32_t* h = ChannelHistogram(*image, k);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(image->minRGB[k], lo);
    EXPECT_EQ(image->maxRGB[k], hi);
    // h[0] counts value lo, so h - lo points at the count of value 0. The loop reads 256 entries
    // from there, so counts outside the range must exist and be zero.
    const uint32_t* whole = h - lo;  // the documented step back
    for (int v = 0; v < 256; ++v) EXPECT_EQ(whole[v], expected[v]) << "channel " << k << " value " << v;
  }
  uint32_t luma[256] = {};
  for (const Pixel& p : px) ++luma[Luma(p.c[0], p.c[1], p.c[2])];
  // The block's first 256 entries are the luma counts, indexed by value without an offset.
  for (int v = 0; v < 256; ++v) EXPECT_EQ((*image->stats)[v], luma[v]);
}

// Counted in pieces on a pool, the statistics are those of one thread, for
// sizes below one piece, at a piece's end and with a short last piece.
TEST(ImageStats, PoolCountsAsOneThread) {
  std::mt19937 rng(41);
  ThreadPool pool(3);
  for (const auto [w, h] : {std::pair{7, 5}, std::pair{512, 512}, std::pair{1023, 771}}) {
    std::unique_ptr<Image> one = CreateImage(w, h, 1);
    ASSERT_TRUE(one);
    // Values in a narrow band of each channel, so the extremes are inside.
    for (Pixel& p : one->pixels)
      for (int k = 0; k < 3; ++k) p.c[k] = static_cast<uint8_t>(20 + 40 * k + rng() % 90);
    std::unique_ptr<Image> copy = MakeImage(w, h, 1, {one->pixels.begin(), one->pixels.end()});
    Image& pieces = *copy;
    ComputeStats(*one);
    ComputeStats(pieces, &pool);
    ASSERT_TRUE(pieces.stats);
    EXPECT_EQ(*pieces.stats, *one->stats) << w << "x" << h;
    EXPECT_EQ(pieces.lumaMin, one->lumaMin);
    EXPECT_EQ(pieces.lumaMax, one->lumaMax);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(pieces.minRGB[k], one->minRGB[k]);
      EXPECT_EQ(pieces.maxRGB[k], one->maxRGB[k]);
    }
    EXPECT_EQ(pieces.statsValid, 1);
  }
}

TEST(ImageStats, IdentityRemapKeepsPixelsButDropsStatistics) {
  auto image = MakeImage(2, 1, 1, {Pixel{{1, 2, 3}}, Pixel{{4, 5, 6}}});
  ComputeStats(*image);
  uint8_t table[3][256];
  for (int k = 0; k < 3; ++k)
    for (int v = 0; v < 256; ++v) table[k][v] = static_cast<uint8_t>(v);
  RemapChannels(*image, table);
  EXPECT_EQ(image->statsValid, 0);
  EXPECT_FALSE(image->stats);
  EXPECT_EQ(image->pixels[1], (Pixel{{4, 5, 6}}));
  // The getter finds statsValid clear and computes again: the smaller of blue 3 and 6 is 3.
  EXPECT_EQ(GetMinRGB(*image)[2], 3);
  EXPECT_EQ(image->statsValid, 1);
}

TEST(ImageStats, RemapUsesEachChannelsRow) {
  // All channels share the value 10, so different results can come only from the row used for
  // each.
  auto image = MakeImage(1, 1, 1, {Pixel{{10, 10, 10}}});
  uint8_t table[3][256] = {};
  table[0][10] = 1;
  table[1][10] = 2;
  table[2][10] = 3;
  RemapChannels(*image, table);
  EXPECT_EQ(image->pixels[0], (Pixel{{1, 2, 3}}));
}

TEST(ImageStats, ReaderRangesStandUntilAHistogramIsAsked) {
  auto image = MakeImage(1, 2, 1, {Pixel{{50, 60, 70}}, Pixel{{80, 90, 100}}});
  // Ranges as a reader takes them from a file: wider than the pixels.
  for (int k = 0; k < 3; ++k) {
    image->minRGB[k] = 0;
    image->maxRGB[k] = 255;
  }
  image->statsValid = 1;
  EXPECT_EQ(GetMinRGB(*image)[0], 0);  // statsValid set: no recomputation
  EXPECT_FALSE(image->stats);
  ChannelHistogram(*image, 0);  // the block is absent: computes
  // Recomputing overwrites the ranges set by hand: 0 becomes 50, and 255 becomes 100.
  EXPECT_EQ(image->minRGB[0], 50);
  EXPECT_EQ(image->maxRGB[2], 100);
}

TEST(ImageStats, NoPixelsChangesNothing) {
  Image image;
  image.minRGB[0] = 9;
  ComputeStats(image);
  EXPECT_FALSE(image.stats);
  EXPECT_EQ(image.minRGB[0], 9);
  uint8_t table[3][256] = {};
  // With no pixels the remap leaves the flag as it was instead of clearing it.
  image.statsValid = 1;
  RemapChannels(image, table);
  EXPECT_EQ(image.statsValid, 1);
}

TEST(ImageValidity, Table) {
  struct Case {
    int32_t w, h;
    uint8_t colour;
    bool pixels;
    int valid;
  };
  const Case cases[] = {
      {1, 1, 0, true, 1}, {3, 2, 1, true, 1}, {1, 1, 2, true, 0}, {0, 1, 0, false, 0},
      {1, 0, 1, false, 0}, {-1, 1, 0, false, 0}, {1, 1, 0, false, 0},
  };
  for (const Case& c : cases) {
    Image image;
    image.width = c.w;
    image.height = c.h;
    image.colour = c.colour;
    // Rows with pixels have positive sizes; a negative product cast to size_t would ask for an
    // enormous vector.
    if (c.pixels) image.pixels.resize(static_cast<size_t>(c.w * c.h));
    EXPECT_EQ(IsValidImage(&image), c.valid) << c.w << "x" << c.h << " colour " << int(c.colour);
  }
  EXPECT_EQ(IsValidImage(nullptr), 0);
}

TEST(ImageCreate, SizesBelowOneGiveNoPixelsAndPixelsStartBlack) {
  // A size below one still yields an object, not null, so callers must test validity as well.
  auto empty = CreateImage(0, 5, 1);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pixels.empty());
  EXPECT_EQ(IsValidImage(empty.get()), 0);
  auto image = CreateImage(3, 4, 0);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->pixels.size(), 12u);
  for (const Pixel& p : image->pixels) EXPECT_EQ(p, Pixel{});
}

}  // namespace
