// The built programs in hostile folders: symlinks at every name they write,
// FIFOs and huge non-images as inputs, a file-size limit that makes a write
// fail after the header, an address-space limit that makes memory run out,
// images above the pixel limit. Every row states the exit status, the
// message and what the folder holds afterwards; nothing outside the folder
// may change and no temporary file may stay.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/run_program.h"
#include "image/image.h"
#include "image/raw_image.h"
#include "platform/console_platform.h"
#include "platform/file.h"
#include "platform/safe_output.h"
#include "rwc/codec.h"
#include "support/bmp_fixture.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

const std::string kRwc = RWC_BINARY_DIR "/app/rwc";
const std::string kUnrwc = RWC_BINARY_DIR "/app/unrwc";
constexpr const char* kOpenError = "Ошибка открытия выходного файла";

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

Bytes Raw(int32_t w, int32_t h, bool colour, uint32_t seed, bool flat = false) {
  std::unique_ptr<Image> image = CreateImage(w, h, colour ? 1 : 0);
  std::mt19937 rng(seed);
  for (Pixel& p : image->pixels) {
    for (int c = 0; c < 3; ++c) p.c[c] = flat ? static_cast<uint8_t>(40 * c + 7) : static_cast<uint8_t>(rng());
    if (!colour) p.c[1] = p.c[2] = p.c[0];
  }
  Bytes out;
  EXPECT_TRUE(EncodeRawImage(*image, out));
  return out;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Every entry of the folder with its kind: "name" for a regular file, "name/"
// for a folder, "name@" for a symlink, "name|" for a FIFO.
Names Listing(const std::string& folder = ".") {
  Names out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const fs::file_status st = fs::symlink_status(e.path());
    std::string n = e.path().filename().string();
    if (fs::is_symlink(st)) n += "@";
    else if (fs::is_directory(st)) n += "/";
    else if (fs::is_fifo(st)) n += "|";
    out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A folder outside the working folder whose file must never change.
struct Victim {
  explicit Victim(const ScratchDir& dir) : folder(dir.Path() + "-victim"), file(folder + "/precious") {
    fs::create_directories(folder);
    EXPECT_TRUE(WriteFileBytes(file, content));
  }
  ~Victim() { fs::remove_all(folder); }
  bool Untouched() const { return ReadFileBytes(file) == content && Listing(folder) == Names{"precious"}; }
  std::string folder, file;
  Bytes content = Bytes(300, 0x42);
};

struct FolderCase {
  std::string name;
  std::function<void(const Victim&)> prepare;  // makes the folder hostile
  std::string program;
  std::vector<std::string> args;
  int status;
  std::string err;       // the whole of stderr
  Names listing;         // the working folder afterwards
  ChildLimits limits = {};
  long addressLimitMb = 0;
};

void CheckFolderCase(const FolderCase& c) {
  SCOPED_TRACE(c.name);
  ScratchDir dir;
  Victim victim(dir);
  ASSERT_TRUE(WriteFileBytes("a.rw", Raw(24, 20, true, 1)));
  c.prepare(victim);
  const ProgramRun r = RunProgram(c.program, c.args, c.addressLimitMb, c.limits);
  ASSERT_TRUE(r.exited) << "signal " << r.signal << " (14: hung until the alarm)\n" << r.err;
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(Listing(), c.listing);
  EXPECT_TRUE(victim.Untouched());
  // Whatever the program wrote is what it should have written.
  if (r.status == 0 && fs::is_regular_file(fs::symlink_status("a.rwc")) && c.program == kRwc) {
    const ProgramRun d = RunProgram(kUnrwc, {"-t", "a.rwc"});
    EXPECT_EQ(d.status, 0) << d.err;
  }
}

void Link(const std::string& target, const std::string& name) { fs::create_symlink(target, name); }

TEST(HostileFolderTest, EncoderNeverFollowsASymlink) {
  const std::vector<FolderCase> cases = {
      {"symlink at the output", [](const Victim& v) { Link(v.file, "a.rwc"); }, kRwc, {"/s", "a.rw"}, 0, "",
       {"a.rw", "a.rwc"}},
      {"dangling symlink at the output", [](const Victim& v) { Link(v.folder + "/new", "a.rwc"); }, kRwc,
       {"/s", "a.rw"}, 0, "", {"a.rw", "a.rwc"}},
      {"symlink at the old temporary name", [](const Victim& v) { Link(v.file, "a.rwc.part"); }, kRwc,
       {"/s", "a.rw"}, 0, "", {"a.rw", "a.rwc", "a.rwc.part@"}},
      {"dangling symlink at the old temporary name", [](const Victim& v) { Link(v.folder + "/new", "a.rwc.part"); },
       kRwc, {"/s", "a.rw"}, 0, "", {"a.rw", "a.rwc", "a.rwc.part@"}},
      {"symlinks at every debug name, without /d",
       [](const Victim& v) {
         for (const char* n : {"dec_a.rw", "dec_ai.rw", "maski.rw", "dec_m.rw", "zero.rw"}) Link(v.file, n);
       },
       kRwc, {"/s", "a.rw"}, 0, "",
       {"a.rw", "a.rwc", "dec_a.rw@", "dec_ai.rw@", "dec_m.rw@", "maski.rw@", "zero.rw@"}},
      {"symlinks at every debug name, with /d",
       [](const Victim& v) {
         for (const char* n : {"dec_a.rw", "dec_ai.rw", "maski.rw", "dec_m.rw"}) Link(v.file, n);
         Link(v.folder + "/new", "zero.rw");
         ASSERT_TRUE(WriteFileBytes("flat.rw", Raw(80, 80, true, 2, true)));
       },
       kRwc, {"/s", "/d", "a.rw", "flat.rw"}, 0, "",
       {"a.rw", "a.rwc", "dec_a.rw", "dec_ai.rw", "dec_m.rw", "flat.rw", "flat.rwc", "maski.rw", "zero.rw"}},
      {"symlink as the output folder's output", [](const Victim& v) {
         fs::create_directory("out");
         Link(v.file, "out/a.rwc");
       },
       kRwc, {"/s", "-o", "out", "a.rw"}, 0, "", {"a.rw", "out/"}},
      {"symlink at the decoder's output, -f",
       [](const Victim& v) {
         ASSERT_EQ(RunProgram(kRwc, {"/s", "a.rw"}).status, 0);
         fs::rename("a.rw", "orig.rw");
         Link(v.file, "a.rw");
       },
       kUnrwc, {"-f", "a.rwc"}, 0, "", {"a.rw", "a.rwc", "orig.rw"}},
      {"symlink at the decoder's output, no -f",
       [](const Victim& v) {
         ASSERT_EQ(RunProgram(kRwc, {"/s", "a.rw"}).status, 0);
         fs::remove("a.rw");
         Link(v.file, "a.rw");
       },
       kUnrwc, {"a.rwc"}, 1, "unrwc: a.rwc: a.rw exists (use -f to overwrite)\n", {"a.rw@", "a.rwc"}},
      {"dangling symlink at the decoder's old temporary name",
       [](const Victim& v) {
         ASSERT_EQ(RunProgram(kRwc, {"/s", "a.rw"}).status, 0);
         fs::remove("a.rw");
         Link(v.folder + "/new", "a.rw.part");
       },
       kUnrwc, {"a.rwc"}, 0, "", {"a.rw", "a.rw.part@", "a.rwc"}},
  };
  for (const FolderCase& c : cases) CheckFolderCase(c);
}

TEST(HostileFolderTest, InputsThatAreNoImageNeverHang) {
  ChildLimits quick;
  quick.timeoutSeconds = 20;
  const std::vector<FolderCase> cases = {
      {"FIFO named like an image", [](const Victim&) { ASSERT_EQ(mkfifo("x.rw", 0600), 0); }, kRwc,
       {"/s", "x.rw", "a.rw"}, 1, "rwc: x.rw: File x.rw not found: not a regular file\n", {"a.rw", "x.rw|"}, quick},
      {"FIFO named like a compressed file", [](const Victim&) { ASSERT_EQ(mkfifo("x.rwc", 0600), 0); }, kUnrwc,
       {"x.rwc"}, 1, "unrwc: x.rwc: not a regular file\n", {"a.rw", "x.rwc|"}, quick},
      {"device", [](const Victim&) {}, kRwc, {"/s", "/dev/zero"}, 1,
       "rwc: /dev/zero: File /dev/zero not found: not a regular file\n", {"a.rw"}, quick},
      // A sparse file of 3 GB: refused after its first bytes, never read
      // whole (the address space could not hold it).
      {"3 GB non-image",
       [](const Victim&) {
         const int fd = open("huge.rw", O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(ftruncate(fd, INT64_C(3) << 30), 0);
         close(fd);
       },
       kRwc, {"/s", "huge.rw"}, 1,
       "rwc: huge.rw: Error of reading file or file is incomatible format: not a raw, bitmap, PNG or PNM image\n",
       {"a.rw", "huge.rw"}, quick, 512},
      {"3 GB non-compressed file to the decoder",
       [](const Victim&) {
         const int fd = open("huge.rwc", O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(ftruncate(fd, INT64_C(3) << 30), 0);
         close(fd);
       },
       kUnrwc, {"huge.rwc"}, 1, "unrwc: huge.rwc: not a compressed image (wrong magic number)\n", {"a.rw", "huge.rwc"},
       quick, 512},
  };
  for (const FolderCase& c : cases) CheckFolderCase(c);
}

// A header that promises an enormous image: refused from the header alone
// at the default limit, and a small image refused at a low limit.
TEST(HostileFolderTest, PixelLimits) {
  BmpFixture bomb;
  bomb.width = 30000;
  bomb.height = 30000;
  bomb.bitsPerPixel = 8;
  bomb.compression = 1;
  bomb.palette = GreyPalette(256);
  bomb.data = {0, 1};
  // The decoder counts the image's working memory and one copy of the file:
  // the file the cases below make from a.rw, made here once to learn its size.
  int64_t need = 0;
  {
    ScratchDir probe;
    ASSERT_TRUE(WriteFileBytes("a.rw", Raw(24, 20, true, 1)));
    ASSERT_EQ(RunProgram(kRwc, {"/s", "a.rw"}).status, 0);
    need = DecodeMemoryEstimate(24, 20) + static_cast<int64_t>(fs::file_size("a.rwc"));
  }
  Bytes rwcBomb;  // a compressed file's header announcing 46340 x 46340
  AppendFileHeader(rwcBomb, 0, 46340, 46340, 3, 2);
  rwcBomb.insert(rwcBomb.end(), {0, 255, 0});
  const std::vector<FolderCase> cases = {
      {"RLE bitmap of 900 megapixels", [&](const Victim&) { ASSERT_TRUE(WriteFileBytes("bomb.bmp", BuildBmp(bomb))); },
       kRwc, {"/s", "bomb.bmp"}, 1,
       "rwc: bomb.bmp: The image of 30000x30000 pixels is larger than the limit of 268435456 pixels "
       "(--max-pixels=N sets it)\n",
       {"a.rw", "bomb.bmp"}},
      {"small image at a low limit", [](const Victim&) {}, kRwc, {"/s", "--max-pixels=100", "a.rw"}, 1,
       "rwc: a.rw: The image of 24x20 pixels is larger than the limit of 100 pixels (--max-pixels=N sets it)\n",
       {"a.rw"}},
      {"compressed file of 2 gigapixels", [&](const Victim&) { ASSERT_TRUE(WriteFileBytes("bomb.rwc", rwcBomb)); },
       kUnrwc, {"bomb.rwc"}, 1,
       "unrwc: bomb.rwc: the image of 46340x46340 pixels is larger than the limit of 268435456 pixels "
       "(--max-pixels=N sets it)\n",
       {"a.rw", "bomb.rwc"}},
      {"compressed file at a low limit",
       [](const Victim&) {
         ASSERT_EQ(RunProgram(kRwc, {"/s", "a.rw"}).status, 0);
         fs::remove("a.rw");
       },
       kUnrwc, {"--max-pixels=479", "a.rwc"}, 1,
       "unrwc: a.rwc: the image of 24x20 pixels is larger than the limit of 479 pixels (--max-pixels=N sets it)\n",
       {"a.rwc"}},
      {"compressed file at a low memory limit",
       [](const Victim&) {
         ASSERT_EQ(RunProgram(kRwc, {"/s", "a.rw"}).status, 0);
         fs::remove("a.rw");
       },
       kUnrwc, {"--max-memory=" + std::to_string(need - 1), "a.rwc"}, 1,
       "unrwc: a.rwc: the image of 24x20 pixels needs about " + std::to_string(need) + " bytes, more than the limit of " +
           std::to_string(need - 1) + " bytes (--max-memory=BYTES sets it)\n",
       {"a.rwc"}},
      {"compressed file at limits it just meets",
       [](const Victim&) {
         ASSERT_EQ(RunProgram(kRwc, {"/s", "a.rw"}).status, 0);
         fs::remove("a.rw");
       },
       kUnrwc, {"--max-memory=" + std::to_string(need), "--max-pixels=480", "a.rwc"}, 0, "", {"a.rw", "a.rwc"}},
      {"a bomb allowed by its pixel limit, refused by the memory limit",
       [&](const Victim&) { ASSERT_TRUE(WriteFileBytes("bomb.rwc", rwcBomb)); },
       kUnrwc, {"--max-pixels=4000000000", "bomb.rwc"}, 1,
       "unrwc: bomb.rwc: the image of 46340x46340 pixels needs about " +
           std::to_string(DecodeMemoryEstimate(46340, 46340) + static_cast<int64_t>(rwcBomb.size())) +
           " bytes, more than the limit of 17179869184 bytes (--max-memory=BYTES sets it)\n",
       {"a.rw", "bomb.rwc"}},
  };
  for (const FolderCase& c : cases) CheckFolderCase(c);
}

// Writes and memory that fail in the child: the system's reason with the
// names, exit 1, no temporary file, an older output kept.
TEST(HostileFolderTest, FailedWritesAndMemoryAreReported) {
  // Files may grow to 4 KB (the messages on stderr must fit as well): the
  // header of a 64 x 64 noise image fits, its streams and its debug images
  // of 12 KB do not.
  ChildLimits fsize;
  fsize.fileSizeBytes = 4096;
  const auto noise = [](const Victim&) { ASSERT_TRUE(WriteFileBytes("n.rw", Raw(64, 64, true, 3))); };
  std::vector<FolderCase> cases = {
      {"file-size limit after the header",
       [&](const Victim& v) {
         noise(v);
         ASSERT_TRUE(WriteFileBytes("n.rwc", {9, 9, 9}));
       },
       kRwc, {"/s", "a.rw", "n.rw", "b.rw"}, 1, "rwc: n.rw: Write error: n.rwc: File too large\n",
       {"a.rw", "a.rwc", "n.rw", "n.rwc"}, fsize},
      {"file-size limit, debug images", noise, kRwc, {"/s", "/d", "n.rw"}, 1,
       "rwc: n.rw: " + std::string(kOpenError) + ": dec_a.rw: File too large\n"
       "rwc: n.rw: " + std::string(kOpenError) + ": dec_ai.rw: File too large\n"
       "rwc: n.rw: " + std::string(kOpenError) + ": dec_m.rw: File too large\n"
       "rwc: n.rw: Write error: n.rwc: File too large\n",
       {"a.rw", "maski.rw", "n.rw"}, fsize},
      {"file-size limit in the decoder",
       [&](const Victim& v) {
         noise(v);
         ASSERT_EQ(RunProgram(kRwc, {"/s", "n.rw"}).status, 0);
         fs::remove("n.rw");
       },
       kUnrwc, {"n.rwc"}, 1, "unrwc: n.rwc: cannot write n.rw: File too large\n", {"a.rw", "n.rwc"}, fsize},
  };
#if !RWC_ADDRESS_SANITIZER
  // Memory: a 2000 x 2000 colour image in 16 MB of address space fails while
  // it is read (its pixels alone take 12 MB); a 1500 x 1500 one, read
  // straight into its pixels, in 24 MB while it is coded.
  const auto big = [](const Victim&) { ASSERT_TRUE(WriteFileBytes("big.rw", Raw(1500, 1500, true, 4))); };
  const auto bigger = [](const Victim&) { ASSERT_TRUE(WriteFileBytes("big.rw", Raw(2000, 2000, true, 4))); };
  cases.push_back({"out of memory while reading", bigger, kRwc, {"/s", "big.rw"}, 1,
                   "rwc: big.rw: Out of memory: an image of 2000x2000 pixels does not fit\n", {"a.rw", "big.rw"},
                   ChildLimits{}, 16});
  cases.push_back({"out of memory while coding", big, kRwc, {"/s", "big.rw"}, 1,
                   "rwc: big.rw: Out of memory while coding the image\n", {"a.rw", "big.rw"}, ChildLimits{}, 24});
#endif
  for (const FolderCase& c : cases) CheckFolderCase(c);
}

// SIGINT and SIGTERM remove the temporary files not yet renamed and end the
// process with 128 + the signal.
TEST(HostileFolderTest, SignalsRemoveTemporaryFiles) {
  for (const int sig : {SIGINT, SIGTERM}) {
    ScratchDir dir;
    const pid_t pid = fork();
    if (pid == 0) {
      InstallInterruptCleanup();
      SafeOutput out;
      if (!out.Create("a.rwc") || out.file().Write("abc", 3) != 3) _exit(3);
      raise(sig);
      _exit(4);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 128 + sig);
    EXPECT_EQ(Listing(), Names{});
  }
}

// Temporary files: beside the target, unique, mode from the umask, gone
// after both a commit and an abandon.
TEST(HostileFolderTest, TemporaryFilesAreFreshAndUnique) {
  ScratchDir dir;
  fs::create_directory("sub");
  SafeOutput a, b;
  ASSERT_TRUE(a.Create("sub/x.rwc"));
  ASSERT_TRUE(b.Create("sub/x.rwc"));
  EXPECT_NE(a.TemporaryPath(), b.TemporaryPath());
  EXPECT_EQ(a.TemporaryPath().rfind("sub/x.rwc.part.", 0), 0u) << a.TemporaryPath();
  struct stat st{};
  ASSERT_EQ(stat(a.TemporaryPath().c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(a.file().Write("one", 3), 3u);
  ASSERT_TRUE(a.Commit());
  b.Abandon();
  EXPECT_EQ(Listing("sub"), Names{"x.rwc"});
  EXPECT_EQ(Text(ReadFileBytes("sub/x.rwc")), "one");
  // A target in a folder that does not exist: the reason comes back.
  SafeOutput c;
  EXPECT_FALSE(c.Create("missing/x.rwc"));
  EXPECT_EQ(c.Error(), ENOENT);
}

// On a terminal the progress line names the file and its number in the
// batch, shows the stage and its percentage, and is erased at the end.
TEST(HostileFolderTest, ProgressLineOnATerminal) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("a.rw", Raw(60, 50, true, 5)));
  ASSERT_TRUE(WriteFileBytes("b.rw", Raw(60, 50, false, 6)));
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);  // the reports; stderr stays the terminal
    alarm(60);
    execl(kRwc.c_str(), "rwc", "a.rw", "b.rw", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    screen.append(buf, static_cast<size_t>(n));
  }
  int raw = 0;
  ASSERT_EQ(waitpid(pid, &raw, 0), pid);
  close(master);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << screen;
  EXPECT_NE(screen.find("1/2 a.rw: "), std::string::npos) << screen;
  EXPECT_NE(screen.find("2/2 b.rw: "), std::string::npos) << screen;
  EXPECT_NE(screen.find("1/2 a.rw: File reading [..."), std::string::npos) << screen;
  EXPECT_NE(screen.find("Entropy encoding [####"), std::string::npos) << screen;
  EXPECT_NE(screen.find("] 100%"), std::string::npos) << screen;
  const std::string erase = "\r\x1b[2K";
  ASSERT_GE(screen.size(), erase.size());
  EXPECT_EQ(screen.substr(screen.size() - erase.size()), erase) << screen;

  // Without a terminal there is no progress line at all.
  const ProgramRun r = RunProgram(kRwc, {"a.rw"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// On a narrow terminal a long name is cut from the front so that the line
// never wraps (a wrapped line could not be erased).
TEST(HostileFolderTest, ProgressLineFitsTheTerminal) {
  ScratchDir dir;
  const std::string name = "a-name-far-too-long-for-a-line-of-sixty-columns-" + std::string(30, 'x') + ".rw";
  ASSERT_TRUE(WriteFileBytes(name, Raw(30, 20, true, 8)));
  int master = -1;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 60;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    alarm(60);
    execl(kRwc.c_str(), "rwc", name.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) screen.append(buf, static_cast<size_t>(n));
  int raw = 0;
  ASSERT_EQ(waitpid(pid, &raw, 0), pid);
  close(master);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  const std::string erase = "\r\x1b[2K";
  bool sawName = false;
  for (size_t at = 0; at < screen.size();) {
    size_t next = screen.find(erase, at);
    if (next == std::string::npos) next = screen.size();
    const std::string line = screen.substr(at, next - at);
    EXPECT_LT(line.size(), 60u) << line;
    if (line.rfind("1/1 ...", 0) == 0 && line.find("xxx.rw: ") != std::string::npos) sawName = true;
    at = next + erase.size();
  }
  EXPECT_TRUE(sawName) << screen;
}

// Ctrl-C in the middle of a file: the progress line is erased, no output
// and no temporary file stay, the status is 130.
TEST(HostileFolderTest, InterruptOnATerminal) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("big.rw", Raw(800, 800, true, 7)));
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    alarm(60);
    execl(kRwc.c_str(), "rwc", "big.rw", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  char buf[4096];
  bool sent = false;
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, static_cast<size_t>(n));
    if (!sent && screen.find("1/1 big.rw: ") != std::string::npos) {
      kill(pid, SIGINT);
      sent = true;
    }
  }
  int raw = 0;
  ASSERT_EQ(waitpid(pid, &raw, 0), pid);
  close(master);
  ASSERT_TRUE(sent) << screen;
  ASSERT_TRUE(WIFEXITED(raw)) << screen;
  EXPECT_EQ(WEXITSTATUS(raw), 130) << screen;
  const std::string erase = "\r\x1b[2K";
  ASSERT_GE(screen.size(), erase.size());
  EXPECT_EQ(screen.substr(screen.size() - erase.size()), erase) << screen;
  EXPECT_EQ(Listing(), Names{"big.rw"});
}

}  // namespace
