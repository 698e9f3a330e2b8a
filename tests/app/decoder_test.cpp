#include <gtest/gtest.h>

#include <array>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include "app/encoder_app.h"
#include "container/container.h"
#include "entropy/entropy_coder.h"
#include "image/raw_image.h"
#include "platform/recording_platform.h"
#include "rwc/codec.h"
#include "app/run_program.h"
#include "support/scratch.h"
#include "support/test_images.h"

namespace {

// Compresses image with the batch driver and returns the ".rwc" bytes;
// switches are separated by spaces.
std::vector<uint8_t> Compress(const Image& image, const std::string& switches = "/q=0") {
  ScratchDir dir;
  RecordingPlatform platform;
  ScopedPlatform scoped(platform);
  std::vector<uint8_t> raw;
  EXPECT_TRUE(EncodeRawImage(image, raw));
  EXPECT_TRUE(WriteFileBytes("in.rw", raw));
  std::vector<std::string> args = {"/s"};
  for (size_t at = 0; at < switches.size();) {
    size_t end = switches.find(' ', at);
    if (end == std::string::npos) end = switches.size();
    if (end > at) args.push_back(switches.substr(at, end - at));
    at = end + 1;
  }
  args.push_back("in.rw");
  EXPECT_EQ(RunEncoderBatch(args), 0);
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
  const int64_t need = DecodeMemoryEstimate(40, 25) + static_cast<int64_t>(bytes.size());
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
  // The header alone decides: the rest of the file need not even be there.
  big.resize(kHeaderSize);
  EXPECT_EQ(Decode(big, out, flags), DecodeStatus::kLimitExceeded);
  // A header the format cannot hold is damage, not a large image.
  for (int i = 0; i < 4; ++i) big[8 + i] = big[12 + i] = static_cast<uint8_t>(uint32_t{50000} >> (8 * i));
  EXPECT_EQ(Decode(big, out, flags), DecodeStatus::kTruncated);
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
    const std::vector<uint8_t> bytes = Compress(*image, "/q=" + std::to_string(level));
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


// ---- Hostile files: single-bit flips and decompression bombs ----

namespace hostile {

using Bytes = std::vector<uint8_t>;

void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Decodes good with one bit flipped.
struct FlipOutcome {
  bool refused = false;
  bool exact = false;                    // the original pixels came back
  bool resized = false;                  // an image of another size came back
  bool extremesMatchRangeBytes = false;  // what the range-byte check can see
};

FlipOutcome DecodeFlipped(const Bytes& good, size_t at, int bit, const Image& original) {
  Bytes b = good;
  b[at] ^= static_cast<uint8_t>(1u << bit);
  std::unique_ptr<Image> out;
  uint8_t flags = 0;
  FlipOutcome r;
  r.refused = Decode(b, out, flags) != DecodeStatus::kOk;
  if (r.refused) return r;
  r.resized = out->width != original.width || out->height != original.height;
  r.exact = !r.resized && out->pixels == original.pixels;
  const size_t channels = b[21] / 2;
  const uint8_t* lo = GetMinRGB(*out);
  const uint8_t* hi = GetMaxRGB(*out);
  r.extremesMatchRangeBytes = true;
  for (size_t c = 0; c < channels; ++c)
    r.extremesMatchRangeBytes &= lo[c] == b[22 + c] && hi[c] == b[22 + channels + c];
  return r;
}

// A small image whose residuals vanish on its right half, so that level 0
// writes a zone block; grey and colour.
std::unique_ptr<Image> HalfFlat(int32_t w, int32_t h, bool grey) {
  std::unique_ptr<Image> image = Smooth(w, h, grey, 11);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = w / 2; x < w; ++x) image->At(x, y) = Pixel{{90, 90, 90}};
  return image;
}

// An image of few grey levels, which level 0 codes with compacted values.
std::unique_ptr<Image> FewLevels(int32_t w, int32_t h) {
  std::unique_ptr<Image> image = CreateImage(w, h, 0);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const auto v = static_cast<uint8_t>(((x / 5 + y / 3) % 4) * 60 + 10);
      image->At(x, y) = Pixel{{v, v, v}};
    }
  return image;
}

struct FlipFixture {
  std::string name;
  std::unique_ptr<Image> image;
};

std::vector<FlipFixture> FlipFixtures() {
  std::vector<FlipFixture> all;
  all.push_back({"smooth colour", Smooth(40, 30, false, 3)});
  all.push_back({"smooth grey", Smooth(37, 29, true, 4)});
  all.push_back({"half flat colour", HalfFlat(80, 40, false)});
  all.push_back({"half flat grey", HalfFlat(80, 40, true)});
  all.push_back({"few levels", FewLevels(45, 33)});
  return all;
}

// Every single-bit flip of the header and the range bytes, and one bit of
// every byte after them (a different bit from byte to byte). At levels 1 to 9
// the file check refuses every one. At level 0 the header is refused except
// the flag bits that name another valid source format (a raw file's bits 0,
// 2 and 3), which take no part in decoding; the
// framed set is refused by its checksum; a range byte is refused unless the
// decoded image's extremes equal the changed bytes: a changed window of
// values decodes to other pixels that, clamped into it, may reach both its
// ends, and nothing else in the file records the window. A low bit of the
// width or height of a file with a zone block may give an image of the
// other size when the block count and the zone tree keep their shape: the
// kept cells do not depend on the geometry.
TEST(DecoderHostileTest, EverySingleBitFlipIsRefusedOrHarmless) {
  size_t rangeFlips = 0, rangeUndetected = 0, sizeUndetected = 0;
  for (const FlipFixture& f : FlipFixtures()) {
    for (const int level : {0, 1, 9}) {
      const Bytes good = Compress(*f.image, "/s /q=" + std::to_string(level));
      ASSERT_GT(good.size(), 40u) << f.name;
      const size_t head = kHeaderSize + good[21];
      EXPECT_EQ((good[2] & kFlagFileCheck) != 0, level != 0) << f.name;
      std::vector<std::pair<size_t, int>> flips;
      for (size_t at = 0; at < head; ++at)
        for (int bit = 0; bit < 8; ++bit) flips.push_back({at, bit});
      for (size_t at = head; at < good.size(); ++at) flips.push_back({at, static_cast<int>(at % 8)});
      for (auto [at, bit] : flips) {
        const FlipOutcome r = DecodeFlipped(good, at, bit, *f.image);
        const std::string where = f.name + " level " + std::to_string(level) + ": bit " + std::to_string(bit) +
                                  " of byte " + std::to_string(at);
        const bool range = at >= static_cast<size_t>(kHeaderSize) && at < head;
        const bool size = at >= 8 && at < 16;
        if (level == 0 && size && !r.refused) {
          ++sizeUndetected;
          EXPECT_TRUE(r.resized) << where;
          EXPECT_TRUE(good[2] & kFlagAuxiliaryGrew) << where;
          continue;
        }
        if (level != 0 || !range) {
          // From a raw source, bit 0 names a bitmap, bit 2 a PNG and bit 3 a
          // PGM; bit 4 alone names no source.
          if (level == 0 && at == 2 && (bit == 0 || bit == 2 || bit == 3))
            EXPECT_TRUE(r.exact) << where;
          else
            EXPECT_TRUE(r.refused) << where;
          continue;
        }
        ++rangeFlips;
        if (r.refused || r.exact) continue;
        ++rangeUndetected;
        EXPECT_TRUE(r.extremesMatchRangeBytes) << where;
      }
    }
  }
  std::printf("level 0: %zu range-byte flips, %zu decoded to other pixels; %zu size flips gave another size\n",
              rangeFlips, rangeUndetected, sizeUndetected);
  EXPECT_LT(rangeUndetected, rangeFlips);
}

// A file of levels 1 to 9 written before the file check existed (flag bit 5
// clear, no CRC) still decodes; a level-0 file never carries the check.
TEST(DecoderHostileTest, FilesWithoutTheCheckStillDecodeAndLevelZeroRefusesOne) {
  const std::unique_ptr<Image> image = Smooth(40, 30, false, 3);
  Bytes old = Compress(*image, "/s /q=5");
  ASSERT_TRUE(old[2] & kFlagFileCheck);
  old.resize(old.size() - kFileCheckSize);
  old[2] &= static_cast<uint8_t>(~kFlagFileCheck);
  std::unique_ptr<Image> out;
  uint8_t flags = 0;
  ASSERT_EQ(Decode(old, out, flags), DecodeStatus::kOk);
  EXPECT_EQ(out->pixels, image->pixels);

  Bytes zero = Compress(*image, "/s");
  ASSERT_FALSE(zero[2] & kFlagFileCheck);
  zero[2] |= kFlagFileCheck;
  const uint32_t crc = Crc32(zero.data(), zero.size());
  for (int i = 0; i < 4; ++i) zero.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  EXPECT_EQ(Decode(zero, out, flags), DecodeStatus::kBadHeader);
  EXPECT_EQ(out, nullptr);
}

// A forged file: header, range bytes and five streams, with the parameter
// stream announcing counts for streams 0 to 3 (no zero-run records).
Bytes Forge(int32_t w, int32_t h, uint8_t flags, const std::array<Bytes, 4>& streams, const std::array<int64_t, 4>& counts,
            int rangeLength = 2) {
  StreamSet set;
  set.count = 5;
  for (int k = 0; k < 4; ++k) set[k] = streams[static_cast<size_t>(k)];
  Bytes params(17, 0);
  for (int k = 0; k < 4; ++k) PutLe32(params, 1 + 4 * static_cast<size_t>(k), static_cast<uint32_t>(counts[static_cast<size_t>(k)]));
  set[4] = params;
  Bytes out;
  AppendFileHeader(out, flags, w, h, kCompressedType, static_cast<uint8_t>(rangeLength));
  for (int i = 0; i < rangeLength; ++i) out.push_back(i < rangeLength / 2 ? 0 : 255);
  AppendStreamSet(set, out);
  return out;
}

TEST(DecoderHostileTest, BombsAreRefusedBeforeMemoryIsTaken) {
  const int64_t big = int64_t{46340} * 46340;
  const int64_t mid = int64_t{16000} * 16000;  // within the default pixel limit
  const std::array<Bytes, 4> constants = {Bytes{0}, Bytes{0}, Bytes{0}, Bytes{0}};
  const std::unique_ptr<Image> small = Smooth(200, 150, false, 8);
  const Bytes valid = Compress(*small, "/s");
  DecodeOptions low;
  low.maxPixels = 1 << 16;

  struct Case {
    std::string what;
    Bytes bytes;
    DecodeStatus withDefault;
    DecodeStatus withLow;
  };
  const std::vector<Case> cases = {
      // The 67-byte file: four constant streams claiming the whole image.
      {"46340^2 constants with zones", Forge(46340, 46340, kFlagAuxiliaryGrew, constants, {big, big, big, big}),
       DecodeStatus::kLimitExceeded, DecodeStatus::kLimitExceeded},
      {"46340^2 constants", Forge(46340, 46340, 0, constants, {big, big, big, 1000}), DecodeStatus::kLimitExceeded,
       DecodeStatus::kLimitExceeded},
      // Within the pixel limit: the planes may be constant, but an auxiliary
      // stream of 1000 bytes cannot hold the choices of 197,136 blocks.
      {"16000^2 constants, short auxiliary stream", Forge(16000, 16000, 0, constants, {mid, mid, mid, 1000}),
       DecodeStatus::kBadStreamSize, DecodeStatus::kLimitExceeded},
      // The zone block of 256 M cells takes at most about 43 MB: an
      // auxiliary stream of one byte per cell is beyond what it can need.
      {"16000^2 constants with zones, auxiliary stream of one byte per cell",
       Forge(16000, 16000, kFlagAuxiliaryGrew, constants, {mid, mid, mid, mid}), DecodeStatus::kBadParameters,
       DecodeStatus::kLimitExceeded},
      // An auxiliary stream of zeros is no zone block: refused before the
      // planes are expanded.
      {"4000^2 constants with zones, auxiliary stream of zeros",
       Forge(4000, 4000, kFlagAuxiliaryGrew, constants, {16000000, 16000000, 16000000, 8000000}),
       DecodeStatus::kBadZoneBlock, DecodeStatus::kLimitExceeded},
      {"16000^2 empty streams with zones", Forge(16000, 16000, kFlagAuxiliaryGrew, {Bytes{}, Bytes{}, Bytes{}, Bytes{}},
                                                  {0, 0, 0, 0}),
       DecodeStatus::kBadStreamSize, DecodeStatus::kLimitExceeded},
      {"planes of different lengths", Forge(300, 200, kFlagAuxiliaryGrew, constants, {100, 100, 99, 100}),
       DecodeStatus::kBadStreamSize, DecodeStatus::kBadStreamSize},
      {"planes shorter than the image", Forge(300, 200, 0, constants, {59999, 59999, 59999, 1000}),
       DecodeStatus::kBadStreamSize, DecodeStatus::kBadStreamSize},
      {"planes longer than the image", Forge(300, 200, kFlagAuxiliaryGrew, constants, {60001, 60001, 60001, 1000}),
       DecodeStatus::kBadParameters, DecodeStatus::kBadParameters},
      {"constant auxiliary stream of 2^30 - 1", Forge(1, 1, 0, constants, {1, 1, 1, (1 << 30) - 1}),
       DecodeStatus::kBadParameters, DecodeStatus::kBadParameters},
      {"prefix-coded stream claiming 9 symbols per byte", Forge(3, 3, 0, {Bytes{16, 0}, Bytes{0}, Bytes{0}, Bytes{0}},
                                                                {9, 9, 9, 100}),
       DecodeStatus::kBadCodedStream, DecodeStatus::kBadCodedStream},
      {"valid file", valid, DecodeStatus::kOk, DecodeStatus::kOk},
  };
  for (const Case& c : cases) {
    for (const bool lowLimit : {false, true}) {
      std::unique_ptr<Image> out;
      uint8_t flags = 0;
      const DecodeStatus s = Decode(c.bytes, out, flags, lowLimit ? low : DecodeOptions{});
      EXPECT_EQ(s, lowLimit ? c.withLow : c.withDefault) << c.what << (lowLimit ? " (low limit)" : "");
      EXPECT_EQ(out != nullptr, s == DecodeStatus::kOk) << c.what;
      if (s == DecodeStatus::kOk) {
        EXPECT_EQ(out->pixels, small->pixels) << c.what;
      }
    }
  }
}


// The programs see the same: unrwc refuses each bomb with its cause and
// takes no memory for the image it announces (before these checks each of
// the large ones took from 1 to 10 GB).
TEST(DecoderHostileTest, UnrwcRefusesBombsBeforeTheirMemory) {
  const std::string unrwc = RWC_BINARY_DIR "/app/unrwc";
  const int64_t big = int64_t{46340} * 46340, mid = int64_t{16000} * 16000, small = int64_t{4000} * 4000;
  const std::array<Bytes, 4> constants = {Bytes{0}, Bytes{0}, Bytes{0}, Bytes{0}};
  const std::vector<std::tuple<std::string, Bytes, DecodeStatus>> bombs = {
      {"a.rwc", Forge(46340, 46340, kFlagAuxiliaryGrew, constants, {big, big, big, big}), DecodeStatus::kLimitExceeded},
      {"b.rwc", Forge(16000, 16000, 0, constants, {mid, mid, mid, 1000}), DecodeStatus::kBadStreamSize},
      {"c.rwc", Forge(16000, 16000, kFlagAuxiliaryGrew, constants, {mid, mid, mid, mid}), DecodeStatus::kBadParameters},
      {"d.rwc", Forge(4000, 4000, kFlagAuxiliaryGrew, constants, {small, small, small, small / 2}),
       DecodeStatus::kBadZoneBlock},
  };
  ScratchDir dir;
  std::vector<std::string> args = {"-t"};
  for (const auto& [name, bytes, status] : bombs) {
    ASSERT_TRUE(WriteFileBytes(name, bytes));
    args.push_back(name);
  }
  const ProgramRun r = RunProgram(unrwc, args);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1);
  // The pixel limit is checked from the header before the file is read, with
  // a message that names the switch.
  for (const auto& [name, bytes, status] : bombs)
    EXPECT_NE(r.err.find(name + ": " + (status == DecodeStatus::kLimitExceeded
                                            ? std::string("the image of 46340x46340 pixels is larger than the limit of "
                                                          "268435456 pixels (--max-pixels=N sets it)")
                                            : std::string(DecodeStatusText(status)))),
              std::string::npos)
        << name << "\n" << r.err;
  // The 4000 x 4000 zone map and the half-plane auxiliary stream: 24 MB.
  EXPECT_LT(r.OwnPeakKb(), 64 * 1024);
}

}  // namespace hostile

}  // namespace
