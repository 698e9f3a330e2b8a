// PNG, PNM and bitmap files through the built programs: rwc reads them by
// content, records the source's format in the flags byte (raw and bitmap
// inputs keep bits 2 to 7 clear), and unrwc gives the format back by default
// with the same pixels; refused files leave a one-line reason, status 1 and
// no output.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <random>

#include "app/run_program.h"
#include "image/image_io.h"
#include "image/image_writers.h"
#include "image/raw_image.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

// Runs rwc and unrwc as child processes on files written in the current folder and judges them by
// exit status, exact stderr text and the files that appear. Input bytes are built in memory or
// copied from the corpus. The in-process reader behind Load decodes both the source and what unrwc
// writes, so the round trip is compared as pixels and not as file bytes. Most inputs are deleted
// between the two programs, so the file checked afterwards can only be unrwc's.
const std::string kRwc = RWC_BINARY_DIR "/app/rwc";
const std::string kUnrwc = RWC_BINARY_DIR "/app/unrwc";
// Compared character for character with rwc's stderr in the refusal test, so the spelling here has
// to be the one the program prints.
constexpr const char* kReadError = "Error of reading file or file is incomatible format";

// Gives null for any status other than kOk, so callers assert on the pointer before they use the
// pixels or info.
std::unique_ptr<Image> Load(const std::string& path, ImageSourceInfo& info) {
  std::unique_ptr<Image> image;
  if (ReadImageFromPath(path, image, info) != ImageStatus::kOk) return nullptr;
  return image;
}

// The flags are the third byte. For a shorter file the result is 0xFF, which masked with 0xFC is
// 0xFC and equals none of the expected source flags, so the comparison fails.
uint8_t FlagsOf(const std::string& rwcPath) {
  const std::vector<uint8_t> bytes = ReadFileBytes(rwcPath);
  return bytes.size() > 2 ? bytes[2] : 0xFF;
}

std::vector<Pixel> Palette(std::mt19937& rng, size_t n) {
  std::vector<Pixel> p(n);
  for (Pixel& e : p)
    for (uint8_t& c : e.c) c = static_cast<uint8_t>(rng());
  return p;
}

class ImageFormatsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so unbuilt programs give this one
  // message.
  void SetUp() override { ASSERT_TRUE(fs::exists(kRwc) && fs::exists(kUnrwc)) << "build rwc and unrwc first"; }
  ScratchDir dir_;
};

TEST_F(ImageFormatsTest, SourceFormatComesBackWithThePixels) {
  // The seed is fixed, so each run sees the same data. All cases draw from this one generator in
  // order; a case added in the middle changes the samples of those after it.
  std::mt19937 rng(16);
  const auto palette = Palette(rng, 40);
  struct Case {
    std::string name;       // input file (its extension says nothing to rwc)
    std::vector<uint8_t> bytes;
    // In the cases below PNG gives 0x04, PGM 0x08 and PPM 0x0C; a paletted PNG adds 0x10, making
    // 0x14.
    uint8_t sourceFlags;    // bits 2 to 7 of the .rwc
    std::string output;     // unrwc's default output
    bool palettedOutput;
  };
  std::vector<Case> cases;
  // Gives n values from 0 to top inclusive: top 255 takes the remainder by 256. A top of
  // 0xFFFFFFFF would wrap top + 1 to zero.
  auto samples = [&](size_t n, uint32_t top) {
    std::vector<uint32_t> s(n);
    for (uint32_t& v : s) v = static_cast<uint32_t>(rng()) % (top + 1);
    return s;
  };
  PngFile rgb;
  rgb.width = 23;
  rgb.height = 11;
  rgb.samples = samples(23 * 11 * 3, 255);
  cases.push_back({"rgb.data", BuildPngFile(rgb), 0x04, "rgb.png", false});
  PngFile grey;
  grey.width = 17;
  grey.height = 9;
  grey.colourType = 0;
  grey.bitDepth = 4;
  grey.interlaced = true;
  // At 4 bits a sample is at most 15.
  grey.samples = samples(17 * 9, 15);
  cases.push_back({"grey.png", BuildPngFile(grey), 0x04, "grey.png", false});
  PngFile pal;
  pal.width = 30;
  pal.height = 8;
  pal.colourType = 3;
  pal.palette = palette;
  // The palette has 40 entries, so the indices stop at 39.
  pal.samples = samples(30 * 8, 39);
  cases.push_back({"pal.png", BuildPngFile(pal), 0x14, "pal.png", true});
  cases.push_back({"g.pgm", BuildPnmFile(5, 13, 7, 255, samples(13 * 7, 255)), 0x08, "g.pgm", false});
  cases.push_back({"t.ppm", BuildPnmFile(3, 6, 5, 255, samples(6 * 5 * 3, 255)), 0x0C, "t.ppm", false});
  // P4 packs eight pixels to a byte, so a row of 21 fills three bytes with three bits of padding.
  // The expected output is a .pgm, and the flags are those of a PGM.
  cases.push_back({"b.pbm", BuildPnmFile(4, 21, 3, 1, samples(21 * 3, 1)), 0x08, "b.pgm", false});
  BitmapFile bmp;
  bmp.headerSize = 124;
  bmp.width = 12;
  // A negative height means the top row is stored first, which is why PackBitmapRows gets false
  // here and true for the two bitmaps of positive height.
  bmp.height = -5;
  bmp.bitsPerPixel = 8;
  bmp.palette = palette;
  bmp.data = PackBitmapRows(samples(60, 39), 12, 5, 8, false);
  cases.push_back({"v5.bmp", BuildBitmapFile(bmp), 0x00, "v5.bmp", true});
  BitmapFile b16;
  b16.width = 7;
  b16.height = 3;
  b16.bitsPerPixel = 16;
  // 15 bits hold five for each channel. With 21 pixels there are at most 21 colours, so a palette
  // is expected back.
  b16.data = PackBitmapRows(samples(21, 0x7FFF), 7, 3, 16, true);
  // A bitmap does not record whether it had a palette: at most 256 colours
  // come back as 8 bits with a palette, more at 24 bits.
  cases.push_back({"b16.bmp", BuildBitmapFile(b16), 0x00, "b16.bmp", true});
  BitmapFile b24;
  b24.width = 20;
  b24.height = 20;
  // The 400 random pixels must hold more than 256 distinct colours for the expected output without
  // a palette to be right.
  b24.data = PackBitmapRows(samples(400, 0xFFFFFF), 20, 20, 24, true);
  cases.push_back({"b24.bmp", BuildBitmapFile(b24), 0x00, "b24.bmp", false});

  auto raw = CreateImage(9, 4, 1);
  for (Pixel& p : raw->pixels) p = palette[rng() % palette.size()];
  std::vector<uint8_t> rawBytes;
  ASSERT_TRUE(EncodeRawImage(*raw, rawBytes));
  // Raw content under a .bmp name: the expected raw.rw shows that the content decides. Its upper
  // flag bits match a bitmap's, and only bit 0 tells the two apart.
  cases.push_back({"raw.bmp", rawBytes, 0x00, "raw.rw", false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    ASSERT_TRUE(WriteFileBytes(c.name, c.bytes));
    ImageSourceInfo info;
    // The reference pixels are read now because the input is deleted before unrwc runs.
    std::unique_ptr<Image> source = Load(c.name, info);
    ASSERT_TRUE(source);
    const ProgramRun enc = RunProgram(kRwc, {"/s", c.name});
    ASSERT_EQ(enc.status, 0) << enc.err;
    const std::string stem = c.name.substr(0, c.name.find('.'));
    EXPECT_EQ(FlagsOf(stem + ".rwc") & 0xFC, c.sourceFlags);
    EXPECT_EQ((FlagsOf(stem + ".rwc") & 1) != 0, info.format == ImageFormat::kBitmap);
    // The default output often has the input's own name, such as grey.png; a leftover input would
    // satisfy the checks below even if unrwc wrote nothing.
    fs::remove(c.name);
    const ProgramRun dec = RunProgram(kUnrwc, {stem + ".rwc"});
    ASSERT_EQ(dec.status, 0) << dec.err;
    ASSERT_TRUE(fs::exists(c.output));
    ImageSourceInfo backInfo;
    std::unique_ptr<Image> back = Load(c.output, backInfo);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, source->width);
    EXPECT_EQ(back->height, source->height);
    EXPECT_EQ(back->pixels, source->pixels);
    EXPECT_EQ(backInfo.paletted, c.palettedOutput);
    // Any format on request holds the same pixels.
    for (const char* ext : {".png", ".bmp", ".ppm", ".rw"}) {
      const std::string other = std::string("other") + ext;
      // The same four names serve every case, so from the second case on the output file already
      // exists when unrwc is run with -f.
      const ProgramRun o = RunProgram(kUnrwc, {"-f", "-o", other, stem + ".rwc"});
      ASSERT_EQ(o.status, 0) << o.err;
      std::unique_ptr<Image> again = Load(other, backInfo);
      ASSERT_TRUE(again) << other;
      EXPECT_EQ(again->pixels, source->pixels) << other;
    }
  }
}

TEST_F(ImageFormatsTest, RefusalsNameTheReasonAndLeaveNothing) {
  PngFile clear;
  clear.width = 2;
  clear.height = 1;
  clear.colourType = 6;
  // The first pixel is opaque and the second has alpha 0.
  clear.samples = {1, 2, 3, 255, 4, 5, 6, 0};
  PngFile deep;
  deep.width = 2;
  deep.height = 1;
  deep.colourType = 0;
  deep.bitDepth = 16;
  deep.samples = {1000, 60000};
  BitmapFile jpeg;
  jpeg.compression = 4;
  jpeg.data = {0xFF, 0xD8, 0xFF, 0xE0};
  BitmapFile wide;
  wide.headerSize = 56;
  wide.bitsPerPixel = 32;
  wide.compression = 3;
  // The red mask is 12 bits wide and the other two are 10, all over the limit of 8.
  wide.masks = {0xFFF00000, 0x000FFC00, 0x000003FF, 0};
  wide.data = {0, 0, 0, 0};
  BitmapFile alpha;
  alpha.headerSize = 124;
  alpha.width = 2;
  alpha.bitsPerPixel = 32;
  alpha.compression = 3;
  alpha.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
  // Bytes are little-endian, so the alpha mask picks the fourth of each pixel: 255, then 9.
  alpha.data = {1, 2, 3, 255, 1, 2, 3, 9};
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"clear.png", BuildPngFile(clear), "has transparency, which is not kept"},
      {"deep.png", BuildPngFile(deep), "has samples of more than 8 bits, which are not kept"},
      {"deep.pgm", BuildPnmFile(5, 1, 1, 65535, {300}), "has samples of more than 8 bits, which are not kept"},
      {"few.pgm", BuildPnmFile(5, 1, 1, 100, {30}), "a PNM maxval other than 255 is not read"},
      {"jpeg.bmp", BuildBitmapFile(jpeg), "the bitmap holds a JPEG or PNG stream, which is not read"},
      {"wide.bmp", BuildBitmapFile(wide), "has samples of more than 8 bits, which are not kept"},
      {"alpha.bmp", BuildBitmapFile(alpha), "has transparency, which is not kept"},
      {"gif.png", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "not a raw, bitmap, PNG or PNM image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(c.name, c.bytes));
    const ProgramRun r = RunProgram(kRwc, {"/s", c.name});
    // Separates a refusal from a crash: after a signal exited is false and status stays -1.
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The whole of stderr is compared, so an extra line fails as well.
    EXPECT_EQ(r.err, "rwc: " + c.name + ": " + kReadError + ": " + c.reason + "\n");
    const std::string stem = c.name.substr(0, c.name.find('.'));
    EXPECT_FALSE(fs::exists(stem + ".rwc"));
    for (const auto& entry : fs::directory_iterator("."))
      EXPECT_NE(entry.path().string().find(".part"), 0u) << entry.path();
    fs::remove(c.name);
  }
}

TEST_F(ImageFormatsTest, ColourSpaceChunksGiveOneWarningLine) {
  PngFile desc;
  desc.width = 4;
  desc.height = 4;
  // 4 x 4 pixels of three samples make 48.
  desc.samples.assign(48, 77);
  desc.srgb = desc.gama = true;
  ASSERT_TRUE(WriteFileBytes("srgb.png", BuildPngFile(desc)));
  const ProgramRun r = RunProgram(kRwc, {"/s", "srgb.png"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "rwc: srgb.png: colour-space chunks dropped (sRGB, gAMA); the pixel values are kept\n");
  EXPECT_TRUE(fs::exists("srgb.rwc"));
}

// Every corpus PNG, PPM and PGM through rwc and unrwc at level 0: the default
// output is of the source's kind and holds the pixels of the .rw of that name.
TEST_F(ImageFormatsTest, CorpusPngAndPnmEndToEnd) {
  const std::string corpus = CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus";
  int done = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".png" && ext != ".ppm" && ext != ".pgm") continue;
    // The extension becomes part of the stem, so a.png and a.ppm give a_png.rwc and a_ppm.rwc and
    // do not collide.
    const std::string stem = entry.path().stem().string() + "_" + ext.substr(1);
    const std::string raw = (entry.path().parent_path() / entry.path().stem()).string() + ".rw";
    // Without a .rw beside it there are no reference pixels, so the file is passed over.
    if (!fs::exists(raw)) continue;
    SCOPED_TRACE(entry.path().string());
    fs::copy_file(entry.path(), stem + ext);
    ASSERT_EQ(RunProgram(kRwc, {"/s", stem + ext}).status, 0);
    fs::remove(stem + ext);
    const ProgramRun dec = RunProgram(kUnrwc, {stem + ".rwc"});
    ASSERT_EQ(dec.status, 0) << dec.err;
    ImageSourceInfo info, rawInfo;
    std::unique_ptr<Image> back = Load(stem + ext, info), expected = Load(raw, rawInfo);
    ASSERT_TRUE(back && expected);
    EXPECT_EQ(back->pixels, expected->pixels);
    ++done;
  }
  // Fails when no corpus file had a matching .rw, since the loop would otherwise pass without
  // checking anything.
  EXPECT_GT(done, 0);
}

}  // namespace
