// rwc writing to a disk that fills up, and debug images that cannot be
// written. A failed output never leaves a partial file nor damages an older
// one; any failed write of an output is reported with the file, the output
// and the system's reason and stops the batch; a debug image that cannot be
// written is reported and the batch goes on.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/run_program.h"
#include "image/image.h"
#include "image/raw_image.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

const std::string kRwc = RWC_BINARY_DIR "/app/rwc";
const std::string kUnrwc = RWC_BINARY_DIR "/app/unrwc";
constexpr const char* kWriteError = "Write error";
constexpr const char* kOpenError = "Ошибка открытия выходного файла";

using Bytes = std::vector<uint8_t>;

// A raw image: smooth (compresses to well under a page) or noise (does not compress).
Bytes RawImage(int32_t w, int32_t h, bool noise, uint32_t seed) {
  std::unique_ptr<Image> image = CreateImage(w, h, 1);
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      Pixel& p = image->At(x, y);
      for (int k = 0; k < 3; ++k)
        p.c[k] = noise ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(x * (k + 1) + y * 2);
    }
  Bytes out;
  EXPECT_TRUE(EncodeRawImage(*image, out));
  return out;
}

// A small memory file system mounted for the test (needs root); the test is
// skipped where it cannot be mounted. rwc runs inside it, since its outputs go
// beside inputs named without a folder.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& path) : path_(path) {
    fs::create_directory(path_);
    mounted_ = geteuid() == 0 && mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=96k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  // Sends the debug images that rwc writes into its working folder to
  // /dev/null, so that they take no room on the disk.
  void DiscardDebugImages() {
    for (const char* name : {"dec_a.rw", "dec_ai.rw", "maski.rw", "dec_m.rw", "zero.rw"})
      fs::create_symlink("/dev/null", path_ + "/" + name);
  }
  // Fills the disk until only keepBytes are free (0: completely full).
  void FillLeaving(uint64_t keepBytes) {
    struct statvfs st{};
    ASSERT_EQ(statvfs(path_.c_str(), &st), 0);
    const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_bsize;
    ASSERT_GE(free, keepBytes);
    Bytes filler(static_cast<size_t>(free - keepBytes), 0xEE);
    WriteFileBytes(path_ + "/filler", filler);  // may come up short when keepBytes is 0
    if (keepBytes == 0) {
      // Top up whatever rounding left.
      FILE* f = std::fopen((path_ + "/filler2").c_str(), "wb");
      if (f) {
        const Bytes page(4096, 0xEE);
        while (std::fwrite(page.data(), 1, page.size(), f) == page.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
      }
    }
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Runs rwc with dir as its working folder.
ProgramRun RunRwcIn(const std::string& dir, const std::vector<std::string>& args) {
  const fs::path back = fs::current_path();
  fs::current_path(dir);
  ProgramRun r = RunProgram(kRwc, args);
  fs::current_path(back);
  return r;
}

bool NoPartialFiles(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().find(".part") != std::string::npos) return false;
  return true;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The pixels of a compressed file decode to those of the raw original.
::testing::AssertionResult DecodesTo(const std::string& rwc, const Bytes& original) {
  const ProgramRun d = RunProgram(kUnrwc, {"-f", "-o", "check.rw", rwc});
  if (!d.exited || d.status != 0) return ::testing::AssertionFailure() << rwc << ": " << d.err;
  std::unique_ptr<Image> a = ReadImage(original);
  const Bytes back = ReadFileBytes("check.rw");
  std::unique_ptr<Image> b = ReadImage(back);
  fs::remove("check.rw");
  if (!a || !b || a->pixels != b->pixels) return ::testing::AssertionFailure() << rwc << " does not decode to its input";
  return ::testing::AssertionSuccess();
}

class FailingOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(kRwc) && fs::exists(kUnrwc)) << "build rwc and unrwc first"; }
  ScratchDir dir_;
};

// The disk fills while a large file's streams are written: the batch stops
// there with the reason, its older output stays, the file before it is
// written and the one after it is not.
TEST_F(FailingOutputTest, DiskFullWhileWritingStreamsStopsTheBatch) {
  SmallDisk disk("disk");
  if (!disk.Mounted()) GTEST_SKIP() << "needs root to mount a small disk";
  const Bytes a = RawImage(20, 20, false, 1), b = RawImage(60, 60, true, 2), c = RawImage(24, 16, false, 3);
  ASSERT_TRUE(WriteFileBytes("disk/a.rw", a));
  ASSERT_TRUE(WriteFileBytes("disk/b.rw", b));
  ASSERT_TRUE(WriteFileBytes("disk/c.rw", c));
  const Bytes older(100, 0x5A);
  ASSERT_TRUE(WriteFileBytes("disk/b.rwc", older));
  // Room for two small outputs (one page each), not for b's 10 kilobytes.
  disk.DiscardDebugImages();
  disk.FillLeaving(8192);

  const ProgramRun r = RunRwcIn("disk", {"a.rw", "b.rw", "c.rw"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "rwc: b.rw: " + std::string(kWriteError) + ": b.rwc: No space left on device\n");
  EXPECT_EQ(ReadFileBytes("disk/b.rwc"), older);
  EXPECT_TRUE(NoPartialFiles("disk"));
  EXPECT_TRUE(DecodesTo("disk/a.rwc", a));
  EXPECT_FALSE(fs::exists("disk/c.rwc"));
  EXPECT_EQ(r.out.find("Files encoded"), std::string::npos);  // no summary after a stop
}

// A disk without room for a single page: the header cannot be written, so
// the batch stops there; the output of the file before stays, an older output
// of the failing file stays, the file after is not encoded.
TEST_F(FailingOutputTest, DiskFullWhileWritingTheHeaderStopsTheBatch) {
  SmallDisk disk("disk");
  if (!disk.Mounted()) GTEST_SKIP() << "needs root to mount a small disk";
  const Bytes a = RawImage(20, 20, false, 4), b = RawImage(16, 16, false, 5), c = RawImage(8, 8, false, 6);
  ASSERT_TRUE(WriteFileBytes("disk/a.rw", a));
  ASSERT_TRUE(WriteFileBytes("disk/b.rw", b));
  ASSERT_TRUE(WriteFileBytes("disk/c.rw", c));
  const Bytes older(50, 0x33);
  ASSERT_TRUE(WriteFileBytes("disk/b.rwc", older));
  disk.DiscardDebugImages();
  disk.FillLeaving(4096);  // a's output takes the last page

  const ProgramRun r = RunRwcIn("disk", {"/s", "a.rw", "b.rw", "c.rw"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "rwc: b.rw: " + std::string(kWriteError) + ": b.rwc: No space left on device\n");
  EXPECT_EQ(r.out.find("Files encoded"), std::string::npos);  // no summary after a stop
  EXPECT_TRUE(DecodesTo("disk/a.rwc", a));
  EXPECT_EQ(ReadFileBytes("disk/b.rwc"), older);
  EXPECT_FALSE(fs::exists("disk/c.rwc"));
  EXPECT_TRUE(NoPartialFiles("disk"));
}

// The same stop with the disk full from the start: nothing is created.
TEST_F(FailingOutputTest, FullDiskLeavesNothingBehind) {
  SmallDisk disk("disk");
  if (!disk.Mounted()) GTEST_SKIP() << "needs root to mount a small disk";
  const Bytes a = RawImage(10, 10, false, 7);
  ASSERT_TRUE(WriteFileBytes("disk/a.rw", a));
  disk.DiscardDebugImages();
  disk.FillLeaving(0);
  const ProgramRun r = RunRwcIn("disk", {"/s", "a.rw"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "rwc: a.rw: " + std::string(kWriteError) + ": a.rwc: No space left on device\n");
  EXPECT_FALSE(fs::exists("disk/a.rwc"));
  EXPECT_TRUE(NoPartialFiles("disk"));
}

// unrwc on a full disk: the file fails on one line, an older output it was
// told to replace stays as it was, the next file is still decoded.
TEST_F(FailingOutputTest, DecoderOnAFullDiskKeepsOlderOutputs) {
  SmallDisk disk("disk");
  if (!disk.Mounted()) GTEST_SKIP() << "needs root to mount a small disk";
  const Bytes big = RawImage(60, 60, true, 12), small = RawImage(4, 4, false, 13);
  ASSERT_TRUE(WriteFileBytes("big.rw", big));
  ASSERT_TRUE(WriteFileBytes("small.rw", small));
  ASSERT_EQ(RunProgram(kRwc, {"/s", "big.rw", "small.rw"}).status, 0);
  fs::copy_file("big.rwc", "disk/big.rwc");
  fs::copy_file("small.rwc", "disk/small.rwc");
  const Bytes older(30, 0x44);
  ASSERT_TRUE(WriteFileBytes("disk/big.rw", older));
  disk.FillLeaving(4096);  // room for the small image only

  const fs::path back = fs::current_path();
  fs::current_path("disk");
  const ProgramRun r = RunProgram(kUnrwc, {"-f", "big.rwc", "small.rwc"});
  fs::current_path(back);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("unrwc: big.rwc: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(ReadFileBytes("disk/big.rw"), older);
  EXPECT_TRUE(NoPartialFiles("disk"));
  std::unique_ptr<Image> a = ReadImage(small);
  const Bytes decoded = ReadFileBytes("disk/small.rw");
  std::unique_ptr<Image> b = ReadImage(decoded);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pixels, b->pixels);
}

// Debug images (asked for with /d) land in the current directory. Where one
// cannot be written (a folder holds its name) the message is shown for every
// image and the batch goes on; a symlink at a debug image's name (here to a
// device that is always full) is replaced, never followed.
TEST_F(FailingOutputTest, DebugImagesThatCannotBeWrittenDoNotStopTheBatch) {
  const Bytes a = RawImage(40, 40, false, 8), b = RawImage(30, 20, true, 9);
  ASSERT_TRUE(WriteFileBytes("a.rw", a));
  ASSERT_TRUE(WriteFileBytes("b.rw", b));
  fs::create_directory("dec_a.rw");
  fs::create_directory("maski.rw");
  if (fs::exists("/dev/full")) fs::create_symlink("/dev/full", "dec_m.rw");

  const ProgramRun r = RunProgram(kRwc, {"/s", "/d", "a.rw", "b.rw"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.out + r.err, kOpenError), 4u) << r.out << r.err;
  EXPECT_EQ(Count(r.err, "rwc: a.rw: " + std::string(kOpenError) + ": dec_a.rw: Is a directory\n"), 1u) << r.err;
  EXPECT_EQ(Count(r.err, "rwc: b.rw: " + std::string(kOpenError) + ": maski.rw: Is a directory\n"), 1u) << r.err;
  EXPECT_EQ(Count(r.out + r.err, kWriteError), 0u) << r.out << r.err;
  EXPECT_TRUE(fs::is_directory("dec_a.rw"));
  if (fs::exists("/dev/full")) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("dec_m.rw")));
    EXPECT_TRUE(ReadImage(ReadFileBytes("dec_m.rw")) != nullptr);
  }
  EXPECT_TRUE(NoPartialFiles("."));
  EXPECT_TRUE(DecodesTo("a.rwc", a));
  EXPECT_TRUE(DecodesTo("b.rwc", b));
}

// An output that cannot be created stops the batch with its message; the
// outputs already written stay.
TEST_F(FailingOutputTest, OutputThatCannotBeCreatedStopsTheBatch) {
  const Bytes a = RawImage(12, 12, false, 10), b = RawImage(12, 12, false, 11);
  ASSERT_TRUE(WriteFileBytes("a.rw", a));
  ASSERT_TRUE(WriteFileBytes("b.rw", b));
  ASSERT_TRUE(WriteFileBytes("c.rw", a));
  fs::create_directory("b.rwc");
  const ProgramRun r = RunProgram(kRwc, {"/s", "a.rw", "b.rw", "c.rw"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "rwc: b.rw: " + std::string(kOpenError) + ": b.rwc: Is a directory\n");
  EXPECT_TRUE(DecodesTo("a.rwc", a));
  EXPECT_TRUE(fs::is_directory("b.rwc"));
  EXPECT_FALSE(fs::exists("c.rwc"));
  EXPECT_TRUE(NoPartialFiles("."));
}

}  // namespace
