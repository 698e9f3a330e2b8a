#include <gtest/gtest.h>

#include <random>

#include "image/image_io.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"
#include "platform/file.h"
#include "support/scratch.h"
#include "support/test_images.h"

namespace {

// Appends the lowest byte first, so 0x01020304 becomes 04 03 02 01. Negative sizes arrive here
// already cast to unsigned and keep their two's complement bits.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A raw file written byte by byte, independent of the writer under test.
std::vector<uint8_t> RawFile(int32_t width, int32_t height, uint8_t type, const std::vector<uint8_t>& ranges,
                             const std::vector<uint8_t>& pixels, const std::vector<uint8_t>& id = {},
                             uint16_t magic = 1997) {
  // 1997 is 0x07CD, stored as CD 07. The id length and the range length each take one byte, so
  // neither list may exceed 255 entries.
  std::vector<uint8_t> out = {static_cast<uint8_t>(magic), static_cast<uint8_t>(magic >> 8), 0x5A,
                              static_cast<uint8_t>(id.size())};
  // The id sits between the first four bytes and the rest of the header, so every later field
  // moves back by its length.
  out.insert(out.end(), id.begin(), id.end());
  Put32(out, 0xDEADBEEF);  // reserved: ignored
  Put32(out, static_cast<uint32_t>(width));
  Put32(out, static_cast<uint32_t>(height));
  Put32(out, 0x01020304);
  out.push_back(type);
  // The length is written as given, even when it does not suit the type, which lets tests build
  // short and overlong range sections.
  out.push_back(static_cast<uint8_t>(ranges.size()));
  out.insert(out.end(), ranges.begin(), ranges.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

TEST(RawRead, GreyWithRanges) {
  // A grey file stores one minimum and one maximum; the reader spreads them over all three
  // channels and the luma range.
  auto image = ReadImage(RawFile(2, 1, 0, {10, 20}, {10, 20}));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 1);
  EXPECT_EQ(image->colour, 0);
  EXPECT_EQ(image->source, kSourceRaw);
  EXPECT_EQ(image->pixels[0], (Pixel{{10, 10, 10}}));
  EXPECT_EQ(image->pixels[1], (Pixel{{20, 20, 20}}));
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(image->minRGB[k], 10);
    EXPECT_EQ(image->maxRGB[k], 20);
  }
  EXPECT_EQ(image->lumaMin, 10);
  EXPECT_EQ(image->lumaMax, 20);
  EXPECT_EQ(image->statsValid, 1);
  // Stored ranges set statsValid but bring no histograms, so the block stays absent until
  // something computes it.
  EXPECT_FALSE(image->stats);
}

TEST(RawRead, RangesAreTakenAsStoredNotFromPixels) {
  // Range bytes that do not describe the pixels still stand until statistics run.
  auto image = ReadImage(RawFile(2, 1, 0, {3, 99, 7}, {10, 20}));
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(GetMinRGB(*image)[1], 3);
  EXPECT_EQ(GetMaxRGB(*image)[2], 99);
  // The first eight bytes are three minima, three maxima and the luma minimum and maximum. The
  // ninth is surplus and must be skipped, or it would become the first pixel's red value.
  auto colour = ReadImage(RawFile(1, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {100, 100, 100}));
  ASSERT_TRUE(IsValidImage(colour.get()));
  EXPECT_EQ(colour->statsValid, 1);
  EXPECT_EQ(colour->minRGB[2], 3);
  EXPECT_EQ(colour->maxRGB[0], 4);
  EXPECT_EQ(colour->lumaMin, 7);
  EXPECT_EQ(colour->lumaMax, 8);
  EXPECT_EQ(colour->pixels[0], (Pixel{{100, 100, 100}}));
}

// Grey needs 2 range bytes and colour needs 8. With fewer, the ranges are ignored and statsValid
// stays 0, yet the bytes are still stepped over before the pixels; seven colour bytes is the
// closest miss.
TEST(RawRead, ShortRangeSectionsCarryNothing) {
  struct Case {
    uint8_t type;
    std::vector<uint8_t> ranges;
  };
  const Case cases[] = {{0, {}}, {0, {5}}, {1, {}}, {1, {1, 2, 3}}, {1, {1, 2, 3, 4, 5, 6, 7}}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> px = c.type ? std::vector<uint8_t>{9, 8, 7, 6, 5, 4} : std::vector<uint8_t>{9, 8};
    auto image = ReadImage(RawFile(2, 1, c.type, c.ranges, px));
    ASSERT_TRUE(IsValidImage(image.get())) << c.ranges.size();
    EXPECT_EQ(image->statsValid, 0) << c.ranges.size();
    if (c.type) {
      // If the short section were not skipped, its bytes would be read as pixels and this value
      // would be wrong.
      EXPECT_EQ(image->pixels[1], (Pixel{{6, 5, 4}}));
      EXPECT_EQ(GetMinRGB(*image)[0], 6);  // computed on demand
    } else {
      EXPECT_EQ(image->pixels[1], (Pixel{{8, 8, 8}}));
      EXPECT_EQ(GetMinRGB(*image)[2], 8);
    }
  }
}

TEST(RawRead, IdIsSkipped) {
  const std::vector<uint8_t> id = {'h', 'e', 'l', 'l', 'o'};
  const auto bytes = RawFile(1, 2, 1, {}, {1, 2, 3, 4, 5, 6}, id);
  ASSERT_EQ(bytes[9], 0xEF);  // the header starts at offset 9
  auto image = ReadImage(bytes);
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->width, 1);
  EXPECT_EQ(image->height, 2);
  // Pixels start at 22 + 5 = 27 here, so finding 4, 5, 6 shows that the id length was added to
  // every later position.
  EXPECT_EQ(image->pixels[1], (Pixel{{4, 5, 6}}));
}

TEST(RawRead, TrailingBytesAreIgnored) {
  // One pixel byte is enough for a 1 x 1 grey image; the length check asks for at least the needed
  // bytes, not an exact match.
  auto bytes = RawFile(1, 1, 0, {}, {42});
  bytes.insert(bytes.end(), {1, 2, 3});
  auto image = ReadImage(bytes);
  ASSERT_TRUE(IsValidImage(image.get()));
  EXPECT_EQ(image->pixels[0], (Pixel{{42, 42, 42}}));
}

TEST(RawRead, RefusedHeaders) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const std::vector<uint8_t> big(64, 1);
  // Each entry breaks one rule. 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and would pass
  // the length check, so the size needs wider arithmetic. The 3 x 7 colour image needs 63 bytes
  // and gets 62. In the last entry 64 bytes follow the header, but two of them are ranges, leaving
  // 62 of 64 pixels.
  const Case cases[] = {
      {"compressed type 3", RawFile(2, 1, 3, {}, big)},
      {"type 2", RawFile(2, 1, 2, {}, big)},
      {"width 0", RawFile(0, 1, 0, {}, big)},
      {"height 0", RawFile(1, 0, 0, {}, big)},
      {"negative width", RawFile(-2, 1, 0, {}, big)},
      {"negative height", RawFile(2, -1, 1, {}, big)},
      {"width 2^31-1", RawFile(INT32_MAX, 1, 0, {}, big)},
      {"both 2^31-1", RawFile(INT32_MAX, INT32_MAX, 1, {}, big)},
      {"65536 x 65536 colour", RawFile(65536, 65536, 1, {}, big)},
      {"one byte short", RawFile(8, 8, 0, {}, std::vector<uint8_t>(63, 1))},
      {"colour one byte short", RawFile(3, 7, 1, {}, std::vector<uint8_t>(62, 1))},
      {"range bytes leave the pixels short", RawFile(8, 8, 0, {1, 2}, std::vector<uint8_t>(62, 1))},
  };
  for (const Case& c : cases) {
    auto image = ReadImage(c.bytes);
    ASSERT_TRUE(image) << c.what;  // recognised by its magic
    EXPECT_EQ(IsValidImage(image.get()), 0) << c.what;
    // A refused image must hold no pixels, so no partly filled data can be used by mistake.
    EXPECT_TRUE(image->pixels.empty()) << c.what;
  }
}

TEST(RawRead, UnrecognisedStarts) {
  // These are no bytes at all, half a magic, the magic with its bytes swapped, the bitmap letters
  // swapped, and a complete file whose magic is one too high.
  const std::vector<std::vector<uint8_t>> cases = {
      {}, {0xCD}, {0x07, 0xCD, 0, 0}, {'M', 'B'}, RawFile(1, 1, 0, {}, {1}, {}, 1998)};
  for (const auto& bytes : cases) EXPECT_EQ(ReadImage(bytes), nullptr) << bytes.size();
}

TEST(RawRead, TruncationAtEveryOffsetFails) {
  const std::vector<uint8_t> id = {'x', 'y'};
  // The two files are 32 and 42 bytes long and end with their last pixel, so every shorter prefix
  // lacks something. Between them they cover an id, both range sizes and both pixel sizes.
  const auto grey = RawFile(3, 2, 0, {0, 200}, {1, 2, 3, 4, 5, 200}, id);
  const auto colour = RawFile(2, 2, 1, {0, 0, 0, 9, 9, 9, 0, 9}, std::vector<uint8_t>(12, 9));
  for (const auto* full : {&grey, &colour}) {
    // The full file must be readable first, otherwise the failures below would prove nothing.
    ASSERT_TRUE(IsValidImage(ReadImage(*full).get()));
    for (size_t n = 0; n < full->size(); ++n) {
      std::vector<uint8_t> cut(full->begin(), full->begin() + static_cast<std::ptrdiff_t>(n));
      auto image = ReadImage(cut);
      EXPECT_EQ(IsValidImage(image.get()), 0) << "cut at " << n;
      // Two bytes are enough to recognise the magic; from there on the result is an invalid image
      // instead of null.
      if (n >= 2) {
        EXPECT_TRUE(image) << "cut at " << n;
      }
    }
  }
}

TEST(RawHeader, SharedHeaderBytes) {
  // The leading 0xAA shows that the header is appended after existing bytes. It also shifts every
  // header offset below by one.
  std::vector<uint8_t> out = {0xAA};
  AppendFileHeader(out, 0x03, 0x01020304, -2, kTypeCompressed, 6);
  const std::vector<uint8_t> expected = {0xAA, 0xCD, 0x07, 0x03, 0x00, 0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01,
                                         0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x03, 0x06};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.size() - 1, kFileHeaderSize);
  EXPECT_EQ(out[1 + kOffsetType], kTypeCompressed);
  EXPECT_EQ(out[1 + kOffsetExtraLength], 6);
  EXPECT_EQ(out[1 + kOffsetWidth], 0x04);
  EXPECT_EQ(out[1 + kOffsetHeight], 0xFE);
  // The span starts after the extra byte, so position 0 is the magic and the final position equals
  // the header size.
  ByteSource source{std::span<const uint8_t>(out).subspan(1), 0};
  FileHeader header;
  ASSERT_TRUE(ReadFileHeader(source, header));
  EXPECT_EQ(header.flags, 3);
  EXPECT_EQ(header.width, 0x01020304);
  // Reading the header succeeds with a negative height; refusing such sizes is left to the code
  // that reads the image.
  EXPECT_EQ(header.height, -2);
  EXPECT_EQ(header.type, kTypeCompressed);
  EXPECT_EQ(header.extraLength, 6);
  EXPECT_EQ(source.position, kFileHeaderSize);
}


TEST(RawWrite, ExactBytes) {
  auto image = CreateImage(2, 1, 1);
  image->pixels = {Pixel{{1, 2, 3}}, Pixel{{4, 5, 6}}};
  std::vector<uint8_t> out;
  // No statistics have been computed yet, so the writer stores a range length of 0 and does not
  // compute them itself.
  ASSERT_TRUE(EncodeRawImage(*image, out));
  std::vector<uint8_t> expected = {0xCD, 0x07, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0,
                                   1, 2, 3, 4, 5, 6};
  EXPECT_EQ(out, expected);
  ComputeStats(*image);
  ASSERT_TRUE(EncodeRawImage(*image, out));
  // Offset 21 is the range length. The eight range bytes go in at 22, directly after the header,
  // and push the six pixel bytes back.
  expected[21] = 8;
  // The second pixel is larger in every channel, so the minima are 1, 2, 3 and the maxima 4, 5, 6.
  // The luma values are 2 and 5.
  const std::vector<uint8_t> ranges = {1, 2, 3, 4, 5, 6, Luma(1, 2, 3), Luma(4, 5, 6)};
  expected.insert(expected.begin() + 22, ranges.begin(), ranges.end());
  EXPECT_EQ(out, expected);

  auto grey = CreateImage(3, 1, 0);
  grey->pixels = {Pixel{{7, 7, 7}}, Pixel{{9, 9, 9}}, Pixel{{8, 8, 8}}};
  ComputeStats(*grey);
  ASSERT_TRUE(EncodeRawImage(*grey, out));
  // The header ends with type 0 and range length 2. Then come the range 7 to 9 and one byte per
  // pixel in the original order.
  const std::vector<uint8_t> greyExpected = {0xCD, 0x07, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0,
                                             0,    0,    0, 0, 0, 2, 7, 9, 7, 9, 8};
  EXPECT_EQ(out, greyExpected);
}

TEST(RawWrite, RefusesColourFlagAboveOneAndMismatchedPixels) {
  auto image = CreateImage(2, 2, 2);
  std::vector<uint8_t> out = {1};
  EXPECT_FALSE(EncodeRawImage(*image, out));
  // The flag is made valid first, so the second refusal can only come from the missing pixel.
  image->colour = 1;
  image->pixels.pop_back();
  EXPECT_FALSE(EncodeRawImage(*image, out));
}

TEST(RawWrite, RoundTrips) {
  std::mt19937 rng(1997);
  const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {1, 17}, {23, 1}, {5, 4}, {64, 33}};
  for (auto [w, h] : sizes) {
    for (uint8_t colour : {0, 1}) {
      // Each size and colour is written with and without statistics, because the range section
      // moves the pixels within the file.
      for (bool ranges : {false, true}) {
        auto image = RandomImage(rng, w, h, colour);
        if (ranges) ComputeStats(*image);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(EncodeRawImage(*image, bytes));
        auto back = ReadImage(bytes);
        ASSERT_TRUE(IsValidImage(back.get()));
        EXPECT_EQ(back->width, w);
        EXPECT_EQ(back->height, h);
        EXPECT_EQ(back->colour, colour);
        EXPECT_EQ(back->pixels, image->pixels);
        EXPECT_EQ(back->statsValid, ranges ? 1 : 0);
        // Without statistics the file carries no ranges, so there is nothing to compare.
        if (!ranges) continue;
        for (int k = 0; k < 3; ++k) {
          // A grey file keeps the luma range, which equals every channel's range.
          EXPECT_EQ(back->minRGB[k], colour ? image->minRGB[k] : image->lumaMin);
          EXPECT_EQ(back->maxRGB[k], colour ? image->maxRGB[k] : image->lumaMax);
        }
        EXPECT_EQ(back->lumaMin, image->lumaMin);
        EXPECT_EQ(back->lumaMax, image->lumaMax);
      }
    }
  }
}

TEST(RawFiles, ReadImageFromFile) {
  ScratchDir scratch;
  std::mt19937 rng(5);
  auto image = RandomImage(rng, 9, 7, 1);
  {
    File out;
    ASSERT_TRUE(out.Open(scratch.File("dec_a.rw"), File::Mode::kCreateWrite));
    ASSERT_EQ(WriteRawImage(*image, out), 1);
    // The file is closed and its scope ends before it is opened again, so the length and contents
    // below are those of the finished file.
    ASSERT_TRUE(out.Close());
  }
  File file;
  ASSERT_TRUE(file.Open(scratch.File("dec_a.rw"), File::Mode::kRead));
  // 22 + 189 = 211 bytes; no ranges are stored, since no statistics were computed for this image.
  EXPECT_EQ(file.Length(), static_cast<int64_t>(kFileHeaderSize + 9 * 7 * 3));
  uint8_t first[5];
  ASSERT_EQ(file.Read(first, 5), 5u);  // ReadImage starts from the beginning wherever the file stands
  auto back = ReadImage(file);
  ASSERT_TRUE(IsValidImage(back.get()));
  EXPECT_EQ(back->pixels, image->pixels);
}

// Raw files of a megabyte and more are read straight into their pixels, in
// pieces on a pool or on one thread: the same image, ranges and fields as read
// from the file's bytes in memory, for grey and colour, with and without
// ranges, an id and trailing bytes, and sizes that cut pieces anywhere; a
// truncated one is refused the same way.
TEST(RawFiles, LargeFilesReadIntoPixelsMatchMemory) {
  ScratchDir scratch;
  std::mt19937 rng(29);
  ThreadPool pool(4);
  struct Case {
    const char* what;
    int32_t width, height;
    uint8_t type;
    std::vector<uint8_t> ranges, id;
    size_t trailing, cut;
    ImageStatus status;
  };
  const Case cases[] = {
      {"colour with ranges and an id", 1031, 517, 1, {3, 4, 5, 250, 251, 252, 6, 249}, {'a', 'b', 'c'}, 0, 0,
       ImageStatus::kOk},
      {"colour without ranges, trailing bytes", 700, 600, 1, {}, {}, 5, 0, ImageStatus::kOk},
      {"grey with ranges", 1201, 1001, 0, {7, 240}, {}, 0, 0, ImageStatus::kOk},
      {"grey with a short range section", 2049, 1025, 0, {7}, {}, 3, 0, ImageStatus::kOk},
      {"colour cut short", 1024, 512, 1, {}, {}, 0, 5, ImageStatus::kBadRawFile},
      {"grey cut short", 1500, 800, 0, {1, 2}, {}, 0, 1, ImageStatus::kBadRawFile},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> samples(static_cast<size_t>(c.width) * c.height * (c.type ? 3 : 1) + c.trailing);
    for (uint8_t& v : samples) v = static_cast<uint8_t>(rng());
    std::vector<uint8_t> bytes = RawFile(c.width, c.height, c.type, c.ranges, samples, c.id);
    bytes.resize(bytes.size() - c.cut);
    const std::string path = scratch.File("pieces.rw");
    ASSERT_TRUE(WriteFileBytes(path, bytes));
    std::unique_ptr<Image> one;
    ImageSourceInfo oneInfo;
    ASSERT_EQ(ReadImageFromMemory(bytes, one, oneInfo), c.status) << c.what;
    for (ThreadPool* threads : {&pool, static_cast<ThreadPool*>(nullptr)}) {
      File file;
      ASSERT_TRUE(file.Open(path, File::Mode::kRead));
      std::unique_ptr<Image> pieces;
      ImageSourceInfo piecesInfo;
      ASSERT_EQ(ReadImageFromFile(file, pieces, piecesInfo, threads), c.status) << c.what << (threads ? " (pool)" : "");
      if (c.status != ImageStatus::kOk) continue;
      EXPECT_EQ(pieces->width, c.width) << c.what;
      EXPECT_EQ(pieces->height, c.height) << c.what;
      EXPECT_EQ(pieces->colour, c.type) << c.what;
      EXPECT_EQ(pieces->pixels, one->pixels) << c.what;
      EXPECT_EQ(pieces->source, one->source) << c.what;
      EXPECT_EQ(pieces->statsValid, one->statsValid) << c.what;
      EXPECT_EQ(pieces->statsValid, c.ranges.size() >= (c.type ? 8u : 2u)) << c.what;
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(pieces->minRGB[k], one->minRGB[k]) << c.what;
        EXPECT_EQ(pieces->maxRGB[k], one->maxRGB[k]) << c.what;
      }
      EXPECT_EQ(pieces->lumaMin, one->lumaMin) << c.what;
      EXPECT_EQ(pieces->lumaMax, one->lumaMax) << c.what;
      EXPECT_EQ(piecesInfo.format, oneInfo.format) << c.what;
    }
  }
}

TEST(RawFiles, WriteRawImageToFile) {
  ScratchDir scratch;
  auto image = CreateImage(2, 2, 0);
  for (size_t i = 0; i < 4; ++i) image->pixels[i] = Pixel{{uint8_t(i), uint8_t(i), uint8_t(i)}};
  File file;
  ASSERT_TRUE(file.Open(scratch.File("g.rw"), File::Mode::kCreateWrite));
  EXPECT_EQ(WriteRawImage(*image, file), 1);
  file.Close();
  const auto bytes = ReadFileBytes(scratch.File("g.rw"));
  // 22 header bytes plus four grey pixels; with no range section the pixels start at offset 22.
  ASSERT_EQ(bytes.size(), 26u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 22, bytes.end()), (std::vector<uint8_t>{0, 1, 2, 3}));
  image->colour = 3;
  ASSERT_TRUE(file.Open(scratch.File("h.rw"), File::Mode::kCreateWrite));
  EXPECT_EQ(WriteRawImage(*image, file), 0);
  file.Close();
  // The refusal comes before anything is written, so the newly created file stays empty and holds
  // no partial header.
  EXPECT_TRUE(ReadFileBytes(scratch.File("h.rw")).empty());
}

// Written to a file, an image gives the bytes EncodeRawImage makes (colour
// images from their pixels directly), with and without current ranges; an
// image whose pixel array does not match its size writes nothing.
TEST(RawFiles, WrittenFileEqualsEncodedBytes) {
  ScratchDir scratch;
  std::mt19937 rng(11);
  struct Case {
    int colour;
    bool stats;
    bool mismatched;
  };
  const Case cases[] = {{1, false, false}, {1, true, false}, {0, false, false},
                        {0, true, false},  {1, false, true}, {0, false, true}};
  int n = 0;
  for (const Case& c : cases) {
    auto image = RandomImage(rng, 13, 5, c.colour);
    if (c.stats) {
      image->statsValid = 1;
      image->minRGB[0] = 3, image->minRGB[1] = 4, image->minRGB[2] = 5;
      image->maxRGB[0] = 200, image->maxRGB[1] = 201, image->maxRGB[2] = 202;
      image->lumaMin = 7, image->lumaMax = 190;
    }
    if (c.mismatched) image->pixels.pop_back();
    const std::string name = scratch.File("w" + std::to_string(n++) + ".rw");
    File file;
    ASSERT_TRUE(file.Open(name, File::Mode::kCreateWrite));
    std::vector<uint8_t> expected;
    const bool encoded = EncodeRawImage(*image, expected);
    EXPECT_EQ(encoded, !c.mismatched);
    EXPECT_EQ(WriteRawImage(*image, file), encoded ? 1 : 0) << n;
    file.Close();
    EXPECT_EQ(ReadFileBytes(name), encoded ? expected : std::vector<uint8_t>{}) << n;
  }
}

}  // namespace
