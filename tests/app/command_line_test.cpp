#include "app/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/recording_platform.h"
#include "support/scratch.h"

namespace {

std::vector<std::string> AllSwitches(const std::string& text) {
  SwitchScanner scanner;
  std::vector<std::string> out;
  for (;;) {
    const std::string& t = NextSwitch(scanner, text);
    if (t.empty()) break;
    out.push_back(t);
    if (out.size() > 100) break;  // a scanner that never ends fails the comparison
  }
  return out;
}

std::vector<std::string> AllNames(const std::string& text) {
  FileNameScanner scanner;
  std::vector<std::string> out;
  for (;;) {
    const std::string& t = NextFileName(scanner, text);
    if (t.empty()) break;
    out.push_back(t);
    if (out.size() > 100) break;
  }
  return out;
}

void Touch(const std::string& name) { ASSERT_TRUE(WriteFileBytes(name, {1, 2, 3})); }

using Tokens = std::vector<std::string>;

TEST(CommandLineTest, TokensOfPlainTexts) {
  struct Case {
    std::string text;
    Tokens switches;
    Tokens names;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"   \t ", {}, {}},
      {"a.bmp/s", {"/s"}, {"a.bmp"}},
      {"a.rw\tb.rw", {}, {"a.rw", "b.rw"}},
      {"/q=5/s", {"/q=5", "/s"}, {}},
      {"a/b", {"/b"}, {"a"}},
      {"//", {"/", "/"}, {}},
      {"  x.rw  /q:3 y.bmp\t/s z", {"/q:3", "/s"}, {"x.rw", "y.bmp", "z"}},
      {"/s/q=1 last", {"/s", "/q=1"}, {"last"}},
      {"a.b.bmp c", {}, {"a.b.bmp", "c"}},
      {"/ trailing", {"/"}, {"trailing"}},
      {"name/", {"/"}, {"name"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllSwitches(c.text), c.switches) << "text '" << c.text << "'";
    EXPECT_EQ(AllNames(c.text), c.names) << "text '" << c.text << "'";
  }
}

TEST(CommandLineTest, LongTokensAreHeldWhole) {
  const std::string longName(5000, 'n');
  const std::string longSwitch = "/s" + std::string(300, 'x');
  EXPECT_EQ(AllNames(longName + " " + longSwitch + " b"), (Tokens{longName, "b"}));
  EXPECT_EQ(AllSwitches(longName + " " + longSwitch + " b"), (Tokens{longSwitch}));
}

TEST(CommandLineTest, ScannerLatchesTheFirstTextAndStaysExhausted) {
  SwitchScanner switches;
  EXPECT_EQ(NextSwitch(switches, "/a b"), "/a");
  EXPECT_EQ(NextSwitch(switches, "/x/y/z"), "");  // the first text is still walked
  EXPECT_EQ(NextSwitch(switches, "/x/y/z"), "");
  FileNameScanner names;
  EXPECT_EQ(NextFileName(names, "one"), "one");
  EXPECT_EQ(NextFileName(names, "two three"), "");
  EXPECT_EQ(NextFileName(names, "two three"), "");
}

TEST(CommandLineTest, ProcessWideScannersWalkTheirFirstText) {
  EXPECT_EQ(NextSwitch(std::string_view("p /s")), "/s");
  EXPECT_EQ(NextSwitch(std::string_view("/q=1")), "");
  EXPECT_EQ(NextFileName(std::string_view("p /s")), "p");
  EXPECT_EQ(NextFileName(std::string_view("other")), "");
}

TEST(CommandLineTest, WildcardsExpandInSearchOrderAndSkipEmptyPatterns) {
  ScratchDir dir;
  Touch("b.bmp");
  Touch("a.bmp");
  Touch("c.rw");
  Touch("A2.BMP");
  std::filesystem::create_directory("sub");
  Touch("sub/inner.bmp");
  Touch("sub/other.rw");

  EXPECT_EQ(AllNames("*.bmp next"), (Tokens{"A2.BMP", "a.bmp", "b.bmp", "next"}));
  EXPECT_EQ(AllNames("nomatch*.xyz next"), (Tokens{"next"}));
  EXPECT_EQ(AllNames("nomatch*.xyz"), (Tokens{}));
  // Two patterns in a row: the second starts a new search.
  EXPECT_EQ(AllNames("?.rw *.rw ?.bmp"), (Tokens{"c.rw", "c.rw", "a.bmp", "b.bmp"}));
  // A pattern, a switch and another pattern.
  EXPECT_EQ(AllNames("c.r?/s a.*"), (Tokens{"c.rw", "a.bmp"}));
  // A wildcard inside a switch token starts no search.
  EXPECT_EQ(AllNames("x/*.bmp /? /s* y"), (Tokens{"x", "y"}));
  // A pattern that matches nothing leaves the next pattern a fresh search.
  EXPECT_EQ(AllNames("nomatch* ?.rw"), (Tokens{"c.rw"}));
  // A wildcard in the first character makes a pattern too.
  EXPECT_EQ(AllNames("?.rw"), (Tokens{"c.rw"}));
  // '*' also yields the directory entries, '.' and '..' among them.
  const Tokens all = AllNames("*");
  EXPECT_EQ(all, (Tokens{".", "..", "A2.BMP", "a.bmp", "b.bmp", "c.rw", "sub"}));
  // A directory part selects the folder searched; the names come back bare.
  EXPECT_EQ(AllNames("sub\\*.bmp"), (Tokens{"inner.bmp"}));
  // A pattern in a missing folder yields nothing, without a message.
  RecordingPlatform platform;
  ScopedPlatform scoped(platform);
  EXPECT_EQ(AllNames("missing\\*.bmp x"), (Tokens{"x"}));
  EXPECT_TRUE(platform.events.empty());
}

TEST(CommandLineTest, SwitchMeanings) {
  struct Case {
    std::string text;
    int level;
    bool silent;
    Tokens messages;
  };
  const std::vector<Case> cases = {
      {"", 0, false, {}},
      {"/q=5 /q:0", 0, false, {}},
      {"/q=5", 5, false, {}},
      {"/q:7", 7, false, {}},
      {"/Q=9", 9, false, {}},
      {"/q=12", 1, false, {}},
      {"/q=3 /q5", 3, false, {}},
      {"/q=3 /q=x /q /q= /Q:", 3, false, {}},
      {"/s", 0, true, {}},
      {"/S", 0, true, {}},
      {"/silent", 0, true, {}},
      {"/x", 0, false, {"Unknown swith:/x"}},
      {"//", 0, false, {"Unknown swith:/", "Unknown swith:/"}},
      {"a.bmp /x /s /Yes /q=2", 2, true, {"Unknown swith:/x", "Unknown swith:/Yes"}},
      {"/qs", 0, false, {}},
  };
  for (const Case& c : cases) {
    RecordingPlatform platform;
    ScopedPlatform scoped(platform);
    SwitchScanner scanner;
    SwitchSettings settings;
    for (;;) {
      const std::string& t = NextSwitch(scanner, c.text);
      if (t.empty()) break;
      InterpretSwitch(t, settings);
    }
    EXPECT_EQ(settings.level, c.level) << c.text;
    EXPECT_EQ(settings.silent, c.silent) << c.text;
    EXPECT_EQ(platform.MessageTexts(), c.messages) << c.text;
    for (const RecordedMessage& m : platform.Messages()) EXPECT_EQ(m.flags, kMbOk);
  }
}

}  // namespace
