#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/console_platform.h"
#include "platform/file.h"
#include "platform/find_file.h"
#include "platform/platform.h"
#include "platform/recording_platform.h"
#include "platform/safe_output.h"
#include "support/scratch.h"

namespace {

// The table fixes that case is ignored, that a star may match nothing (".bmp") and that "*.*"
// accepts a name without a dot. "*a" against "banana" needs a matcher that goes on after the first
// two a's.
TEST(WildcardMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.bmp", "a.bmp", true},     {"*.bmp", "a.BMP", true},      {"*.bmp", "a.bmpx", false},
      {"*.bmp", ".bmp", true},      {"?.rw", "a.rw", true},        {"?.rw", "ab.rw", false},
      {"*", ".", true},             {"*", "..", true},             {"*.*", "noext", true},
      {"a*b*c", "aXbYc", true},     {"a*b*c", "aXbY", false},      {"*a", "banana", true},
      {"img", "img", true},         {"img", "img2", false},        {"**x", "x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

// A null handle means no match and is not closed. Otherwise FindFirstFile has already filled data
// with the first match, hence the loop that stores before it asks for the next.
std::vector<std::string> SearchAll(const std::string& pattern) {
  std::vector<std::string> names;
  FindData data;
  FindHandle* h = FindFirstFile(pattern, data);
  if (!h) return names;
  do names.push_back(data.cFileName);
  while (FindNextFile(h, data));
  FindClose(h);
  return names;
}

TEST(FindFile, YieldsBareNamesInNameOrder) {
  ScratchDir dir;
  for (const char* n : {"b.bmp", "a.bmp", "c.rw"}) std::ofstream(dir.File(n)) << "x";
  std::filesystem::create_directory(dir.File("sub"));
  // Lies one level down, so the plain "*.bmp" search shows that subdirectories are not entered.
  std::ofstream(dir.File("sub/z.bmp")) << "x";

  EXPECT_EQ(SearchAll("*.bmp"), (std::vector<std::string>{"a.bmp", "b.bmp"}));
  EXPECT_TRUE(SearchAll("*.png").empty());
  const auto all = SearchAll("*");
  EXPECT_TRUE(std::find(all.begin(), all.end(), ".") != all.end());
  EXPECT_TRUE(std::find(all.begin(), all.end(), "..") != all.end());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // A directory part is searched but not returned; either separator works.
  EXPECT_EQ(SearchAll("sub\\*.bmp"), (std::vector<std::string>{"z.bmp"}));
  EXPECT_EQ(SearchAll("sub/*.bmp"), (std::vector<std::string>{"z.bmp"}));
  EXPECT_TRUE(SearchAll("missing/*.bmp").empty());
}

TEST(File, ReadWriteSeekLength) {
  ScratchDir dir;
  File f;
  ASSERT_TRUE(f.Open("t.bin", File::Mode::kCreateWrite));
  EXPECT_EQ(f.Write("hello", 5), 5u);
  EXPECT_TRUE(f.Close());
  ASSERT_TRUE(f.Open("t.bin", File::Mode::kRead));
  EXPECT_EQ(f.Length(), 5);
  char buf[8] = {};
  // Asking for 8 bytes of a 5-byte file returns the 5 there are, and the position stops at the
  // end.
  EXPECT_EQ(f.Read(buf, 8), 5u);
  EXPECT_EQ(f.Position(), 5);
  // Seek counts from the start of the file: offset 1 of "hello" yields "el".
  ASSERT_TRUE(f.Seek(1));
  EXPECT_EQ(f.Read(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "el");
  f.Close();
  // A directory or a missing file cannot be opened for reading.
  EXPECT_FALSE(f.Open(dir.Path(), File::Mode::kRead));
  EXPECT_FALSE(f.Open("missing.bin", File::Mode::kRead));
  // Creating empties an existing file.
  ASSERT_TRUE(f.Open("t.bin", File::Mode::kCreateWrite));
  f.Close();
  ASSERT_TRUE(f.Open("t.bin", File::Mode::kRead));
  EXPECT_EQ(f.Length(), 0);
}

TEST(File, WriteToFullDeviceReportsShortWrite) {
  File f;
  // On Linux this device opens normally but refuses every write for lack of space. Where it cannot
  // be opened the test is skipped.
  if (!f.Open("/dev/full", File::Mode::kCreateWrite)) GTEST_SKIP() << "/dev/full not available";
  EXPECT_EQ(f.Write("abc", 3), 0u);
}

TEST(Progress, StagesReportOnlyWhileTheBarExists) {
  RecordingPlatform rec;
  ScopedPlatform scoped(rec);
  ProgressWindow window;
  window.SetCaption("ignored");
  window.SetPos(5);
  EXPECT_TRUE(rec.events.empty());

  window.Create();
  ASSERT_TRUE(window.IsOpen());
  window.SetCaption("Stage");
  window.SetRange(3, 70000);  // the maximum is cut to 16 bits, as the message carries it
  window.SetPos(42);
  window.Destroy();
  EXPECT_FALSE(window.IsOpen());
  window.SetPos(1);

  // Create, caption, range, position and destroy make five; the calls before Create and after
  // Destroy leave no event.
  ASSERT_EQ(rec.events.size(), 5u);
  EXPECT_EQ(rec.events[0].kind, PlatformEvent::Kind::kCreateWindow);
  EXPECT_EQ(rec.events[0].text, "File reading");
  EXPECT_EQ(rec.events[1].text, "Stage");
  EXPECT_EQ(rec.events[2].flags, kPbmSetRange);
  // The low half carries the minimum and the high half the cut maximum: 70000 - 65536 = 4464, next
  // to 3.
  EXPECT_EQ(rec.events[2].lParam, (70000u & 0xFFFF) << 16 | 3u);
  EXPECT_EQ(rec.events[3].flags, kPbmSetPos);
  EXPECT_EQ(rec.events[3].wParam, 42u);
  EXPECT_EQ(rec.events[4].kind, PlatformEvent::Kind::kDestroyWindow);
}

TEST(Progress, FailedWindowStaysClosed) {
  RecordingPlatform rec;
  rec.windowCreationSucceeds = false;
  ScopedPlatform scoped(rec);
  ProgressWindow window;
  window.Create();
  EXPECT_FALSE(window.IsOpen());
  window.SetPos(3);
  window.Destroy();
  // The one event is the failed attempt itself; SetPos and Destroy on the closed window add
  // nothing.
  EXPECT_EQ(rec.events.size(), 1u);
}

TEST(Messages, RecordedInOrderWithFlags) {
  RecordingPlatform rec;
  ScopedPlatform scoped(rec);
  AfxMessageBox("one");
  AfxMessageBox("two", kMbIconHand);
  EXPECT_EQ(rec.Messages(), (std::vector<RecordedMessage>{{"one", kMbOk}, {"two", kMbIconHand}}));
}

// The choice rests on the text alone, without message flags, so the samples keep the exact
// wording, "swith" included.
TEST(ConsolePlatform, ErrorTextsGoToStderr) {
  EXPECT_TRUE(ConsolePlatform::IsErrorText("Unknown swith:/x"));
  EXPECT_TRUE(ConsolePlatform::IsErrorText("File a.rw not found"));
  EXPECT_TRUE(ConsolePlatform::IsErrorText("Write error"));
  EXPECT_TRUE(ConsolePlatform::IsErrorText("Ошибка открытия выходного файла"));
  EXPECT_FALSE(ConsolePlatform::IsErrorText("Paletted image!\nNumColors=3"));
  EXPECT_FALSE(ConsolePlatform::IsErrorText("Files encoded: 2"));
}

}  // namespace

// A held older output: after the rename the target has the new bytes, the
// held descriptor still reads the old ones (its blocks are freed only when it
// is closed), and nothing but a regular file is ever opened.
TEST(SafeOutput, HoldsTheOlderRegularFileAcrossTheRename) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("out.rwc", {1, 2, 3}));
  {
    SafeOutput output;
    ASSERT_TRUE(output.Create("out.rwc"));
    output.HoldOlderTarget();
    const uint8_t fresh[] = {9, 9};
    ASSERT_EQ(output.file().Write(fresh, 2), 2u);
    ASSERT_TRUE(output.Commit());
    const int older = output.TakeOlderTarget();
    ASSERT_GE(older, 0);
    uint8_t back[4] = {};
    EXPECT_EQ(::pread(older, back, sizeof back, 0), 3);
    EXPECT_EQ(back[2], 3);
    ::close(older);
    EXPECT_EQ(output.TakeOlderTarget(), -1);
  }
  EXPECT_EQ(ReadFileBytes("out.rwc"), (std::vector<uint8_t>{9, 9}));

  // A symlink, a FIFO and a missing target hold nothing; the output replaces
  // the link and the FIFO as before.
  ASSERT_EQ(::symlink("elsewhere", "link.rwc"), 0);
  ASSERT_EQ(::mkfifo("fifo.rwc", 0600), 0);
  for (const char* target : {"link.rwc", "fifo.rwc", "missing.rwc"}) {
    SafeOutput output;
    ASSERT_TRUE(output.Create(target)) << target;
    output.HoldOlderTarget();
    ASSERT_TRUE(output.Commit()) << target;
    EXPECT_EQ(output.TakeOlderTarget(), -1) << target;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target))) << target;
  }
  EXPECT_FALSE(std::filesystem::exists("elsewhere"));

  // Abandoned: the older file stays, and the held descriptor is closed.
  {
    SafeOutput output;
    ASSERT_TRUE(output.Create("out.rwc"));
    output.HoldOlderTarget();
    output.Abandon();
  }
  EXPECT_EQ(ReadFileBytes("out.rwc"), (std::vector<uint8_t>{9, 9}));
}
