// rwc as a user runs it: a table of command lines, each run in a fresh
// folder holding the same few images, with the exit status, what stdout
// must hold, the whole of stderr and the files afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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
using Names = std::vector<std::string>;

constexpr const char* kHint = "rwc: usage: rwc [switches] names... (rwc --help lists the switches)\n";

void WriteNoise(const std::string& name, int32_t w, int32_t h, uint32_t seed) {
  std::unique_ptr<Image> image = CreateImage(w, h, 1);
  std::mt19937 rng(seed);
  for (Pixel& p : image->pixels)
    for (uint8_t& c : p.c) c = static_cast<uint8_t>(rng() % 97);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(EncodeRawImage(*image, bytes));
  ASSERT_TRUE(WriteFileBytes(name, bytes));
}

// Every file below the folder, as relative paths, sorted.
Names Files() {
  Names out;
  for (const auto& e : fs::recursive_directory_iterator("."))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), ".").string());
  std::sort(out.begin(), out.end());
  return out;
}

const Names kInputs = {"my pic.rw", "pics/a.b.rw", "pics/a.c.rw", "z.rw"};

Names With(Names more) {
  more.insert(more.end(), kInputs.begin(), kInputs.end());
  std::sort(more.begin(), more.end());
  return more;
}

struct Row {
  std::vector<std::string> args;
  int status;
  std::string out;  // stdout must hold this ("" : anything)
  std::string err;  // the whole of stderr
  Names files;      // every file afterwards
};

TEST(CommandLineRunTest, Table) {
  ASSERT_TRUE(fs::exists(kRwc)) << "build rwc first";
  // The debug images of these small noise images (no inter-component stage:
  // no dec_ai.rw; no zero zones: no zero.rw).
  const std::string debug[] = {"dec_a.rw", "dec_m.rw", "maski.rw"};
  const std::vector<Row> rows = {
      // Names: a path with folders, a name with a space, absolute paths.
      {{"pics/a.b.rw"}, 0, "Encoding file pics/a.b.rw\n", "", With({"pics/a.rwc"})},
      {{"/s", "my pic.rw"}, 0, "", "", With({"my pic.rwc"})},
      {{"/s", "@ABS@/z.rw"}, 0, "", "", With({"z.rwc"})},
      {{"/s", "--", "z.rw"}, 0, "", "", With({"z.rwc"})},
      // A quoted pattern expands in its folder; the second a.rwc is refused.
      {{"/s", "pics/a.*.rw", "z.rw"}, 1, "",
       "rwc: pics/a.c.rw: pics/a.rwc was already written from pics/a.b.rw in this run: pics/a.c.rw is not "
       "compressed\n",
       With({"pics/a.rwc", "z.rwc"})},
      {{"/s", "-o", "out", "pics/a.b.rw", "z.rw"}, 0, "", "", With({"out/a.rwc", "out/z.rwc"})},
      {{"/s", "--output-dir=out", "z.rw", "@ABS@/z.rw"}, 1, "",
       "rwc: @ABS@/z.rw: out/z.rwc was already written from z.rw in this run: @ABS@/z.rw is not compressed\n",
       With({"out/z.rwc"})},
      // Debug images only when asked for.
      {{"/s", "/d", "z.rw"}, 0, "", "", With({debug[0], debug[1], debug[2], "z.rwc"})},
      {{"/s", "--debug-images", "pics/a.b.rw"}, 0, "", "", With({debug[0], debug[1], debug[2], "pics/a.rwc"})},
      // Failures fail.
      {{"/s", "missing.rw", "z.rw"}, 1, "", "rwc: missing.rw: File missing.rw not found: No such file or directory\n",
       With({})},
      {{"/s", "pics", "z.rw"}, 1, "", "rwc: pics: File pics not found: Is a directory\n", With({})},
      {{"/home/nobody/a.bmp"}, 1, "",
       "rwc: /home/nobody/a.bmp: File /home/nobody/a.bmp not found: No such file or directory\n", With({})},
      {{"../x.bmp"}, 1, "", "rwc: ../x.bmp: File ../x.bmp not found: No such file or directory\n", With({})},
      {{"z.rw", "/x"}, 2, "", std::string("rwc: Unknown swith:/x\n") + kHint, With({})},
      {{"--fast", "z.rw"}, 2, "", std::string("rwc: Unknown swith:--fast\n") + kHint, With({})},
      {{"/q=12", "z.rw"}, 2, "", std::string("rwc: Bad level in /q=12: the level is a number from 0 to 9\n") + kHint,
       With({})},
      {{"/q=x", "z.rw"}, 2, "", std::string("rwc: Bad level in /q=x: the level is a number from 0 to 9\n") + kHint,
       With({})},
      {{"-o", "nowhere", "z.rw"}, 2, "",
       std::string("rwc: nowhere: the output folder cannot be used: No such file or directory\n") + kHint, With({})},
      // Levels and threads are taken.
      {{"/s", "/q:3", "/t=2", "z.rw"}, 0, "", "", With({"z.rwc"})},
      {{"/s", "--level=9", "--threads=0", "z.rw"}, 0, "", "", With({"z.rwc"})},
      // No names: the summary and a hint.
      {{}, 0, "0 files processed\n", kHint, With({})},
      {{"/s"}, 0, "", kHint, With({})},
      {{"nomatch*.rw"}, 0, "0 files processed\n", "", With({})},
      // Help and version.
      {{"--help"}, 0, "usage: rwc [switches] names...\n", "", With({})},
      {{"-h", "z.rw"}, 0, "  /d, --debug-images", "", With({})},
      {{"--version"}, 0, "rwc " RWC_TEST_VERSION "\n", "", With({})},
  };
  for (const Row& row : rows) {
    ScratchDir dir;
    fs::create_directories("pics");
    fs::create_directories("out");
    WriteNoise("my pic.rw", 10, 8, 1);
    WriteNoise("pics/a.b.rw", 12, 9, 2);
    WriteNoise("pics/a.c.rw", 12, 9, 3);
    WriteNoise("z.rw", 9, 9, 4);
    auto fill = [&](std::string s) {
      for (size_t at; (at = s.find("@ABS@")) != std::string::npos;) s.replace(at, 5, dir.Path());
      return s;
    };
    std::vector<std::string> args;
    std::string line;
    for (const std::string& a : row.args) {
      args.push_back(fill(a));
      line += " [" + a + "]";
    }
    const ProgramRun r = RunProgram(kRwc, args);
    ASSERT_TRUE(r.exited) << line;
    EXPECT_EQ(r.status, row.status) << line << "\n" << r.err;
    EXPECT_NE(r.out.find(row.out), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.err, fill(row.err)) << line;
    EXPECT_EQ(Files(), row.files) << line;
  }
}

}  // namespace
