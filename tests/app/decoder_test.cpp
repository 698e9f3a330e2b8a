#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/encoder_app.h"
#include "container/container.h"
#include "entropy/entropy_coder.h"
#include "image/raw_image.h"
#include "platform/recording_platform.h"
#include "rwc/codec.h"
#include "support/scratch.h"
#include "support/test_images.h"

namespace {

// Compresses image with the batch driver and returns the ".rwc" bytes.
std::vector<uint8_t> Compress(const Image& image, const std::string& switches = "/s") {
  ScratchDir dir;
  RecordingPlatform platform;
  ScopedPlatform scoped(platform);
  std::vector<uint8_t> raw;
  EXPECT_TRUE(EncodeRawImage(image, raw));
  EXPECT_TRUE(WriteFileBytes("in.rw", raw));
  EXPECT_EQ(RunEncoderBatch(switches + " in.rw"), 0);
  return ReadFileBytes("in.rwc");
}

std::unique_ptr<Image> Smooth(int32_t w, int32_t h, bool grey, uint32_t seed) {
  std::unique_ptr<Image> image = CreateImage(w, h, grey ? 0 : 1);
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      Pixel& p = image->At(x, y);
      p.c[0] = static_cast<uint8_t>(x * 2 + y + rng() % 4);
      p.c[1] = grey ? p.c[0] : static_cast<uint8_t>(200 - y + rng() % 2);
      p.c[2] = grey ? p.c[0] : static_cast<uint8_t>((x * y) / 16);
    }
  return image;
}

DecodeStatus Decode(const std::vector<uint8_t>& bytes, std::unique_ptr<Image>& out, uint8_t& flags,
                    const DecodeOptions& options = DecodeOptions{}) {
  RecordingPlatform platform;
  ScopedPlatform scoped(platform);
  DecodedImage decoded;
  decoded.flags = 0xEE;
  const DecodeStatus status = DecodeImage(bytes, options, decoded);
  EXPECT_TRUE(platform.events.empty());  // the decoder never shows anything
  out = std::move(decoded.image);
  flags = decoded.flags;
  if (status != DecodeStatus::kOk) {
    EXPECT_EQ(flags, 0xEE);  // untouched on failure
  }
  return status;
}

// The limits are checked from the header: an image one pixel or one byte of
// memory too large is refused as such, distinct from a damaged file.
TEST(DecoderTest, LimitsOnPixelsAndMemory) {
  std::unique_ptr<Image> image = Smooth(40, 25, false, 3);
  const std::vector<uint8_t> bytes = Compress(*image);
  ASSERT_FALSE(bytes.empty());
  struct Case {
    int64_t maxPixels;
    int64_t maxAllocation;
    DecodeStatus expected;
  };
  const int64_t need = DecodeMemoryEstimate(40, 25);
  EXPECT_GE(need, 40 * 25 * 7);  // planes, streams and the image's three bytes per pixel
  const Case cases[] = {
      {1000, need, DecodeStatus::kOk},
      {999, need, DecodeStatus::kLimitExceeded},
      {1000, need - 1, DecodeStatus::kLimitExceeded},
      {0, int64_t{1} << 40, DecodeStatus::kLimitExceeded},
  };
  for (const Case& c : cases) {
    DecodeOptions options;
    options.maxPixels = c.maxPixels;
    options.maxAllocationBytes = c.maxAllocation;
    std::unique_ptr<Image> out;
    uint8_t flags = 0;
    EXPECT_EQ(Decode(bytes, out, flags, options), c.expected) << c.maxPixels << " " << c.maxAllocation;
    EXPECT_EQ(out != nullptr, c.expected == DecodeStatus::kOk);
  }
  EXPECT_STRNE(DecodeStatusText(DecodeStatus::kLimitExceeded), DecodeStatusText(DecodeStatus::kOutOfMemory));
  // The default limit is 2^28 pixels: a header announcing more is refused
  // as too large before any stream is decoded.
  std::vector<uint8_t> big = bytes;
  const uint32_t side = 16385;  // 16385^2 > 2^28
  for (int i = 0; i < 4; ++i) big[8 + i] = big[12 + i] = static_cast<uint8_t>(side >> (8 * i));
  std::unique_ptr<Image> out;
  uint8_t flags = 0;
  EXPECT_EQ(Decode(big, out, flags), DecodeStatus::kLimitExceeded);
}

TEST(DecoderTest, DecodesWhatTheDriverWrote) {
  for (const bool grey : {false, true}) {
    std::unique_ptr<Image> image = Smooth(83, 47, grey, grey ? 1 : 2);
    const std::vector<uint8_t> bytes = Compress(*image);
    ASSERT_FALSE(bytes.empty());
    std::unique_ptr<Image> out;
    uint8_t flags = 0xFF;
    ASSERT_EQ(Decode(bytes, out, flags), DecodeStatus::kOk);
    EXPECT_EQ(flags, bytes[2]);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width, 83);
    EXPECT_EQ(out->height, 47);
    EXPECT_EQ(out->colour, grey ? 0 : 1);
    EXPECT_EQ(out->pixels, image->pixels);
  }
}

// A small image of 256 colours: on the alternative path its palette makes
// stream 3 longer than the default path's auxiliary stream can be.
TEST(DecoderTest, DecodesASmallImageWithAFullPaletteAtEveryLevel) {
  std::unique_ptr<Image> image = CreateImage(41, 31, 1);
  std::mt19937 rng(5);
  for (int32_t i = 0; i < 41 * 31; ++i) {
    const uint32_t c = i < 256 ? static_cast<uint32_t>(i) : rng() & 255;
    image->pixels[static_cast<size_t>(i)] = Pixel{{static_cast<uint8_t>(c), static_cast<uint8_t>(c * 97), static_cast<uint8_t>(c * 13 + 5)}};
  }
  for (int level = 0; level <= 9; ++level) {
    const std::vector<uint8_t> bytes = Compress(*image, "/s /q=" + std::to_string(level));
    ASSERT_FALSE(bytes.empty()) << level;
    std::unique_ptr<Image> out;
    uint8_t flags = 0;
    ASSERT_EQ(Decode(bytes, out, flags), DecodeStatus::kOk) << level;
    EXPECT_EQ(out->pixels, image->pixels) << level;
  }
}

TEST(DecoderTest, RefusesDamagedHeadersAndSizes) {
  const std::vector<uint8_t> good = Compress(*Smooth(40, 30, false, 3));
  ASSERT_GT(good.size(), 50u);
  auto patched = [&](size_t at, std::vector<uint8_t> value) {
    std::vector<uint8_t> b = good;
    for (size_t i = 0; i < value.size(); ++i) b[at + i] = value[i];
    return b;
  };
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    DecodeStatus expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, DecodeStatus::kTruncated},
      {"cut in the header", std::vector<uint8_t>(good.begin(), good.begin() + 20), DecodeStatus::kTruncated},
      {"cut in the streams", std::vector<uint8_t>(good.begin(), good.end() - 3), DecodeStatus::kTruncated},
      {"magic", patched(0, {0x42, 0x4D}), DecodeStatus::kBadMagic},
      {"raw type", patched(20, {1}), DecodeStatus::kBadType},
      {"unknown flag", patched(2, {static_cast<uint8_t>(good[2] | 0x40)}), DecodeStatus::kBadHeader},
      {"zero width", patched(8, {0, 0, 0, 0}), DecodeStatus::kBadHeader},
      {"negative height", patched(12, {0xFF, 0xFF, 0xFF, 0xFF}), DecodeStatus::kBadHeader},
      // 46341 x 46341 pixels is more than a plane's 32-bit size can hold.
      {"too many pixels", patched(8, {0x05, 0xB5, 0, 0, 0x05, 0xB5, 0, 0}), DecodeStatus::kBadHeader},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Image> out;
    uint8_t flags = 0;
    EXPECT_EQ(Decode(c.bytes, out, flags), c.expected) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
  }
  // Sizes the planes contradict: one more column, and a size close to the
  // limit that the coded streams cannot fill.
  std::unique_ptr<Image> out;
  uint8_t flags = 0;
  EXPECT_NE(Decode(patched(8, {41, 0, 0, 0}), out, flags), DecodeStatus::kOk);
  EXPECT_EQ(out, nullptr);
  EXPECT_NE(Decode(patched(8, {0x40, 0xB4, 0, 0, 0x40, 0xB4, 0, 0}), out, flags), DecodeStatus::kOk);
  EXPECT_EQ(out, nullptr);
}

// Frames a four-stream set the way the driver does, with six range bytes.
std::vector<uint8_t> Frame(StreamSet& set, int32_t w, int32_t h) {
  RecordingPlatform platform;
  ScopedPlatform scoped(platform);
  std::unique_ptr<StreamSet> coded = EntropyEncode(set, SilentObserver());
  EXPECT_TRUE(coded);
  if (!coded) return {};
  CompressedFile file;
  file.width = w;
  file.height = h;
  file.rangeBytes = {0, 0, 0, 255, 255, 255};
  file.coded = std::move(*coded);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(WriteCompressedFile(file, bytes), static_cast<size_t>(kHeaderSize + 6));
  return bytes;
}

TEST(DecoderTest, ReportsAnotherPathAndWrongSetShapes) {
  const int32_t w = 8, h = 4;
  {
    StreamSet set;
    set.count = 4;
    for (int i = 0; i < 3; ++i) set[i].assign(w * h, 0);
    set[3] = {10, 0, 0, 0};  // names a path this decoder does not know
    std::unique_ptr<Image> out;
    uint8_t flags = 0;
    EXPECT_EQ(Decode(Frame(set, w, h), out, flags), DecodeStatus::kUnsupportedPath);
    EXPECT_EQ(out, nullptr);
    set[3] = {1, 0, 0, 0};  // the alternative path, with a record cut short
    EXPECT_EQ(Decode(Frame(set, w, h), out, flags), DecodeStatus::kBadAuxiliary);
    EXPECT_EQ(out, nullptr);
  }
  {
    StreamSet set;
    set.count = 4;
    for (int i = 0; i < 3; ++i) set[i].assign(w * h - 1, 0);  // planes one pixel short
    set[3] = {0, 0, 0, 0};
    std::unique_ptr<Image> out;
    uint8_t flags = 0;
    EXPECT_EQ(Decode(Frame(set, w, h), out, flags), DecodeStatus::kBadStreamSize);
  }
  {
    // A framed set with four streams instead of five.
    std::vector<uint8_t> bytes;
    AppendFileHeader(bytes, 0, w, h, kCompressedType, 6);
    for (uint8_t v : {0, 0, 0, 255, 255, 255}) bytes.push_back(v);
    StreamSet four;
    four.count = 4;
    for (int i = 0; i < 4; ++i) four[i] = {0};
    AppendStreamSet(four, bytes);
    std::unique_ptr<Image> out;
    uint8_t flags = 0;
    EXPECT_EQ(Decode(bytes, out, flags), DecodeStatus::kBadStreamCount);
  }
}

}  // namespace
