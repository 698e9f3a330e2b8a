// The GNU parallel recipes of docs/scale-out.md, taken from the page as they
// stand and run on a few images in nested folders: every output must decode
// to its input's pixels, and a broken input must make the run fail with its
// name in the job log. Skipped where GNU parallel is not installed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/raw_image.h"
#include "support/bmp_fixture.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

const std::string kBinDir = RWC_BINARY_DIR "/app";
const std::string kPage = RWC_SOURCE_DIR "/docs/scale-out.md";

// The shell block of the page that starts with the line "# recipe: name".
std::string Recipe(const std::string& name) {
  const std::vector<uint8_t> bytes = ReadFileBytes(kPage);
  const std::string page(bytes.begin(), bytes.end());
  const std::string head = "```sh\n# recipe: " + name + "\n";
  const size_t at = page.find(head);
  if (at == std::string::npos) return {};
  const size_t start = at + 6;
  const size_t end = page.find("\n```", start);
  return end == std::string::npos ? std::string() : page.substr(start, end - start + 1);
}

int RunShell(const std::string& command) {
  const int raw = std::system(command.c_str());
  return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

bool HaveParallel() { return RunShell("command -v parallel >/dev/null 2>&1") == 0; }

std::unique_ptr<Image> Noise(int32_t w, int32_t h, bool colour, uint32_t seed) {
  std::unique_ptr<Image> image = CreateImage(w, h, colour ? 1 : 0);
  std::mt19937 rng(seed);
  for (Pixel& p : image->pixels) {
    p.c[0] = static_cast<uint8_t>(rng() % 200);
    p.c[1] = colour ? static_cast<uint8_t>(rng()) : p.c[0];
    p.c[2] = colour ? static_cast<uint8_t>(rng() % 50) : p.c[0];
  }
  return image;
}

struct Input {
  std::string path;    // below photos/
  std::string output;  // expected below out/
};

// Writes the inputs and returns them with their expected outputs.
std::vector<Input> WriteInputs() {
  fs::create_directories("photos/sub/deeper");
  std::vector<Input> inputs = {{"photos/a.rw", "out/photos/a.rwc"},
                               {"photos/sub/b.x.rw", "out/photos/sub/b.rwc"},
                               {"photos/sub/deeper/c.bmp", "out/photos/sub/deeper/c.rwc"},
                               {"photos/sub/deeper/with space.rw", "out/photos/sub/deeper/with space.rwc"}};
  uint32_t seed = 1;
  for (const Input& in : inputs) {
    std::vector<uint8_t> bytes;
    if (in.path.size() > 4 && in.path.substr(in.path.size() - 4) == ".bmp") {
      BmpFixture fixture;
      fixture.width = 9;
      fixture.height = 7;
      std::vector<uint32_t> values;
      std::mt19937 rng(seed);
      for (int i = 0; i < 63; ++i) values.push_back(rng() & 0xFFFFFF);
      fixture.data = PackRows(values, 9, 7, 24, true);
      bytes = BuildBmp(fixture);
    } else {
      EXPECT_TRUE(EncodeRawImage(*Noise(20 + static_cast<int32_t>(seed), 11, seed % 2 == 1, seed), bytes));
    }
    EXPECT_TRUE(WriteFileBytes(in.path, bytes));
    ++seed;
  }
  return inputs;
}

::testing::AssertionResult DecodesToInput(const Input& in) {
  if (!fs::exists(in.output)) return ::testing::AssertionFailure() << in.output << " missing";
  const std::string back = "back.rw";
  const std::string command = kBinDir + "/unrwc -f -o " + back + " '" + in.output + "' >/dev/null 2>&1";
  if (RunShell(command) != 0) return ::testing::AssertionFailure() << in.output << " does not decode";
  std::unique_ptr<Image> a = ReadImage(ReadFileBytes(in.path));
  std::unique_ptr<Image> b = ReadImage(ReadFileBytes(back));
  fs::remove(back);
  if (!a || !b || a->width != b->width || a->height != b->height || a->pixels != b->pixels)
    return ::testing::AssertionFailure() << in.output << " differs from " << in.path;
  return ::testing::AssertionSuccess();
}

class ScaleOutTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ScaleOutTest, RecipeCompressesEveryFileAndReportsFailures) {
  if (!HaveParallel()) GTEST_SKIP() << "GNU parallel is not installed";
  const std::string recipe = Recipe(GetParam());
  ASSERT_FALSE(recipe.empty()) << "no recipe " << GetParam() << " in " << kPage;
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("recipe.sh", std::vector<uint8_t>(recipe.begin(), recipe.end())));
  const std::vector<Input> inputs = WriteInputs();
  // The hosts recipe runs with this host only, reached without ssh.
  const std::string run = "PATH='" + kBinDir + "':\"$PATH\" HOSTS=2/: bash recipe.sh >out.txt 2>err.txt";

  ASSERT_EQ(RunShell(run), 0) << std::string(ReadFileBytes("err.txt").begin(), ReadFileBytes("err.txt").end());
  for (const Input& in : inputs) EXPECT_TRUE(DecodesToInput(in));
  EXPECT_TRUE(fs::exists("rwc-jobs.log"));

  // A broken input: the run fails, the log names it, the others are done.
  fs::remove_all("out");
  fs::remove("rwc-jobs.log");
  ASSERT_TRUE(WriteFileBytes("photos/sub/broken.rw", {0xCD, 0x07, 1, 2, 3}));
  EXPECT_EQ(RunShell(run), 1);  // the number of failed jobs
  for (const Input& in : inputs) EXPECT_TRUE(DecodesToInput(in));
  const std::vector<uint8_t> log = ReadFileBytes("rwc-jobs.log");
  const std::string text(log.begin(), log.end());
  const size_t line = text.find("photos/sub/broken.rw");
  ASSERT_NE(line, std::string::npos) << text;
  const std::vector<uint8_t> err = ReadFileBytes("err.txt");
  EXPECT_NE(std::string(err.begin(), err.end()).find("rwc: photos/sub/broken.rw: "), std::string::npos);
  EXPECT_FALSE(fs::exists("out/photos/sub/broken.rwc"));
}

INSTANTIATE_TEST_SUITE_P(Recipes, ScaleOutTest, ::testing::Values("local", "hosts"));

}  // namespace
