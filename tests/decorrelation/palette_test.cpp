#include "decorrelation/palette.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/recording_platform.h"
#include "support/test_images.h"

namespace {

std::unique_ptr<Image> MakeImage(int32_t width, int32_t height, const std::vector<Pixel>& pixels) {
  auto image = CreateImage(width, height, 1);
  image->pixels.assign(pixels.begin(), pixels.end());
  return image;
}

Pixel Rgb(int a, int b, int c) { return Pixel{{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)}}; }

// n distinct colours, none grey, scattered over a w x h image in a shuffled
// order so that first appearance differs from the key order.
std::unique_ptr<Image> ManyColours(int n, int32_t width, int32_t height, uint32_t seed) {
  std::vector<Pixel> colours;
  // The low and high parts of i land in components 0 and 2, which keeps colours distinct beyond
  // 256. Components 0 and 1 never match, because 7i + 1 - i = 6i + 1 is odd and so not a multiple
  // of 256.
  for (int i = 0; i < n; ++i) colours.push_back(Rgb(i & 255, (i * 7 + 1) & 255, i >> 8));
  std::mt19937 rng(seed);
  std::vector<Pixel> pixels(static_cast<size_t>(width) * height);
  // The first n pixels take one colour each, so none is left out; this needs width * height >= n.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = colours[i < colours.size() ? i : rng() % colours.size()];
  std::shuffle(pixels.begin(), pixels.end(), rng);
  return MakeImage(width, height, pixels);
}

TEST(ColourTest, GreyImageIsExaminedCompletely) {
  ProgressRecorder rec;
  auto image = MakeImage(3, 4, std::vector<Pixel>(12, Rgb(9, 9, 9)));
  EXPECT_FALSE(ColourTest(*image, rec.observer));
  ASSERT_GE(rec.platform.events.size(), 2u);
  EXPECT_EQ(rec.platform.events[0].kind, PlatformEvent::Kind::kProgressMessage);
  EXPECT_EQ(rec.platform.events[0].flags, kPbmSetRange);
  // The range is twice the height, 2 * 4 = 8; this scan uses 0 to 3 and leaves the upper half to
  // the palette scan.
  EXPECT_EQ(rec.platform.events[0].lParam, MakeRangeParam(0, 8));
  EXPECT_EQ(rec.platform.Captions(), std::vector<std::string>{"Test pallette"});
  EXPECT_EQ(rec.Positions(), (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST(ColourTest, StopsAtTheFirstNonGreyPixel) {
  struct Case {
    Pixel odd;  // c0 != c1, or c2 != c0
    int32_t x, y;
  };
  // A negative x marks an image left wholly grey, so that row's odd pixel is not stored.
  const Case cases[] = {{Rgb(1, 2, 1), 0, 0}, {Rgb(5, 5, 6), 2, 1}, {Rgb(7, 7, 7), -1, -1}, {Rgb(0, 0, 1), 2, 3}};
  for (const Case& c : cases) {
    ProgressRecorder rec;
    std::vector<Pixel> pixels(12, Rgb(4, 4, 4));
    if (c.x >= 0) pixels[static_cast<size_t>(c.y) * 3 + c.x] = c.odd;
    auto image = MakeImage(3, 4, pixels);
    const bool colour = ColourTest(*image, rec.observer);
    EXPECT_EQ(colour, c.x >= 0);
    std::vector<int32_t> expected;
    // The row holding the odd pixel is still reported, later rows are not: an odd pixel in row 1
    // gives 0, 1.
    for (int32_t y = 0; y <= (c.x >= 0 ? c.y : 3); ++y) expected.push_back(y);
    EXPECT_EQ(rec.Positions(), expected) << c.y;
  }
}

TEST(ColourTest, NoProgressWithoutWindow) {
  RecordingPlatform platform;
  ScopedPlatform scope(platform);
  // The window is never opened, so nothing may reach the platform, yet the result must stay
  // correct.
  ProgressWindow window;
  ConsoleObserver observer(window);
  auto image = MakeImage(2, 2, {Rgb(1, 1, 1), Rgb(1, 1, 1), Rgb(1, 1, 1), Rgb(1, 2, 3)});
  EXPECT_TRUE(ColourTest(*image, observer));
  EXPECT_TRUE(platform.events.empty());
}

TEST(DetectPalette, SortsByKeyAndKeepsFirstAppearanceForEqualKeys) {
  ProgressRecorder rec;
  // Keys: (0,1,0) -> 4, (9,0,0) -> 18, (2,0,0) -> 4, (0,0,1) -> 1, (0,0,3) -> 3.
  const std::vector<Pixel> pixels = {Rgb(0, 1, 0), Rgb(9, 0, 0), Rgb(2, 0, 0), Rgb(0, 1, 0),
                                     Rgb(0, 0, 1), Rgb(2, 0, 0), Rgb(0, 0, 3), Rgb(9, 0, 0)};
  auto image = MakeImage(4, 2, pixels);
  // Filling the statistics first gives the null check further down something to prove.
  ComputeStats(*image);
  Palette palette;
  ASSERT_TRUE(DetectPalette(*image, palette, rec.observer));
  ASSERT_EQ(palette.count, 5);
  // Keys 4 and 4 tie, and (0,1,0) occurs before (2,0,0) in the pixels. An unstable sort could swap
  // them and with them indices 2 and 3.
  const Pixel sorted[] = {Rgb(0, 0, 1), Rgb(0, 0, 3), Rgb(0, 1, 0), Rgb(2, 0, 0), Rgb(9, 0, 0)};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Rgb(palette.entries[i][0], palette.entries[i][1], palette.entries[i][2]), sorted[i]) << i;
  const uint8_t indices[] = {2, 4, 3, 2, 0, 3, 1, 4};
  for (size_t i = 0; i < pixels.size(); ++i) {
    EXPECT_EQ(image->pixels[i].c[0], indices[i]) << i;
    EXPECT_EQ(image->pixels[i].c[1], pixels[i].c[1]) << i;
    EXPECT_EQ(image->pixels[i].c[2], pixels[i].c[2]) << i;
  }
  EXPECT_EQ(rec.platform.Messages(), (std::vector<RecordedMessage>{{"Paletted image!\nNumColors=5", kMbOk}}));
  // The scan opens at the height, 2, then reports its rows as 2 + 0 and 2 + 1.
  EXPECT_EQ(rec.Positions(), (std::vector<int32_t>{2, 2, 3}));
  // Statistics describe the indices, not the colours they replaced.
  EXPECT_EQ(image->stats, nullptr);
  EXPECT_EQ(GetMinRGB(*image)[0], 0);
  // Component 0 of the colours reached 9, so 4 shows that the maximum was computed again from the
  // indices.
  EXPECT_EQ(GetMaxRGB(*image)[0], 4);
}

TEST(DetectPalette, ColourCountLimits) {
  struct Case {
    int colours;
    bool paletted;
  };
  for (const Case c : {Case{1, true}, Case{2, true}, Case{256, true}, Case{257, false}, Case{400, false}}) {
    RecordingPlatform platform;
    ScopedPlatform scope(platform);
    ProgressWindow window;
    ConsoleObserver observer(window);
    auto image = ManyColours(c.colours, 31, 17, 77u + c.colours);
    const PixelBuffer before = image->pixels;
    Palette palette;
    EXPECT_EQ(DetectPalette(*image, palette, observer), c.paletted) << c.colours;
    if (!c.paletted) {
      EXPECT_EQ(palette.count, 0);
      EXPECT_EQ(image->pixels, before);
      EXPECT_TRUE(platform.Messages().empty());
      continue;
    }
    ASSERT_EQ(palette.count, c.colours);
    EXPECT_EQ(platform.MessageTexts(), std::vector<std::string>{"Paletted image!\nNumColors=" + std::to_string(c.colours)});
    for (int i = 1; i < palette.count; ++i)
      EXPECT_LE(PaletteKey(palette.entries[i - 1][0], palette.entries[i - 1][1], palette.entries[i - 1][2]),
                PaletteKey(palette.entries[i][0], palette.entries[i][1], palette.entries[i][2]));
    for (size_t i = 0; i < before.size(); ++i) {
      const uint8_t* entry = palette.entries[image->pixels[i].c[0]];
      ASSERT_EQ(Rgb(entry[0], entry[1], entry[2]), before[i]) << i;
    }
    std::vector<uint8_t> header(PaletteHeaderLength(palette.count) + 4, 0xEE);
    const size_t length = WritePaletteHeader(palette, header);
    EXPECT_EQ(length, 3u + 3u * c.colours);
    EXPECT_EQ(header[0], 0);
    EXPECT_EQ(header[1], 3);
    EXPECT_EQ(header[2], c.colours - 1);
    for (int i = 0; i < palette.count; ++i)
      for (int k = 0; k < 3; ++k) EXPECT_EQ(header[3 + 3 * i + k], palette.entries[i][k]);
    EXPECT_EQ(header[length], 0xEE);
  }
}

TEST(DetectPalette, ExactlyAllColoursGiveTheLongestHeader) {
  auto image = ManyColours(256, 16, 16, 5);
  RecordingPlatform platform;
  ScopedPlatform scope(platform);
  ProgressWindow window;
  ConsoleObserver observer(window);
  Palette palette;
  ASSERT_TRUE(DetectPalette(*image, palette, observer));
  std::vector<uint8_t> header(1000);
  EXPECT_EQ(WritePaletteHeader(palette, header), 771u);
  EXPECT_EQ(header[2], 255);
}

TEST(DetectPalette, ScanEndsAtTheRowOfThe257thColour) {
  ProgressRecorder rec;
  // 256 colours in rows 0..15 of a 16-wide image; the 257th appears in row 20.
  auto image = ManyColours(256, 16, 40, 3);
  for (int32_t y = 16; y < 40; ++y)
    for (int32_t x = 0; x < 16; ++x) image->At(x, y) = image->At(x % 16, y % 16);
  // Every colour occurs within rows 0..15 only if the shuffle put them there:
  // rebuild rows 0..15 to hold the 256 colours exactly once.
  for (int i = 0; i < 256; ++i) image->pixels[i] = Rgb(i, (i * 7 + 1) & 255, 0);
  // The other pixels stay within the 256 colours, where a first component of 1 goes with 8 and 0,
  // so (1, 2, 3) is the 257th.
  image->At(5, 20) = Rgb(1, 2, 3);
  Palette palette;
  EXPECT_FALSE(DetectPalette(*image, palette, rec.observer));
  // One opening position at the height, then rows 0 to 20 as 40 to 60; rows 21 to 39 are not
  // reached.
  std::vector<int32_t> expected = {40};
  for (int32_t y = 0; y <= 20; ++y) expected.push_back(40 + y);
  EXPECT_EQ(rec.Positions(), expected);
}

TEST(DetectPalette, OneColour) {
  RecordingPlatform platform;
  ScopedPlatform scope(platform);
  ProgressWindow window;
  ConsoleObserver observer(window);
  auto image = MakeImage(3, 3, std::vector<Pixel>(9, Rgb(200, 10, 30)));
  Palette palette;
  ASSERT_TRUE(DetectPalette(*image, palette, observer));
  EXPECT_EQ(palette.count, 1);
  for (const Pixel& p : image->pixels) EXPECT_EQ(p, Rgb(0, 10, 30));
  uint8_t header[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(WritePaletteHeader(palette, header), 6u);
  EXPECT_EQ(std::vector<uint8_t>(header, header + 6), (std::vector<uint8_t>{0, 3, 0, 200, 10, 30}));
}

TEST(WritePaletteHeader, NeverWritesPastTheBuffer) {
  Palette palette;
  palette.count = 4;
  for (int i = 0; i < 4; ++i) palette.entries[i][0] = palette.entries[i][1] = palette.entries[i][2] = static_cast<uint8_t>(i + 1);
  std::vector<uint8_t> storage(20, 0xAB);
  // The span exposes 7 of the 20 bytes, but the return value is still the full length, 3 + 3 * 4 =
  // 15. A caller has to compare it with the buffer size to notice a cut header.
  const size_t length = WritePaletteHeader(palette, std::span<uint8_t>(storage.data(), 7));
  EXPECT_EQ(length, 15u);
  // Three header bytes and the three of entry 0 precede byte 6, which is the first component of
  // entry 1.
  EXPECT_EQ(storage[6], 2);
  for (size_t i = 7; i < storage.size(); ++i) EXPECT_EQ(storage[i], 0xAB) << i;
}

}  // namespace
