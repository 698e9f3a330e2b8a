/*
 * Checks command line handling in process, in three stages: arguments become settings, names and
 * messages; names with wildcards become lists of files; and an input name becomes the name of its
 * output. The argument and output name checks are tables, where each row holds an input and the
 * full expected result, so a new case is usually one more row. Only the wildcard checks touch the
 * disk, and they build their own folder first.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace {

using Tokens = std::vector<std::string>;

// The content is arbitrary, as only the names matter here. ASSERT_TRUE needs a function returning
// void, and on failure it leaves just this helper: the calling test is marked failed but runs on.
void Touch(const std::string& name) { ASSERT_TRUE(WriteFileBytes(name, {1, 2, 3})); }

// Each row states every setting, including those its arguments must leave alone, so a switch that
// disturbs another setting fails too.
TEST(CommandLineTest, SwitchesAndNames) {
  struct Case {
    Tokens args;
    int level;
    bool silent;
    bool debug;
    // 0 is both the default and a value that can be asked for, so this field can't tell "/t:0"
    // from no switch at all; the threadsSet check below does that.
    int threads;
    // Empty when no folder was given, and also when the switch came without its value.
    std::string outputDir;
    Tokens names;
    // Compared whole and in order; empty means that every argument was accepted.
    Tokens messages;
  };
  // A later switch wins: "/q=5" then "/q:0" ends at level 0. A bad argument leaves its setting at
  // the default and doesn't stop the parse: in the row with "/x" and "/Yes", "/s" and "/q=2" still
  // take effect and both messages come back in argument order. The dot in "/q=1.5" doesn't turn it
  // into a name, while the second slash in "/q=5/s" does.
  const std::vector<Case> cases = {
      {{}, 0, false, false, 0, "", {}, {}},
      {{"/q=5", "/q:0"}, 0, false, false, 0, "", {}, {}},
      {{"/q=5"}, 5, false, false, 0, "", {}, {}},
      {{"/q:7"}, 7, false, false, 0, "", {}, {}},
      {{"/Q=9"}, 9, false, false, 0, "", {}, {}},
      {{"--level=4"}, 4, false, false, 0, "", {}, {}},
      // A level that is not one digit is refused, never read as another level.
      {{"/q=12"}, 0, false, false, 0, "", {}, {"Bad level in /q=12: the level is a number from 0 to 9"}},
      {{"/q=x"}, 0, false, false, 0, "", {}, {"Bad level in /q=x: the level is a number from 0 to 9"}},
      {{"/q5"}, 0, false, false, 0, "", {}, {"Bad level in /q5: the level is a number from 0 to 9"}},
      {{"/q"}, 0, false, false, 0, "", {}, {"Bad level in /q: the level is a number from 0 to 9"}},
      {{"/q=1.5"}, 0, false, false, 0, "", {}, {"Bad level in /q=1.5: the level is a number from 0 to 9"}},
      {{"--level="}, 0, false, false, 0, "", {}, {"Bad level in --level=: the level is a number from 0 to 9"}},
      {{"--level=-1"}, 0, false, false, 0, "", {}, {"Bad level in --level=-1: the level is a number from 0 to 9"}},
      {{"/s"}, 0, true, false, 0, "", {}, {}},
      {{"/S"}, 0, true, false, 0, "", {}, {}},
      {{"/silent"}, 0, true, false, 0, "", {}, {}},
      {{"--silent"}, 0, true, false, 0, "", {}, {}},
      {{"/d"}, 0, false, true, 0, "", {}, {}},
      {{"/D", "--debug-images"}, 0, false, true, 0, "", {}, {}},
      {{"/t=4"}, 0, false, false, 4, "", {}, {}},
      {{"/t:0"}, 0, false, false, 0, "", {}, {}},
      {{"--threads=16"}, 0, false, false, 16, "", {}, {}},
      {{"/t=x"}, 0, false, false, 0, "", {}, {"Bad thread count in /t=x: give a number from 0 to 256"}},
      {{"--threads=257"}, 0, false, false, 0, "", {}, {"Bad thread count in --threads=257: give a number from 0 to 256"}},
      {{"/x"}, 0, false, false, 0, "", {}, {"Unknown swith:/x"}},
      {{"/"}, 0, false, false, 0, "", {}, {"Unknown swith:/"}},
      {{"/dx"}, 0, false, false, 0, "", {}, {"Unknown swith:/dx"}},
      {{"--fast"}, 0, false, false, 0, "", {}, {"Unknown swith:--fast"}},
      {{"-x"}, 0, false, false, 0, "", {}, {"Unknown swith:-x"}},
      {{"a.bmp", "/x", "/s", "/Yes", "/q=2"}, 2, true, false, 0, "", {"a.bmp"}, {"Unknown swith:/x", "Unknown swith:/Yes"}},
      // Each argument is one token: spaces, tabs and slashes stay in the name.
      {{"my pic.bmp", "a\tb.rw", "a.bmp/s"}, 0, false, false, 0, "", {"my pic.bmp", "a\tb.rw", "a.bmp/s"}, {}},
      // Paths: absolute (a second '/' or a '.' makes a name), relative, up.
      {{"/home/me/a.bmp", "../x.bmp", "/a.bmp", "sub/b.rw", "-"}, 0, false, false, 0, "",
       {"/home/me/a.bmp", "../x.bmp", "/a.bmp", "sub/b.rw", "-"}, {}},
      {{"/q=5/s"}, 0, false, false, 0, "", {"/q=5/s"}, {}},
      // After "--" every token is a name.
      {{"--", "/s", "-o", "--help"}, 0, false, false, 0, "", {"/s", "-o", "--help"}, {}},
      {{"-o", "out", "a.bmp"}, 0, false, false, 0, "out", {"a.bmp"}, {}},
      {{"--output-dir=o2", "a.bmp"}, 0, false, false, 0, "o2", {"a.bmp"}, {}},
      {{"a.bmp", "-o"}, 0, false, false, 0, "", {"a.bmp"}, {"-o needs a folder name"}},
      {{"--output-dir="}, 0, false, false, 0, "", {}, {"--output-dir needs a folder name"}},
      {{"--max-pixels=0"}, 0, false, false, 0, "", {}, {"Bad pixel limit in --max-pixels=0: give a whole number above 0"}},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so the values expected for untouched settings are the defaults.
    SwitchSettings s;
    const Tokens messages = ParseEncoderArguments(c.args, s);
    std::string line;
    // The brackets show where one argument ends in a failure message, and let the search below
    // match only at the start of an argument.
    for (const std::string& a : c.args) line += "[" + a + "]";
    EXPECT_EQ(s.level, c.level) << line;
    EXPECT_EQ(s.silent, c.silent) << line;
    EXPECT_EQ(s.debugImages, c.debug) << line;
    EXPECT_EQ(s.threads, c.threads) << line;
    const bool threadSwitch = line.find("[/t") != std::string::npos || line.find("[--threads") != std::string::npos;
    // "/t:0" must set the flag although the count stays 0, and "/t=x" must not. Any message in a
    // row makes the expected flag false, so keep a valid thread switch and a bad argument in
    // separate rows.
    EXPECT_EQ(s.threadsSet, threadSwitch && c.messages.empty()) << line;
    EXPECT_EQ(s.outputDir, c.outputDir) << line;
    EXPECT_EQ(s.names, c.names) << line;
    EXPECT_EQ(messages, c.messages) << line;
  }
}

// The calls share one settings object on purpose, so their order matters.
TEST(CommandLineTest, HelpVersionAndPixelLimit) {
  SwitchSettings s;
  EXPECT_TRUE(ParseEncoderArguments({"--help"}, s).empty());
  EXPECT_TRUE(s.help);
  EXPECT_TRUE(ParseEncoderArguments({"-h"}, s).empty());
  EXPECT_TRUE(s.help);
  EXPECT_TRUE(ParseEncoderArguments({"--version"}, s).empty());
  EXPECT_TRUE(s.version);
  // Help was set by the calls before, so this holds only if each parse starts again from the
  // defaults.
  EXPECT_FALSE(s.help);
  EXPECT_EQ(s.maxPixels, kDefaultMaxPixels);
  EXPECT_TRUE(ParseEncoderArguments({"--max-pixels=1000"}, s).empty());
  EXPECT_EQ(s.maxPixels, 1000u);
  // The help text names every switch.
  for (const char* sw : {"/s", "/q=N", "/q:N", "/d", "/t=N", "--silent", "--level=N", "--debug-images", "--threads=N",
                         "--output-dir=DIR", "-o DIR", "--max-pixels=N", "--help", "-h", "--version", "Exit status"})
    EXPECT_NE(std::string(kEncoderUsage).find(sw), std::string::npos) << sw;
}

// The base name is cut at its first dot, not its last: "a.b.bmp" gives "a.rwc". Dots in folders
// don't count, so "./v1.2/pic.bmp" keeps "./v1.2/". An output folder replaces the input's folder,
// and its trailing slash isn't doubled.
TEST(CommandLineTest, OutputNames) {
  struct Case {
    std::string input, outputDir, output;
  };
  const std::vector<Case> cases = {
      {"img", "", "img.rwc"},
      {"a.b.bmp", "", "a.rwc"},
      {"pics/a.b.bmp", "", "pics/a.rwc"},
      {"../x.bmp", "", "../x.rwc"},
      {"./v1.2/pic.bmp", "", "./v1.2/pic.rwc"},
      {"/abs/dir/p.rw", "", "/abs/dir/p.rwc"},
      {"pics/a.bmp", "out", "out/a.rwc"},
      {"pics/a.bmp", "out/", "out/a.rwc"},
      {"my pic.bmp", "", "my pic.rwc"},
  };
  for (const Case& c : cases) EXPECT_EQ(CompressedFileName(c.input, c.outputDir), c.output) << c.input;
}

TEST(CommandLineTest, PatternsExpandInTheFolderTheyName) {
  // Must come before the files are made: their relative names have to land in this folder, as the
  // absolute pattern below relies on.
  ScratchDir dir;
  Touch("b.bmp");
  Touch("a.bmp");
  Touch("c.rw");
  Touch("A2.BMP");
  std::filesystem::create_directory("sub");
  Touch("sub/inner.bmp");
  Touch("sub/other.rw");

  // Matching ignores case but sorting doesn't: "A2.BMP" comes first because 'A' sorts before 'a'.
  // Ignoring case, "a.bmp" would lead, since '.' sorts before '2'.
  EXPECT_EQ(ExpandName("*.bmp"), (Tokens{"A2.BMP", "a.bmp", "b.bmp"}));
  EXPECT_EQ(ExpandName("?.rw"), (Tokens{"c.rw"}));
  EXPECT_EQ(ExpandName("nomatch*.xyz"), (Tokens{}));
  // No such file exists here: a name without wildcards is passed through unchecked, whereas a
  // pattern without matches gives an empty list.
  EXPECT_EQ(ExpandName("plain.bmp"), (Tokens{"plain.bmp"}));
  // The folder part is kept in front of every match.
  EXPECT_EQ(ExpandName("sub/*.bmp"), (Tokens{"sub/inner.bmp"}));
  // The leading "./" must survive as typed, not be tidied away.
  EXPECT_EQ(ExpandName("./sub/*"), (Tokens{"./sub/inner.bmp", "./sub/other.rw"}));
  EXPECT_EQ(ExpandName(dir.Path() + "/sub/*.rw"), (Tokens{dir.Path() + "/sub/other.rw"}));
  // A folder that doesn't exist counts as no match, not as an error.
  EXPECT_EQ(ExpandName("missing/*.bmp"), (Tokens{}));
  // '*' matches directories but never "." and "..".
  EXPECT_EQ(ExpandName("*"), (Tokens{"A2.BMP", "a.bmp", "b.bmp", "c.rw", "sub"}));
  // A wildcard in a folder part is no pattern of this name.
  EXPECT_FALSE(IsPattern("s*b/a.bmp"));
  EXPECT_TRUE(IsPattern("sub/a?.bmp"));
}

}  // namespace
