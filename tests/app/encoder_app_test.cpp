#include "app/encoder_app.h"
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "app/console_observer.h"
#include "image/image.h"
#include "image/raw_image.h"
#include "platform/console_platform.h"
#include "platform/recording_platform.h"
#include "rwc/codec.h"
#include "support/bmp_fixture.h"
#include "support/scratch.h"

namespace {

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name comes back whole.
std::string LeafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

using Texts = std::vector<std::string>;
using Kind = PlatformEvent::Kind;

// A raw image file of noise: channel c takes values from lo[c] to hi[c]
// (three equal channels, stored as grey, when grey is set).
std::vector<uint8_t> NoiseRaw(int32_t w, int32_t h, bool grey, uint32_t seed, const int lo[3], const int hi[3]) {
  std::unique_ptr<Image> image = CreateImage(w, h, grey ? 0 : 1);
  std::mt19937 rng(seed);
  for (Pixel& p : image->pixels) {
    for (int c = 0; c < 3; ++c) p.c[c] = static_cast<uint8_t>(lo[c] + static_cast<int>(rng() % (hi[c] - lo[c] + 1)));
    if (grey) p.c[1] = p.c[2] = p.c[0];
  }
  std::vector<uint8_t> out;
  // EXPECT rather than ASSERT, since ASSERT macros can only be used in functions that return void.
  EXPECT_TRUE(EncodeRawImage(*image, out));
  return out;
}

// Each channel gets its own range, so a header that mixes up channels or swaps smallest and
// largest is noticed. The header test expects exactly these six numbers.
std::vector<uint8_t> ColourRaw(int32_t w, int32_t h, uint32_t seed) {
  const int lo[3] = {10, 20, 5}, hi[3] = {200, 120, 250};
  return NoiseRaw(w, h, false, seed, lo, hi);
}

// The values 30 and 90 are expected again as range bytes in the test that counts channels; change
// them together.
std::vector<uint8_t> GreyRaw(int32_t w, int32_t h, uint32_t seed) {
  const int lo[3] = {30, 30, 30}, hi[3] = {90, 90, 90};
  return NoiseRaw(w, h, true, seed, lo, hi);
}

// A missing or unreadable file gives -1 instead of an exception, so callers can catch it with an
// ASSERT_GT on the size.
int64_t FileSize(const std::string& name) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(name, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

// Builds the size line of a one-file report. For 64x48 at 24 bits the input is 9216 bytes; an
// output of 4608 would give ratio 2.000, 50.00% and 4608 * 8 / 3072 = 12.000 bpp. The output size
// is a divisor, so it must not be zero.
std::string SizeLine(int w, int h, int bits, int64_t out) {
  const double inputBytes = static_cast<double>(w) * h * (bits / 8);
  const double ratio = inputBytes / static_cast<double>(out);
  char line[200];
  std::snprintf(line, sizeof line, "%dx%dx%d/%d=%.3f (%.2f%%) or %.3f bpp", w, h, bits, static_cast<int>(out), ratio,
                100.0 / ratio, static_cast<double>(out) * 8.0 / (static_cast<double>(w) * h));
  return line;
}

// The status starts at -1, a value no test expects, so a run that was not carried out cannot pass
// for a successful one. The recorded events stay readable here after the batch has returned.
struct BatchRun {
  int status = -1;
  RecordingPlatform platform;
};

// The guard has to live until RunEncoderBatch returns, as the batch reports to whichever platform
// is in place during the call. Platform settings such as the clock step must therefore be made on
// run before calling this.
void RunBatch(BatchRun& run, const Texts& args) {
  ScopedPlatform scoped(run.platform);
  run.status = RunEncoderBatch(args);
}

// The arguments of a line of words separated by single spaces.
void RunBatch(BatchRun& run, const std::string& line) {
  // There is no quoting, so a name that contains a space needs the overload that takes a list. An
  // empty line gives an empty list.
  Texts args;
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    // Two spaces in a row, or one at the start, give an empty word, which is skipped rather than
    // passed on as an empty argument.
    if (end > start) args.push_back(line.substr(start, end - start));
    // After the last word end equals the line's length, so start moves past it and the loop stops.
    start = end + 1;
  }
  RunBatch(run, args);
}

// symlink_status does not follow links, so a dangling link counts as existing, and so does a
// directory.
bool Exists(const std::string& name) { return std::filesystem::exists(std::filesystem::symlink_status(name)); }

// Names in the current folder, sorted.
Texts FolderContent(const std::string& folder = ".") {
  Texts out;
  // Subfolders are listed by name but not entered. The comparison with a full list therefore also
  // catches leftovers a test did not think of.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  // directory_iterator promises no order; sorting is what allows comparison with fixed lists.
  std::sort(out.begin(), out.end());
  return out;
}

// The messages that are errors, without the stages' reports.
Texts ErrorTexts(const RecordingPlatform& p) {
  Texts out;
  // A message counts as an error by its icon flag or by its wording, so an error text shown
  // without the flag is still found.
  for (const RecordedMessage& m : p.Messages())
    if ((m.flags & kMbIconHand) != 0 || ConsolePlatform::IsErrorText(m.text)) out.push_back(m.text);
  return out;
}

// An empty string stands for no messages at all, so the caller's comparison fails cleanly instead
// of calling back() on an empty list.
std::string LastMessage(const RecordingPlatform& p) {
  const Texts t = p.MessageTexts();
  return t.empty() ? std::string() : t.back();
}

// Kinds of the events that are not stage business (messages of stages and
// their captions and ranges are left out).
std::vector<Kind> WindowEvents(const RecordingPlatform& p) {
  // Order is kept, so a test can also check that the window is closed after it was opened.
  std::vector<Kind> out;
  for (const PlatformEvent& e : p.events)
    if (e.kind == Kind::kCreateWindow || e.kind == Kind::kDestroyWindow || e.kind == Kind::kBroadcast)
      out.push_back(e.kind);
  return out;
}

// Having no names is not a failure: the status stays 0 and the batch still runs through its usual
// frame of window, report and broadcast, with the hint added after the report.
TEST(EncoderAppTest, EmptyCommandLineReportsNoFilesAndAHint) {
  ScratchDir dir;
  BatchRun run;
  RunBatch(run, "");
  EXPECT_EQ(run.status, 0);
  // The exact count is asserted first because the lines below index up to events[4]; it also rules
  // out extra events in between.
  ASSERT_EQ(run.platform.events.size(), 5u);
  EXPECT_EQ(run.platform.events[0].kind, Kind::kCreateWindow);
  EXPECT_EQ(run.platform.events[1].kind, Kind::kDestroyWindow);
  EXPECT_EQ(run.platform.events[2].kind, Kind::kMessage);
  EXPECT_EQ(run.platform.events[2].text, "0 files processed");
  EXPECT_EQ(run.platform.events[2].flags, kMbOk);
  EXPECT_EQ(run.platform.events[3].text, kEncoderUsageHint);
  EXPECT_EQ(run.platform.events[3].flags, kMbIconHand);  // an error line
  EXPECT_EQ(run.platform.events[4].kind, Kind::kBroadcast);
  EXPECT_EQ(run.platform.events[4].text, "RefreshImages");
  // A pattern that matches nothing is a name: no hint.
  BatchRun none;
  RunBatch(none, "nomatch*.rw");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.platform.MessageTexts(), Texts{"0 files processed"});
}

// Command lines that cannot be used: the messages, status 2, nothing written.
TEST(EncoderAppTest, UnusableArgumentsCompressNothing) {
  ScratchDir dir;
  // A usable input is present, so an unchanged folder shows that the bad argument stopped the work
  // and not a lack of files.
  ASSERT_TRUE(WriteFileBytes("a.rw", GreyRaw(12, 12, 1)));
  struct Case {
    std::string line;
    Texts messages;
  };
  // The second line has two unknown switches and expects two messages: checking goes on after the
  // first error. Several lines put the bad argument after a.rw, so the whole line has to be
  // checked before anything is compressed.
  const std::vector<Case> cases = {
      {"a.rw /x", {"Unknown swith:/x"}},
      {"/x a.rw /", {"Unknown swith:/x", "Unknown swith:/"}},
      {"a.rw --frobnicate /s", {"Unknown swith:--frobnicate"}},
      {"a.rw /q=12", {"Bad level in /q=12: the level is a number from 0 to 9"}},
      {"/q=x a.rw", {"Bad level in /q=x: the level is a number from 0 to 9"}},
      {"--level=10 a.rw", {"Bad level in --level=10: the level is a number from 0 to 9"}},
      {"/t=many a.rw", {"Bad thread count in /t=many: give a number from 0 to 256"}},
      {"a.rw -o", {"-o needs a folder name"}},
      {"-o nowhere a.rw", {"nowhere: the output folder cannot be used: No such file or directory"}},
      {"-o a.rw a.rw", {"a.rw: the output folder cannot be used: Not a directory"}},
  };
  for (const Case& c : cases) {
    BatchRun run;
    RunBatch(run, c.line);
    EXPECT_EQ(run.status, 2) << c.line;
    Texts expected = c.messages;
    // The hint comes once, after the last message, however many errors the line had.
    expected.push_back(kEncoderUsageHint);
    EXPECT_EQ(run.platform.MessageTexts(), expected) << c.line;
    // The refusal happens before the window is opened, and there is no broadcast as no output has
    // changed.
    EXPECT_TRUE(WindowEvents(run.platform).empty()) << c.line;
    EXPECT_EQ(FolderContent(), Texts{"a.rw"}) << c.line;
  }
}

TEST(EncoderAppTest, HelpAndVersion) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("a.rw", GreyRaw(12, 12, 1)));
  // Help wins over names and over the silent switch: its text is still shown and a.rw is left
  // alone.
  for (const char* line : {"--help", "-h a.rw", "a.rw --help /s"}) {
    BatchRun run;
    RunBatch(run, line);
    EXPECT_EQ(run.status, 0) << line;
    ASSERT_EQ(run.platform.MessageTexts().size(), 1u) << line;
    // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of
    // the usage text may change freely.
    EXPECT_EQ(run.platform.MessageTexts()[0].rfind("usage: rwc [switches] names...\n", 0), 0u) << line;
    EXPECT_EQ(FolderContent(), Texts{"a.rw"}) << line;
  }
  BatchRun version;
  RunBatch(version, "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.platform.MessageTexts(), Texts{std::string("rwc ") + RWC_TEST_VERSION});
}

TEST(EncoderAppTest, SilentRunsShowOnlyErrorsAndStillBroadcast) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("a.rw", GreyRaw(12, 12, 1)));
  // The switch works before or after the names and in upper case. In the last line a.rw is coded
  // before missing.rw stops the batch, so its output is expected there too.
  for (const std::string line : {"/s a.rw", "a.rw /silent", "--silent a.rw", "/S a.rw missing.rw"}) {
    BatchRun run;
    RunBatch(run, line);
    const bool missing = line.find("missing") != std::string::npos;
    EXPECT_EQ(run.status, missing ? 1 : 0) << line;
    EXPECT_EQ(ErrorTexts(run.platform), missing ? Texts{"File missing.rw not found: No such file or directory"} : Texts{})
        << line;
    // Silence removes the window but not the broadcast; a batch that stops early sends none.
    EXPECT_EQ(WindowEvents(run.platform), missing ? std::vector<Kind>{} : std::vector<Kind>{Kind::kBroadcast}) << line;
    EXPECT_TRUE(Exists("a.rwc")) << line;
    // Without this, the next line would find the old output and pass without writing one.
    std::filesystem::remove("a.rwc");
  }
}

TEST(EncoderAppTest, WindowThatCannotBeCreatedLeavesTheBatchWithoutProgress) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("a.rw", GreyRaw(20, 10, 1)));
  BatchRun run;
  // The batch must go on without a window: progress and captions have no target and there is
  // nothing to destroy, but the final report is still shown.
  run.platform.windowCreationSucceeds = false;
  RunBatch(run, "a.rw");
  EXPECT_EQ(run.status, 0);
  for (const PlatformEvent& e : run.platform.events) {
    EXPECT_NE(e.kind, Kind::kProgressMessage);
    EXPECT_NE(e.kind, Kind::kCaption);
    EXPECT_NE(e.kind, Kind::kDestroyWindow);
  }
  EXPECT_EQ(LastMessage(run.platform).rfind("Encoding file a.rw\n", 0), 0u);
}

TEST(EncoderAppTest, OneFileReportsItsOwnLinesAndWritesTheHeader) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("pic.rw", ColourRaw(64, 48, 7)));
  BatchRun run;
  run.platform.clockStepMs = 1000;  // every clock reading is one second later
  RunBatch(run, "pic.rw");
  EXPECT_EQ(run.status, 0);
  const int64_t out = FileSize("pic.rwc");
  // Guards the size used as a divisor in SizeLine; 28 bytes is the length of a colour header
  // alone.
  ASSERT_GT(out, 28);
  // Six clock readings one second apart, one at the start and five marks, give five differences of
  // 1.0 and the total of 5.
  EXPECT_EQ(LastMessage(run.platform),
            "Encoding file pic.rw\nelapsed time=1.0+1.0+1.0+1.0+1.0=5 sec\n" + SizeLine(64, 48, 24, out));
  EXPECT_EQ(run.platform.Broadcasts(), Texts{"RefreshImages"});
  // The temporary name must be gone once the output has its final name.
  EXPECT_FALSE(std::filesystem::exists("pic.rwc.part"));

  const std::vector<uint8_t> bytes = ReadFileBytes("pic.rwc");
  ASSERT_GE(bytes.size(), 28u);
  // The number is stored low byte first, so the file begins with CD 07.
  EXPECT_EQ(LoadLe16(&bytes[0]), 1997);
  EXPECT_EQ(bytes[2] & 1, 0);  // came from a raw file
  // Bits 2 to 7 must be clear. Bit 1 is left out on purpose, as it depends on the picture; the
  // comparison with the library's file covers both of its values.
  EXPECT_EQ(bytes[2] & 0xFC, 0);
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(LoadLe32(&bytes[4]), 0u);
  EXPECT_EQ(LoadLe32(&bytes[8]), 64u);
  EXPECT_EQ(LoadLe32(&bytes[12]), 48u);
  EXPECT_EQ(LoadLe32(&bytes[16]), 0u);
  EXPECT_EQ(bytes[20], 3);
  // The number of range bytes that follow: a smallest and a largest value for each of three
  // channels. A one-channel file has 2 here, which moves the rest of the file forward by four
  // bytes.
  EXPECT_EQ(bytes[21], 6);
  // Every value of each channel's range occurs, so the ranges are the input's.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 22, bytes.begin() + 28), (std::vector<uint8_t>{10, 20, 5, 200, 120, 250}));
  // Framing: count 5, then five sizes that add up to the rest of the file.
  ASSERT_EQ(bytes[28], 5);
  // Needed before the sizes are read: the count sits at byte 28, the five sizes fill bytes 29 to
  // 48, and one more byte is required beyond them.
  ASSERT_GE(bytes.size(), 29u + 20u + 1u);
  uint64_t sum = 0;
  for (int i = 0; i < 5; ++i) sum += LoadLe32(&bytes[29 + 4 * i]);
  // The 29 covers header and count, the 20 the five sizes of four bytes each; beyond the sum of
  // the sizes the file holds exactly one further byte.
  EXPECT_EQ(bytes.size(), 29u + 20u + sum + 1u);
}

TEST(EncoderAppTest, ProgressBarIsSentToZeroBeforeReadingAndToHundredAfter) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("a.rw", GreyRaw(20, 10, 2)));
  BatchRun run;
  RunBatch(run, "a.rw");
  ASSERT_GE(run.platform.events.size(), 3u);
  EXPECT_EQ(run.platform.events[0].kind, Kind::kCreateWindow);
  const PlatformEvent& zero = run.platform.events[1];
  const PlatformEvent& hundred = run.platform.events[2];
  EXPECT_EQ(zero.kind, Kind::kProgressMessage);
  EXPECT_EQ(zero.flags, kPbmSetPos);
  EXPECT_EQ(zero.wParam, 0u);
  EXPECT_EQ(hundred.kind, Kind::kProgressMessage);
  EXPECT_EQ(hundred.flags, kPbmSetPos);
  // The bar is already at 100 as the third event, so these two steps belong to reading; what the
  // coding stages send comes later.
  EXPECT_EQ(hundred.wParam, 100u);
  // The window goes before the report, the broadcast comes last.
  const size_t n = run.platform.events.size();
  // Counted from the end, because the number of stage events in between depends on the picture.
  EXPECT_EQ(run.platform.events[n - 3].kind, Kind::kDestroyWindow);
  EXPECT_EQ(run.platform.events[n - 2].kind, Kind::kMessage);
  EXPECT_EQ(run.platform.events[n - 1].kind, Kind::kBroadcast);
}

// The file one input should give, made by the library with the observer of
// rwc; the messages the stages show come back in messages.
std::vector<uint8_t> ExpectedCompressedFile(const std::vector<uint8_t>& input, Texts& messages) {
  RecordingPlatform platform;
  // A platform of its own collects the stage messages, apart from those of the batch run they are
  // later compared with.
  ScopedPlatform scoped(platform);
  std::unique_ptr<Image> image = ReadImage(std::span<const uint8_t>(input));
  EXPECT_TRUE(IsValidImage(image.get()));
  // The EXPECT above does not leave the function, so this return keeps an invalid image from being
  // coded. The empty result then trips the caller's ASSERT.
  if (!IsValidImage(image.get())) return {};
  ProgressWindow window;
  ConsoleObserver observer(window);
  EncodeOptions options;
  // The options hold only the observer's address, so observer and window must outlive the
  // EncodeImage call.
  options.observer = &observer;
  EncodedFile encoded;
  EXPECT_EQ(EncodeImage(*image, options, encoded), EncodeStatus::kOk);
  messages = platform.MessageTexts();
  return encoded.bytes;
}

TEST(EncoderAppTest, OutputEqualsTheLibrarysFile) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"noise.rw", ColourRaw(45, 37, 21)});
  cases.push_back({"grey.rw", GreyRaw(70, 41, 22)});
  {
    // One flat colour: every residual is zero, so the zero-zone stage keeps
    // its description.
    const int lo[3] = {90, 40, 200}, hi[3] = {90, 40, 200};
    cases.push_back({"flat.rw", NoiseRaw(80, 80, false, 23, lo, hi)});
  }
  {
    // A 1-bit bitmap whose palette spans black to white but whose picture is
    // mostly dark: the range bytes are whatever the stages leave.
    BmpFixture fixture;
    fixture.width = 40;
    fixture.height = 30;
    fixture.bitsPerPixel = 1;
    fixture.palette = {Pixel{{0, 0, 0}}, Pixel{{255, 255, 255}}};
    std::vector<uint32_t> values;
    std::mt19937 rng(24);
    // About one pixel in nine is set, which gives the mostly dark picture.
    for (int i = 0; i < 40 * 30; ++i) values.push_back(rng() % 9 == 0 ? 1u : 0u);
    fixture.data = PackRows(values, 40, 30, 1, true);
    cases.push_back({"mono.bmp", BuildBmp(fixture)});
  }
  {
    // A colour 8-bit bitmap with a few palette entries.
    BmpFixture fixture;
    fixture.width = 33;
    // A negative height in a bitmap means rows stored from the top down, so PackRows gets false
    // here and true for the bitmaps with positive height. The row count passed to it stays
    // positive.
    fixture.height = -21;
    fixture.bitsPerPixel = 8;
    fixture.palette = {Pixel{{200, 10, 10}}, Pixel{{10, 200, 10}}, Pixel{{10, 10, 200}}, Pixel{{250, 250, 0}}};
    std::vector<uint32_t> values;
    std::mt19937 rng(25);
    // The remainder keeps each index inside the palette of four entries.
    for (int i = 0; i < 33 * 21; ++i) values.push_back(rng() % 4);
    fixture.data = PackRows(values, 33, 21, 8, false);
    cases.push_back({"pal.bmp", BuildBmp(fixture)});
  }
  // Together the cases must produce files with bit 1 of byte 2 set and files with it clear. If a
  // change to the inputs or the coder lost one of the two, the checks after the loop would fail.
  bool sawGrewFlag = false, sawPlainFlag = false;
  for (const Case& c : cases) {
    Texts stageMessages;
    const std::vector<uint8_t> expected = ExpectedCompressedFile(c.bytes, stageMessages);
    ASSERT_FALSE(expected.empty()) << c.name;
    (expected[2] & 2 ? sawGrewFlag : sawPlainFlag) = true;
    ASSERT_TRUE(WriteFileBytes(c.name, c.bytes));
    BatchRun run;
    RunBatch(run, c.name);
    EXPECT_EQ(run.status, 0) << c.name;
    const std::string outName = c.name.substr(0, c.name.find('.')) + ".rwc";
    EXPECT_EQ(ReadFileBytes(outName), expected) << c.name;
    // The stages' own messages, then the report.
    Texts messages = run.platform.MessageTexts();
    ASSERT_FALSE(messages.empty()) << c.name;
    // The last message is the batch's own report, which the library does not produce; what remains
    // must match the library's messages in number, text and order.
    messages.pop_back();
    EXPECT_EQ(messages, stageMessages) << c.name;
  }
  EXPECT_TRUE(sawGrewFlag);
  EXPECT_TRUE(sawPlainFlag);
}

TEST(EncoderAppTest, GreyAndColourImagesCountTheirChannels) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("g.rw", GreyRaw(40, 30, 3)));
  BatchRun grey;
  RunBatch(grey, "g.rw");
  const int64_t greyOut = FileSize("g.rwc");
  // The leading newline makes sure the size line starts a line of its own. Grey counts as 8 bits
  // per pixel, so the input is 1200 bytes here and 3600 for the colour image of the same size
  // below.
  EXPECT_NE(LastMessage(grey.platform).find(std::string("\n").append(SizeLine(40, 30, 8, greyOut))), std::string::npos)
      << LastMessage(grey.platform);
  const std::vector<uint8_t> bytes = ReadFileBytes("g.rwc");
  ASSERT_GE(bytes.size(), 24u);
  EXPECT_EQ(bytes[21], 2);  // one channel: smallest and largest value
  EXPECT_EQ(bytes[22], 30);
  EXPECT_EQ(bytes[23], 90);
  EXPECT_EQ(bytes[24], 5);  // the framed set starts right after

  ASSERT_TRUE(WriteFileBytes("c.rw", ColourRaw(40, 30, 4)));
  BatchRun colour;
  RunBatch(colour, "c.rw");
  EXPECT_NE(LastMessage(colour.platform).find(std::string("\n").append(SizeLine(40, 30, 24, FileSize("c.rwc")))), std::string::npos)
      << LastMessage(colour.platform);
}

TEST(EncoderAppTest, SeveralFilesReportTotalsAndTheMeanOfTheRatios) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("a.rw", ColourRaw(50, 20, 5)));
  ASSERT_TRUE(WriteFileBytes("b.rw", GreyRaw(33, 17, 6)));
  ASSERT_TRUE(WriteFileBytes("c.rw", ColourRaw(8, 8, 9)));
  BatchRun run;
  run.platform.clockStepMs = 700;
  RunBatch(run, "*.rw");
  EXPECT_EQ(run.status, 0);
  const int64_t a = FileSize("a.rwc"), b = FileSize("b.rwc"), c = FileSize("c.rwc");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(c, 0);
  // Input sizes are 50 * 20 * 3 = 3000, 33 * 17 = 561 and 8 * 8 * 3 = 192 bytes. The ratios are
  // added per file and divided by three later, which differs from total input over total output.
  const double ratios = 3000.0 / a + 561.0 / b + 192.0 / c;
  const double bpps = a * 8.0 / 1000 + b * 8.0 / 561 + c * 8.0 / 64;
  // Clock readings: start, five marks of the first file, one at the end.
  char expected[300];
  // The time is cut to whole seconds by integer division: 6 * 700 = 4200 ms gives 4. The input
  // total is 3753.
  std::snprintf(expected, sizeof expected, "Files encoded: 3\n%d-->%d\nEncoding time: %d sec\nMean ratio: %.3f (%.2f bpp)",
                3000 + 561 + 192, static_cast<int>(a + b + c), 6 * 700 / 1000, ratios / 3, bpps / 3);
  EXPECT_EQ(LastMessage(run.platform), expected);
}

TEST(EncoderAppTest, EachArgumentIsOneName) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("my pic.rw", GreyRaw(12, 12, 15)));
  std::filesystem::create_directory("sub");
  ASSERT_TRUE(WriteFileBytes("sub/b.rw", ColourRaw(12, 12, 16)));
  ASSERT_TRUE(WriteFileBytes("sub/c.rw", ColourRaw(12, 12, 17)));
  std::filesystem::create_directory("up");
  BatchRun run;
  // The name with a space has to stay one argument, and the switch between the names is not taken
  // for a file. The two files in sub are given by different kinds of path, yet both outputs land
  // in sub.
  RunBatch(run, Texts{"my pic.rw", "/s", "sub/b.rw", dir.File("sub/c.rw")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(FolderContent(), (Texts{"my pic.rw", "my pic.rwc", "sub", "up"}));
  EXPECT_EQ(FolderContent("sub"), (Texts{"b.rw", "b.rwc", "c.rw", "c.rwc"}));
  EXPECT_EQ(WindowEvents(run.platform), std::vector<Kind>{Kind::kBroadcast});

  // A pattern expands in its folder; outputs go beside their inputs, or into
  // the output folder.
  std::filesystem::remove("sub/b.rwc");
  std::filesystem::remove("sub/c.rwc");
  BatchRun pattern;
  RunBatch(pattern, Texts{"/s", "sub/*.rw"});
  EXPECT_EQ(pattern.status, 0);
  EXPECT_EQ(FolderContent("sub"), (Texts{"b.rw", "b.rwc", "c.rw", "c.rwc"}));
  const std::vector<uint8_t> b = ReadFileBytes("sub/b.rwc");
  BatchRun elsewhere;
  // The path leaves the scratch folder and comes back in, so the output must be named after its
  // last part alone. The folder is given in both spellings of the switch, once before and once
  // between the names.
  RunBatch(elsewhere, Texts{"/s", "--output-dir=up", "../" + LeafOf(dir.Path()) + "/sub/b.rw", "-o", "up", "my pic.rw"});
  EXPECT_EQ(elsewhere.status, 0);
  EXPECT_EQ(FolderContent("up"), (Texts{"b.rwc", "my pic.rwc"}));
  // The output folder changes where the file goes, not its bytes.
  EXPECT_EQ(ReadFileBytes("up/b.rwc"), b);
}

TEST(EncoderAppTest, OutputsOfOneRunAreNeverOverwritten) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("a.b.rw", GreyRaw(12, 12, 18)));
  ASSERT_TRUE(WriteFileBytes("a.c.rw", GreyRaw(12, 12, 19)));
  ASSERT_TRUE(WriteFileBytes("z.rw", GreyRaw(12, 12, 20)));
  // Output names end at the first dot, so a.b.rw and a.c.rw both lead to a.rwc. This run alone
  // supplies the bytes that the first of them must leave there.
  BatchRun alone;
  RunBatch(alone, "a.b.rw");
  const std::vector<uint8_t> first = ReadFileBytes("a.rwc");
  ASSERT_FALSE(first.empty());

  struct Case {
    std::string line;
    Texts refusals;
  };
  // The clash is found for listed names, for names from a pattern, and for the same file spelt
  // with a leading ./ where the two output names differ as text.
  const std::vector<Case> cases = {
      {"a.b.rw a.c.rw z.rw", {"a.rwc was already written from a.b.rw in this run: a.c.rw is not compressed"}},
      {"a.*.rw z.rw", {"a.rwc was already written from a.b.rw in this run: a.c.rw is not compressed"}},
      {"a.b.rw z.rw ./a.b.rw", {"./a.rwc was already written from a.b.rw in this run: ./a.b.rw is not compressed"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileBytes("a.rwc", {1, 2, 3}));  // older than the run: replaced
    std::filesystem::remove("z.rwc");
    BatchRun run;
    RunBatch(run, c.line);
    // A refused file makes the status 1 although the batch carries on and counts the two files it
    // did encode.
    EXPECT_EQ(run.status, 1) << c.line;
    EXPECT_EQ(ReadFileBytes("a.rwc"), first) << c.line;
    EXPECT_TRUE(Exists("z.rwc")) << c.line;  // the batch goes on
    EXPECT_EQ(LastMessage(run.platform).rfind("Files encoded: 2\n", 0), 0u) << c.line;
    EXPECT_EQ(ErrorTexts(run.platform), c.refusals) << c.line;
  }
}

TEST(EncoderAppTest, DebugImagesOnlyWhenAskedFor) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("a.rw", ColourRaw(40, 40, 21)));
  BatchRun plain;
  RunBatch(plain, "/s a.rw");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(FolderContent(), (Texts{"a.rw", "a.rwc"}));
  // Kept as the reference: asking for debug images must not change the compressed file.
  const std::vector<uint8_t> output = ReadFileBytes("a.rwc");
  for (const char* line : {"/s /d a.rw", "--debug-images /s a.rw"}) {
    std::filesystem::remove("a.rwc");
    BatchRun debug;
    RunBatch(debug, line);
    EXPECT_EQ(debug.status, 0);
    EXPECT_EQ(FolderContent(), (Texts{"a.rw", "a.rwc", "dec_a.rw", "dec_ai.rw", "dec_m.rw", "maski.rw"})) << line;
    EXPECT_EQ(ReadFileBytes("a.rwc"), output) << line;
    // Clears the way for the next spelling, which has to create the images again, and for the last
    // run, which must not create them.
    for (const char* name : {"dec_a.rw", "dec_ai.rw", "dec_m.rw", "maski.rw"}) std::filesystem::remove(name);
  }
  // The switch lasts for its batch only.
  std::filesystem::remove("a.rwc");
  BatchRun again;
  RunBatch(again, "/s a.rw");
  EXPECT_EQ(FolderContent(), (Texts{"a.rw", "a.rwc"}));
}

TEST(EncoderAppTest, ImagesAboveThePixelLimitAreRefused) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("a.rw", GreyRaw(20, 10, 22)));
  BatchRun below;
  // The 20x10 image has exactly 200 pixels, so a limit of 200 still admits it and 199 does not:
  // the limit is inclusive.
  RunBatch(below, "/s --max-pixels=200 a.rw");
  EXPECT_EQ(below.status, 0);
  // With the first output gone, the folder check at the end shows that the refused image wrote
  // nothing.
  std::filesystem::remove("a.rwc");
  BatchRun above;
  RunBatch(above, "/s --max-pixels=199 a.rw");
  EXPECT_EQ(above.status, 1);
  EXPECT_EQ(above.platform.MessageTexts(),
            Texts{"The image of 20x10 pixels is larger than the limit of 199 pixels (--max-pixels=N sets it)"});
  EXPECT_EQ(above.platform.Messages().back().flags, kMbIconHand);
  EXPECT_EQ(FolderContent(), Texts{"a.rw"});
}

TEST(EncoderAppTest, OutputNamesEndAtTheFirstDot) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("img", GreyRaw(9, 9, 10)));
  BmpFixture fixture;
  fixture.width = 5;
  fixture.height = 3;
  fixture.bitsPerPixel = 24;
  std::vector<uint32_t> values;
  // The largest value, 0x102030 * 15 = 0xF1E2D0, still fits in 24 bits.
  for (int i = 0; i < 15; ++i) values.push_back(0x102030u * static_cast<uint32_t>(i + 1));
  fixture.data = PackRows(values, 5, 3, 24, true);
  ASSERT_TRUE(WriteFileBytes("a.b.bmp", BuildBmp(fixture)));
  BatchRun run;
  RunBatch(run, "img a.b.bmp");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::filesystem::exists("img.rwc"));
  EXPECT_TRUE(std::filesystem::exists("a.rwc"));
  EXPECT_FALSE(std::filesystem::exists("a.b.rwc"));
  // at() throws if the output is missing or too short, where plain indexing would read outside the
  // vector.
  EXPECT_EQ(ReadFileBytes("img.rwc").at(2) & 1, 0);
  EXPECT_EQ(ReadFileBytes("a.rwc").at(2) & 1, 1);  // came from a bitmap

  // An output name near the longest a file name may be is written too.
  const std::string longName(248, 'n');
  // With .rwc the output name has 252 characters, close to the usual limit of 255; adding .part to
  // it in full would give 257.
  ASSERT_TRUE(WriteFileBytes(longName, GreyRaw(9, 9, 17)));
  BatchRun longRun;
  RunBatch(longRun, Texts{"/s", longName});
  EXPECT_EQ(longRun.status, 0) << LastMessage(longRun.platform);
  EXPECT_TRUE(std::filesystem::exists(longName + ".rwc"));
}

TEST(EncoderAppTest, StopsKeepEarlierOutputsAndShowNoReport) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("a.rw", GreyRaw(16, 16, 11)));
  // Starts with CD 07, the number 1997 low byte first, but ends after seven bytes. text.rw lacks
  // that start and gets the longer message that lists the accepted formats.
  ASSERT_TRUE(WriteFileBytes("bad.rw", {0xCD, 0x07, 0, 0, 1, 2, 3}));
  ASSERT_TRUE(WriteFileBytes("text.rw", {'h', 'e', 'l', 'l', 'o'}));
  std::filesystem::create_directory("adir.rw");
  std::filesystem::create_directory("sub");
  ASSERT_TRUE(WriteFileBytes("sub/inner.rw", GreyRaw(4, 4, 14)));
  // A directory under the output's name makes writing d.rwc fail even though d.rw itself is a good
  // image.
  std::filesystem::create_directory("d.rwc");
  const std::string unusedOutput = "sub/inner.rwc";
  ASSERT_TRUE(WriteFileBytes("d.rw", GreyRaw(16, 16, 12)));
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a.rw missing.rw a.rw", "File missing.rw not found: No such file or directory"},
      {"a.rw bad.rw", "Error of reading file or file is incomatible format"},
      {"a.rw text.rw", "Error of reading file or file is incomatible format: not a raw, bitmap, PNG or PNM image"},
      {"a.rw adir.rw", "File adir.rw not found: Is a directory"},
      {"a.rw *", "File adir.rw not found: Is a directory"},  // after a.rw, refused as a second a.rwc
      {"a.rw d.rw", std::string(kOutputOpenErrorText) + ": d.rwc: Is a directory"},
      {"a.rw sub/*.rw missing.rw", "File missing.rw not found: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove("a.rwc");
    std::filesystem::remove(unusedOutput);
    BatchRun run;
    RunBatch(run, c.line);
    EXPECT_EQ(run.status, 1) << c.line;
    EXPECT_EQ(LastMessage(run.platform), c.error) << c.line;
    EXPECT_EQ(c.error, run.platform.MessageTexts().back());
    EXPECT_TRUE(run.platform.Broadcasts().empty()) << c.line;
    // The window is closed on the way out of a stopped batch too, and the missing broadcast goes
    // with the missing report.
    EXPECT_EQ(WindowEvents(run.platform), (std::vector<Kind>{Kind::kCreateWindow, Kind::kDestroyWindow})) << c.line;
    // The failing name comes after a.rw in each line, so the output of a.rw is already finished
    // and must survive the stop.
    const bool firstEncoded = c.line.rfind("a.rw", 0) == 0 && c.line.find("/q") == std::string::npos;
    EXPECT_EQ(std::filesystem::exists("a.rwc"), firstEncoded) << c.line;
    for (const auto& entry : std::filesystem::directory_iterator("."))
      EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << c.line << ": " << entry.path();
  }
  // The failed write must not have removed or replaced the directory that was in its way.
  EXPECT_TRUE(std::filesystem::is_directory("d.rwc"));
}

// Files after a failing one may already be coded and their outputs written
// under temporary names while the files before them are still being coded:
// the stop removes them, so only the outputs before the failure remain.
TEST(EncoderAppTest, StopRemovesTheOutputsWrittenAheadOfTheirTurn) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("a.rw", GreyRaw(400, 300, 21)));  // slow: the small files end first
  ASSERT_TRUE(WriteFileBytes("bad.rw", {0xCD, 0x07, 0, 0, 1, 2, 3}));
  std::string line = "/t=4 a.rw bad.rw";
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(WriteFileBytes("e" + std::to_string(i) + ".rw", GreyRaw(8, 8, 30 + i)));
    line += " e" + std::to_string(i) + ".rw";
  }
  for (int round = 0; round < 3; ++round) {
    BatchRun run;
    RunBatch(run, line);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(LastMessage(run.platform), "Error of reading file or file is incomatible format");
    EXPECT_TRUE(std::filesystem::exists("a.rwc"));
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".part"), std::string::npos) << name;
      EXPECT_FALSE(name.rfind("e", 0) == 0 && name.ends_with(".rwc")) << name;
    }
    std::filesystem::remove("a.rwc");
  }
}

TEST(EncoderAppTest, ExistingOutputIsReplacedWhole) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes("a.rw", GreyRaw(16, 16, 13)));
  // Far larger than the new output, so writing over the old bytes without cutting the file would
  // leave its length at 100000 and fail the size check.
  ASSERT_TRUE(WriteFileBytes("a.rwc", std::vector<uint8_t>(100000, 0xEE)));
  BatchRun run;
  RunBatch(run, "/s a.rw");
  EXPECT_EQ(run.status, 0);
  const std::vector<uint8_t> bytes = ReadFileBytes("a.rwc");
  ASSERT_GE(bytes.size(), 24u);
  EXPECT_LT(bytes.size(), 100000u);
  EXPECT_EQ(LoadLe16(&bytes[0]), 1997);
}

}  // namespace

namespace {

// Every event of a run as one line each, for comparing runs.
Texts EventLines(const RecordingPlatform& p) {
  // Text lines hold each event's fields together, so comparing two lists covers kind, flags,
  // parameters, text and order at once, and a failure prints readably.
  Texts out;
  for (const PlatformEvent& e : p.events)
    out.push_back(std::to_string(static_cast<int>(e.kind)) + " " + std::to_string(e.flags) + " " +
                  std::to_string(e.wParam) + " " + std::to_string(e.lParam) + " " + e.text);
  return out;
}

// Gives f3.rw for k = 3 and extension rw; inputs and outputs share the number, which ties an
// output back to its input.
std::string NameOf(int k, const char* extension) {
  char name[32];
  std::snprintf(name, sizeof name, "f%d.%s", k, extension);
  return name;
}
std::string OutputOf(int k) { return NameOf(k, "rwc"); }

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> Bytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Files coded several at once show and write exactly what one thread does, in
// the same order: every message, report, progress step and debug image, and
// the same outputs. A failing file stops the batch as on one thread: what came
// before it stays, nothing of a later file is shown or written.
TEST(EncoderAppTest, FilesCodedAtOnceShowAndWriteWhatOneThreadDoes) {
  ScratchDir dir;
  for (int k = 0; k < 7; ++k) {
    // The shapes run from 5x40 for f0 to 59x16 for f6, with f1 and f4 in grey, so the files differ
    // in work and in their messages.
    const int w = 5 + 9 * k, h = 40 - 4 * k;
    ASSERT_TRUE(WriteFileBytes(NameOf(k, "rw"),
                               k % 3 == 1 ? GreyRaw(w, h, 70 + k) : ColourRaw(w, h, 70 + k)));
  }
  ASSERT_TRUE(WriteFileBytes("bad.rw", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}));
  ASSERT_TRUE(WriteFileBytes("g.rw", GreyRaw(12, 9, 90)));
  std::filesystem::create_directory("g.rwc");  // g.rw cannot be written
  struct Case {
    std::string files;
    int status;
    int written;  // files f0 ... that get their output
  };
  // Outputs are checked as k < written, so the files coded before a stop must be f0, f1 and so on
  // without a gap. In the second line bad.rw comes fourth: f0 to f2 are written, giving 3.
  const std::vector<Case> cases = {
      {"f0.rw f1.rw f2.rw f3.rw f4.rw f5.rw f6.rw", 0, 7},
      {"f0.rw f1.rw f2.rw bad.rw f3.rw f4.rw f5.rw f6.rw", 1, 3},
      {"f0.rw f1.rw f2.rw f3.rw g.rw f4.rw f5.rw f6.rw", 1, 4},
      {"f0.rw bad.rw f1.rw f2.rw", 1, 1},
      {"f0.rw f1.rw ./f1.rw f2.rw", 1, 3},  // a refused second f1.rwc, the batch goes on
  };
  for (const Case& c : cases) {
    Texts reference;
    std::vector<std::vector<uint8_t>> referenceFiles;
    // One thread has to come first, because the first pass becomes the reference for the others.
    for (const char* threads : {"/t=1", "/t=2", "/t=5"}) {
      for (int k = 0; k < 7; ++k) std::filesystem::remove(OutputOf(k));
      // Debug images have fixed names, so each file of a batch writes over those of the file
      // before. Their final content thus shows whether the files were handled in order, and
      // leftovers from an earlier pass would hide a difference.
      for (const char* debug : {"dec_a.rw", "dec_ai.rw", "maski.rw", "dec_m.rw", "zero.rw"}) std::filesystem::remove(debug);
      BatchRun run;
      RunBatch(run, std::string(threads) + " /d /q=0 " + c.files);
      const std::string label = c.files + " " + threads;
      EXPECT_EQ(run.status, c.status) << label;
      // Every output and debug image, by name.
      std::vector<std::vector<uint8_t>> contents;
      for (const std::string& entry : FolderContent()) {
        const bool output = entry.size() > 4 && entry.compare(entry.size() - 4, 4, ".rwc") == 0;
        const bool debug = entry == "dec_a.rw" || entry == "dec_ai.rw" || entry == "maski.rw" || entry == "dec_m.rw" ||
                           entry == "zero.rw";
        // The check for a regular file leaves out the directory g.rwc. FolderContent is sorted, so
        // equal positions in two runs' lists stand for the same file as long as the same files
        // exist.
        if ((output || debug) && std::filesystem::is_regular_file(entry)) contents.push_back(Bytes(entry));
      }
      for (int k = 0; k < 7; ++k) EXPECT_EQ(Exists(OutputOf(k)), k < c.written) << label << " " << k;
      // An empty reference marks the first pass. The expectation below matters for that: if no
      // events were recorded, the next thread count would take over as the reference.
      if (reference.empty()) {
        reference = EventLines(run.platform);
        referenceFiles = contents;
        EXPECT_FALSE(reference.empty());
        continue;
      }
      EXPECT_EQ(EventLines(run.platform), reference) << label;
      EXPECT_EQ(contents, referenceFiles) << label;
    }
  }
}
