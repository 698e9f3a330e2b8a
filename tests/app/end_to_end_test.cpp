// The built programs run as a user would run them, in a scratch folder:
// rwc compresses, unrwc decodes, and the pixels must come back exactly.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/pnm.h"
#include "image/raw_image.h"
#include "support/bmp_fixture.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

// Makes test images from a seed or copies them from a corpus, runs rwc and unrwc on them through
// the shell, and judges the runs by exit status, printed text, files left behind and decoded
// pixels. WriteRaw and WriteBmp turn generated images into input files, Shell starts the programs,
// and SamePixels loads both ends of a round trip. The helpers and tests share the current folder
// and use bare names in it, so steps such as removing a source before decoding matter. Other tests
// damage compressed files or limit the file size, then check the error lines and the files that
// must survive.
const std::string kRwc = RWC_BINARY_DIR "/app/rwc";
// RWC_BINARY_DIR must expand to a string literal, because it is joined to the path by literal
// concatenation.
const std::string kUnrwc = RWC_BINARY_DIR "/app/unrwc";

// Wraps s in single quotes, where the shell expands nothing. A quote cannot be escaped inside
// them, so each one closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. Calls can be nested, as the test with a file size limit does.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Result {
  int status = -1;  // exit status, or -1 when the program died of a signal
  std::string out, err;
};

// Runs a shell command in the current folder with its output caught.
Result Shell(const std::string& command) {
  const std::string outName = "_stdout.txt", errName = "_stderr.txt";
  // The redirections are appended to the text, so in a compound command they would apply to its
  // last part only. A caller with several commands wraps them in one bash -c.
  const int raw = std::system((command + " >" + outName + " 2>" + errName).c_str());
  Result r;
  // The status stays -1 when system() fails to start a shell or the shell itself is killed. A
  // shell that outlives a killed child exits normally with 128 plus the signal number, so such a
  // death may also appear as a large status.
  if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  const std::vector<uint8_t> o = ReadFileBytes(outName), e = ReadFileBytes(errName);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  // Both capture files go away before returning, so that tests which list the folder or name its
  // files don't meet them.
  fs::remove(outName);
  fs::remove(errName);
  return r;
}

// Splits text at newlines. A final newline adds no empty entry, so "a\nb\n" gives two lines and
// empty text gives none; tests rely on this to count error messages.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::unique_ptr<Image> LoadImage(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  return ReadImage(std::span<const uint8_t>(bytes));
}

// Both files hold images of the same size and the same pixels.
::testing::AssertionResult SamePixels(const std::string& original, const std::string& decoded) {
  std::unique_ptr<Image> a = LoadImage(original), b = LoadImage(decoded);
  if (!IsValidImage(a.get())) return ::testing::AssertionFailure() << original << " does not load";
  if (!IsValidImage(b.get())) return ::testing::AssertionFailure() << decoded << " does not load";
  // Sizes must agree before the pixel loop, which uses one index for both images and takes its
  // bound from the first.
  if (a->width != b->width || a->height != b->height)
    return ::testing::AssertionFailure() << decoded << " is " << b->width << "x" << b->height << ", not " << a->width
                                         << "x" << a->height;
  for (size_t i = 0; i < a->pixels.size(); ++i)
    if (!(a->pixels[i] == b->pixels[i]))
      return ::testing::AssertionFailure() << decoded << " differs from " << original << " at pixel " << i;
  return ::testing::AssertionSuccess();
}

// Image generators: each fills pixels of a w x h image.
enum class Content { kNoise, kGradient, kFlat, kFewColours, kGreyInColour, kStripes };

// Builds a repeatable image: the generator is seeded here, and mt19937 gives the same sequence
// everywhere, so equal arguments give equal pixels. Channel values that outgrow a byte wrap modulo
// 256 in the casts.
std::unique_ptr<Image> MakeImage(int32_t w, int32_t h, bool grey, Content content, uint32_t seed) {
  std::unique_ptr<Image> image = CreateImage(w, h, grey ? 0 : 1);
  std::mt19937 rng(seed);
  const Pixel palette[5] = {{{10, 200, 30}}, {{255, 0, 0}}, {{0, 0, 0}}, {{40, 40, 41}}, {{7, 99, 180}}};
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      Pixel& p = image->At(x, y);
      switch (content) {
        case Content::kNoise:
          for (uint8_t& c : p.c) c = static_cast<uint8_t>(rng());
          break;
        case Content::kGradient:
          // A steep ramp that wraps: at x = 129, y = 76 the value is 463, stored as 207. The jump
          // from 255 to 0 gives the coder hard edges inside a smooth area.
          p.c[0] = static_cast<uint8_t>(x * 3 + y);
          p.c[1] = static_cast<uint8_t>(x + y * 2 + (rng() % 3));
          p.c[2] = static_cast<uint8_t>(128 + (x - y) / 2);
          break;
        case Content::kFlat:
          p = Pixel{{77, 140, 3}};
          break;
        case Content::kFewColours:
          // Blocks of 5 x 3 pixels step through the palette, and the random bit moves single
          // pixels one colour on. At x = 7, y = 4 the index is 1 + 1 plus 0 or 1, so colour 2 or
          // 3.
          p = palette[(x / 5 + y / 3 + rng() % 2) % 5];
          break;
        case Content::kGreyInColour:
        case Content::kStripes: {
          // Stripes are four pixels wide: x = 0 to 3 gives a dark value from 2 to 8 that depends
          // on the row, x = 4 to 7 gives 250. The other content uses the product x * y with noise
          // of 0 to 4. Both set three equal channels, even in an image created as colour.
          const uint8_t v = content == Content::kStripes ? static_cast<uint8_t>((x / 4) % 2 ? 250 : 2 + y % 7)
                                                         : static_cast<uint8_t>(x * y + rng() % 5);
          p = Pixel{{v, v, v}};
          break;
        }
      }
      // A grey image keeps its value in all three channels, so the first one is copied over
      // whatever the content wrote to the others.
      if (grey) p.c[1] = p.c[2] = p.c[0];
    }
  return image;
}

// ASSERT macros return only from the function they stand in, so after a failure here the test is
// marked as failed but its body runs on. The same holds for WriteBmp.
void WriteRaw(const std::string& name, const Image& image) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(EncodeRawImage(image, bytes));
  ASSERT_TRUE(WriteFileBytes(name, bytes));
}

// Writes the image as a bitmap of the given depth: palette indexes up to 8 bits, packed channels
// above. At 16 bits the low three bits of each channel are lost, so tests compare the decoded
// result with the written file, not with the generated image.
void WriteBmp(const std::string& name, const Image& image, uint16_t bits) {
  BmpFixture fixture;
  fixture.width = image.width;
  fixture.height = image.height;
  fixture.bitsPerPixel = bits;
  std::vector<uint32_t> values;
  if (bits <= 8) {
    // Palette of the distinct colours, in order of appearance.
    for (const Pixel& p : image.pixels) {
      auto it = std::find(fixture.palette.begin(), fixture.palette.end(), p);
      if (it == fixture.palette.end()) {
        fixture.palette.push_back(p);
        // push_back may move the palette and invalidate the iterator, so it is set again before
        // the index is taken from it.
        it = fixture.palette.end() - 1;
      }
      values.push_back(static_cast<uint32_t>(it - fixture.palette.begin()));
    }
    // A depth of 1, 4 or 8 bits can address 2, 16 or 256 colours; an image with more cannot be
    // written this way.
    ASSERT_LE(fixture.palette.size(), size_t{1} << bits);
  } else if (bits == 16) {
    // Five bits per channel, the default layout of 16-bit bitmaps.
    for (const Pixel& p : image.pixels)
      values.push_back(((uint32_t{p.c[0]} >> 3) << 10) | ((uint32_t{p.c[1]} >> 3) << 5) | (uint32_t{p.c[2]} >> 3));
    // The masks name the bits used by the packing above, for channels 0, 1 and 2 in turn. The
    // colour 10, 200, 30 shrinks to 1, 25, 3 and packs to 1024 + 800 + 3 = 1827.
    fixture.masks = {0x7C00u, 0x3E0u, 0x1Fu};
  } else {
    // Channel 0 takes the highest of the three bytes: 10, 200, 30 becomes 0x0AC81E.
    for (const Pixel& p : image.pixels) values.push_back((uint32_t{p.c[0]} << 16) | (uint32_t{p.c[1]} << 8) | p.c[2]);
    if (bits == 32) fixture.masks = {0xFF0000u, 0xFF00u, 0xFFu};
  }
  // In a bitmap header, compression 3 means that channel masks describe the pixels. Only the
  // 32-bit case sets it; the other depths keep the fixture's default.
  if (bits == 32) fixture.compression = 3;
  fixture.data = PackRows(values, image.width, image.height, bits, true);
  ASSERT_TRUE(WriteFileBytes(name, BuildBmp(fixture)));
}

// Recomputes the checksum byte of a compressed file with R range bytes, so
// that damage inside the streams reaches the decoders behind the container.
void FixChecksum(std::vector<uint8_t>& bytes) {
  // Byte 21 holds the number of range bytes, which start at 22, so the summed part begins after
  // them: at 24 for two range bytes, at 28 for six. The input must therefore have at least 22
  // bytes.
  const size_t start = 22 + bytes[21];
  uint64_t sum = 0;
  for (size_t i = start; i + 1 < bytes.size(); ++i) sum += bytes[i];
  // Folds the sum into 1 to 255 and keeps 0 for a sum of zero: 255 stays 255, 256 becomes 1, 510
  // becomes 255. The loop above stops before the last byte, which is the checksum itself.
  bytes.back() = sum == 0 ? 0 : static_cast<uint8_t>((sum - 1) % 255 + 1);
}

// Bitmaps of this many bytes or fewer are refused by the reader.
constexpr uintmax_t kShortestBitmap = 58;

// googletest builds a new fixture for each test, so each has its own ScratchDir and names such as
// a.rw can be reused. A failed assertion in SetUp keeps the test body from running.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The programs are built with this test program; without them the test fails.
    ASSERT_TRUE(fs::exists(kRwc) && fs::exists(kUnrwc)) << "build rwc and unrwc first";
  }
  ScratchDir dir_;
};

TEST_F(EndToEndTest, GeneratedImagesRoundTrip) {
  std::vector<std::string> names;
  uint32_t seed = 100;
  const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {2, 3}, {36, 36}, {37, 37}, {75, 41}, {130, 77}};
  const Content contents[] = {Content::kNoise, Content::kGradient, Content::kFlat,
                              Content::kFewColours, Content::kGreyInColour, Content::kStripes};
  int k = 0;
  for (const auto& [w, h] : sizes)
    for (Content content : contents) {
      // Six contents per size and a remainder of 2 modulo 3 mean that the grey images are always
      // kFlat and kStripes. Reordering the contents changes which ones are tested as grey.
      const bool grey = (k % 3) == 2;
      std::unique_ptr<Image> image = MakeImage(w, h, grey, content, seed++);
      const std::string base = std::string("g").append(std::to_string(k++));
      WriteRaw(base + ".rw", *image);
      names.push_back(base + ".rw");
      // k has already moved on here, so bitmaps go with the odd names: g1 has none at 1x1, g7 is
      // the first to get one.
      if (k % 2 == 0 && w * h > 1) {  // a 1x1 bitmap is too short to be read, see below
        // The extra b in the name keeps the outputs apart: g7.rw becomes g7.rwc and g7b.bmp
        // becomes g7b.rwc.
        WriteBmp(base + "b.bmp", *image, 24);
        names.push_back(base + "b.bmp");
      }
    }
  // Bitmaps of every depth.
  {
    std::unique_ptr<Image> few = MakeImage(61, 29, false, Content::kFewColours, 7);
    WriteBmp("p8.bmp", *few, 8);
    WriteBmp("p4.bmp", *few, 4);
    WriteBmp("c32.bmp", *MakeImage(50, 20, false, Content::kGradient, 8), 32);
    WriteBmp("c16.bmp", *MakeImage(43, 31, false, Content::kNoise, 9), 16);
    std::unique_ptr<Image> two = CreateImage(45, 13, 1);
    // The pattern repeats every 11 pixels: i = 0 and 2 give 0 and 3, which are black, i = 1 gives
    // 7, which is yellow. Exactly two colours occur, as many as a 1-bit palette holds.
    for (size_t i = 0; i < two->pixels.size(); ++i) two->pixels[i] = (i * 7 % 11) < 5 ? Pixel{{0, 0, 0}} : Pixel{{255, 255, 0}};
    WriteBmp("p1.bmp", *two, 1);
    for (const char* n : {"p8.bmp", "p4.bmp", "c32.bmp", "c16.bmp", "p1.bmp"}) names.push_back(n);
  }
  // Every level: 0 is the default coder, 1 to 9 the alternative path.
  fs::create_directory("back");
  for (int level = 0; level <= 9; ++level) {
    std::string line = Quote(kRwc) + " /s /q=" + std::to_string(level);
    for (const std::string& n : names) line += " " + n;
    const Result enc = Shell(line);
    ASSERT_EQ(enc.status, 0) << "level " << level << ": " << enc.err;
    EXPECT_EQ(enc.out.find("Files encoded:"), std::string::npos);  // silent: stage reports only, no summary
    for (const std::string& n : names) {
      const std::string rwc = n.substr(0, n.find('.')) + ".rwc";
      ASSERT_TRUE(fs::exists(rwc)) << n;
      const std::string back = "back/" + n.substr(0, n.find('.')) + ".rw";
      // From the second level on, back/ already holds the files of the level before, and unrwc
      // replaces an existing output only with -f.
      const Result dec = Shell(Quote(kUnrwc) + " -f -o " + back + " " + rwc);
      ASSERT_EQ(dec.status, 0) << "level " << level << ", " << n << ": " << dec.err;
      EXPECT_TRUE(SamePixels(n, back)) << "level " << level << ", " << n;
      // Removing the compressed file makes the existence check above prove that the next level
      // wrote its own.
      fs::remove(rwc);
    }
  }
}

TEST_F(EndToEndTest, CorpusRoundTrips) {
  const std::string corpus = CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".rw" && ext != ".bmp") continue;
    // camera.rw and camera.bmp would both become camera.rwc: keep them apart.
    const std::string local = entry.path().stem().string() + "_" + ext.substr(1) + ext;
    fs::copy_file(entry.path(), local);
    names.push_back(local);
  }
  // Directory iteration has no fixed order, so sorting makes the command line the same on each
  // run.
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty());
  fs::create_directory("back");
  for (int level = 0; level <= 9; ++level) {
    // Named one by one: a wildcard would also take the debug images of the
    // previous run.
    std::string line = Quote(kRwc) + " /s /q=" + std::to_string(level);
    for (const std::string& n : names) line += " " + n;
    const Result enc = Shell(line);
    ASSERT_EQ(enc.status, 0) << "level " << level << ": " << enc.err;
    for (const std::string& n : names) {
      const std::string stem = n.substr(0, n.find('.'));
      const Result dec = Shell(Quote(kUnrwc) + " -f -o back/" + stem + ".rw " + stem + ".rwc");
      ASSERT_EQ(dec.status, 0) << "level " << level << ", " << n << ": " << dec.err;
      EXPECT_TRUE(SamePixels(n, "back/" + stem + ".rw")) << "level " << level << ", " << n;
    }
  }
}

TEST_F(EndToEndTest, EveryOutputFormatHoldsThePixels) {
  const std::string corpus = CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus";
  for (const std::string stem : {"chelsea", "camera", "greenpal"}) {
    fs::copy_file(corpus + "/" + stem + ".bmp", stem + ".bmp");
    ASSERT_EQ(Shell(Quote(kRwc) + " /s " + stem + ".bmp").status, 0);
    // The source has to go before decoding: its name is the default output name, and unrwc refuses
    // to replace an existing file without -f. It also ensures that the bitmap compared below was
    // written by the decoder.
    fs::remove(stem + ".bmp");
    // The default name follows the source: a bitmap comes back as a bitmap.
    Result dec = Shell(Quote(kUnrwc) + " " + stem + ".rwc");
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_TRUE(SamePixels(corpus + "/" + stem + ".bmp", stem + ".bmp"));
    // The corpus itself tells whether an image is grey: a .pgm beside the bitmap means grey,
    // otherwise a .ppm is expected.
    const bool grey = fs::exists(corpus + "/" + stem + ".pgm");
    const std::string pnm = stem + (grey ? ".pgm" : ".ppm");
    dec = Shell(Quote(kUnrwc) + " -o out" + pnm + " " + stem + ".rwc");
    ASSERT_EQ(dec.status, 0) << dec.err;
    const std::vector<uint8_t> expected = ReadFileBytes(corpus + "/" + pnm), got = ReadFileBytes("out" + pnm);
    std::unique_ptr<Image> a = DecodePnm(expected), b = DecodePnm(got);
    ASSERT_TRUE(a && b) << pnm;
    EXPECT_EQ(a->pixels, b->pixels) << pnm;
  }
  // A colour image does not fit the grey format.
  const Result refused = Shell(Quote(kUnrwc) + " -o x.pgm chelsea.rwc");
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(fs::exists("x.pgm"));
}

TEST_F(EndToEndTest, UnknownFileIsRefusedAndStopsTheBatch) {
  std::unique_ptr<Image> one = MakeImage(1, 1, false, Content::kNoise, 2);
  WriteBmp("one.bmp", *one, 24);
  // 54 header bytes and one row, whose 3 pixel bytes are padded to 4, give 58. The run below must
  // still encode this file.
  ASSERT_EQ(fs::file_size("one.bmp"), kShortestBitmap);  // the shortest bitmap reads
  WriteRaw("two.rw", *one);
  ASSERT_TRUE(WriteFileBytes("three.bmp", std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a', 0, 0}));
  // The bad file stands third, so the two before it must leave their outputs, while the repeated
  // two.rw after it gives the stop something to skip.
  const Result r = Shell(Quote(kRwc) + " two.rw one.bmp three.bmp two.rw");
  EXPECT_EQ(r.status, 1);
  // Standard error is compared as a whole, so this also proves that nothing else was printed. A
  // change to the program's wording or spelling must be repeated here.
  EXPECT_EQ(Lines(r.err), std::vector<std::string>{
                              "rwc: three.bmp: Error of reading file or file is incomatible format: not a raw, "
                              "bitmap, PNG or PNM image"});
  EXPECT_TRUE(fs::exists("two.rwc"));
  EXPECT_TRUE(fs::exists("one.rwc"));
  EXPECT_FALSE(fs::exists("three.rwc"));
  EXPECT_EQ(r.out.find("Encoding file"), std::string::npos) << r.out;  // no report after a stop
}

TEST_F(EndToEndTest, LevelsAboveZeroTakeTheAlternativePath) {
  WriteRaw("a.rw", *MakeImage(20, 20, true, Content::kGradient, 1));
  for (int level = 0; level <= 9; ++level) {
    const Result r = Shell(Quote(kRwc) + " /q=" + std::to_string(level) + " a.rw");
    ASSERT_EQ(r.status, 0) << level << ": " << r.err;
    const std::vector<uint8_t> bytes = ReadFileBytes("a.rwc");
    // Makes sure that index 21 exists before it is read.
    ASSERT_GT(bytes.size(), 22u);
    // The alternative path codes three planes even for a grey image: six range bytes.
    EXPECT_EQ(bytes[21], level == 0 ? 2 : 6) << level;
  }
}

TEST_F(EndToEndTest, DamagedFilesFailCleanlyAndOthersGoOn) {
  WriteRaw("a.rw", *MakeImage(90, 70, false, Content::kGradient, 3));
  ASSERT_EQ(Shell(Quote(kRwc) + " /s a.rw").status, 0);
  const std::vector<uint8_t> good = ReadFileBytes("a.rwc");
  // The fixed offsets below go up to 48, so the file must be longer than that for them to hit real
  // data.
  ASSERT_GT(good.size(), 60u);

  std::vector<std::string> bad;
  auto add = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(WriteFileBytes(name, bytes));
    bad.push_back(name);
  };
  // The lengths sit around the borders of the layout: 22 ends before the six range bytes, 27
  // inside them, 28 right after them and 29 after the stream count. The last one loses only the
  // checksum.
  for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{21}, size_t{22}, size_t{27}, size_t{28}, size_t{29},
                        size_t{48}, good.size() / 2, good.size() - 1})
    add("cut" + std::to_string(length) + ".rwc", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(length)));
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  add("long.rwc", longer);
  // Single damaged bytes: magic, flags, width, height, type, range length,
  // stream count, a size, stream data, checksum.
  for (size_t at : {size_t{0}, size_t{2}, size_t{9}, size_t{13}, size_t{20}, size_t{21}, size_t{28}, size_t{31},
                    good.size() / 2, good.size() - 1}) {
    std::vector<uint8_t> b = good;
    // 0x41 flips bits 6 and 0, so the byte moves by 63 or 65 up or down. That is never a multiple
    // of 255, so the folded checksum cannot miss it.
    b[at] ^= 0x41;
    add("flip" + std::to_string(at) + ".rwc", b);
  }
  // Adding the file and then deleting it puts a name on the list that has no file behind it.
  add("missing.rwc", {});
  fs::remove("missing.rwc");

  fs::create_directory("out");
  std::string line = Quote(kUnrwc) + " -t a.rwc";
  for (const std::string& n : bad) line += " " + n;
  const Result r = Shell(line);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("a.rwc: ok"), std::string::npos) << r.out;
  const std::vector<std::string> lines = Lines(r.err);
  // One line per bad file in total, together with exactly one line starting with each name below,
  // leaves no room for extra or repeated messages.
  EXPECT_EQ(lines.size(), bad.size()) << r.err;
  for (const std::string& n : bad) {
    const auto named = std::count_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.rfind("unrwc: " + n + ": ", 0) == 0; });
    EXPECT_EQ(named, 1) << n << "\n" << r.err;
  }
}

TEST_F(EndToEndTest, DamageBehindAValidChecksumNeverCrashes) {
  WriteRaw("a.rw", *MakeImage(80, 60, false, Content::kFewColours, 4));
  WriteRaw("b.rw", *MakeImage(80, 60, false, Content::kGradient, 5));
  ASSERT_EQ(Shell(Quote(kRwc) + " /s a.rw b.rw").status, 0);
  std::mt19937 rng(42);
  for (const char* name : {"a.rwc", "b.rwc"}) {
    const std::vector<uint8_t> good = ReadFileBytes(name);
    const size_t first = 22 + good[21];
    // Leaves at least two bytes between the range bytes and the checksum, so the modulus used to
    // pick a position is never zero.
    ASSERT_GT(good.size(), first + 2);
    for (int trial = 0; trial < 25; ++trial) {
      std::vector<uint8_t> b = good;
      const int flips = 1 + static_cast<int>(rng() % 3);
      // Picks a byte from the first stream byte up to the one before the checksum and changes it
      // with a nonzero mask from 1 to 255. Two flips may hit the same byte and even cancel out,
      // which the status check allows.
      for (int f = 0; f < flips; ++f) b[first + rng() % (b.size() - first - 1)] ^= static_cast<uint8_t>(1 + rng() % 255);
      FixChecksum(b);
      ASSERT_TRUE(WriteFileBytes("x.rwc", b));
      const Result r = Shell(Quote(kUnrwc) + " -t x.rwc");
      // Damaged data may still decode, to other pixels, so 0 is as good as 1. A death by signal
      // shows as -1 or as 128 and more, and fails here.
      ASSERT_TRUE(r.status == 0 || r.status == 1) << name << " trial " << trial << ": status " << r.status;
      if (r.status == 1) {
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("unrwc: x.rwc: ", 0), 0u) << r.err;
      }
    }
  }
}

TEST_F(EndToEndTest, DecoderCommandLine) {
  WriteRaw("a.rw", *MakeImage(30, 20, true, Content::kGradient, 6));
  ASSERT_EQ(Shell(Quote(kRwc) + " /s a.rw").status, 0);
  // Frees the default output name a.rw for the decoder and keeps the source for comparison.
  fs::rename("a.rw", "orig.rw");

  Result r = Shell(Quote(kUnrwc) + " --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: unrwc", 0), 0u);
  r = Shell(Quote(kUnrwc) + " --version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("unrwc ", 0), 0u);
  // A call without arguments is a usage error with status 2, distinct from status 1 for a file
  // that fails.
  r = Shell(Quote(kUnrwc));
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(r.err.empty());

  // -t writes nothing.
  r = Shell(Quote(kUnrwc) + " -t a.rwc");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists("a.rw"));
  // The default name of a file made from a raw image.
  r = Shell(Quote(kUnrwc) + " a.rwc");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SamePixels("orig.rw", "a.rw"));
  // An existing output is kept unless -f is given.
  ASSERT_TRUE(WriteFileBytes("a.rw", {1, 2, 3}));
  r = Shell(Quote(kUnrwc) + " a.rwc");
  // The three-byte file is no image, so its unchanged bytes show that the refusal came before any
  // write.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err).size(), 1u);
  EXPECT_EQ(ReadFileBytes("a.rw"), (std::vector<uint8_t>{1, 2, 3}));
  r = Shell(Quote(kUnrwc) + " -f a.rwc");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SamePixels("orig.rw", "a.rw"));
  // Paths with folders work on both sides of -o.
  fs::create_directory("in");
  fs::create_directory("out");
  fs::copy_file("a.rwc", "in/a.rwc");
  r = Shell(Quote(kUnrwc) + " -o out/x.bmp in/a.rwc");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SamePixels("orig.rw", "out/x.bmp"));
  // Without -o the output lands beside its input, in in/, not in the current folder.
  r = Shell(Quote(kUnrwc) + " in/a.rwc");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SamePixels("orig.rw", "in/a.rw"));
}

// A file of more than a megabyte is read in pieces on the decoder's threads:
// every thread count gives the pixels, and a byte damaged in its last piece
// the same refusal.
TEST_F(EndToEndTest, LargeFilesDecodeOnEveryThreadCount) {
  WriteRaw("big.rw", *MakeImage(900, 640, false, Content::kNoise, 21));
  ASSERT_EQ(Shell(Quote(kRwc) + " /s big.rw").status, 0);
  std::vector<uint8_t> coded = ReadFileBytes("big.rwc");
  ASSERT_GT(coded.size(), size_t{3} << 19) << "the file must take two pieces or more";
  std::string refusal;
  for (const char* threads : {"1", "2", "4", "0"}) {
    const Result r = Shell(Quote(kUnrwc) + " -f --threads=" + threads + " -o back.rw big.rwc");
    ASSERT_EQ(r.status, 0) << threads << " threads: " << r.err;
    EXPECT_TRUE(SamePixels("big.rw", "back.rw")) << threads << " threads";
  }
  coded[coded.size() - 1000] ^= 0x10;
  ASSERT_TRUE(WriteFileBytes("damaged.rwc", coded));
  for (const char* threads : {"1", "2", "4"}) {
    const Result r = Shell(Quote(kUnrwc) + " -f --threads=" + threads + " -o damaged.rw damaged.rwc");
    EXPECT_EQ(r.status, 1) << threads << " threads";
    EXPECT_FALSE(fs::exists("damaged.rw")) << threads << " threads";
    if (refusal.empty()) refusal = r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err, refusal) << threads << " threads";
  }
}

TEST_F(EndToEndTest, FailedWriteKeepsTheOlderOutput) {
  // 100 x 100 noise pixels are 30000 random bytes, which cannot be squeezed under the file size
  // limit set below.
  WriteRaw("a.rw", *MakeImage(100, 100, false, Content::kNoise, 9));
  const std::vector<uint8_t> marker(40, 0x5A);
  ASSERT_TRUE(WriteFileBytes("a.rwc", marker));
  // Files may grow to 1024 bytes only; the program ignores SIGXFSZ itself,
  // so the write beyond fails with the system's reason and stops the batch.
  WriteRaw("b.rw", *MakeImage(8, 8, false, Content::kNoise, 10));
  // The limit is set in an inner bash, and exec then replaces that shell with rwc, which inherits
  // it. The test program and its own file writes stay unlimited. The program path is quoted twice,
  // once for each shell.
  const Result r = Shell("bash -c " + Quote("ulimit -f 2; exec " + Quote(kRwc) + " a.rw b.rw"));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Lines(r.err), std::vector<std::string>{"rwc: a.rw: Write error: a.rwc: File too large"});
  EXPECT_EQ(r.out.find("100x100x24/"), std::string::npos) << r.out;  // no report after a stop
  EXPECT_EQ(ReadFileBytes("a.rwc"), marker);
  // b.rw holds only 192 bytes of pixels, so it is there to show that the batch stopped at a.rw.
  EXPECT_FALSE(fs::exists("b.rwc"));
  // Looks for .part in the names left in the folder, so that a failed write leaves no unfinished
  // file behind.
  for (const auto& entry : fs::directory_iterator(".")) EXPECT_EQ(entry.path().string().find(".part"), std::string::npos);
}

}  // namespace
