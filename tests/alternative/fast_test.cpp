// Level 1's fast coding (kind 6): round trips through the whole codec, the
// layout of its stream 3, and the refusal of damaged records.
#include "alternative/fast_codec.h"
#include "alternative/alternative_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "alternative/alternative.h"
#include "alternative/alternative_stream.h"
#include "container/container.h"
#include "decorrelation/simd_dispatch.h"
#include "hwy/detect_targets.h"
#include "image/raw_image.h"
#include "rwc/codec.h"
#include "support/scratch.h"
#include "support/test_images.h"

// Narrows the kernels' choice of target (0: the processor's own choice); this
// definition replaces the library's weak one in the test program.
std::atomic<int64_t> simdTargetLimit{0};
int64_t SimdTargetsAllowed() {
  const int64_t limit = simdTargetLimit.load();
  return limit == 0 ? SimdTargetsOfProcessor() : SimdTargetsOfProcessor() & limit;
}

namespace {

using namespace fast_codec;

Pixel Rgb(int r, int g, int b) { return Pixel{{static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)}}; }
Pixel Grey(int v) { return Rgb(v, v, v); }

struct Case {
  std::string name;
  std::unique_ptr<Image> image;
};

// Images of every kind the coding treats apart: grey and colour, flat (a
// certain token), smooth, noisy (the widest tokens), few colours (the
// palette), extreme jumps, and sizes of one row or column, odd and tiny.
std::vector<Case> Cases() {
  std::mt19937 rng(5);
  std::vector<Case> out;
  auto add = [&](std::string name, int32_t w, int32_t h, uint8_t colour, const PixelFunction& f) {
    out.push_back({std::move(name), MakeImage(w, h, colour, f)});
  };
  add("1x1 colour", 1, 1, 1, [](int32_t, int32_t) { return Rgb(200, 10, 99); });
  add("1x1 grey", 1, 1, 0, [](int32_t, int32_t) { return Grey(77); });
  add("flat colour", 40, 30, 1, [](int32_t, int32_t) { return Rgb(12, 200, 7); });
  add("flat grey", 64, 64, 0, [](int32_t, int32_t) { return Grey(255); });
  add("gradient colour", 97, 61, 1, [](int32_t x, int32_t y) { return Rgb(x * 2, y * 3, x + y); });
  add("gradient grey", 130, 50, 0, [](int32_t x, int32_t y) { return Grey((x + 2 * y) & 255); });
  add("1xN", 1, 300, 1, [](int32_t, int32_t y) { return Rgb(y & 255, (3 * y) & 255, 40); });
  add("Nx1", 300, 1, 0, [](int32_t x, int32_t) { return Grey((x * 7) & 255); });
  add("13x7 colour", 13, 7, 1, [&](int32_t, int32_t) { return Rgb(rng() & 255, rng() & 255, rng() & 255); });
  add("noise colour", 120, 90, 1, [&](int32_t, int32_t) { return Rgb(rng() & 255, rng() & 255, rng() & 255); });
  add("noise grey", 150, 101, 0, [&](int32_t, int32_t) { return Grey(rng() & 255); });
  add("black and white jumps", 77, 55, 1, [](int32_t x, int32_t y) { return ((x ^ y) & 1) ? Rgb(0, 255, 0) : Rgb(255, 0, 255); });
  add("few colours", 200, 120, 1, [&](int32_t x, int32_t y) {
    static const Pixel kColours[5] = {Rgb(10, 20, 30), Rgb(250, 0, 0), Rgb(0, 128, 255), Rgb(1, 2, 3), Rgb(90, 90, 10)};
    return kColours[((x / 9) + (y / 5) * 3 + ((rng() & 63) == 0 ? 1 : 0)) % 5];
  });
  add("photo-like colour", 256, 192, 1, [&](int32_t x, int32_t y) {
    return Rgb((x + y / 2 + static_cast<int>(rng() % 9)) & 255, (x / 2 + y + static_cast<int>(rng() % 7)) & 255,
               (128 + (x - y) / 3 + static_cast<int>(rng() % 5)) & 255);
  });
  add("photo-like grey", 333, 222, 0, [&](int32_t x, int32_t y) {
    return Grey(std::clamp(128 + (x - 160) / 3 + (y - 100) / 4 + static_cast<int>(rng() % 11) - 5, 0, 255));
  });
  return out;
}

std::unique_ptr<Image> CopyOf(const Image& image) {
  auto copy = CreateImage(image.width, image.height, image.colour);
  copy->pixels = image.pixels;
  copy->source = image.source;
  return copy;
}

void ExpectSamePixels(const Image& expected, const Image& actual, const std::string& label) {
  ASSERT_EQ(actual.width, expected.width) << label;
  ASSERT_EQ(actual.height, expected.height) << label;
  EXPECT_EQ(actual.colour, expected.colour) << label;
  for (size_t i = 0; i < expected.pixels.size(); ++i)
    ASSERT_EQ(actual.pixels[i], expected.pixels[i]) << label << " pixel " << i;
}

// The set FastDecorrelate makes of a copy of image, and the range bytes of the
// coded values.
struct Decorrelated {
  std::unique_ptr<Image> work;
  std::unique_ptr<StreamSet> set;
  std::vector<uint8_t> range;
};

Decorrelated Decorrelate(const Image& image) {
  Decorrelated d;
  d.work = CopyOf(image);
  d.set = FastDecorrelate(*d.work, 1);
  d.range = MakeRangeBytes(GetMinRGB(*d.work), GetMaxRGB(*d.work), false);
  return d;
}

size_t ParamsAt(const std::vector<uint8_t>& aux) { return aux[1] == kRangePalette ? 3 + 3 * (aux[2] + 1) : 2; }

std::vector<uint8_t> EncodeLevel1(const Image& image) {
  std::unique_ptr<Image> work = CopyOf(image);
  EncodeOptions options;
  options.level = 1;
  EncodedFile encoded;
  if (EncodeImage(*work, options, encoded) != EncodeStatus::kOk) return {};
  return encoded.bytes;
}

TEST(FastCoding, TokensCoverEveryFoldedResidualOnce) {
  for (int u = 0; u < 256; ++u) {
    const TokenCode code = TokenOf(u);
    ASSERT_LT(code.token, kTokens) << u;
    EXPECT_EQ(code.extraBits, TokenExtraBits(code.token)) << u;
    const int base = TokenBase(code.token);
    EXPECT_LE(base, u) << u;
    EXPECT_LT(u - base, 1 << code.extraBits) << u;
  }
  for (int r = 0; r < 256; ++r) EXPECT_EQ(Unfold(Fold(static_cast<uint8_t>(r))), r);
  std::set<int> folded;
  for (int r = 0; r < 256; ++r) folded.insert(Fold(static_cast<uint8_t>(r)));
  EXPECT_EQ(folded.size(), 256u);
  EXPECT_EQ(Fold(0), 0);
  EXPECT_EQ(Fold(1), 2);
  EXPECT_EQ(Fold(255), 1);  // -1
  EXPECT_EQ(Fold(128), 255);  // -128
}

// Every case through rwc's level 1 and back; the file is the fast coding's
// (its bytes differ from level 2's and decode alone), and through the
// decorrelated set the trials use, both payload modes and several context
// counts occur.
TEST(FastCoding, RoundTripsOfGeneratedImages) {
  std::set<int> modes;
  std::set<int> contextCounts;
  std::set<int> rangeModes;
  for (const Case& c : Cases()) {
    const std::vector<uint8_t> file = EncodeLevel1(*c.image);
    ASSERT_FALSE(file.empty()) << c.name;
    DecodedImage back;
    ASSERT_EQ(DecodeImage(file, DecodeOptions{}, back), DecodeStatus::kOk) << c.name;
    ExpectSamePixels(*c.image, *back.image, c.name);

    Decorrelated d = Decorrelate(*c.image);
    ASSERT_NE(d.set, nullptr) << c.name;
    const std::vector<uint8_t>& aux = (*d.set)[3];
    const size_t at = ParamsAt(aux);
    EXPECT_EQ(aux[0], 1) << c.name;
    EXPECT_EQ(aux[at + alt_stream::kParamKind], kKind) << c.name;
    EXPECT_EQ(LoadLe32(aux.data() + at + 8), aux.size() - at - kRecordBytes) << c.name;
    for (int k = 0; k < 3; ++k)
      EXPECT_TRUE(std::all_of((*d.set)[k].begin(), (*d.set)[k].end(), [](uint8_t b) { return b == 1; })) << c.name;
    rangeModes.insert(aux[1]);
    const uint8_t mode = aux[at + kRecordBytes];
    modes.insert(mode);
    if (mode == kModeRans) contextCounts.insert(aux[at + kRecordBytes + 1]);
    std::unique_ptr<Image> rebuilt;
    ASSERT_EQ(AlternativeReconstruct(*d.set, c.image->width, c.image->height, d.range, rebuilt), DecodeStatus::kOk) << c.name;
    ExpectSamePixels(*c.image, *rebuilt, c.name);
  }
  EXPECT_EQ(modes, (std::set<int>{kModeRaw, kModeRans}));
  EXPECT_GE(contextCounts.size(), 3u) << "the context count follows the image";
  EXPECT_EQ(rangeModes, (std::set<int>{kRangePlain, kRangePalette}));
}

// The token pass's copy for AVX2 and the one for any x86-64 write the same
// bytes (on a processor without AVX2 both runs take the second).
TEST(FastCoding, EveryCompiledCopyWritesTheSameBytes) {
  for (const Case& c : Cases()) {
    simdTargetLimit.store(0);
    const std::vector<uint8_t> best = EncodeLevel1(*c.image);
    simdTargetLimit.store(~int64_t{HWY_AVX2} & ~int64_t{HWY_AVX3} & ~int64_t{HWY_AVX3_DL});
    const std::vector<uint8_t> plain = EncodeLevel1(*c.image);
    simdTargetLimit.store(0);
    ASSERT_FALSE(best.empty()) << c.name;
    EXPECT_EQ(best, plain) << c.name;
  }
}

TEST(FastCoding, PaletteOnlyWhereItIsSmaller) {
  for (const Case& c : Cases()) {
    Decorrelated d = Decorrelate(*c.image);
    const std::vector<uint8_t>& aux = (*d.set)[3];
    if (c.name == "few colours") {
      EXPECT_EQ(aux[1], kRangePalette) << c.name;
      EXPECT_EQ(aux[2] + 1, 5) << c.name;
      EXPECT_EQ(d.range, (std::vector<uint8_t>{0, 0, 0, 4, 4, 4})) << "range bytes of the indices";
    }
    if (c.name.starts_with("photo-like") || c.name.starts_with("noise")) {
      EXPECT_EQ(aux[1], kRangePlain) << c.name;
    }
  }
}

TEST(FastCoding, CorpusRoundTrips) {
  const std::string dir = RWC_CORPUS_DIR;
  int coded = 0;
  for (const char* name : {"camera", "chelsea", "greenpal", "newtons", "bwtext", "odd_1000x37", "odd_5x4", "odd_1x1"}) {
    const std::string path = dir + "/" + name + ".rw";
    std::unique_ptr<Image> image = ReadImage(ReadFileBytes(path));
    if (!image) continue;
    const std::vector<uint8_t> file = EncodeLevel1(*image);
    DecodedImage back;
    ASSERT_EQ(DecodeImage(file, DecodeOptions{}, back), DecodeStatus::kOk) << name;
    ExpectSamePixels(*image, *back.image, name);
    ++coded;
  }
  if (coded == 0) GTEST_SKIP() << "no corpus";
}

// Damage to the record or the payload is refused, or decodes to some image
// without harm; the fields the decoder checks are refused one by one.
TEST(FastCoding, DamagedStreamsAreRefused) {
  std::mt19937 rng(9);
  auto image = MakeImage(60, 40, 1, [&](int32_t x, int32_t y) { return Rgb(x * 3 + (rng() & 7), y * 5, (x ^ y) & 255); });
  Decorrelated good = Decorrelate(*image);
  const std::vector<uint8_t>& aux = (*good.set)[3];
  ASSERT_EQ(aux[1], kRangePlain);
  ASSERT_EQ(aux[2 + kRecordBytes], kModeRans);
  const size_t at = 2;
  const size_t payload = at + kRecordBytes;
  // Where the extra bits' length is: after the context count and the tables.
  std::vector<FreqTable> freqs(static_cast<size_t>(3 * aux[payload + 1]));
  size_t tableBytes = 0;
  ASSERT_TRUE(ReadTables(std::span<const uint8_t>(aux).subspan(payload + 2), 3 * aux[payload + 1], freqs.data(), tableBytes));
  const size_t extraAt = payload + 2 + tableBytes;
  const uint32_t extraLength = LoadLe32(aux.data() + extraAt);
  ASSERT_GT(extraLength, 0u);
  // The extra bytes one longer (a zero byte) or shorter, both lengths kept consistent.
  auto resizeExtra = [&](StreamSet& s, bool longer) {
    std::vector<uint8_t>& a = s[3];
    const auto end = a.begin() + static_cast<std::ptrdiff_t>(extraAt + 4 + extraLength);
    if (longer) a.insert(end, 0);
    else a.erase(end - 1);
    const uint32_t delta = longer ? 1u : ~0u;
    StoreLe32(a.data() + extraAt, extraLength + delta);
    StoreLe32(a.data() + at + 8, LoadLe32(a.data() + at + 8) + delta);
  };
  struct Damage {
    const char* name;
    std::function<void(StreamSet&)> apply;
    DecodeStatus expected = DecodeStatus::kBadAuxiliary;
  };
  const std::vector<Damage> damages = {
      {"unknown flag", [&](StreamSet& s) { s[3][at] |= 0x40; }},
      {"no revision flag", [&](StreamSet& s) { s[3][at] &= static_cast<uint8_t>(~alt_stream::kFlagRevision); },
       DecodeStatus::kUnsupportedPath},
      {"unknown kind", [&](StreamSet& s) { s[3][at + 2] = kAltKindCount; }, DecodeStatus::kUnsupportedPath},
      {"extra bytes longer", [&](StreamSet& s) { resizeExtra(s, true); }},
      {"extra bytes shorter", [&](StreamSet& s) { resizeExtra(s, false); }},
      {"not coded", [&](StreamSet& s) { s[3][at] &= static_cast<uint8_t>(~alt_stream::kFlagCoded); }},
      {"other order", [&](StreamSet& s) { s[3][at + 1] = 0x24; }},
      {"reserved byte", [&](StreamSet& s) { s[3][at + 5] = 1; }},
      {"length too long", [&](StreamSet& s) { s[3][at + 8] = static_cast<uint8_t>(s[3][at + 8] + 1); }},
      {"stream cut", [&](StreamSet& s) { s[3].pop_back(); }},
      {"stream longer", [&](StreamSet& s) { s[3].push_back(0); }},
      {"unknown mode", [&](StreamSet& s) { s[3][payload] = 2; }},
      {"no contexts", [&](StreamSet& s) { s[3][payload + 1] = 0; }},
      {"too many contexts", [&](StreamSet& s) { s[3][payload + 1] = 17; }},
      {"plane not filler", [&](StreamSet& s) { s[1][100] = 0; }},
      {"range mode 1", [&](StreamSet& s) { s[3][1] = 1; }},
  };
  for (const Damage& damage : damages) {
    StreamSet copy;
    copy.count = good.set->count;
    for (int i = 0; i < copy.count; ++i) copy[i] = (*good.set)[i];
    damage.apply(copy);
    std::unique_ptr<Image> out;
    EXPECT_EQ(AlternativeReconstruct(copy, 60, 40, good.range, out), damage.expected) << damage.name;
    EXPECT_EQ(out, nullptr) << damage.name;
  }
  // Any byte of the payload changed: refused, or some image of the right size.
  for (size_t i = payload; i < aux.size(); i += 7) {
    StreamSet copy;
    copy.count = good.set->count;
    for (int k = 0; k < copy.count; ++k) copy[k] = (*good.set)[k];
    copy[3][i] = static_cast<uint8_t>(copy[3][i] ^ (1 + rng() % 255));
    std::unique_ptr<Image> out;
    if (AlternativeReconstruct(copy, 60, 40, good.range, out) == DecodeStatus::kOk) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->pixels.size(), 2400u);
    }
  }
  // The untouched set still decodes.
  std::unique_ptr<Image> out;
  ASSERT_EQ(AlternativeReconstruct(*good.set, 60, 40, good.range, out), DecodeStatus::kOk);
  ExpectSamePixels(*image, *out, "undamaged");
}

// A frequency table whose counts do not sum to the scale is refused.
TEST(FastCoding, TablesMustSumToTheScale) {
  // One used table: n = 2 tokens, frequencies first (kScaleBits bits long)
  // and 1 (bit length 1).
  auto tableBits = [](uint32_t first) {
    std::vector<uint8_t> bytes(8, 0);
    int64_t bit = 0;
    auto put = [&](uint32_t v, int n) {
      for (int i = 0; i < n; ++i, ++bit) bytes[static_cast<size_t>(bit >> 3)] |= static_cast<uint8_t>(((v >> i) & 1) << (bit & 7));
    };
    put(1, 1);
    put(1, 5);
    put(kScaleBits, 4);
    put(first & ((1u << (kScaleBits - 1)) - 1), kScaleBits - 1);
    put(1, 4);
    bytes.resize(static_cast<size_t>((bit + 7) / 8));
    return bytes;
  };
  FreqTable table;
  size_t used = 0;
  EXPECT_TRUE(ReadTables(tableBits(kScale - 1), 1, &table, used));
  EXPECT_EQ(table.freq[0], kScale - 1);
  EXPECT_EQ(table.freq[1], 1);
  EXPECT_EQ(used, static_cast<size_t>((1 + 5 + 4 + kScaleBits - 1 + 4 + 7) / 8));
  EXPECT_FALSE(ReadTables(tableBits(kScale - 2), 1, &table, used));
  std::vector<uint8_t> cut = tableBits(kScale - 1);
  cut.pop_back();
  EXPECT_FALSE(ReadTables(cut, 1, &table, used));
}

TEST(Crc32, EightBytesAtOnceEqualsBytewise) {
  auto bytewise = [](const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  std::mt19937 rng(1);
  std::vector<uint8_t> data(300);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  for (size_t start = 0; start < 9; ++start)
    for (size_t n = 0; start + n <= data.size(); n += 1 + n / 8)
      ASSERT_EQ(Crc32(data.data() + start, n), bytewise(data.data() + start, n)) << start << " " << n;
}

}  // namespace
