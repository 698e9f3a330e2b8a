#include "alternative/alternative.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alternative/alternative_coder.h"
#include "alternative/alternative_layout.h"
#include "alternative/alternative_model.h"
#include "alternative/alternative_stream.h"
#include "alternative/alternative_trial.h"
#include "decorrelation/channel_range.h"
#include "decorrelation/ranges.h"
#include "entropy/entropy_coder.h"
#include "entropy/symbol_mapping.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"
#include "platform/platform.h"
#include "platform/recording_platform.h"
#include "rwc/codec.h"
#include "support/scratch.h"
#include "zerozone/zero_zone.h"
#include "support/test_images.h"

namespace {


std::unique_ptr<Image> CopyOf(const Image& image) {
  auto copy = CreateImage(image.width, image.height, image.colour);
  copy->pixels = image.pixels;
  copy->source = image.source;
  return copy;
}

Pixel Grey(int v) { return Pixel{{static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v)}}; }
Pixel Rgb(int r, int g, int b) { return Pixel{{static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)}}; }

// The six range bytes a file carries after the path has run.
std::vector<uint8_t> RangeBytesOf(Image& image) {
  const uint8_t* mins = GetMinRGB(image);
  const uint8_t* maxs = GetMaxRGB(image);
  return {mins[0], mins[1], mins[2], maxs[0], maxs[1], maxs[2]};
}

struct NamedImage {
  std::string name;
  std::unique_ptr<Image> image;
};

// Generated images of every shape the path must handle.
std::vector<NamedImage> GeneratedImages() {
  std::vector<NamedImage> out;
  auto add = [&](std::string name, int32_t w, int32_t h, uint8_t colour, const PixelFunction& f) {
    out.push_back({std::move(name), MakeImage(w, h, colour, f)});
  };
  std::mt19937 rng(7);
  std::vector<int> noise(200 * 200);
  for (int& n : noise) n = static_cast<int>(rng() % 9) - 4;
  auto at = [&](int32_t x, int32_t y) { return noise[static_cast<size_t>((y * 131 + x * 17) % 40000)]; };
  add("grey", 67, 45, 0, [&](int32_t x, int32_t y) { return Grey(std::clamp(x * 3 + y + at(x, y) + 20, 0, 255)); });
  add("colour", 70, 53, 1, [&](int32_t x, int32_t y) {
    const int base = x * 2 + y * 3 + at(x, y);
    return Rgb(std::clamp(base + 10, 0, 255), std::clamp(base / 2 + 40 + at(y, x), 0, 255), (x * y + at(x + 1, y)) & 255);
  });
  add("colour-random", 40, 40, 1, [&](int32_t, int32_t) { return Rgb(rng() & 255, rng() & 255, rng() & 255); });
  const Pixel palette[5] = {Rgb(255, 0, 0), Rgb(0, 128, 255), Rgb(12, 200, 30), Rgb(250, 250, 250), Rgb(3, 3, 3)};
  add("paletted-like", 64, 48, 1, [&](int32_t x, int32_t y) { return palette[((x / 7) + (y / 5) * 3) % 5]; });
  add("compacted-even", 50, 41, 0, [&](int32_t x, int32_t y) { return Grey(((x * 5 + y * 3) % 128) * 2); });
  add("compacted-three-sets", 45, 44, 1, [&](int32_t x, int32_t y) {
    return Rgb(((x + y) % 20) * 12, (x * 7 % 64) * 4, 100 + (y % 30));
  });
  add("single-value-channel", 33, 30, 1, [&](int32_t x, int32_t y) { return Rgb(77, (x * y) & 255, x + y); });
  add("extremes", 31, 29, 1, [&](int32_t x, int32_t y) { return (x + y) % 2 ? Rgb(0, 255, 0) : Rgb(255, 0, 255); });
  add("tiny-2x2", 2, 2, 1, [&](int32_t x, int32_t y) { return Rgb(x * 200, y * 100, 50); });
  add("tiny-3x1", 3, 1, 0, [&](int32_t x, int32_t) { return Grey(x * 90); });
  add("tiny-1x5", 1, 5, 1, [&](int32_t, int32_t y) { return Rgb(y * 50, 255 - y * 40, y); });
  add("one-pixel", 1, 1, 1, [&](int32_t, int32_t) { return Rgb(9, 200, 31); });
  add("odd-257x3", 257, 3, 1, [&](int32_t x, int32_t y) { return Rgb(x & 255, (x * y) & 255, (x ^ y) & 255); });
  add("odd-5x131", 5, 131, 0, [&](int32_t x, int32_t y) { return Grey((x * 40 + y * 2 + at(x, y)) & 255); });
  // Few colours scattered without order (palette indices), and a two-value
  // page of strokes (context kind and filler).
  add("dithered-palette", 61, 47, 1, [&](int32_t x, int32_t y) {
    const int i = (x * 7 + y * 3 + at(x, y) + 40) % 40;
    return Rgb(i * 6, 255 - i * 5, (i * 37) & 255);
  });
  // A full palette on a small image: stream 3 outgrows a tenth of the pixels
  // and the default path's auxiliary room.
  std::vector<Pixel> colours(256);
  for (int i = 0; i < 256; ++i) colours[static_cast<size_t>(i)] = Rgb(i, rng() & 255, rng() & 255);
  add("palette-256-small", 41, 31, 1, [&](int32_t x, int32_t y) {
    const int32_t i = y * 41 + x;  // every colour once, then at random
    return colours[static_cast<size_t>(i < 256 ? i : static_cast<int32_t>(rng() & 255))];
  });
  // Shapes that repeat (drawn images): a few glyphs of grey levels on a
  // white page, and sprites of more than 256 colours on a grey ground.
  std::vector<int> glyphs(5 * 8 * 7);
  for (int& v : glyphs) v = rng() % 3 == 0 ? 255 : static_cast<int>(rng() % 200);
  auto glyph = [&, glyphs](int32_t x, int32_t y) {
    const int32_t cell = (x / 9) * 7 + (y / 10) * 3;
    const int32_t gx = x % 9, gy = y % 10;
    if (gx >= 7 || gy >= 8) return 255;
    return glyphs[static_cast<size_t>((cell % 5) * 56 + gy * 7 + gx)];
  };
  add("glyphs-grey", 123, 87, 0, [glyph](int32_t x, int32_t y) { return Grey(glyph(x, y)); });
  std::vector<Pixel> sprites(6 * 64);
  for (Pixel& p : sprites) p = Rgb(rng() & 255, rng() & 255, rng() & 255);
  add("sprites", 130, 90, 1, [sprites](int32_t x, int32_t y) {
    const int32_t gx = x % 12, gy = y % 11;
    if (gx >= 8 || gy >= 8) return Rgb(128, 128, 120);
    return sprites[static_cast<size_t>(((x / 12 + 2 * (y / 11)) % 6) * 64 + gy * 8 + gx)];
  });
  add("strokes", 90, 64, 0, [&](int32_t x, int32_t y) { return Grey((x % 11 < 2 && y % 16 < 12) || y % 16 == 5 ? 0 : 255); });
  // Larger than a tile in both directions with partial edge tiles, and wide
  // flat areas for the zero-zone stage.
  add("flat-areas", 301, 211, 1, [&](int32_t x, int32_t y) {
    if (x < 220 && y < 150) return Rgb(40, 90, 200);
    return Rgb((x * 3 + at(x, y)) & 255, (y * 2) & 255, (x + y + at(y, x)) & 255);
  });
  return out;
}

// The decorrelated set of a copy of image, the copy (compacted as the path
// left it) and the range bytes a file would carry.
struct Encoded {
  std::unique_ptr<StreamSet> set;
  std::unique_ptr<Image> work;
  std::vector<uint8_t> range;
};

// The level's own coding, whose stream 3 is always this path's.
Encoded Encode(const Image& image, int level) {
  Encoded e;
  e.work = CopyOf(image);
  e.set = AlternativeDecorrelateOwn(*e.work, level);
  if (e.set) e.range = RangeBytesOf(*e.work);
  return e;
}

// Offsets of the parameter bytes for an image without compaction.
constexpr size_t kParams = 2;

// Offset of the parameter bytes after the value sets or the palette.
size_t ParamsAt(const std::vector<uint8_t>& aux) {
  const size_t lengths[3] = {2, 34, 98};
  return aux[1] == 3 ? 3 + 3 * (static_cast<size_t>(aux[2]) + 1) : lengths[aux[1]];
}

// Whether stream 3 carries coded residuals.
bool IsCoded(const StreamSet& set) { return (set[3][ParamsAt(set[3])] & 16) != 0; }

// Where the coded residuals start and how many bytes they take (no tiles).
std::pair<size_t, size_t> Payload(const std::vector<uint8_t>& aux) {
  const size_t at = ParamsAt(aux) + 8;
  const size_t length = aux[at] | (aux[at + 1] << 8) | (aux[at + 2] << 16) | (static_cast<size_t>(aux[at + 3]) << 24);
  return {at + 4, length};
}

// The channel planes of a set in the plain layout (the coded residuals
// decoded, for a set without tiles).
std::vector<uint8_t> ResidualPlanes(const StreamSet& set, int32_t w, int32_t h) {
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  std::vector<uint8_t> out(3 * n);
  if (!IsCoded(set)) {
    for (int c = 0; c < 3; ++c) std::copy(set[c].begin(), set[c].end(), out.begin() + static_cast<std::ptrdiff_t>(c * n));
    return out;
  }
  const std::vector<uint8_t>& aux = set[3];
  const size_t at = ParamsAt(aux);
  AlternativeParams params;
  params.grey = (aux[at] & 1) == 0 || aux[1] == 3;
  for (int k = 0; k < 3; ++k) params.order[k] = (aux[at + 1] >> (2 * k)) & 3;
  uint8_t* const planes[3] = {out.data(), out.data() + n, out.data() + 2 * n};
  const auto [start, length] = Payload(aux);
  EXPECT_TRUE(AltDecodeResiduals(params, w, h, std::span<const uint8_t>(aux.data() + start, length), planes));
  return out;
}

void ExpectSameImage(const Image& expected, const Image& actual, const std::string& label) {
  ASSERT_EQ(actual.width, expected.width) << label;
  ASSERT_EQ(actual.height, expected.height) << label;
  EXPECT_EQ(actual.colour, expected.colour) << label;
  EXPECT_TRUE(actual.pixels == expected.pixels) << label;
}

// AlternativeReconstruct of set, and again of a copy given to the overload
// that frees the streams as it reads them (the codec's decoder): both give
// the same result, and on success the copy's planes are gone. back is the
// first one's image.
DecodeStatus ReconstructBothWays(const StreamSet& set, int32_t w, int32_t h, const std::vector<uint8_t>& range,
                                 std::unique_ptr<Image>& back, ThreadPool* pool = nullptr) {
  const DecodeStatus status = AlternativeReconstruct(set, w, h, range, back, pool);
  StreamSet copy;
  copy.count = set.count;
  copy.singleChannel = set.singleChannel;
  copy.streams = set.streams;
  std::unique_ptr<Image> freed;
  EXPECT_EQ(AlternativeReconstruct(std::move(copy), w, h, range, freed, pool), status);
  EXPECT_EQ(freed != nullptr, back != nullptr);
  if (status == DecodeStatus::kOk && back && freed) {
    ExpectSameImage(*back, *freed, "the freeing decoder");
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(copy[c].empty()) << "plane " << c << " kept";
  }
  return status;
}

// The branch-free median edge detector gives the rule's value for every
// triple of byte values.
TEST(AlternativePath, MedianEdgeDetectorFollowsItsRule) {
  int64_t wrong = 0;
  for (int32_t w = 0; w < 256; ++w)
    for (int32_t n = 0; n < 256; ++n)
      for (int32_t nw = 0; nw < 256; ++nw) {
        const int32_t expected = nw >= std::max(w, n) ? std::min(w, n) : nw <= std::min(w, n) ? std::max(w, n) : w + n - nw;
        wrong += AltMedian(w, n, nw) != expected;
      }
  EXPECT_EQ(wrong, 0);
}

// Every kind and model set the format defines, levels or not: the decoding
// walk rebuilds what the encoding walk coded, for a colour and a grey walk
// (tile predictors cycling through all those a set may name).
TEST(AlternativePath, EveryKindAndModelSetWalksBackToThePixels) {
  const std::vector<NamedImage> images = GeneratedImages();
  const struct {
    int kind, sets;
  } kinds[] = {{kAltKindGradient, 1},       {kAltKindTile, kAltTileSets},
               {kAltKindBlend, kAltBlendSets}, {kAltKindLeastSquares, kAltLeastSquaresSets},
               {kAltKindWideLeastSquares, kAltWideSets}, {kAltKindContext, 1},
               {kAltKindWideMatch, kAltWideSets}, {kAltKindGradientMatch, 1}};
  for (const char* name : {"colour", "grey", "strokes", "glyphs-grey", "sprites"}) {
    const auto g = std::find_if(images.begin(), images.end(), [&](const NamedImage& n) { return n.name == name; });
    ASSERT_NE(g, images.end());
    Image& image = *g->image;
    ChannelRange ranges[3];
    ComputeChannelRanges(image, ranges);
    const size_t pixels = image.pixels.size();
    for (const auto& k : kinds)
      for (int set = 0; set < k.sets; ++set) {
        const std::string label = std::string(name) + " kind " + std::to_string(k.kind) + " set " + std::to_string(set);
        AlternativeParams params;
        params.kind = k.kind;
        params.modelSet = set;
        params.grey = image.colour == 0;
        params.tileShift = k.kind == kAltKindTile ? kAltMinTileShift : 0;
        AltSizeTiles(params, image.width, image.height);
        for (size_t t = 0; t < params.tilePredictor.size(); ++t)
          params.tilePredictor[t] = static_cast<uint8_t>(t % static_cast<size_t>(AltTilePredictorCount(set)));
        std::vector<uint8_t> planes(3 * pixels);
        uint8_t* const out[3] = {planes.data(), planes.data() + pixels, planes.data() + 2 * pixels};
        AltEncodeWalk(params, ranges, image, out);
        std::unique_ptr<Image> back = CreateImage(image.width, image.height, image.colour);
        const uint8_t* const in[3] = {out[0], out[1], out[2]};
        AltDecodeWalk(params, ranges, *back, in);
        ExpectSameImage(image, *back, label);
      }
  }
}

TEST(AlternativePath, RoundTripOfGeneratedImagesAtEveryLevel) {
  for (const NamedImage& g : GeneratedImages()) {
    for (int level = kAltMinLevel; level <= kAltMaxLevel; ++level) {
      const std::string label = g.name + " level " + std::to_string(level);
      Encoded e = Encode(*g.image, level);
      ASSERT_NE(e.set, nullptr) << label;
      const int64_t pixels = int64_t{g.image->width} * g.image->height;
      ASSERT_EQ(e.set->count, 4) << label;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(e.set->Size(i), pixels) << label;
      EXPECT_GE(e.set->Size(3), static_cast<uint32_t>(pixels / 10)) << label;
      EXPECT_LE(e.set->Size(3), AltMaxAuxiliaryLength(g.image->width, g.image->height)) << label;
      EXPECT_EQ((*e.set)[3][0], level) << label;
      EXPECT_TRUE(IsAlternativeAuxiliary((*e.set)[3])) << label;
      std::unique_ptr<Image> back;
      ASSERT_EQ(ReconstructBothWays(*e.set, g.image->width, g.image->height, e.range, back), DecodeStatus::kOk) << label;
      ExpectSameImage(*g.image, *back, label);
    }
  }
}

// Stream 3 keeps a tenth of the pixels where the record fits and grows only
// where it does not; its tail is zeros.
TEST(AlternativePath, AuxiliarySizeIsATenthOfThePixelsUnlessTheRecordNeedsMore) {
  auto big = MakeImage(300, 200, 1, [](int32_t x, int32_t y) { return Rgb(x & 255, y, (x * y) & 255); });
  for (int level = kAltMinLevel; level <= kAltMaxLevel; ++level) {
    Encoded e = Encode(*big, level);
    ASSERT_NE(e.set, nullptr);
    const std::vector<uint8_t>& aux = (*e.set)[3];
    ASSERT_EQ(aux[1], 0) << "no compaction";
    if (!IsCoded(*e.set)) {
      EXPECT_EQ(e.set->Size(3), 300u * 200u / 10u) << level;
      EXPECT_EQ(aux.back(), 0) << level;
      continue;
    }
    // The coded residuals follow the record (no tiles) and their length;
    // zeros pad the stream to a tenth of the pixels.
    const size_t length = aux[10] | (aux[11] << 8) | (aux[12] << 16) | (static_cast<size_t>(aux[13]) << 24);
    EXPECT_EQ(e.set->Size(3), std::max<size_t>(300u * 200u / 10u, 14 + length)) << level;
    for (int c = 0; c < 3; ++c)
      EXPECT_TRUE(std::all_of((*e.set)[c].begin(), (*e.set)[c].end(), [](uint8_t b) { return b == kAltFillerByte; })) << level;
  }
  auto small = MakeImage(4, 4, 1, [](int32_t x, int32_t y) { return Rgb(x, y, x + y); });
  Encoded e = Encode(*small, 1);
  ASSERT_NE(e.set, nullptr);
  // Level byte, range mode, eight parameter bytes (and the two thresholds of
  // the split layout): more than 16 / 10.
  ASSERT_EQ((*e.set)[3][1], 0);
  const bool split = ((*e.set)[3][2] & 2) != 0;
  EXPECT_EQ(e.set->Size(3), split ? 14u : 10u);
  std::unique_ptr<Image> back;
  ASSERT_EQ(AlternativeReconstruct(*e.set, 4, 4, e.range, back), DecodeStatus::kOk);
  ExpectSameImage(*small, *back, "4x4");
}

TEST(AlternativePath, LevelsOutsideOneToNineGiveNoSetAndGreyImagesCodeThreePlanes) {
  auto image = MakeImage(20, 20, 1, [](int32_t x, int32_t y) { return Rgb(x, y, 3); });
  EXPECT_EQ(AlternativeDecorrelate(*image, 10), nullptr);
  EXPECT_EQ(AlternativeDecorrelate(*image, 0), nullptr);
  EXPECT_EQ(AlternativeDecorrelateOwn(*image, 10), nullptr);
  EXPECT_EQ(AlternativeDecorrelateOwn(*image, 0), nullptr);
  // The own coding codes three planes; the trials mark a set single-channel
  // only when it is a default-path one of a grey image.
  for (int level : {1, 5}) {
    auto grey = MakeImage(20, 20, 0, [](int32_t x, int32_t y) { return Grey(x * y); });
    const std::unique_ptr<StreamSet> own = AlternativeDecorrelateOwn(*grey, level);
    ASSERT_NE(own, nullptr);
    EXPECT_FALSE(own->singleChannel);
    grey = MakeImage(20, 20, 0, [](int32_t x, int32_t y) { return Grey(x * y); });
    const std::unique_ptr<StreamSet> set = AlternativeDecorrelate(*grey, level);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->singleChannel, !IsAlternativeAuxiliary((*set)[3])) << "level " << level;
  }
}

TEST(AlternativePath, CompactionIsRecordedAndUndone) {
  struct Case {
    const char* name;
    PixelFunction f;
    uint8_t colour;
    int rangeMode;
    uint8_t maxAfter[3];
  };
  const Case cases[] = {
      // Every value between the extremes occurs: left alone.
      {"dense", [](int32_t x, int32_t y) { return Rgb(x + 10, y + 20, (x + y) % 30); }, 1, 0, {49, 59, 29}},
      // Even values only: one set for all three channels.
      {"even grey", [](int32_t x, int32_t y) { return Grey(((x + 40 * y) % 128) * 2); }, 0, 1, {127, 127, 127}},
      // Channel 0 sparse, the others dense but shifted: three sets.
      {"one sparse channel", [](int32_t x, int32_t y) { return Rgb((x % 4) * 80, 50 + y, 100 + x); }, 1, 2, {3, 39, 39}},
  };
  for (const Case& c : cases) {
    auto image = MakeImage(40, 40, c.colour, c.f);
    Encoded e = Encode(*image, 4);
    ASSERT_NE(e.set, nullptr) << c.name;
    EXPECT_EQ((*e.set)[3][1], c.rangeMode) << c.name;
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(e.range[static_cast<size_t>(3 + ch)], c.maxAfter[ch]) << c.name << " channel " << ch;
    if (c.rangeMode != 0) {
      EXPECT_EQ(e.range[0], 0) << c.name;
    }
    std::unique_ptr<Image> back;
    ASSERT_EQ(AlternativeReconstruct(*e.set, 40, 40, e.range, back), DecodeStatus::kOk) << c.name;
    ExpectSameImage(*image, *back, c.name);
  }
}

// The whole pipeline of a file in memory, and back.
void PipelineRoundTrip(const Image& image, int level, const std::string& label) {
  std::unique_ptr<Image> work = CreateImage(image.width, image.height, image.colour);
  work->pixels = image.pixels;
  EncodeOptions options;
  options.level = level;
  EncodedFile encoded;
  ASSERT_EQ(EncodeImage(*work, options, encoded), EncodeStatus::kOk) << label;
  DecodedImage back;
  ASSERT_EQ(DecodeImage(encoded.bytes, DecodeOptions{}, back), DecodeStatus::kOk) << label;
  ExpectSameImage(image, *back.image, label);
}

TEST(AlternativePath, RoundTripThroughTheWholePipeline) {
  ScratchDir scratch;
  RecordingPlatform quiet;
  ScopedPlatform scoped(quiet);
  for (const NamedImage& g : GeneratedImages())
    for (int level = kAltMinLevel; level <= kAltMaxLevel; ++level)
      PipelineRoundTrip(*g.image, level, g.name + " level " + std::to_string(level));
}

TEST(AlternativePath, RoundTripOfTheCorpus) {
  const std::string dir = CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "no corpus";
  ScratchDir scratch;
  RecordingPlatform quiet;
  ScopedPlatform scoped(quiet);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".rw") continue;
    const std::vector<uint8_t> bytes = ReadFileBytes(entry.path().string());
    std::unique_ptr<Image> image = ReadImage(bytes);
    ASSERT_TRUE(IsValidImage(image.get())) << entry.path();
    ++files;
    for (int level = kAltMinLevel; level <= kAltMaxLevel; ++level) {
      const std::string label = entry.path().filename().string() + " level " + std::to_string(level);
      // The whole pipeline at the fastest and the best level; the
      // decorrelation alone at the others.
      if (level == 1 || level == 9) {
        PipelineRoundTrip(*image, level, label);
        continue;
      }
      Encoded e = Encode(*image, level);
      ASSERT_NE(e.set, nullptr) << label;
      std::unique_ptr<Image> back;
      ASSERT_EQ(AlternativeReconstruct(*e.set, image->width, image->height, e.range, back), DecodeStatus::kOk) << label;
      ExpectSameImage(*image, *back, label);
    }
  }
  EXPECT_GT(files, 0);
}


TEST(AlternativePath, CorruptAuxiliaryStreamIsRefused) {
  auto image = MakeImage(60, 50, 1, [](int32_t x, int32_t y) { return Rgb(x + y, y + 10, (2 * x + y) % 100); });
  struct Case {
    const char* name;
    int level;
    std::function<void(StreamSet&, std::vector<uint8_t>&)> corrupt;
    DecodeStatus expected;
  };
  const Case cases[] = {
      {"level 0 byte", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][0] = 0; }, DecodeStatus::kUnsupportedPath},
      {"unknown level", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][0] = 12; }, DecodeStatus::kUnsupportedPath},
      {"empty stream", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3].clear(); }, DecodeStatus::kBadAuxiliary},
      {"truncated", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3].resize(6); }, DecodeStatus::kBadAuxiliary},
      {"one byte short", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3].pop_back(); }, DecodeStatus::kBadAuxiliary},
      {"one byte long", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3].push_back(0); }, DecodeStatus::kBadAuxiliary},
      {"range mode 4", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][1] = 4; }, DecodeStatus::kBadAuxiliary},
      {"palette on an image of many colours", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][1] = 3; },
       DecodeStatus::kBadAuxiliary},
      {"unknown flag", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams] |= 64; }, DecodeStatus::kBadAuxiliary},
      {"warm coder without coded residuals", 1, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams] |= 32; },
       DecodeStatus::kBadAuxiliary},
      {"coded residuals with the split layout", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams] |= 2; },
       DecodeStatus::kBadAuxiliary},
      {"coded residuals longer than the stream", 3,
       [](StreamSet& s, std::vector<uint8_t>&) {
         const auto length = static_cast<uint32_t>(s[3].size() - (kParams + 12) + 1);  // one more than it holds
         for (size_t i = 0; i < 4; ++i) s[3][kParams + 8 + i] = static_cast<uint8_t>(length >> (8 * i));
       },
       DecodeStatus::kBadAuxiliary},
      {"coded residuals longer than the planes", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams + 11] = 0x7F; },
       DecodeStatus::kBadAuxiliary},
      {"plane of a coded set not filler", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[1][77] = 0; },
       DecodeStatus::kBadAuxiliary},
      {"earlier revision", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams] &= 0xF7; },
       DecodeStatus::kUnsupportedPath},
      {"filler on a colour image", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams] |= 4; },
       DecodeStatus::kBadAuxiliary},
      {"order not a permutation", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams + 1] = 0; },
       DecodeStatus::kBadAuxiliary},
      {"order names channel 3", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams + 1] = 3 | (1 << 2) | (2 << 4); },
       DecodeStatus::kBadAuxiliary},
      {"unknown kind", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams + 2] = 9; }, DecodeStatus::kUnsupportedPath},
      {"kind of the fast level on another layout", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams + 2] = 6; }, DecodeStatus::kBadAuxiliary},
      {"model set of the gradient with the match", 3,
       [](StreamSet& s, std::vector<uint8_t>&) {
         s[3][kParams + 2] = kAltKindGradientMatch;
         s[3][kParams + 7] = 1;
       },
       DecodeStatus::kBadAuxiliary},
      {"tile shift too large", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams + 3] = 9; }, DecodeStatus::kBadAuxiliary},
      {"tile shift without tiles", 1, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams + 3] = 4; },
       DecodeStatus::kBadAuxiliary},
      {"cross flag 2", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams + 4] = 2; }, DecodeStatus::kBadAuxiliary},
      {"second weight 5", 1, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams + 5] = 5; }, DecodeStatus::kBadAuxiliary},
      {"third weight 8", 1, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams + 6] = 8; }, DecodeStatus::kBadAuxiliary},
      {"model set of the gradient", 1, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams + 7] = 1; },
       DecodeStatus::kBadAuxiliary},
      {"model set of the wide least squares", 7, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams + 7] = kAltWideSets; },
       DecodeStatus::kBadAuxiliary},
      {"cross weight given to the wide least squares", 7, [](StreamSet& s, std::vector<uint8_t>&) { s[3][kParams + 5] = 5; },
       DecodeStatus::kBadAuxiliary},
      // Per-tile weights on tiles of 32 pixels, 6 bits per tile in the zeros
      // after the record; 7 in the first tile's second weight.
      {"tile weight out of range", 1,
       [](StreamSet& s, std::vector<uint8_t>&) {
         s[3][kParams + 3] = 5;
         s[3][kParams + 4] = 1;
         s[3][kParams + 8] |= 7;
       },
       DecodeStatus::kBadAuxiliary},
      {"nonzero padding", 1, [](StreamSet& s, std::vector<uint8_t>&) { s[3].back() = 1; }, DecodeStatus::kBadAuxiliary},
      {"minimum above maximum", 3, [](StreamSet&, std::vector<uint8_t>& r) { r[1] = static_cast<uint8_t>(r[4] + 1); },
       DecodeStatus::kBadAuxiliary},
      {"range bytes short", 3, [](StreamSet&, std::vector<uint8_t>& r) { r.pop_back(); }, DecodeStatus::kBadAuxiliary},
      {"plane too short", 3, [](StreamSet& s, std::vector<uint8_t>&) { s[1].pop_back(); }, DecodeStatus::kBadStreamSize},
  };
  for (const Case& c : cases) {
    Encoded e = Encode(*image, c.level);
    ASSERT_NE(e.set, nullptr) << c.name;
    ASSERT_EQ((*e.set)[3][1], 0) << "the offsets assume no compaction";
    c.corrupt(*e.set, e.range);
    std::unique_ptr<Image> back = CreateImage(1, 1, 1);
    EXPECT_EQ(ReconstructBothWays(*e.set, 60, 50, e.range, back), c.expected) << c.name;
    EXPECT_EQ(back, nullptr) << c.name;
  }
}

// A colour image of few colours is coded as palette indices in all three
// channels when that is estimated smaller; a page of two values by the
// context kind or a kind with the match, with plane 2 as filler so that the zero-zone stage leaves its
// zeros to the entropy coder. Damage to either record is refused.
TEST(AlternativePath, FewColoursAndFewValues) {
  std::vector<NamedImage> images = GeneratedImages();
  auto find = [&](const std::string& name) -> const Image& {
    return *std::find_if(images.begin(), images.end(), [&](const NamedImage& g) { return g.name == name; })->image;
  };
  const Image& dithered = find("dithered-palette");
  const Image& strokes = find("strokes");
  const size_t paletteParams = 3 + 3 * 40;
  int contextLevels = 0;  // levels at which the context kind or a kind with the match codes the page
  for (int level = kAltMinLevel; level <= kAltMaxLevel; ++level) {
    const std::string label = "level " + std::to_string(level);
    Encoded p = Encode(dithered, level);
    ASSERT_NE(p.set, nullptr) << label;
    ASSERT_EQ((*p.set)[3][1], 3) << label;
    EXPECT_EQ((*p.set)[3][2], 39) << label;
    EXPECT_EQ(p.range, (std::vector<uint8_t>{0, 0, 0, 39, 39, 39})) << label;
    EXPECT_EQ((*p.set)[3][paletteParams] & 1, 1) << "the image stays colour, " << label;

    Encoded t = Encode(strokes, level);
    ASSERT_NE(t.set, nullptr) << label;
    ASSERT_EQ((*t.set)[3][1], 1) << "0 and 255 compacted to 0 and 1, " << label;
    const size_t params = 2 + 32;
    const int pageKind = (*t.set)[3][params + 2];
    contextLevels += pageKind == kAltKindContext || pageKind == kAltKindWideMatch || pageKind == kAltKindGradientMatch;
    if (level == 1) {
      EXPECT_EQ((*t.set)[3][params] & 23, 4) << "grey, plain layout, filler; " << label;
    } else {
      EXPECT_EQ((*t.set)[3][params] & 23, 16) << "grey, coded residuals; " << label;
    }
    EXPECT_TRUE(std::all_of((*t.set)[2].begin(), (*t.set)[2].end(), [](uint8_t b) { return b == kAltFillerByte; })) << label;

    struct Case {
      const char* name;
      Encoded* e;
      std::function<void(StreamSet&, std::vector<uint8_t>&)> corrupt;
    };
    const Case cases[] = {
        {"palette shorter than the indices", &p, [](StreamSet& s, std::vector<uint8_t>&) { s[3][2] = 38; }},
        {"indices of channel 2 span less", &p, [](StreamSet&, std::vector<uint8_t>& r) { r[5] = 38; }},
        // Plane 0 holds channel 0, which repeats the indices of channel 1,
        // unless the residuals of channel 1 are sorted into all planes.
        {"index channels differ", &p,
         [&](StreamSet& s, std::vector<uint8_t>&) {
           if (s[3][paletteParams] & 2) s[3][paletteParams + 8] = 0xFF;  // split thresholds out of range
           else s[0][100] ^= 1;
         }},
        {"filler byte changed", &t, [](StreamSet& s, std::vector<uint8_t>&) { s[2][17] = 0; }},
        {"filler with the split layout", &t, [](StreamSet& s, std::vector<uint8_t>&) { s[3][2 + 32] |= 2; }},
    };
    for (const Case& c : cases) {
      StreamSet damaged;
      damaged.count = c.e->set->count;
      for (int i = 0; i < damaged.count; ++i) damaged[i] = (*c.e->set)[i];
      std::vector<uint8_t> range = c.e->range;
      c.corrupt(damaged, range);
      const Image& original = c.e == &p ? dithered : strokes;
      std::unique_ptr<Image> back;
      EXPECT_EQ(AlternativeReconstruct(damaged, original.width, original.height, range, back), DecodeStatus::kBadAuxiliary)
          << c.name << ", " << label;
    }
  }
  EXPECT_GE(contextLevels, 5);
}

// Coded residuals carry the warm-up flag of their coder, and the decoder
// follows it: read with the fixed rates of the previous revision's coder the
// same bytes give other pixels or are refused.
TEST(AlternativePath, CodedResidualsNameTheirCoder) {
  std::vector<NamedImage> images = GeneratedImages();
  for (const NamedImage& g : images) {
    if (g.name != "colour" && g.name != "grey") continue;
    for (int level : {2, 9}) {
      const std::string label = g.name + " level " + std::to_string(level);
      Encoded e = Encode(*g.image, level);
      ASSERT_NE(e.set, nullptr) << label;
      ASSERT_TRUE(IsCoded(*e.set)) << label;
      const size_t at = ParamsAt((*e.set)[3]);
      EXPECT_EQ((*e.set)[3][at] & 32, 32) << label;
      StreamSet fixedRates;
      fixedRates.count = e.set->count;
      for (int i = 0; i < fixedRates.count; ++i) fixedRates[i] = (*e.set)[i];
      fixedRates[3][at] &= ~32;
      std::unique_ptr<Image> back;
      const DecodeStatus status = AlternativeReconstruct(fixedRates, g.image->width, g.image->height, e.range, back);
      EXPECT_TRUE(status != DecodeStatus::kOk || back->pixels != g.image->pixels) << label;
    }
  }
}

// Drawn images whose shapes repeat are coded with the match from level 2 on
// (grey: only position 0's residuals are coded, so positions 1 and 2 must
// follow it exactly) and decode to their pixels; photographs without
// repeats keep the kinds without it.
TEST(AlternativePath, RepeatedShapesAreCodedWithTheMatch) {
  std::vector<NamedImage> images = GeneratedImages();
  for (const NamedImage& g : images) {
    const bool drawn = g.name == "glyphs-grey" || g.name == "sprites";
    if (!drawn && g.name != "colour" && g.name != "grey") continue;
    for (int level = 2; level <= kAltMaxLevel; ++level) {
      const std::string label = g.name + " level " + std::to_string(level);
      Encoded e = Encode(*g.image, level);
      ASSERT_NE(e.set, nullptr) << label;
      const std::vector<uint8_t>& aux = (*e.set)[3];
      const int kind = aux[ParamsAt(aux) + 2];
      if (drawn) {
        EXPECT_TRUE(kind == kAltKindWideMatch || kind == kAltKindGradientMatch) << label << " kind " << kind;
        EXPECT_TRUE(IsCoded(*e.set)) << label;
      } else {
        EXPECT_NE(kind, kAltKindWideMatch) << label;
        EXPECT_NE(kind, kAltKindGradientMatch) << label;
      }
      std::unique_ptr<Image> back;
      ASSERT_EQ(ReconstructBothWays(*e.set, g.image->width, g.image->height, e.range, back), DecodeStatus::kOk) << label;
      ExpectSameImage(*g.image, *back, label);
    }
  }
}

TEST(AlternativePath, CompactionThatDisagreesWithTheRangeBytesIsRefused) {
  auto image = MakeImage(40, 40, 0, [](int32_t x, int32_t y) { return Grey(((x + 40 * y) % 128) * 2); });
  Encoded e = Encode(*image, 2);
  ASSERT_NE(e.set, nullptr);
  ASSERT_EQ((*e.set)[3][1], 1);
  e.range[3] = 200;  // 128 values used, not 201
  std::unique_ptr<Image> back;
  EXPECT_EQ(AlternativeReconstruct(*e.set, 40, 40, e.range, back), DecodeStatus::kBadAuxiliary);
}

// Whatever the residual bytes say, decoding stays in bounds and every value
// lies in its channel's range; a grey image whose planes were changed so that
// its channels differ is refused.
TEST(AlternativePath, ArbitraryResidualsDecodeIntoTheRanges) {
  std::mt19937 rng(11);
  auto colour = MakeImage(70, 40, 1, [](int32_t x, int32_t y) { return Rgb(20 + x, 30 + y, 40 + (x + y) / 2); });
  for (int level = kAltMinLevel; level <= kAltMaxLevel; ++level) {
    Encoded e = Encode(*colour, level);
    ASSERT_NE(e.set, nullptr);
    if (IsCoded(*e.set)) {
      // Any coded bytes decode.
      const auto [start, length] = Payload((*e.set)[3]);
      for (size_t i = start; i < start + length; ++i) (*e.set)[3][i] = static_cast<uint8_t>(rng());
    } else {
      for (int i = 0; i < 3; ++i)
        for (uint8_t& b : (*e.set)[i]) b = static_cast<uint8_t>(rng());
    }
    std::unique_ptr<Image> back;
    ASSERT_EQ(ReconstructBothWays(*e.set, 70, 40, e.range, back), DecodeStatus::kOk) << level;
    for (const Pixel& p : back->pixels)
      for (int c = 0; c < 3; ++c) {
        ASSERT_GE(p.c[c], e.range[static_cast<size_t>(c)]) << level;
        ASSERT_LE(p.c[c], e.range[static_cast<size_t>(c) + 3]) << level;
      }
  }
  auto grey = MakeImage(30, 30, 0, [](int32_t x, int32_t y) { return Grey(x * 3 + y); });
  Encoded e = Encode(*grey, 1);
  ASSERT_NE(e.set, nullptr);
  (*e.set)[2][0] = 1;
  std::unique_ptr<Image> back;
  EXPECT_EQ(AlternativeReconstruct(*e.set, 30, 30, e.range, back), DecodeStatus::kBadAuxiliary);
}

// Random damage anywhere in stream 3 is either refused or decodes; it never
// reads outside a buffer (checked under the sanitizer build).
TEST(AlternativePath, RandomDamageToTheAuxiliaryStreamIsHandled) {
  std::mt19937 rng(5);
  auto image = MakeImage(50, 47, 1, [](int32_t x, int32_t y) { return Rgb(x * 5, (x * y) & 255, y * 3); });
  for (int level = kAltMinLevel; level <= kAltMaxLevel; ++level) {
    for (int trial = 0; trial < 30; ++trial) {
      Encoded e = Encode(*image, level);
      ASSERT_NE(e.set, nullptr);
      std::vector<uint8_t>& aux = (*e.set)[3];
      const size_t at = rng() % std::min<size_t>(aux.size(), 24);
      aux[at] = static_cast<uint8_t>(aux[at] ^ (1u << (rng() % 8)));
      std::unique_ptr<Image> back;
      const DecodeStatus s = ReconstructBothWays(*e.set, 50, 47, e.range, back);
      EXPECT_EQ(s == DecodeStatus::kOk, back != nullptr);
    }
  }
}

// On a grey image the wide least squares predicts the second and third
// channels by the first, so only one residual per pixel is stored; on a
// colour image whose channels follow each other the later channels learn it
// from the first.
TEST(AlternativePath, WideLeastSquaresUsesTheChannelsCodedBefore) {
  std::mt19937 rng(3);
  // 81 values: more than the images of few values that also try the median
  // edge detector.
  std::vector<int> noise(90 * 70);
  for (int& n : noise) n = static_cast<int>(rng() % 81) - 40;
  auto grey = MakeImage(90, 70, 0, [&](int32_t x, int32_t y) { return Grey(std::clamp(100 + noise[static_cast<size_t>(y * 90 + x)], 0, 255)); });
  auto colour = MakeImage(90, 70, 1, [&](int32_t x, int32_t y) {
    const int v = 100 + noise[static_cast<size_t>(y * 90 + x)];
    return Rgb(v + 20, v, 2 * v - 60);
  });
  auto nonZero = [](const StreamSet& set) {
    const std::vector<uint8_t> planes = ResidualPlanes(set, 90, 70);
    return std::count_if(planes.begin(), planes.end(), [](uint8_t b) { return b != 0; });
  };
  for (int level = 7; level <= kAltMaxLevel; ++level) {
    Encoded g = Encode(*grey, level);
    ASSERT_NE(g.set, nullptr);
    EXPECT_EQ((*g.set)[3][kParams + 2], kAltKindWideLeastSquares) << level;
    EXPECT_LE(nonZero(*g.set), 90 * 70) << level;
    Encoded c = Encode(*colour, level);
    ASSERT_NE(c.set, nullptr);
    // Channel 1 is coded first and carries the noise; channels 0 and 2 are
    // exact functions of it, so nearly all their residuals vanish.
    EXPECT_LT(nonZero(*c.set), 90 * 70 * 12 / 10) << level;
    std::unique_ptr<Image> back;
    ASSERT_EQ(AlternativeReconstruct(*c.set, 90, 70, c.range, back), DecodeStatus::kOk) << level;
    ExpectSameImage(*colour, *back, "wide colour");
  }
}

// The split layout sorts residuals into the planes by the activity around
// them and back, whatever the thresholds, also when classes overflow into
// other planes.
TEST(AlternativePath, SplitLayoutIsUndoneExactly) {
  std::mt19937 rng(17);
  for (const bool grey : {false, true}) {
    constexpr int kAll = kAltMaxActivity + 1;  // a threshold no activity reaches
    for (const auto& t : {std::pair<int, int>{0, 0}, {kAll, kAll}, {3, 40}, {10, 11}, {0, kAll}, {200, 900}}) {
      const int32_t w = 37, h = 23;
      const size_t n = static_cast<size_t>(w * h);
      std::vector<uint8_t> original(3 * n);
      for (size_t i = 0; i < original.size(); ++i) {
        // Runs of small residuals and bursts of large ones.
        const bool busy = (i / 50) % 3 == 0;
        original[i] = static_cast<uint8_t>(busy ? rng() : rng() % 3);
      }
      if (grey) std::fill(original.begin() + static_cast<std::ptrdiff_t>(n), original.end(), 0);
      AlternativeParams params;
      params.order[0] = 0;  // the grey case stores channel 0 only
      params.order[1] = 1;
      params.order[2] = 2;
      params.grey = grey;
      params.split = true;
      params.splitLow = static_cast<uint16_t>(t.first);
      params.splitHigh = static_cast<uint16_t>(t.second);
      std::vector<uint8_t> planes = original;
      uint8_t* const p[3] = {planes.data(), planes.data() + n, planes.data() + 2 * n};
      ASSERT_TRUE(AltSplitPlanes(params, w, h, p));
      if (!grey && t.first == kAll && t.second == kAll) {
        // Everything is class 0 and overflows in order: plane 0 gets the first
        // third of the residuals.
        EXPECT_EQ(planes[0], original[0]);  // channel 0 of pixel 0
        EXPECT_EQ(planes[1], original[n]);  // channel 1 of pixel 0
      }
      std::vector<uint8_t> joined(3 * n, 0xAA);
      uint8_t* const out[3] = {joined.data(), joined.data() + n, joined.data() + 2 * n};
      const uint8_t* const in[3] = {p[0], p[1], p[2]};
      ASSERT_TRUE(AltJoinPlanes(params, w, h, in, out));
      EXPECT_EQ(joined, original) << grey << " " << t.first << " " << t.second;
      if (grey) {
        // One residual per pixel fills at most one plane: a non-zero last
        // byte of any of the others is refused.
        int refused = 0;
        for (size_t plane = 0; plane < 3; ++plane) {
          const uint8_t kept = planes[(plane + 1) * n - 1];
          planes[(plane + 1) * n - 1] = static_cast<uint8_t>(kept + 1);
          if (!AltJoinPlanes(params, w, h, in, out)) ++refused;
          planes[(plane + 1) * n - 1] = kept;
        }
        EXPECT_GE(refused, 2);
      }
    }
  }
}

TEST(AlternativePath, DamagedSplitRecordIsRefused) {
  std::mt19937 rng(3);
  auto image = MakeImage(90, 70, 0, [&](int32_t x, int32_t y) {
    return Grey(std::clamp(100 + (x < 45 ? static_cast<int>(rng() % 3) : static_cast<int>(rng() % 61) - 30) + y, 0, 255));
  });
  // No level writes the split layout where the residuals are coded: lay out
  // level 1's plain planes by hand, with thresholds that use all three planes.
  auto splitSet = [&]() {
    Encoded e = Encode(*image, 1);
    std::vector<uint8_t>& aux = (*e.set)[3];
    EXPECT_EQ(aux[1], 0);
    EXPECT_EQ(aux[kParams + 3], 0) << "no tiles";
    AlternativeParams params;
    params.grey = true;
    for (int k = 0; k < 3; ++k) params.order[k] = (aux[kParams + 1] >> (2 * k)) & 3;
    if (aux[kParams] & 4) std::fill((*e.set)[2].begin(), (*e.set)[2].end(), uint8_t{0});  // the filler's residuals are 0
    aux[kParams] = static_cast<uint8_t>((aux[kParams] & ~4) | 2);
    params.split = true;
    params.splitLow = 20;
    params.splitHigh = 60;
    aux[kParams + 8] = 20;
    aux[kParams + 10] = 60;
    uint8_t* const planes[3] = {(*e.set)[0].data(), (*e.set)[1].data(), (*e.set)[2].data()};
    EXPECT_TRUE(AltSplitPlanes(params, 90, 70, planes));
    return e;
  };
  Encoded e = splitSet();
  const size_t at = kParams;
  struct Case {
    const char* name;
    std::function<void(StreamSet&)> corrupt;
  };
  const Case cases[] = {
      {"low above high", [&](StreamSet& s) { s[3][at + 8] = 2; s[3][at + 9] = 0; s[3][at + 10] = 1; s[3][at + 11] = 0; }},
      {"high above the largest activity", [&](StreamSet& s) {
         s[3][at + 10] = static_cast<uint8_t>((kAltMaxActivity + 2) & 0xFF);
         s[3][at + 11] = static_cast<uint8_t>((kAltMaxActivity + 2) >> 8);
       }},
      {"byte in the unused tail", [&](StreamSet& s) { s[2].back() = 1; }},
  };
  for (const Case& c : cases) {
    Encoded copy = splitSet();
    c.corrupt(*copy.set);
    std::unique_ptr<Image> back;
    EXPECT_EQ(ReconstructBothWays(*copy.set, 90, 70, copy.range, back), DecodeStatus::kBadAuxiliary) << c.name;
  }
  std::unique_ptr<Image> back;
  ASSERT_EQ(ReconstructBothWays(*e.set, 90, 70, e.range, back), DecodeStatus::kOk);
  ExpectSameImage(*image, *back, "split grey");
}

TEST(AlternativePath, DefaultAuxiliaryIsNotTakenForThisPath) {
  const std::vector<uint8_t> defaultAux = {0, 0, 5, 7};
  EXPECT_FALSE(IsAlternativeAuxiliary(defaultAux));
  EXPECT_FALSE(IsAlternativeAuxiliary({}));
  const std::vector<uint8_t> alternative = {4, 0};
  EXPECT_TRUE(IsAlternativeAuxiliary(alternative));
}

// Higher levels predict better: on a smooth colour image the residual planes
// of level 9 are no larger, coded, than those of level 1.
TEST(AlternativePath, HighLevelCodesASmoothImageSmallerThanLevelOne) {
  ScratchDir scratch;
  RecordingPlatform quiet;
  ScopedPlatform scoped(quiet);
  auto image = MakeImage(160, 120, 1, [](int32_t x, int32_t y) {
    const double v = 100 + 60 * std::sin(x * 0.07) * std::cos(y * 0.05);
    return Rgb(static_cast<int>(v), static_cast<int>(v * 0.8) + 20, static_cast<int>(255 - v));
  });
  auto codedSize = [&](int level) {
    std::unique_ptr<Image> work = CreateImage(image->width, image->height, image->colour);
    work->pixels = image->pixels;
    EncodeOptions options;
    options.level = level;
    EncodedFile encoded;
    EXPECT_EQ(EncodeImage(*work, options, encoded), EncodeStatus::kOk);
    return encoded.bytes.size();
  };
  EXPECT_LE(codedSize(9), codedSize(1));
}


// The residual coder gives back every byte of the planes it coded, for
// residuals of every size and sign, flat and busy stretches, any channel
// order and the grey walk (one channel), on every shape of image.
TEST(AlternativePath, CodedResidualsComeBackExactly) {
  std::mt19937 rng(21);
  const struct {
    int32_t w, h;
    bool grey;
    int order[3];
  } shapes[] = {{1, 1, false, {1, 0, 2}}, {1, 40, false, {0, 1, 2}}, {53, 1, true, {1, 0, 2}},
                {37, 29, false, {2, 1, 0}}, {64, 48, true, {0, 2, 1}}, {200, 3, false, {1, 0, 2}}};
  for (const auto& shape : shapes) {
    const size_t n = static_cast<size_t>(shape.w) * static_cast<size_t>(shape.h);
    std::vector<uint8_t> original(3 * n);
    for (size_t i = 0; i < original.size(); ++i) {
      const size_t stretch = (i / 23) % 4;  // zeros, small, every byte, the extremes
      original[i] = stretch == 0   ? 0
                    : stretch == 1 ? static_cast<uint8_t>(rng() % 5 - 2)
                    : stretch == 2 ? static_cast<uint8_t>(rng())
                                   : (rng() & 1 ? uint8_t{0x80} : uint8_t{0x7F});
    }
    if (shape.grey)
      for (int k = 1; k < 3; ++k)
        std::fill_n(original.begin() + static_cast<std::ptrdiff_t>(shape.order[k] * n), n, uint8_t{0});
    AlternativeParams params;
    params.grey = shape.grey;
    for (int k = 0; k < 3; ++k) params.order[k] = shape.order[k];
    std::vector<uint8_t> planes = original;
    const uint8_t* const in[3] = {planes.data(), planes.data() + n, planes.data() + 2 * n};
    std::vector<uint8_t> coded;
    ASSERT_TRUE(AltCodeResiduals(params, shape.w, shape.h, in, coded));
    EXPECT_EQ(planes, original) << "the planes are left as they were";
    std::vector<uint8_t> back(3 * n, 0x55);
    uint8_t* const out[3] = {back.data(), back.data() + n, back.data() + 2 * n};
    ASSERT_TRUE(AltDecodeResiduals(params, shape.w, shape.h, coded, out));
    EXPECT_EQ(back, original) << shape.w << "x" << shape.h << " grey " << shape.grey;
    // Trailing bytes after the coded ones do not change what decodes.
    coded.insert(coded.end(), {0xFF, 0x13, 0x00, 0xA5});
    std::fill(back.begin(), back.end(), uint8_t{0x55});
    ASSERT_TRUE(AltDecodeResiduals(params, shape.w, shape.h, coded, out));
    EXPECT_EQ(back, original) << shape.w << "x" << shape.h << " with trailing bytes";
  }
  // Long flat stretches cost a small fraction of a bit per residual.
  std::vector<uint8_t> flat(3 * 100 * 100, 0);
  AlternativeParams params;
  const uint8_t* const in[3] = {flat.data(), flat.data() + 10000, flat.data() + 20000};
  std::vector<uint8_t> coded;
  ASSERT_TRUE(AltCodeResiduals(params, 100, 100, in, coded));
  EXPECT_LT(coded.size(), 30000u / 8 / 20);
}

// A whole file in memory, as the encoder writes it: the level's coding with
// its trials (level 0: the default path). Empty when the encoder fails.
std::vector<uint8_t> EncodeFile(const Image& image, int level) {
  std::unique_ptr<Image> work = CopyOf(image);
  EncodeOptions options;
  options.level = level;
  EncodedFile encoded;
  if (EncodeImage(*work, options, encoded) != EncodeStatus::kOk) return {};
  return encoded.bytes;
}

// Drawn and small images try other codings; photographs and level 1 do not.
TEST(AlternativePath, DrawnAndSmallImagesTryTheCodingsBelow) {
  std::mt19937 rng(3);
  auto noisy = [&](int32_t x, int32_t y) { return Rgb((x + (rng() & 15)) & 255, (y + (rng() & 15)) & 255, (x * y + (rng() & 7)) & 255); };
  const Pixel ink[3] = {Rgb(0, 0, 0), Rgb(250, 250, 250), Rgb(30, 90, 200)};
  struct Case {
    const char* name;
    std::unique_ptr<Image> image;
    bool drawn;
  };
  Case cases[] = {
      {"photograph", MakeImage(300, 250, 1, noisy), false},
      {"few colours", MakeImage(300, 250, 1, [&](int32_t x, int32_t y) { return ink[(x / 9 + y / 13) % 3]; }), true},
      // Flat runs of many colours: 300 colours, each in runs of 4 pixels.
      {"flat runs", MakeImage(300, 250, 1, [](int32_t x, int32_t y) { return Rgb(x / 4, (y * 3) & 255, (x / 4 + y) % 251); }), true},
      // Every pixel of an odd column repeats its left neighbour: exactly half.
      {"grey pairs", MakeImage(301, 250, 0, [](int32_t x, int32_t y) { return Grey(((x / 2) * 37 + y * 11) & 255); }), true},
      {"one column", MakeImage(1, 70000, 1, [](int32_t, int32_t y) { return Rgb(y & 255, (y >> 8) & 255, 0); }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AltLooksDrawn(*c.image), c.drawn) << c.name;
    EXPECT_EQ(AltCandidates(*c.image, 1).size(), 1u) << c.name;
    const std::vector<AltCandidate> two = AltCandidates(*c.image, 2);
    const std::vector<AltCandidate> nine = AltCandidates(*c.image, 9);
    ASSERT_EQ(two.size(), c.drawn ? 2u : 1u) << c.name;
    ASSERT_EQ(nine.size(), c.drawn ? 3u : 1u) << c.name;
    const std::vector<AltCandidate> six = AltCandidates(*c.image, 6);
    ASSERT_EQ(six.size(), c.drawn ? 3u : 1u) << c.name;
    const std::vector<AltCandidate> three = AltCandidates(*c.image, 3);
    ASSERT_EQ(three.size(), c.drawn ? 2u : 1u) << c.name;
    EXPECT_EQ(two[0].setting, 2);
    EXPECT_EQ(nine[0].setting, 9);
    EXPECT_FALSE(nine[0].defaultPath);
    if (c.drawn) {
      EXPECT_EQ(two[1].setting, 1);
      EXPECT_TRUE(AltSameCoding(7, 9) && AltSameCoding(8, 9));
      EXPECT_EQ(nine[1].setting, 2);
      EXPECT_TRUE(nine[2].defaultPath);
      // Level 2 is the nearest level below of another coding at level 3;
      // above, the levels between are not tried.
      EXPECT_EQ(three[1].setting, 2);
      EXPECT_EQ(six[1].setting, 2);
      EXPECT_TRUE(six[2].defaultPath);
    }
    // The band rating needs level 2 among the candidates and a level of its
    // own above it.
    EXPECT_FALSE(AltBandPrefersLevelTwo(*c.image, 2, two)) << c.name;
    if (!c.drawn) {
      EXPECT_FALSE(AltBandPrefersLevelTwo(*c.image, 9, nine)) << c.name;
    }
  }
  // Small images try everything whatever they show.
  auto small = MakeImage(256, 256, 1, noisy);
  EXPECT_FALSE(AltLooksDrawn(*small));
  EXPECT_EQ(AltCandidates(*small, 3).size(), 4u) << "3, 2, 1 and the default path";
  EXPECT_EQ(AltCandidates(*small, 5).size(), 6u) << "5, 4, 3, 2, 1 and the default path";
  EXPECT_EQ(AltCandidates(*small, 9).size(), 8u) << "9 (as 8 and 7), 6, 5, 4, 3, 2, 1 and the default path";
  EXPECT_EQ(AltCandidates(*small, 2).size(), 3u) << "2, 1 and the default path";
  EXPECT_TRUE(AltCandidates(*small, 2).back().defaultPath);
  EXPECT_FALSE(AltBandPrefersLevelTwo(*small, 9, AltCandidates(*small, 9))) << "small images code every candidate";
}

// A large drawn image on which the median edge detector with the match
// beats the least squares in the band is not coded by the own setting of the
// levels that find so: level 2's coding, the only one below that is tried,
// gives the file (stream 3 is level 2's); every level's file decodes to the
// pixels.
TEST(AlternativePath, BandRatingLeavesDrawnImagesToLevelTwo) {
  const Pixel ink[3] = {Rgb(0, 0, 0), Rgb(250, 250, 250), Rgb(30, 90, 200)};
  auto drawn = MakeImage(300, 250, 1, [&](int32_t x, int32_t y) { return ink[(x / 9 + y / 13) % 3]; });
  const std::vector<AltCandidate> nine = AltCandidates(*drawn, 9);
  ASSERT_TRUE(AltBandPrefersLevelTwo(*drawn, 9, nine));
  auto two = CopyOf(*drawn);
  std::unique_ptr<StreamSet> atTwo = AlternativeDecorrelate(*two, 2);
  int left = 0;  // levels that leave the image to level 2
  for (int level = 3; level <= kAltMaxLevel; ++level) {
    const std::string label = "level " + std::to_string(level);
    auto work = CopyOf(*drawn);
    std::unique_ptr<StreamSet> set = AlternativeDecorrelate(*work, level);
    ASSERT_NE(set, nullptr) << label;
    if (AltBandPrefersLevelTwo(*drawn, level, AltCandidates(*drawn, level))) {
      ++left;
      EXPECT_LT((*set)[3][0], level) << label;
      // Level 2 is the only coding below that is tried: its file.
      EXPECT_EQ((*set)[3], (*atTwo)[3]) << label;
    }
    std::unique_ptr<Image> back;
    ASSERT_EQ(AlternativeReconstruct(*set, work->width, work->height, RangeBytesOf(*work), back), DecodeStatus::kOk) << label;
    ExpectSameImage(*drawn, *back, label);
  }
  EXPECT_GE(left, 3) << "levels 7 to 9 at least";
}

// An image that tries no other coding (not drawn, not small) is also coded
// by level 2 where the band finds level 2 no larger: the file is then no
// larger than level 2's; elsewhere it is the level's own. Every file decodes.
TEST(AlternativePath, PhotographsTryLevelTwoWhereTheBandFindsItNoLarger) {
  std::mt19937 rng(5);
  struct Case {
    const char* name;
    std::unique_ptr<Image> image;
  };
  Case cases[] = {
      // Smooth colour with noise: the least squares win.
      {"noisy gradient", MakeImage(300, 250, 1, [&](int32_t x, int32_t y) {
         return Rgb((x + (rng() & 7)) & 255, (y + (rng() & 7)) & 255, ((x + y) / 2 + (rng() & 7)) & 255);
       })},
      // Sharp-edged grey blocks with a little noise, few exact repeats: the
      // median edge detector keeps up with the least squares.
      {"noisy blocks", MakeImage(300, 250, 0, [&](int32_t x, int32_t y) {
         return Grey(static_cast<uint8_t>(((x / 7) * 53 + (y / 5) * 97) % 200 + (rng() % 3)));
       })},
  };
  int near = 0;
  for (Case& c : cases) {
    ASSERT_FALSE(AltLooksDrawn(*c.image)) << c.name;
    ASSERT_EQ(AltCandidates(*c.image, 9).size(), 1u) << c.name;
    EXPECT_FALSE(AltBandNearLevelTwo(*c.image, 2)) << c.name;
    auto atTwo = CopyOf(*c.image);
    std::unique_ptr<StreamSet> two = AlternativeDecorrelate(*atTwo, 2);
    ASSERT_NE(two, nullptr);
    const int64_t twoBytes = AltCodedBytes(*two, atTwo->width, atTwo->height);
    for (int level : {3, 5, 9}) {
      const std::string label = std::string(c.name) + " level " + std::to_string(level);
      auto work = CopyOf(*c.image);
      std::unique_ptr<StreamSet> set = AlternativeDecorrelate(*work, level);
      ASSERT_NE(set, nullptr) << label;
      auto ownWork = CopyOf(*c.image);
      std::unique_ptr<StreamSet> own = AlternativeDecorrelateOwn(*ownWork, level);
      ASSERT_NE(own, nullptr) << label;
      if (AltBandNearLevelTwo(*c.image, level)) {
        ++near;
        EXPECT_LE(AltCodedBytes(*set, work->width, work->height), twoBytes) << label;
        EXPECT_LE(AltCodedBytes(*set, work->width, work->height), AltCodedBytes(*own, ownWork->width, ownWork->height)) << label;
      } else {
        EXPECT_EQ((*set)[3], (*own)[3]) << label;
      }
      std::unique_ptr<Image> back;
      ASSERT_EQ(AlternativeReconstruct(*set, work->width, work->height, RangeBytesOf(*work), back), DecodeStatus::kOk) << label;
      ExpectSameImage(*c.image, *back, label);
    }
  }
  EXPECT_GT(near, 0) << "some level finds level 2 as small on the blocks";
  EXPECT_LT(near, 6) << "the least squares win on the gradient";
}

// Level 5 codes grey images with level 6's model set and colour images with
// its own: a grey image's stream 3 at level 5 is level 6's but for the level
// byte, a colour image's differs. Both decode.
TEST(AlternativePath, LevelFiveCodesGreyImagesAsLevelSix) {
  std::mt19937 rng(11);
  struct Case {
    const char* name;
    std::unique_ptr<Image> image;
    bool asSix;
  };
  Case cases[] = {
      {"grey", MakeImage(200, 150, 0, [&](int32_t x, int32_t y) { return Grey(static_cast<uint8_t>((x * 3 + y * 2 + (rng() & 15)) & 255)); }), true},
      {"colour", MakeImage(200, 150, 1, [&](int32_t x, int32_t y) {
         return Rgb((x + (rng() & 15)) & 255, (y * 2 + (rng() & 15)) & 255, (x + y + (rng() & 15)) & 255);
       }), false},
  };
  for (Case& c : cases) {
    auto five = CopyOf(*c.image);
    auto six = CopyOf(*c.image);
    std::unique_ptr<StreamSet> atFive = AlternativeDecorrelateOwn(*five, 5);
    std::unique_ptr<StreamSet> atSix = AlternativeDecorrelateOwn(*six, 6);
    ASSERT_NE(atFive, nullptr) << c.name;
    ASSERT_NE(atSix, nullptr) << c.name;
    EXPECT_EQ((*atFive)[3][0], 5) << c.name;
    std::vector<uint8_t> fiveRest((*atFive)[3].begin() + 1, (*atFive)[3].end());
    std::vector<uint8_t> sixRest((*atSix)[3].begin() + 1, (*atSix)[3].end());
    EXPECT_EQ(fiveRest == sixRest, c.asSix) << c.name;
    std::unique_ptr<Image> back;
    ASSERT_EQ(AlternativeReconstruct(*atFive, five->width, five->height, RangeBytesOf(*five), back), DecodeStatus::kOk) << c.name;
    ExpectSameImage(*c.image, *back, c.name);
  }
}

// With the trials every level decodes through the whole file, and a level
// that tried the codings below is no larger than any of them: level 2 than
// level 1, levels 3 to 9 than levels 1 and 2, levels 5 to 9 than level 0.
TEST(AlternativePath, TrialsRoundTripAndNeverLoseToTheCodingsBelow) {
  ScratchDir scratch;
  RecordingPlatform quiet;
  ScopedPlatform scoped(quiet);
  int defaultStreams = 0;
  for (const NamedImage& g : GeneratedImages()) {
    std::vector<size_t> sizes;
    for (int level = 0; level <= kAltMaxLevel; ++level) {
      const std::string label = g.name + " level " + std::to_string(level);
      const std::vector<uint8_t> file = EncodeFile(*g.image, level);
      ASSERT_FALSE(file.empty()) << label;
      DecodedImage back;
      ASSERT_EQ(DecodeImage(file, DecodeOptions{}, back), DecodeStatus::kOk) << label;
      ExpectSameImage(*g.image, *back.image, label);
      sizes.push_back(file.size());
      if (level >= kAltTrialDefaultLevel && file.size() == sizes[0]) ++defaultStreams;
    }
    ASSERT_LE(int64_t{g.image->width} * g.image->height, kAltTrialAllPixels) << "every generated image tries all";
    for (int level = 2; level <= kAltMaxLevel; ++level)
      EXPECT_LE(sizes[static_cast<size_t>(level)], sizes[static_cast<size_t>(level) - 1]) << g.name << " level " << level;
    for (int level = 3; level <= kAltMaxLevel; ++level) {
      EXPECT_LE(sizes[static_cast<size_t>(level)], std::min(sizes[1], sizes[2])) << g.name << " level " << level;
      if (level >= kAltTrialDefaultLevel) {
        EXPECT_LE(sizes[static_cast<size_t>(level)], sizes[0]) << g.name << " level " << level;
      }
    }
  }
  // Somewhere the default path wins, so its streams are written too.
  EXPECT_GT(defaultStreams, 0);
}

TEST(AlternativePath, TrialsRoundTripOnTheCorpus) {
  const std::string dir = CorpusDir();
  if (dir.empty()) GTEST_SKIP() << "no corpus";
  ScratchDir scratch;
  RecordingPlatform quiet;
  ScopedPlatform scoped(quiet);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".rw") continue;
    std::unique_ptr<Image> image = ReadImage(ReadFileBytes(entry.path().string()));
    ASSERT_TRUE(IsValidImage(image.get())) << entry.path();
    if (!AltLooksDrawn(*image) && int64_t{image->width} * image->height > kAltTrialAllPixels) continue;
    for (int level : {2, 3}) {
      const std::string label = entry.path().filename().string() + " level " + std::to_string(level);
      const std::vector<uint8_t> file = EncodeFile(*image, level);
      DecodedImage back;
      ASSERT_EQ(DecodeImage(file, DecodeOptions{}, back), DecodeStatus::kOk) << label;
      ExpectSameImage(*image, *back.image, label);
    }
  }
}

// Large images are coded in bands: a photograph-like image (no match, bands
// predicted on their own) and one of repeated tiles (the match, residuals in
// bands), at sizes just below and above the threshold and with a last band
// shorter than the others.
std::unique_ptr<Image> BandTestImage(int32_t w, int32_t h, bool repeated) {
  if (repeated) {
    std::mt19937 rng(11);
    std::vector<Pixel> tiles(4 * 24 * 24);
    for (Pixel& p : tiles) p = Rgb(rng() & 255, rng() & 255, rng() & 255);
    return MakeImage(w, h, 1, [tiles](int32_t x, int32_t y) {
      return tiles[static_cast<size_t>((((x / 24) + 3 * (y / 24)) % 4) * 576 + (y % 24) * 24 + x % 24)];
    });
  }
  return MakeImage(w, h, 1, [](int32_t x, int32_t y) {
    const uint32_t n = (static_cast<uint32_t>(x) * 2654435761u) ^ (static_cast<uint32_t>(y) * 40503u + 0x9E37u);
    const int noise = static_cast<int>((n >> 13) % 7);
    return Rgb((x / 5 + y / 7 + noise) & 255, (x / 9 + 2 * noise + 60) & 255, (y / 4 + noise) & 255);
  });
}

uint8_t FlagsOf(const StreamSet& set) { return set[3][ParamsAt(set[3])]; }

StreamSet CopySet(const StreamSet& set) {
  StreamSet copy;
  copy.count = set.count;
  copy.singleChannel = set.singleChannel;
  copy.streams = set.streams;
  return copy;
}

TEST(AlternativeBands, RowsComeFromTheSizeAlone) {
  struct Case {
    int32_t w, h, rows, bands;
  };
  const Case cases[] = {
      {1024, 1023, 1023, 1},  // just below 2^20 pixels: one band
      {1024, 1024, 256, 4},   {1000, 1049, 263, 4},  // last band 260 rows
      {20000, 53, 16, 4},     // at least 16 rows: last band 5 rows
      {2048, 1536, 128, 12},  {1, 1 << 20, 1 << 18, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alt_stream::AltBandRows(c.w, c.h), c.rows) << c.w << "x" << c.h;
    EXPECT_EQ(alt_stream::AltBandCount(c.w, c.h), c.bands) << c.w << "x" << c.h;
  }
}

TEST(AlternativeBands, LargeImagesRoundTripAcrossBandBoundaries) {
  struct Case {
    int32_t w, h;
    bool repeated;
    int level;
    bool bands;
  };
  const Case cases[] = {
      {1024, 1023, false, 2, false}, {1024, 1024, false, 2, true}, {1000, 1049, false, 3, true},
      {1000, 1049, true, 2, true},   {20000, 53, true, 3, true},   {20000, 53, false, 2, true},
  };
  ThreadPool pool(3);
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + (c.repeated ? " repeated" : " smooth") +
                              " level " + std::to_string(c.level);
    std::unique_ptr<Image> image = BandTestImage(c.w, c.h, c.repeated);
    Encoded e;
    e.work = CopyOf(*image);
    e.set = AlternativeDecorrelateOwn(*e.work, c.level, &pool);
    ASSERT_NE(e.set, nullptr) << label;
    e.range = RangeBytesOf(*e.work);
    ASSERT_TRUE(IsCoded(*e.set)) << label;
    EXPECT_EQ((FlagsOf(*e.set) & alt_stream::kFlagBands) != 0, c.bands) << label;
    const int kind = (*e.set)[3][ParamsAt((*e.set)[3]) + 2];
    EXPECT_EQ(kind == kAltKindGradientMatch || kind == kAltKindWideMatch, c.repeated) << label;
    for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
      std::unique_ptr<Image> back;
      ASSERT_EQ(ReconstructBothWays(*e.set, c.w, c.h, e.range, back, p), DecodeStatus::kOk) << label;
      ExpectSameImage(*image, *back, label);
    }
  }
}

TEST(AlternativeBands, SameBytesForEveryThreadCount) {
  for (const bool repeated : {false, true}) {
    std::unique_ptr<Image> image = BandTestImage(1000, 1049, repeated);
    std::vector<uint8_t> first;
    for (int threads : {1, 2, 3, 7}) {
      ThreadPool pool(threads);
      std::unique_ptr<Image> work = CopyOf(*image);
      std::unique_ptr<StreamSet> set = AlternativeDecorrelate(*work, 3, threads == 1 ? nullptr : &pool);
      ASSERT_NE(set, nullptr);
      ASSERT_TRUE(IsAlternativeAuxiliary((*set)[3]));
      EXPECT_NE(FlagsOf(*set) & alt_stream::kFlagBands, 0) << threads;
      if (first.empty()) first = (*set)[3];
      else EXPECT_TRUE((*set)[3] == first) << repeated << " " << threads << " threads";
    }
  }
}

TEST(AlternativeBands, DamagedBandLengthsAndFlagsAreRefused) {
  std::unique_ptr<Image> image = BandTestImage(1024, 1024, false);
  Encoded e = Encode(*image, 2);
  ASSERT_NE(e.set, nullptr);
  ASSERT_NE(FlagsOf(*e.set) & alt_stream::kFlagBands, 0);
  const auto [start, length] = Payload((*e.set)[3]);
  ASSERT_GT(length, 16u);
  std::unique_ptr<Image> back;
  ASSERT_EQ(AlternativeReconstruct(*e.set, 1024, 1024, e.range, back), DecodeStatus::kOk);
  // A band's length field: one more, one less, all ones; the length table
  // longer than the payload when the payload claims fewer bytes is covered by
  // the length field checks of the stream.
  struct Damage {
    size_t band;
    int64_t delta;  // added to the length; 0: all ones
  };
  const Damage damages[] = {{0, 1}, {0, -1}, {3, 1}, {2, 0}, {3, -1}};
  for (const Damage& d : damages) {
    StreamSet damaged = CopySet(*e.set);
    uint8_t* field = damaged[3].data() + start + 4 * d.band;
    uint32_t value = field[0] | (field[1] << 8) | (field[2] << 16) | (uint32_t{field[3]} << 24);
    value = d.delta == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(static_cast<int64_t>(value) + d.delta);
    for (int i = 0; i < 4; ++i) field[i] = static_cast<uint8_t>(value >> (8 * i));
    EXPECT_EQ(AlternativeReconstruct(damaged, 1024, 1024, e.range, back), DecodeStatus::kBadAuxiliary)
        << "band " << d.band << " delta " << d.delta;
    EXPECT_EQ(back, nullptr);
  }
  // The bands flag on an image too small for bands, and the unknown bit 7.
  Encoded small = Encode(*BandTestImage(1024, 1023, false), 2);
  ASSERT_NE(small.set, nullptr);
  StreamSet flagged = CopySet(*small.set);
  flagged[3][ParamsAt(flagged[3])] |= alt_stream::kFlagBands;
  EXPECT_EQ(AlternativeReconstruct(flagged, 1024, 1023, small.range, back), DecodeStatus::kBadAuxiliary);
  StreamSet unknown = CopySet(*e.set);
  unknown[3][ParamsAt(unknown[3])] |= 128;
  EXPECT_EQ(AlternativeReconstruct(unknown, 1024, 1024, e.range, back), DecodeStatus::kBadAuxiliary);
}

}  // namespace
