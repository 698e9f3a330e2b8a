// Malformed and hostile files fed to the built programs. Every row of the
// tables states what must happen: rwc shows its exact message and stops with
// status 1, or encodes the file losslessly; unrwc names the file on one error
// line. In every case the program exits normally, leaves no output file for
// a refused input and stays within a small memory budget however large an
// image the header announces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <algorithm>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "app/run_program.h"
#include "container/container.h"
#include "entropy/entropy_coder.h"
#include "entropy/symbol_mapping.h"
#include "image/image.h"
#include "image/raw_image.h"
#include "support/bmp_fixture.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

const std::string kRwc = RWC_BINARY_DIR "/app/rwc";
const std::string kUnrwc = RWC_BINARY_DIR "/app/unrwc";
constexpr const char* kReadError = "Error of reading file or file is incomatible format";

// Peak resident memory allowed to a program run on a file of a few hundred
// bytes: the program itself and its sanitizer runtime, nothing more.
constexpr long kPeakBudgetKb = 64 * 1024;
// Address space given to the programs when the build has no sanitizer.
constexpr long kAddressLimitMb = 1024;

using Bytes = std::vector<uint8_t>;

// A raw file with every header field chosen.
Bytes Raw(int32_t width, int32_t height, uint8_t type, const Bytes& range, const Bytes& pixels, const Bytes& id = {},
          uint16_t magic = kRawMagic) {
  Bytes out;
  AppendLe16(out, magic);
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  AppendLe32(out, 0);
  AppendLe32(out, static_cast<uint32_t>(width));
  AppendLe32(out, static_cast<uint32_t>(height));
  AppendLe32(out, 0);
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(range.size()));
  out.insert(out.end(), range.begin(), range.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

Bytes Filled(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 37 * i);
  return b;
}

BmpFixture Bitmap(uint16_t bits, int32_t width, int32_t height) {
  BmpFixture s;
  s.width = width;
  s.height = height;
  s.bitsPerPixel = bits;
  if (bits <= 8) {
    const int entries = bits == 1 ? 2 : bits == 4 ? 16 : 256;
    for (int i = 0; i < entries; ++i)
      s.palette.push_back(Pixel{{static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 3)}});
  }
  if (bits == 16) s.masks = {0xF800, 0x07E0, 0x001F};
  if (bits == 32) s.masks = {0xFF0000, 0xFF00, 0xFF};
  const int32_t h = height < 0 ? -height : height;
  std::vector<uint32_t> values(static_cast<size_t>(width) * static_cast<size_t>(h));
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint32_t>(i * 2654435761u) % (bits <= 8 ? (1u << bits) : 0xFFFFFFFFu);
  s.data = PackRows(values, width, h, bits, height > 0);
  return s;
}

// A bitmap whose header promises width x height but carries only a few data bytes.
Bytes HugeBitmap(uint16_t bits, uint32_t compression, int32_t width, int32_t height, uint32_t imageSize) {
  BmpFixture s = Bitmap(bits, 1, 1);
  s.width = width;
  s.height = height;
  s.compression = compression;
  s.imageSize = imageSize;
  s.data = Filled(16);
  return BuildBmp(s);
}

Bytes Rle8(const Bytes& data, int32_t width = 4, int32_t height = 3) {
  BmpFixture s = Bitmap(8, 1, 1);
  s.palette.resize(16);
  s.width = width;
  s.height = height;
  s.compression = 1;
  s.data = data;
  return BuildBmp(s);
}

Bytes Rle4(const Bytes& data, int32_t width = 5, int32_t height = 3) {
  BmpFixture s = Bitmap(4, 1, 1);
  s.width = width;
  s.height = height;
  s.compression = 2;
  s.data = data;
  return BuildBmp(s);
}

enum class Expect { kRefused, kEncoded };

struct Row {
  std::string name;
  Bytes bytes;
  Expect expect;
};

bool HasOutputs() {
  for (const auto& entry : fs::directory_iterator(".")) {
    const std::string n = entry.path().filename().string();
    if (n.size() >= 4 && (n.substr(n.size() - 4) == ".rwc" || n.find(".part") != std::string::npos)) return true;
  }
  return false;
}

::testing::AssertionResult SamePixels(const Bytes& original, const std::string& decodedPath) {
  std::unique_ptr<Image> a = ReadImage(original);
  const Bytes back = ReadFileBytes(decodedPath);
  std::unique_ptr<Image> b = ReadImage(back);
  if (!IsValidImage(a.get()) || !IsValidImage(b.get())) return ::testing::AssertionFailure() << "does not load";
  if (a->width != b->width || a->height != b->height) return ::testing::AssertionFailure() << "size differs";
  if (a->pixels != b->pixels) return ::testing::AssertionFailure() << "pixels differ";
  return ::testing::AssertionSuccess();
}

// Runs rwc on one file in a fresh folder and checks the row's outcome.
void CheckEncoderRow(const Row& row) {
  SCOPED_TRACE(row.name);
  ScratchDir dir;
  const std::string input = "in" + std::string(row.expect == Expect::kEncoded ? ".rw" : ".x");
  ASSERT_TRUE(WriteFileBytes(input, row.bytes));
  // No pixel limit: the rows test what the reader itself refuses.
  const ProgramRun r = RunProgram(kRwc, {"/s", "--max-pixels=4611686018427387904", input}, kAddressLimitMb);
  ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
  EXPECT_LT(r.OwnPeakKb(), kPeakBudgetKb);
  if (row.expect == Expect::kRefused) {
    EXPECT_EQ(r.status, 1) << r.err;
    // One line: the read error after the file's name, with the reason when
    // the file is not a raw image that fails to read.
    const std::string said = r.out + r.err;
    EXPECT_EQ(said.rfind("rwc: " + input + ": " + kReadError, 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_FALSE(HasOutputs());
  } else {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists("in.rwc"));
    const ProgramRun d = RunProgram(kUnrwc, {"-o", "back.rw", "in.rwc"}, kAddressLimitMb);
    ASSERT_TRUE(d.exited && d.status == 0) << d.err;
    EXPECT_TRUE(SamePixels(row.bytes, "back.rw"));
  }
}

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(kRwc) && fs::exists(kUnrwc)) << "build rwc and unrwc first"; }
};

TEST_F(HostileInputTest, EveryTruncationOfSmallFilesIsRefused) {
  std::vector<std::pair<std::string, Bytes>> files = {
      {"raw grey with id and ranges", Raw(3, 2, kTypeGrey, {10, 200}, Filled(6), {'i', 'd'})},
      {"raw colour", Raw(2, 2, kTypeColour, {}, Filled(12))},
      {"bmp 24", BuildBmp(Bitmap(24, 2, 2))},
      {"bmp 8 with 4 entries", [] {
         BmpFixture s = Bitmap(8, 3, 2);
         s.palette.resize(4);
         return BuildBmp(s);
       }()},
      {"bmp rle4", Rle4({3, 0x12, 0, 0, 2, 0x34, 0, 1})},
      {"bmp 16", BuildBmp(Bitmap(16, 3, 1))},
  };
  for (const auto& [name, whole] : files) {
    CheckEncoderRow({name + " whole", whole, Expect::kEncoded});
    for (size_t length = 0; length < whole.size(); ++length)
      CheckEncoderRow({name + " cut to " + std::to_string(length), Bytes(whole.begin(), whole.begin() + static_cast<long>(length)),
                       Expect::kRefused});
  }
}

TEST_F(HostileInputTest, MalformedRawHeaders) {
  const Bytes px = Filled(64);
  const std::vector<Row> rows = {
      {"wrong magic", Raw(2, 2, kTypeGrey, {}, Filled(4), {}, 1996), Expect::kRefused},
      {"magic bytes swapped", Raw(2, 2, kTypeGrey, {}, Filled(4), {}, 0xCD07), Expect::kRefused},
      {"type 2", Raw(2, 2, 2, {}, px), Expect::kRefused},
      {"type 3, a compressed file", Raw(2, 2, kTypeCompressed, {0, 9}, px), Expect::kRefused},
      {"type 255", Raw(2, 2, 255, {}, px), Expect::kRefused},
      {"width 0", Raw(0, 2, kTypeGrey, {}, px), Expect::kRefused},
      {"height 0", Raw(2, 0, kTypeGrey, {}, px), Expect::kRefused},
      {"width -1", Raw(-1, 2, kTypeGrey, {}, px), Expect::kRefused},
      {"height -3", Raw(2, -3, kTypeColour, {}, px), Expect::kRefused},
      {"width INT32_MIN", Raw(INT32_MIN, 1, kTypeGrey, {}, px), Expect::kRefused},
      {"width 2^31-1", Raw(INT32_MAX, 1, kTypeGrey, {}, px), Expect::kRefused},
      {"height 2^31-1", Raw(1, INT32_MAX, kTypeColour, {}, px), Expect::kRefused},
      {"2^31-1 squared", Raw(INT32_MAX, INT32_MAX, kTypeColour, {}, px), Expect::kRefused},
      {"65536 x 65536 (wraps to 0)", Raw(65536, 65536, kTypeGrey, {}, px), Expect::kRefused},
      // 0x55555556 x 3 x 3 bytes wraps to 2 in 32 bits.
      {"colour product wraps to 2", Raw(0x55555556, 1, kTypeColour, {}, Filled(2)), Expect::kRefused},
      {"id longer than the file", Bytes{0xCD, 0x07, 0, 255, 'a', 'b'}, Expect::kRefused},
      {"range section past the end", [] {
         Bytes b = Raw(2, 2, kTypeGrey, {}, {});
         b.back() = 200;
         return b;
       }(),
       Expect::kRefused},
      {"pixels one short", Raw(3, 3, kTypeColour, {}, Filled(26)), Expect::kRefused},
      {"two bytes only", Bytes{0xCD, 0x07}, Expect::kRefused},
      {"one byte", Bytes{0xCD}, Expect::kRefused},
      // Range bytes are taken as the file says, even when they lie.
      {"colour ranges that lie", Raw(3, 2, kTypeColour, {200, 200, 200, 10, 10, 10, 100, 50}, Filled(18)),
       Expect::kEncoded},
      {"grey ranges that lie", Raw(4, 3, kTypeGrey, {255, 0}, Filled(12)), Expect::kEncoded},
      {"colour with 3 range bytes", Raw(2, 3, kTypeColour, {1, 2, 3}, Filled(18)), Expect::kEncoded},
      {"trailing bytes after the pixels", [] {
         Bytes b = Raw(2, 2, kTypeGrey, {}, Filled(4));
         b.insert(b.end(), 50, 9);
         return b;
       }(),
       Expect::kEncoded},
  };
  for (const Row& row : rows) CheckEncoderRow(row);
}

TEST_F(HostileInputTest, MalformedBitmaps) {
  auto with = [](BmpFixture s, const std::function<void(BmpFixture&)>& change) {
    change(s);
    return BuildBmp(s);
  };
  const BmpFixture b24 = Bitmap(24, 3, 2), b8 = Bitmap(8, 3, 2), b4 = Bitmap(4, 5, 2), b1 = Bitmap(1, 9, 2);
  const BmpFixture b16 = Bitmap(16, 3, 2), b32 = Bitmap(32, 3, 2);
  Bytes fiftyEight = BuildBmp(b24);
  fiftyEight.resize(58);
  const std::vector<Row> rows = {
      {"58 bytes", fiftyEight, Expect::kRefused},
      {"magic BA", with(b24, [](BmpFixture& s) { s.magic[1] = 'A'; }), Expect::kRefused},
      {"info header 12", with(b24, [](BmpFixture& s) { s.infoHeaderSize = 12; }), Expect::kRefused},
      {"info header 124", with(b24, [](BmpFixture& s) { s.infoHeaderSize = 124; }), Expect::kRefused},
      {"width 0", with(b24, [](BmpFixture& s) { s.width = 0; }), Expect::kRefused},
      {"width -3", with(b24, [](BmpFixture& s) { s.width = -3; }), Expect::kRefused},
      {"height 0", with(b24, [](BmpFixture& s) { s.height = 0; }), Expect::kRefused},
      {"height INT32_MIN", with(b24, [](BmpFixture& s) { s.height = INT32_MIN; }), Expect::kRefused},
      {"width 2^31-1", HugeBitmap(24, 0, INT32_MAX, 1, 0), Expect::kRefused},
      {"height 2^31-1", HugeBitmap(8, 0, 1, INT32_MAX, 0), Expect::kRefused},
      {"height -(2^31-1)", HugeBitmap(32, 0, 2, -INT32_MAX, 0), Expect::kRefused},
      {"65536 x 65536", HugeBitmap(24, 0, 65536, 65536, 0), Expect::kRefused},
      {"row length overflows 32 bits", HugeBitmap(24, 0, 0x55555556, 1, 0), Expect::kRefused},
      {"1 bit, width 2^31-1, image size 16", HugeBitmap(1, 0, INT32_MAX, 4, 16), Expect::kRefused},
      {"rle8 30000 x 30000 from 16 bytes", HugeBitmap(8, 1, 30000, 30000, 16), Expect::kRefused},
      {"rle4 100000 x 100000", HugeBitmap(4, 2, 100000, 100000, 16), Expect::kRefused},
      {"0 bits per pixel", with(b24, [](BmpFixture& s) { s.bitsPerPixel = 0; }), Expect::kRefused},
      {"2 bits per pixel", with(b4, [](BmpFixture& s) { s.bitsPerPixel = 2; }), Expect::kEncoded},
      {"7 bits per pixel", with(b8, [](BmpFixture& s) { s.bitsPerPixel = 7; }), Expect::kRefused},
      {"64 bits per pixel", with(b32, [](BmpFixture& s) { s.bitsPerPixel = 64; }), Expect::kRefused},
      {"24 bits, compression 1, image size 0", with(b24, [](BmpFixture& s) { s.compression = 1; s.imageSize = 0; }),
       Expect::kRefused},
      {"8 bits, compression 2", with(b8, [](BmpFixture& s) { s.compression = 2; }), Expect::kRefused},
      {"8 bits, compression 3", with(b8, [](BmpFixture& s) { s.compression = 3; }), Expect::kRefused},
      {"4 bits, compression 1", with(b4, [](BmpFixture& s) { s.compression = 1; }), Expect::kRefused},
      {"1 bit, compression 1, image size 0", with(b1, [](BmpFixture& s) { s.compression = 1; s.imageSize = 0; }),
       Expect::kRefused},
      // With an image size, the compression field of 1, 16, 24 and 32 bits is not looked at.
      {"1 bit, compression 1, image size given", with(b1, [](BmpFixture& s) { s.compression = 1; }), Expect::kEncoded},
      // Masks are read with compression 3; without, 16 and 32 bits take 5-5-5 and 8-8-8.
      {"16 bits, a zero mask", with(b16, [](BmpFixture& s) { s.masks[1] = 0; s.compression = 3; }), Expect::kRefused},
      {"16 bits, mask past the pixel", with(b16, [](BmpFixture& s) { s.masks[2] = 0x10000; s.compression = 3; }),
       Expect::kRefused},
      {"32 bits, a zero mask", with(b32, [](BmpFixture& s) { s.masks[0] = 0; s.compression = 3; }), Expect::kRefused},
      {"32 bits, all masks zero", with(b32, [](BmpFixture& s) { s.masks = {0, 0, 0}; s.compression = 3; }),
       Expect::kRefused},
      {"16 bits, compression 0, masks ignored", with(b16, [](BmpFixture& s) { s.masks = {0, 0, 0}; }), Expect::kEncoded},
      {"32 bits, masks missing", with(b32, [](BmpFixture& s) { s.writeMasks = false; s.data.resize(8); }),
       Expect::kRefused},
      {"8 bits, data offset 54", with(b8, [](BmpFixture& s) { s.dataOffset = 54; }), Expect::kRefused},
      {"8 bits, data offset 57", with(b8, [](BmpFixture& s) { s.dataOffset = 57; }), Expect::kRefused},
      {"4 bits, data offset 20", with(b4, [](BmpFixture& s) { s.dataOffset = 20; }), Expect::kRefused},
      // One entry read, the indices beyond it take entry 0.
      {"4 bits, data offset 58", with(b4, [](BmpFixture& s) { s.dataOffset = 58; s.palette.resize(1); }),
       Expect::kEncoded},
      {"8 bits, indices beyond 2 entries",
       with(b8, [](BmpFixture& s) {
         s.dataOffset = 62;
         s.palette.erase(s.palette.begin() + 2, s.palette.end());
         const std::vector<uint32_t> indices = {0, 1, 2, 200, 255, 1};
         s.data = PackRows(indices, 3, 2, 8, true);
       }),
       Expect::kEncoded},
      // Uncompressed rows are read from the data offset whatever the image size field says.
      {"24 bits, image size smaller than the rows", with(b24, [](BmpFixture& s) { s.imageSize = 8; }), Expect::kEncoded},
      {"16 bits, image size smaller than the rows", with(b16, [](BmpFixture& s) { s.imageSize = 4; }), Expect::kEncoded},
      {"24 bits, image size beyond the file", with(b24, [](BmpFixture& s) { s.imageSize = 1000; }), Expect::kEncoded},
      {"24 bits, rows beyond the file", with(b24, [](BmpFixture& s) { s.data.pop_back(); }), Expect::kRefused},
      {"32 bits, image size larger than the pixels",
       with(b32, [](BmpFixture& s) {
         s.imageSize = static_cast<uint32_t>(s.data.size() + 40);
         s.trailer = Bytes(40, 3);
       }),
       Expect::kEncoded},
      {"16 bits, image size larger than the pixels",
       with(b16, [](BmpFixture& s) {
         s.imageSize = static_cast<uint32_t>(s.data.size() + 6);
         s.trailer = Bytes(6, 3);
       }),
       Expect::kEncoded},
      // Run-length codes that leave the picture or the data: decoding stops there.
      {"rle8 above the top row", Rle8({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 5, 0, 1}), Expect::kEncoded},
      {"rle8 delta above the top", Rle8({1, 3, 0, 2, 1, 200, 4, 7, 0, 1}), Expect::kEncoded},
      {"rle8 delta far right", Rle8({0, 2, 255, 0, 2, 9, 0, 1}), Expect::kEncoded},
      {"rle8 delta past the end of the data", Rle8({2, 4, 0, 2, 1}), Expect::kEncoded},
      {"rle8 run past the end of the data", Rle8({2, 4, 3}), Expect::kEncoded},
      {"rle8 escape at the end of the data", Rle8({2, 4, 0}), Expect::kEncoded},
      {"rle8 absolute run past the data", Rle8({0, 5, 1, 2}), Expect::kEncoded},
      {"rle8 absolute run beyond the row", Rle8({0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 1}), Expect::kEncoded},
      {"rle8 run beyond the row", Rle8({200, 3, 0, 1}), Expect::kEncoded},
      {"rle8 no end code", Rle8({4, 1, 0, 0, 4, 2, 0, 0, 4, 3}), Expect::kEncoded},
      {"rle8 image size 0", with(BmpFixture{}, [](BmpFixture& s) {
         s = Bitmap(8, 1, 1);
         s.width = 3;
         s.height = 3;
         s.compression = 1;
         s.data = {};
         s.imageSize = 0;
       }),
       Expect::kEncoded},
      {"rle8 image size beyond the file", with(BmpFixture{}, [](BmpFixture& s) {
         s = Bitmap(8, 1, 1);
         s.width = 3;
         s.height = 3;
         s.compression = 1;
         s.data = {3, 1, 0, 1};
         s.imageSize = 400;
       }),
       Expect::kRefused},
      {"rle4 absolute run past the data", Rle4({0, 7, 0x12, 0x34}), Expect::kEncoded},
      {"rle4 above the top row", Rle4({0, 0, 0, 0, 0, 0, 0, 0, 5, 0x77, 0, 1}), Expect::kEncoded},
      {"rle4 delta past the end", Rle4({3, 0x45, 0, 2, 9}), Expect::kEncoded},
  };
  for (const Row& row : rows) CheckEncoderRow(row);
}

TEST_F(HostileInputTest, NamesThatAreNoImage) {
  ScratchDir dir;
  fs::create_directory("folder.rw");
  ProgramRun r = RunProgram(kRwc, {"/s", "folder.rw"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out + r.err, "rwc: folder.rw: File folder.rw not found: Is a directory\n");

  r = RunProgram(kRwc, {"/s", "missing.rw"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out + r.err, "rwc: missing.rw: File missing.rw not found: No such file or directory\n");

  ASSERT_TRUE(WriteFileBytes("void.rw", {}));
  r = RunProgram(kRwc, {"/s", "void.rw"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out + r.err, "rwc: void.rw: " + std::string(kReadError) + ": not a raw, bitmap, PNG or PNM image\n");
  EXPECT_FALSE(HasOutputs());

  if (geteuid() != 0) {
    ASSERT_TRUE(WriteFileBytes("locked.rw", Raw(2, 2, kTypeGrey, {}, Filled(4))));
    fs::permissions("locked.rw", fs::perms::none);
    r = RunProgram(kRwc, {"/s", "locked.rw"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out + r.err, "rwc: locked.rw: File locked.rw not found: Permission denied\n");
    EXPECT_FALSE(HasOutputs());
  }

  // unrwc: one error line for each, and the status of a failed batch.
  ASSERT_TRUE(WriteFileBytes("empty.rwc", {}));
  fs::create_directory("folder.rwc");
  r = RunProgram(kUnrwc, {"empty.rwc", "folder.rwc", "missing.rwc"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("unrwc: empty.rwc: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nunrwc: folder.rwc: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nunrwc: missing.rwc: "), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  EXPECT_FALSE(fs::exists("empty.rw"));
}

// A compressed fixture: a 40 x 40 colour picture with a flat part (zero
// zones), smooth parts and noise, so its file holds a zone block and
// prefix-coded payloads.
Bytes CompressedFixture(int level = 0) {
  std::unique_ptr<Image> image = CreateImage(40, 40, 1);
  std::mt19937 rng(11);
  for (int32_t y = 0; y < 40; ++y)
    for (int32_t x = 0; x < 40; ++x) {
      Pixel& p = image->At(x, y);
      if (y < 16) p = Pixel{{50, 60, 70}};
      else if (x < 20) p = Pixel{{static_cast<uint8_t>(x * 5 + y), static_cast<uint8_t>(y * 3), static_cast<uint8_t>(x + y)}};
      else for (uint8_t& c : p.c) c = static_cast<uint8_t>(rng());
    }
  Bytes raw;
  EXPECT_TRUE(EncodeRawImage(*image, raw));
  ScratchDir dir;
  EXPECT_TRUE(WriteFileBytes("f.rw", raw));
  const ProgramRun r = RunProgram(kRwc, {"/s", "/q=" + std::to_string(level), "f.rw"});
  EXPECT_EQ(r.status, 0) << r.err;
  return ReadFileBytes("f.rwc");
}

// Byte ranges of a compressed file: header, range bytes, the count and sizes,
// the streams, and inside coded streams their code tables.
struct Regions {
  size_t rangeStart = 0, frameStart = 0, streamStart[6] = {};
  std::vector<std::pair<size_t, size_t>> codeTables;  // [begin, end) of prefix-coded streams' tables
};

Regions FindRegions(const Bytes& f) {
  Regions g;
  g.rangeStart = 22;
  g.frameStart = 22 + f[21];
  const size_t count = f[g.frameStart];
  size_t at = g.frameStart + 1 + 4 * count;
  for (size_t i = 0; i < count && i < 5; ++i) {
    g.streamStart[i] = at;
    at += LoadLe32(&f[g.frameStart + 1 + 4 * i]);
  }
  g.streamStart[5] = at;
  // Symbol counts are in the parameter stream after its flags byte.
  for (size_t k = 0; k < 4; ++k) {
    const size_t c = g.streamStart[k + 1] - g.streamStart[k];
    const int64_t n = static_cast<int32_t>(LoadLe32(&f[g.streamStart[4] + 1 + 4 * k]));
    if (c < 2 || static_cast<int64_t>(c) >= n) continue;
    // The header byte, the rank table and, for an explicit code, its table.
    const uint8_t head = f[g.streamStart[k]];
    const size_t ranks = static_cast<size_t>(head >> 5 ? RankedCount(head >> 5) : 0);
    g.codeTables.push_back({g.streamStart[k], g.streamStart[k] + 1 + ranks + ((head & 31) == 0 ? 128 : 0)});
  }
  return g;
}

void FixChecksum(Bytes& f) {
  const size_t start = 22 + f[21];
  f.back() = SumBytes(&f[start], f.size() - start - 1, 0);
}

// Runs unrwc -t over named files and checks that it neither crashed nor used
// much memory, and that every file was either decoded or named on exactly one
// error line. Returns the names that failed.
std::set<std::string> DecodeBatch(const std::vector<std::string>& names, bool testOnly, long budgetKb = kPeakBudgetKb) {
  std::vector<std::string> args;
  if (testOnly) args.push_back("-t");
  args.insert(args.end(), names.begin(), names.end());
  const ProgramRun r = RunProgram(kUnrwc, args, kAddressLimitMb);
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err.substr(0, 4000);
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err.substr(0, 4000);
  EXPECT_LT(r.OwnPeakKb(), budgetKb);
  std::set<std::string> failed;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) {
    const size_t colon = line.find(": ", 7);
    EXPECT_EQ(line.rfind("unrwc: ", 0), 0u) << line;
    if (colon == std::string::npos) continue;
    EXPECT_TRUE(failed.insert(line.substr(7, colon - 7)).second) << "named twice: " << line;
  }
  size_t oks = 0;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) oks += line.find(": ok, ") != std::string::npos;
  if (testOnly) {
    EXPECT_EQ(oks + failed.size(), names.size()) << r.out << r.err.substr(0, 2000);
  }
  EXPECT_EQ(r.status, failed.empty() ? 0 : 1);
  return failed;
}

// Damages a good compressed file at the given offsets (truncated there, one
// byte flipped there, with and without the checksum set right) and checks
// what unrwc makes of every damaged copy.
void CheckDamagedFiles(const Bytes& good, const std::vector<size_t>& offsets) {
  const Regions regions = FindRegions(good);
  ScratchDir dir;
  // Files whose width or height was changed announce up to a few hundred
  // million pixels; they go in their own batch (see below).
  std::vector<std::string> mustFail, mayDecode, resized;
  auto add = [&](std::vector<std::string>& list, const std::string& name, const Bytes& bytes) {
    ASSERT_TRUE(WriteFileBytes(name, bytes));
    list.push_back(name);
  };
  for (size_t length : offsets)
    add(mustFail, "cut" + std::to_string(length) + ".rwc", Bytes(good.begin(), good.begin() + static_cast<long>(length)));
  {
    Bytes longer = good;
    longer.push_back(0);
    add(mustFail, "longer.rwc", longer);
  }
  // Every byte flipped, once with the checksum left as it was and once set
  // right so that the damage reaches the decoders behind the container.
  for (size_t at : offsets) {
    Bytes b = good;
    b[at] ^= 0xA5;
    const bool covered = at >= regions.frameStart && at + 1 < good.size();  // the checksum sees it
    const bool size = at >= 8 && at < 16;
    const bool checksum = at + 1 == good.size();
    add(covered || checksum ? mustFail : size ? resized : mayDecode, "flip" + std::to_string(at) + ".rwc", b);
    if (covered) {
      FixChecksum(b);
      add(mayDecode, "flipfixed" + std::to_string(at) + ".rwc", b);
    }
    b = good;
    b[at] ^= 0x01;
    if (at >= regions.frameStart && at + 1 < good.size()) FixChecksum(b);
    add(size ? resized : mayDecode, "bit" + std::to_string(at) + ".rwc", b);
  }
  // Sizes far beyond the file, stream counts outside 5.
  for (size_t k = 0; k < 5; ++k)
    for (uint32_t size : {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, static_cast<uint32_t>(good.size())}) {
      Bytes b = good;
      const size_t at = regions.frameStart + 1 + 4 * k;
      for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
      FixChecksum(b);
      add(mustFail, "size" + std::to_string(k) + "_" + std::to_string(size) + ".rwc", b);
    }
  for (uint8_t count : {0, 1, 4, 6, 10, 11, 200, 255}) {
    Bytes b = good;
    b[regions.frameStart] = count;
    FixChecksum(b);
    add(mustFail, "count" + std::to_string(count) + ".rwc", b);
  }
  std::vector<std::string> all = mustFail;
  all.insert(all.end(), mayDecode.begin(), mayDecode.end());
  const std::set<std::string> failed = DecodeBatch(all, true);
  for (const std::string& n : mustFail) EXPECT_TRUE(failed.count(n)) << n << " was accepted";
  // A flip in a code table or a payload with the checksum set right must
  // still be found by the decoder or decode to some image; the tables above
  // saw both. Some flips of the parameter stream must be caught.
  size_t caughtInParameters = 0;
  for (size_t at = regions.streamStart[4]; at < regions.streamStart[5]; ++at)
    caughtInParameters += failed.count("flipfixed" + std::to_string(at) + ".rwc");
  EXPECT_GT(caughtInParameters, 0u);

  // A header announcing a huge image over the fixture's small streams. The
  // zone block can describe any number of removed cells in a few bytes, so
  // the decoder must take one byte per announced cell to check it; it takes
  // no more, and fails cleanly. Without the sanitizers the address space is
  // limited, so the largest headers end in "out of memory".
  std::vector<std::pair<int32_t, int32_t>> huge = {{INT32_MAX, 1}, {1, INT32_MAX}, {0, 40}, {-40, 40}, {30000, 30000}};
#if !RWC_ADDRESS_SANITIZER
  huge.push_back({65535, 32768});
  huge.push_back({46340, 46340});
#endif
  std::vector<std::string> hugeFail;
  for (auto [w, h] : huge) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) {
      b[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(w) >> (8 * i));
      b[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(h) >> (8 * i));
    }
    add(hugeFail, "huge" + std::to_string(w) + "x" + std::to_string(h) + ".rwc", b);
  }
  // One byte per cell, with room for a sanitizer's shadow of it.
  constexpr long kOneBytePerCellKb = 30000L * 30000L / 1024 * 5 / 4 + kPeakBudgetKb;
  const std::set<std::string> hugeFailed = DecodeBatch(hugeFail, true, kOneBytePerCellKb);
  for (const std::string& n : hugeFail) EXPECT_TRUE(hugeFailed.count(n)) << n << " was accepted";
  DecodeBatch(resized, true, kOneBytePerCellKb);

  // Without -t, nothing is left behind for the files that failed.
  const std::vector<std::string> some(mustFail.begin(), mustFail.begin() + 40);
  DecodeBatch(some, false);
  for (const auto& entry : fs::directory_iterator(".")) {
    const std::string n = entry.path().filename().string();
    EXPECT_FALSE(n.size() > 3 && n.substr(n.size() - 3) == ".rw") << n;
    EXPECT_EQ(n.find(".part"), std::string::npos) << n;
  }
}

std::vector<size_t> EveryOffset(size_t size) {
  std::vector<size_t> all(size);
  for (size_t i = 0; i < size; ++i) all[i] = i;
  return all;
}

TEST_F(HostileInputTest, DamagedCompressedFiles) {
  const Bytes good = CompressedFixture();
  ASSERT_GT(good.size(), 200u);
  const Regions regions = FindRegions(good);
  ASSERT_EQ(good[regions.frameStart], 5);
  ASSERT_FALSE(regions.codeTables.empty()) << "the fixture should hold a prefix-coded stream";
  ASSERT_TRUE(good[2] & kFlagAuxiliaryGrew) << "the fixture should hold a zone block";
  CheckDamagedFiles(good, EveryOffset(good.size()));
}

// The same damage to a file of the alternative path (levels 1 to 9), at a
// level with per-tile choices: every byte up to the payloads, then every
// third byte.
TEST_F(HostileInputTest, DamagedFilesOfTheAlternativePath) {
  const Bytes good = CompressedFixture(6);
  ASSERT_GT(good.size(), 200u);
  const Regions regions = FindRegions(good);
  ASSERT_EQ(good[regions.frameStart], 5);
  std::set<size_t> offsets;
  for (size_t at = 0; at < good.size(); at += at < regions.streamStart[0] + 8 ? 1 : 3) offsets.insert(at);
  for (size_t at = regions.streamStart[3]; at < good.size(); ++at) offsets.insert(at);  // stream 3, parameters, checksum
  CheckDamagedFiles(good, std::vector<size_t>(offsets.begin(), offsets.end()));
}

// A paletted photograph codes its indices with an explicit code table. Every
// byte up to the end of the first payload's table is damaged, then every
// 61st byte of the rest.
TEST_F(HostileInputTest, DamagedCodeTables) {
  const std::string corpus = CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus";
  Bytes good;
  {
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes("n.bmp", ReadFileBytes(corpus + "/newtons.bmp")));
    const ProgramRun r = RunProgram(kRwc, {"/s", "n.bmp"});
    ASSERT_EQ(r.status, 0) << r.err;
    good = ReadFileBytes("n.rwc");
  }
  const Regions regions = FindRegions(good);
  std::set<size_t> offsets;
  size_t tableEnd = 0;
  for (auto [begin, end] : regions.codeTables)
    if (end - begin > 128) tableEnd = std::max(tableEnd, end);
  ASSERT_GT(tableEnd, 0u) << "the fixture should hold an explicit code table";
  for (size_t at = 0; at < good.size(); at += at < tableEnd + 16 ? 1 : 61) offsets.insert(at);
  for (size_t at = regions.streamStart[4]; at < good.size(); ++at) offsets.insert(at);  // parameters, checksum
  CheckDamagedFiles(good, std::vector<size_t>(offsets.begin(), offsets.end()));
}

// The parameter stream of a file may claim any symbol count for a constant
// stream, which decodes from a single byte. The decoder must not take more
// memory for it than the announced image can need.
TEST_F(HostileInputTest, ConstantStreamsCannotClaimMoreThanTheImageHolds) {
  auto file = [](int32_t w, int32_t h, int32_t auxCount, uint8_t flags) {
    StreamSet set;
    set.count = 5;
    for (int k = 0; k < 4; ++k) set[k] = {0};
    Bytes params = {0};
    AppendLe32(params, static_cast<uint32_t>(w * h));
    AppendLe32(params, static_cast<uint32_t>(w * h));
    AppendLe32(params, static_cast<uint32_t>(w * h));
    AppendLe32(params, static_cast<uint32_t>(auxCount));
    set[4] = params;
    Bytes out;
    AppendFileHeader(out, flags, w, h, kCompressedType, 2);
    out.push_back(0);
    out.push_back(0);
    AppendStreamSet(set, out);
    return out;
  };
  ScratchDir dir;
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"tiny_huge_aux.rwc", file(1, 1, (1 << 30) - 1, 0)},
      {"small_huge_aux.rwc", file(40, 30, 1 << 29, 0)},
      {"zones_huge_aux.rwc", file(40, 30, 1 << 29, kFlagAuxiliaryGrew)},
  };
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) {
    ASSERT_TRUE(WriteFileBytes(name, bytes));
    names.push_back(name);
  }
  const ProgramRun r = RunProgram(kUnrwc, [&] {
    std::vector<std::string> a = {"-t"};
    a.insert(a.end(), names.begin(), names.end());
    return a;
  }(), kAddressLimitMb);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.OwnPeakKb(), kPeakBudgetKb);
  for (const std::string& n : names)
    EXPECT_NE(r.err.find("unrwc: " + n + ": " + DecodeStatusText(DecodeStatus::kBadParameters) + "\n"), std::string::npos)
        << r.err;
}

}  // namespace
