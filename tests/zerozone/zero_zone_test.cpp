#include "zerozone/zero_zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "decorrelation/channel_range.h"
#include "image/raw_image.h"
#include "platform/platform.h"
#include "platform/recording_platform.h"
#include "app/console_observer.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

StreamSet MakeSet(const Bytes& p0, const Bytes& p1, const Bytes& p2, const Bytes& aux) {
  StreamSet set;
  set.count = 4;
  set[0] = p0;
  set[1] = p1;
  set[2] = p2;
  set[3] = aux;
  return set;
}

StreamSet Copy(const StreamSet& s) {
  StreamSet c;
  c.count = s.count;
  c.streams = s.streams;
  return c;
}

void ExpectSameSet(const StreamSet& a, const StreamSet& b) {
  ASSERT_EQ(a.count, b.count);
  for (int i = 0; i < a.count; ++i) EXPECT_EQ(a[i], b[i]) << "stream " << i;
}

class ZeroZoneStage : public ::testing::Test {
 protected:
  void TearDown() override { window.Destroy(); }

  // Runs the stage with a progress window and returns the progress events
  // it produced.
  std::vector<PlatformEvent> RunWithProgress(StreamSet& set, int32_t w, int32_t h) {
    window.Create();
    platform.Clear();
    CodeZeroZones(set, w, h, observer);
    std::vector<PlatformEvent> events;
    for (const PlatformEvent& e : platform.events)
      if (e.kind != PlatformEvent::Kind::kMessage) events.push_back(e);
    return events;
  }

  RecordingPlatform platform;
  ScopedPlatform scoped{platform};
  ProgressWindow window;
  ConsoleObserver observer{window};
  ScratchDir dir;
};

std::vector<uint32_t> Positions(const std::vector<PlatformEvent>& events) {
  std::vector<uint32_t> pos;
  for (const PlatformEvent& e : events)
    if (e.kind == PlatformEvent::Kind::kProgressMessage && e.flags == kPbmSetPos) pos.push_back(e.wParam);
  return pos;
}

TEST_F(ZeroZoneStage, NarrowImageIsLeftAloneAfterCaptionAndBar) {
  const Bytes zeros(3000, 0);
  StreamSet set = MakeSet(zeros, zeros, zeros, {1, 2, 3});
  const StreamSet before = Copy(set);
  const std::vector<PlatformEvent> events = RunWithProgress(set, 3, 1000);
  ExpectSameSet(set, before);
  EXPECT_TRUE(platform.Messages().empty());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, PlatformEvent::Kind::kCaption);
  EXPECT_EQ(events[0].text, "2D RLE");
  EXPECT_EQ(events[1].flags, kPbmSetRange);
  EXPECT_EQ(events[1].lParam, MakeRangeParam(0, 6));
  EXPECT_EQ(events[2].flags, kPbmSetPos);
  EXPECT_EQ(events[2].wParam, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.File("zero.rw")));
}

// 5 x 4, one non-zero residual in plane 1 at (4, 0): level 1 has a wide
// right column, level 2 one corner block. Cost0 = 4; the level-1 values are
// 12, 14, 12, 18 and the corner block is worth 52, so the tree codes it with
// the mask 1111 and every level-1 block cell by cell.
TEST_F(ZeroZoneStage, FiveByFourExactZoneBlock) {
  Bytes p0(20, 0), p1(20, 0), p2(20, 0);
  p1[4] = 7;
  StreamSet set = MakeSet(p0, p1, p2, {0xAA, 0xBB});
  const std::vector<PlatformEvent> events = RunWithProgress(set, 5, 4);
  EXPECT_EQ(set[3], (Bytes{0x00, 0x00, 0x02, 0xFF, 0xF7, 0xFF, 0x01, 0xAA, 0xBB}));
  EXPECT_EQ(set[0], (Bytes{0}));
  EXPECT_EQ(set[1], (Bytes{7}));
  EXPECT_EQ(set[2], (Bytes{0}));
  ASSERT_EQ(platform.Messages().size(), 1u);
  EXPECT_EQ(platform.Messages()[0].text, "Cost0=4 maxf=2 dn=0\nНакладные=2+2+0+5");
  EXPECT_EQ(platform.Messages()[0].flags, kMbOk);
  EXPECT_EQ(Positions(events), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));

  // The dump holds the final map: 20 for the kept cell, 0 for removed zeros.
  const Bytes dump = ReadFileBytes(dir.File("zero.rw"));
  std::unique_ptr<Image> image = ReadImage(dump);
  ASSERT_TRUE(image && IsValidImage(image.get()));
  EXPECT_EQ(image->width, 5);
  EXPECT_EQ(image->height, 4);
  EXPECT_EQ(image->colour, 0);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(image->At(x, y).c[0], (x == 4 && y == 0) ? 20 : 0) << x << "," << y;

  EXPECT_EQ(RestoreZeroZones(set, 5, 4, false), DecodeStatus::kOk);
  EXPECT_EQ(set[1], p1);
  EXPECT_EQ(set[0], p0);
  EXPECT_EQ(set[3], (Bytes{0xAA, 0xBB}));
}

// All-zero 8 x 8: no long runs, every level's accumulator is negative, so the
// top level is 3 and its one block is written as 1 and an all-zero mask.
TEST_F(ZeroZoneStage, AllZeroThreeChannelIsOneAllZeroTopBlock) {
  const Bytes zeros(64, 0);
  StreamSet set = MakeSet(zeros, zeros, zeros, {9});
  CodeZeroZones(set, 8, 8, observer);
  EXPECT_EQ(set[3], (Bytes{0x00, 0x00, 0x03, 0x01, 9}));
  EXPECT_TRUE(set[0].empty());
  EXPECT_TRUE(set[1].empty());
  EXPECT_TRUE(set[2].empty());
  EXPECT_EQ(platform.MessageTexts(), (std::vector<std::string>{"Cost0=4 maxf=3 dn=-1\nНакладные=1+2+0+2"}));
  EXPECT_EQ(RestoreZeroZones(set, 8, 8, false), DecodeStatus::kOk);
  EXPECT_EQ(set[0], zeros);
  EXPECT_EQ(set[2], zeros);
  EXPECT_EQ(set[3], (Bytes{9}));
}

// The same picture as a single channel: Cost0 = 2, 64 removed cells against
// 29 zone bits do not beat one zero run of 64 in plane 0, so it is abandoned.
TEST_F(ZeroZoneStage, AllZeroSingleChannelFailsTheAcceptanceTest) {
  const Bytes zeros(64, 0);
  StreamSet set = MakeSet(zeros, Bytes(64, 5), Bytes(64, 6), {9});
  set.singleChannel = true;
  const StreamSet before = Copy(set);
  const std::vector<PlatformEvent> events = RunWithProgress(set, 8, 8);
  ExpectSameSet(set, before);
  EXPECT_TRUE(platform.Messages().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.File("zero.rw")));
  EXPECT_EQ(Positions(events), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST_F(ZeroZoneStage, NothingZeroIsAbandoned) {
  std::mt19937 rng(3);
  Bytes p0(150 * 150);
  for (uint8_t& b : p0) b = static_cast<uint8_t>(1 + rng() % 255);
  StreamSet set = MakeSet(p0, Bytes(p0.size(), 0), Bytes(p0.size(), 0), {4, 5});
  const StreamSet before = Copy(set);
  CodeZeroZones(set, 150, 150, observer);
  ExpectSameSet(set, before);
  EXPECT_TRUE(platform.Messages().empty());
}

// 201 x 201 with only 200 zero cells, in row 100 from column 1: one
// horizontal run with a length field of no bits, and no tree.
TEST_F(ZeroZoneStage, RowOfTwoHundredIsOneRunAndNoTree) {
  const int32_t w = 201, h = 201;
  Bytes p(static_cast<size_t>(w * h), 3);
  for (int32_t x = 1; x <= 200; ++x) p[static_cast<size_t>(100 * w + x)] = 0;
  StreamSet set = MakeSet(p, p, p, {0x55});
  CodeZeroZones(set, w, h, observer);
  EXPECT_EQ(set[3], (Bytes{0x01, 0x00, 0x0A, 0x9D, 0x00, 0x00, 0x55}));
  EXPECT_EQ(set[0].size(), static_cast<size_t>(w * h - 200));
  EXPECT_EQ(set[1].size(), set[0].size());
  ASSERT_EQ(platform.Messages().size(), 1u);
  const std::string text = platform.Messages()[0].text;
  EXPECT_EQ(text.rfind("Cost0=20 maxf=0 dn=", 0), 0u) << text;
  EXPECT_NE(text.find("\nНакладные=1+2+3+1"), std::string::npos) << text;
  EXPECT_EQ(RestoreZeroZones(set, w, h, false), DecodeStatus::kOk);
  EXPECT_EQ(set[0], p);
  EXPECT_EQ(set[3], (Bytes{0x55}));
}

// 512 x 256: the right half is zero and taken by vertical runs, the left half
// is non-zero but for one cell. No level stops early, so the top level is 8;
// both top blocks are kept: the zero cell carries the tag 17, non-zero cells
// 27, and the claimed cells 248 + 17 = 9 (removed).
TEST_F(ZeroZoneStage, KeptLevelEightBlockTagsWithSeventeen) {
  const int32_t w = 512, h = 256;
  Bytes p(static_cast<size_t>(w * h), 0);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < 256; ++x) p[static_cast<size_t>(y * w + x)] = 1;
  p[static_cast<size_t>(10 * w + 10)] = 0;
  StreamSet set = MakeSet(p, p, p, {});
  CodeZeroZones(set, w, h, observer);
  ASSERT_GE(set[3].size(), 2u);
  EXPECT_EQ(LoadLe16(set[3].data()), 256);  // one vertical run per zero column
  EXPECT_EQ(set[3].back(), 0);              // maxf 0: no coded block
  EXPECT_EQ(set[0].size(), static_cast<size_t>(256 * 256));
  std::unique_ptr<Image> image = ReadImage(ReadFileBytes(dir.File("zero.rw")));
  ASSERT_TRUE(image && IsValidImage(image.get()));
  EXPECT_EQ(image->At(10, 10).c[0], 17);
  EXPECT_EQ(image->At(11, 10).c[0], 27);
  EXPECT_EQ(image->At(300, 100).c[0], 9);
  EXPECT_EQ(RestoreZeroZones(set, w, h, false), DecodeStatus::kOk);
  EXPECT_EQ(set[0], p);
  EXPECT_TRUE(set[3].empty());
}

// 150 x 150 is too small for long runs even with whole zero rows: the tree
// alone describes the zero band.
TEST_F(ZeroZoneStage, SmallImageUsesTheTreeAlone) {
  std::mt19937 rng(5);
  Bytes p0(150 * 150);
  for (uint8_t& b : p0) b = static_cast<uint8_t>(1 + rng() % 255);
  std::fill(p0.begin(), p0.begin() + 10 * 150, uint8_t{0});
  const Bytes zeros(p0.size(), 0);
  StreamSet set = MakeSet(p0, zeros, zeros, {});
  CodeZeroZones(set, 150, 150, observer);
  ASSERT_GE(set[3].size(), 4u);
  EXPECT_EQ(set[3][0], 0);
  EXPECT_EQ(set[3][1], 0);
  EXPECT_NE(set[3][2], 0);  // maxf
  EXPECT_EQ(set[0].size(), p0.size() - 10 * 150);
  EXPECT_EQ(RestoreZeroZones(set, 150, 150, false), DecodeStatus::kOk);
  EXPECT_EQ(set[0], p0);
}

TEST_F(ZeroZoneStage, DumpThatCannotBeWrittenIsReportedAndTheStageGoesOn) {
  std::filesystem::create_directory(dir.File("zero.rw"));
  const Bytes zeros(64, 0);
  StreamSet set = MakeSet(zeros, zeros, zeros, {});
  CodeZeroZones(set, 8, 8, observer);
  EXPECT_EQ(platform.MessageTexts(),
            (std::vector<std::string>{"Ошибка открытия выходного файла: zero.rw: Is a directory", "Cost0=4 maxf=3 dn=-1\nНакладные=0+2+0+2"}));
  EXPECT_EQ(set[3], (Bytes{0x00, 0x00, 0x03, 0x01}));
  EXPECT_TRUE(set[0].empty());
}

// 8 x 8 with Cost0 = 4. Every level-1 block with one non-zero cell is worth
// 8, so every level-2 block is worth 28 and the accumulator is positive: the
// tree stops at level 2 below the limit 3. When one level-2 block holds a
// unit worth 4 and three worth -4, that block is worth exactly 0, which
// clears the level's flag and the tree goes on to level 3.
TEST_F(ZeroZoneStage, TopLevelStopsEarlyOnlyWhenEveryBlockIsWorthSomething) {
  for (const bool zeroWorthBlock : {false, true}) {
    Bytes p0(64, 0);
    for (int32_t by = 0; by < 4; ++by)
      for (int32_t bx = 0; bx < 4; ++bx) p0[static_cast<size_t>(2 * by * 8 + 2 * bx)] = 1;
    if (zeroWorthBlock) {
      for (int32_t y = 4; y < 8; ++y)
        for (int32_t x = 4; x < 8; ++x) p0[static_cast<size_t>(y * 8 + x)] = (y == 5 && x < 6) ? 0 : 2;
    }
    const Bytes zeros(64, 0);
    StreamSet set = MakeSet(p0, zeros, zeros, {});
    platform.Clear();
    CodeZeroZones(set, 8, 8, observer);
    ASSERT_GE(set[3].size(), 3u);
    EXPECT_EQ(set[3][2], zeroWorthBlock ? 3 : 2) << zeroWorthBlock;
    ASSERT_EQ(platform.Messages().size(), 1u);
    EXPECT_EQ(platform.Messages()[0].text.rfind(zeroWorthBlock ? "Cost0=4 maxf=3 dn=0\n" : "Cost0=4 maxf=2 dn=2\n", 0), 0u)
        << platform.Messages()[0].text;
    EXPECT_EQ(RestoreZeroZones(set, 8, 8, false), DecodeStatus::kOk);
    EXPECT_EQ(set[0], p0);
  }
}

TEST(ComputeCost0, Table) {
  struct Case {
    int64_t size, zero, claimed;
    int64_t planeZeros[3];
    bool single;
    int cost0;
  };
  const Case cases[] = {
      {64, 64, 0, {0, 0, 0}, true, 2},                        // clamped up from 0
      {1000, 100, 0, {0, 0, 0}, true, 3},                     // log2(991 / 92) = 3.43
      {1000000, 0, 0, {0, 0, 0}, true, 7},                    // clamped down
      {64, 64, 0, {64, 64, 64}, false, 4},                    // -3 + 0.5 truncates to -2
      {1000, 100, 0, {100, 500, 900}, false, 5},
      {100000, 30000, 1000, {40000, 50000, 60000}, false, 4},
      {100000, 30000, 1000, {0, 0, 0}, true, 2},
      // At 32000 unclaimed zeros and above, D comes from shifted values:
      // (1024^2) / (2 + 1) gives 4 where the unshifted quotient would give 5.
      {1 << 21, 1 << 20, 0, {1 << 20, 1 << 20, 1 << 20}, false, 4},
      // (2^18)^2 does not fit in 32 bits.
      {1 << 30, 1 << 28, 0, {1 << 28, 1 << 28, 1 << 28}, false, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ComputeCost0(c.size, c.zero, c.claimed, c.planeZeros, c.single), c.cost0)
        << c.size << " " << c.zero << " " << c.claimed;
}

// Generated planes: sparse non-zero residuals, rectangles of zeros, and long
// horizontal and vertical zero lines.
struct Picture {
  int32_t width, height;
  std::vector<Bytes> planes;
};

Picture Generate(std::mt19937& rng, int32_t w, int32_t h, bool single, double density) {
  Picture pic{w, h, std::vector<Bytes>(3, Bytes(static_cast<size_t>(w) * h, 0))};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (size_t i = 0; i < pic.planes[0].size(); ++i) {
    if (unit(rng) >= density) continue;
    const int plane = single ? 0 : static_cast<int>(rng() % 3);
    pic.planes[static_cast<size_t>(plane)][i] = static_cast<uint8_t>(1 + rng() % 255);
  }
  auto clear = [&](int32_t x, int32_t y) {
    for (Bytes& p : pic.planes) p[static_cast<size_t>(y) * w + x] = 0;
  };
  const int rects = 1 + static_cast<int>(rng() % 5);
  for (int k = 0; k < rects; ++k) {
    const int32_t rw = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(w));
    const int32_t rh = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(h));
    const int32_t x0 = static_cast<int32_t>(rng() % static_cast<uint32_t>(w - rw + 1));
    const int32_t y0 = static_cast<int32_t>(rng() % static_cast<uint32_t>(h - rh + 1));
    for (int32_t y = y0; y < y0 + rh; ++y)
      for (int32_t x = x0; x < x0 + rw; ++x) clear(x, y);
  }
  const int lines = static_cast<int>(rng() % 40);
  for (int k = 0; k < lines; ++k) {
    if (rng() % 2 && w > 200) {
      const int32_t len = 200 + static_cast<int32_t>(rng() % static_cast<uint32_t>(w - 199));
      const int32_t x0 = static_cast<int32_t>(rng() % static_cast<uint32_t>(w - len + 1));
      const int32_t y = static_cast<int32_t>(rng() % static_cast<uint32_t>(h));
      for (int32_t x = x0; x < x0 + len; ++x) clear(x, y);
    } else if (h > 200) {
      const int32_t len = 200 + static_cast<int32_t>(rng() % static_cast<uint32_t>(h - 199));
      const int32_t y0 = static_cast<int32_t>(rng() % static_cast<uint32_t>(h - len + 1));
      const int32_t x = static_cast<int32_t>(rng() % static_cast<uint32_t>(w));
      for (int32_t y = y0; y < y0 + len; ++y) clear(x, y);
    }
  }
  return pic;
}

StreamSet SetOf(const Picture& pic, std::mt19937& rng) {
  Bytes aux(static_cast<size_t>(rng() % 40));
  for (uint8_t& b : aux) b = static_cast<uint8_t>(rng());
  return MakeSet(pic.planes[0], pic.planes[1], pic.planes[2], aux);
}

TEST_F(ZeroZoneStage, RoundTripsOverGeneratedPlanes) {
  const int32_t sizes[][2] = {{4, 4},     {5, 4},     {4, 7},     {7, 9},     {37, 29},  {64, 64},
                              {150, 150}, {255, 257}, {301, 403}, {403, 301}, {520, 260}, {1023, 1023}};
  const double densities[] = {0.002, 0.05, 0.3, 0.7};
  std::mt19937 rng(20240611);
  int kept = 0, abandoned = 0, withRuns = 0, withTree = 0;
  for (const auto& s : sizes) {
    for (const bool single : {false, true}) {
      for (const double density : densities) {
        const Picture pic = Generate(rng, s[0], s[1], single, density);
        StreamSet set = SetOf(pic, rng);
        set.singleChannel = single;
        const StreamSet before = Copy(set);
        platform.Clear();
        CodeZeroZones(set, pic.width, pic.height, observer);
        const std::string where = std::to_string(s[0]) + "x" + std::to_string(s[1]) + (single ? " single" : " colour") +
                                  " density " + std::to_string(density);
        if (set[3].size() <= before[3].size()) {
          ++abandoned;
          ExpectSameSet(set, before);
          EXPECT_TRUE(platform.Messages().empty()) << where;
          continue;
        }
        ++kept;
        EXPECT_EQ(platform.Messages().size(), 1u) << where;
        EXPECT_EQ(set[0].size(), set[1].size()) << where;
        EXPECT_EQ(set[0].size(), set[2].size()) << where;
        withRuns += LoadLe16(set[3].data()) > 0;
        // The kept cells' bits: where a restore puts the planes' bytes (all 1
        // here), their count and the block's length.
        std::vector<uint64_t> keptBits;
        int64_t zoneBytes = 0, keptCount = 0;
        ASSERT_EQ(ReadZoneBlock(set[3], pic.width, pic.height, keptBits, zoneBytes, keptCount), DecodeStatus::kOk)
            << where;
        EXPECT_EQ(keptCount, static_cast<int64_t>(set[0].size())) << where;
        EXPECT_EQ(zoneBytes, static_cast<int64_t>(set[3].size() - before[3].size())) << where;
        StreamSet ones = Copy(set);
        for (int p = 0; p < 3; ++p) std::fill(ones[p].begin(), ones[p].end(), uint8_t{1});
        ASSERT_EQ(RestoreZeroZones(ones, pic.width, pic.height, single), DecodeStatus::kOk) << where;
        ASSERT_EQ(keptBits.size(), (ones[0].size() + 63) / 64) << where;
        for (size_t i = 0; i < ones[0].size(); ++i)
          ASSERT_EQ((keptBits[i / 64] >> (i % 64)) & 1, ones[0][i]) << where << " cell " << i;
        ASSERT_EQ(RestoreZeroZones(set, pic.width, pic.height, single), DecodeStatus::kOk) << where;
        EXPECT_EQ(set[0], before[0]) << where;
        if (!single) {
          EXPECT_EQ(set[1], before[1]) << where;
          EXPECT_EQ(set[2], before[2]) << where;
        }
        EXPECT_EQ(set[3], before[3]) << where;
        withTree += platform.Messages()[0].text.find("maxf=0") == std::string::npos;
      }
    }
  }
  // The generator must exercise every path.
  EXPECT_GT(kept, 40);
  EXPECT_GT(abandoned, 0);
  EXPECT_GT(withRuns, 5);
  EXPECT_GT(withTree, 30);
}

// Restoring what the stage kept, after damage: every result is either a
// clean refusal that leaves the set as it was, or full-size planes.
TEST_F(ZeroZoneStage, RestoreSurvivesDamagedZoneBlocks) {
  std::mt19937 rng(99);
  for (const auto& s : {std::array<int32_t, 2>{64, 48}, std::array<int32_t, 2>{301, 257}}) {
    const Picture pic = Generate(rng, s[0], s[1], false, 0.05);
    StreamSet coded = SetOf(pic, rng);
    const size_t auxSize = coded[3].size();
    CodeZeroZones(coded, pic.width, pic.height, observer);
    ASSERT_GT(coded[3].size(), auxSize);
    const size_t zoneSize = coded[3].size() - auxSize;

    // Cut inside the zone block.
    for (size_t keep = 0; keep < zoneSize; ++keep) {
      StreamSet set = Copy(coded);
      set[3].resize(keep);
      const StreamSet before = Copy(set);
      EXPECT_EQ(RestoreZeroZones(set, pic.width, pic.height, false), DecodeStatus::kBadZoneBlock) << keep;
      ExpectSameSet(set, before);
    }
    // One plane too short or too long.
    for (const int delta : {-1, 1}) {
      StreamSet set = Copy(coded);
      set[1].resize(set[1].size() + static_cast<size_t>(delta));
      EXPECT_EQ(RestoreZeroZones(set, pic.width, pic.height, false), DecodeStatus::kBadZoneBlock);
    }
    // Wrong geometry.
    {
      StreamSet set = Copy(coded);
      EXPECT_EQ(RestoreZeroZones(set, 3, pic.height, false), DecodeStatus::kBadZoneBlock);
    }
    // Flipped bits in the zone block.
    for (int trial = 0; trial < 400; ++trial) {
      StreamSet set = Copy(coded);
      const size_t byte = rng() % zoneSize;
      set[3][byte] = static_cast<uint8_t>(set[3][byte] ^ (1u << (rng() % 8)));
      const StreamSet before = Copy(set);
      const DecodeStatus status = RestoreZeroZones(set, pic.width, pic.height, false);
      if (status == DecodeStatus::kOk) {
        for (int p = 0; p < 3; ++p) EXPECT_EQ(set[p].size(), static_cast<size_t>(pic.width) * pic.height);
      } else {
        EXPECT_EQ(status, DecodeStatus::kBadZoneBlock);
        ExpectSameSet(set, before);
      }
    }
  }
}

TEST(RestoreZeroZones, RefusesZoneBlocksTheStageNeverWrites) {
  struct Case {
    const char* what;
    Bytes zone;
    size_t keptCells;  // plane sizes that would fit the block
  };
  const Case cases[] = {
      {"empty", {}, 16},
      {"one byte", {0x00}, 16},
      {"no runs and no tree", {0x00, 0x00, 0x00}, 16},
      {"runs in a small image", {0x01, 0x00, 0x00, 0x00, 0x00}, 16},
      {"top level above the limit", {0x00, 0x00, 0x03, 0x01}, 0},
      {"top level 1", {0x00, 0x00, 0x01, 0x01}, 0},
      {"no coded top block", {0x00, 0x00, 0x02, 0x00}, 16},
      {"non-zero padding", {0x00, 0x00, 0x02, 0x21}, 0},
      {"tree cut short", {0x00, 0x00, 0x02}, 0},
  };
  for (const Case& c : cases) {
    const Bytes plane(c.keptCells, 0);
    StreamSet set = MakeSet(plane, plane, plane, c.zone);
    EXPECT_EQ(RestoreZeroZones(set, 4, 4, false), DecodeStatus::kBadZoneBlock) << c.what;
  }
  // The smallest valid block for 4 x 4 zeros: top level 2, one coded block
  // with an all-zero mask, all 16 cells removed.
  StreamSet set = MakeSet({}, {}, {}, {0x00, 0x00, 0x02, 0x01, 0x77});
  ASSERT_EQ(RestoreZeroZones(set, 4, 4, true), DecodeStatus::kOk);
  EXPECT_EQ(set[0], Bytes(16, 0));
  EXPECT_EQ(set[1], Bytes(16, 0));
  EXPECT_EQ(set[3], (Bytes{0x77}));
}

}  // namespace
