/*
 * Pins down the decoder's command line in three steps: parsing arguments into options, choosing an
 * output format and name, and deciding whether a palette is wanted. Most checks run over tables,
 * so a new switch or format is usually covered by adding a row. Header flags stand in for a
 * compressed file, so no image is decoded here.
 */
#include "app/decoder_cli.h"
#include "container/container.h"
#include "image/image_io.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

TEST(DecoderCliTest, AcceptedCommandLines) {
  struct Case {
    Args args;
    bool force, testOnly;
    std::string output;
    Args inputs;
  };
  // Short switches may be joined, as in -ft, and -o takes its value either attached or as the next
  // argument. After -- everything is an input, even names that begin with a dash.
  const std::vector<Case> cases = {
      {{"a.rwc"}, false, false, "", {"a.rwc"}},
      {{"-f", "a.rwc", "dir/b.rwc"}, true, false, "", {"a.rwc", "dir/b.rwc"}},
      {{"-t", "a.rwc"}, false, true, "", {"a.rwc"}},
      {{"-ft", "a.rwc"}, true, true, "", {"a.rwc"}},
      {{"a.rwc", "-o", "out/x.BMP"}, false, false, "out/x.BMP", {"a.rwc"}},
      {{"-oy.pgm", "a.rwc"}, false, false, "y.pgm", {"a.rwc"}},
      {{"--", "-f", "-"}, false, false, "", {"-f", "-"}},
  };
  for (const Case& c : cases) {
    DecoderOptions o;
    std::string error;
    ASSERT_TRUE(ParseDecoderArguments(c.args, o, error)) << error;
    EXPECT_EQ(o.force, c.force);
    EXPECT_EQ(o.testOnly, c.testOnly);
    EXPECT_EQ(o.outputName, c.output);
    EXPECT_EQ(o.inputs, c.inputs);
  }
  // The same options object goes through all the parses below, so the order matters: defaults and
  // a clear threadsSet are checked before any argument list sets them.
  DecoderOptions o;
  std::string error;
  ASSERT_TRUE(ParseDecoderArguments({"--help"}, o, error));
  EXPECT_TRUE(o.help);
  ASSERT_TRUE(ParseDecoderArguments({"--version"}, o, error));
  EXPECT_TRUE(o.version);
  // Limits: defaults, then both set.
  ASSERT_TRUE(ParseDecoderArguments({"a.rwc"}, o, error));
  EXPECT_EQ(o.maxPixels, uint64_t{1} << 28);
  EXPECT_EQ(o.maxMemory, uint64_t{1} << 34);
  ASSERT_TRUE(ParseDecoderArguments({"--max-pixels=1000", "--max-memory=4611686018427387904", "a.rwc"}, o, error));
  EXPECT_EQ(o.maxPixels, 1000u);
  // 4611686018427387904 is 2^62, the largest value accepted; the refused cases include the same
  // number plus one.
  EXPECT_EQ(o.maxMemory, uint64_t{1} << 62);
  EXPECT_FALSE(o.threadsSet);
  ASSERT_TRUE(ParseDecoderArguments({"--threads=3", "a.rwc"}, o, error));
  EXPECT_EQ(o.threads, 3);
  EXPECT_TRUE(o.threadsSet);
  // Zero is a valid thread count, so the value alone cannot show whether the switch was given;
  // threadsSet does.
  ASSERT_TRUE(ParseDecoderArguments({"--threads=0", "a.rwc"}, o, error));
  EXPECT_EQ(o.threads, 0);
  EXPECT_TRUE(o.threadsSet);
}

TEST(DecoderCliTest, RefusedCommandLines) {
  // Besides malformed numbers and unknown switches, these cover a missing input, one output name
  // for two inputs, and output names whose extension gives no known format.
  const std::vector<Args> cases = {
      {},
      {"-f"},
      {"-x", "a.rwc"},
      {"--frobnicate", "a.rwc"},
      {"a.rwc", "-o"},
      {"a.rwc", "b.rwc", "-o", "x.rw"},
      {"a.rwc", "-o", "x.jpg"},
      {"a.rwc", "-o", "x"},
      {"--max-pixels=0", "a.rwc"},
      {"--max-pixels=", "a.rwc"},
      {"--max-pixels=12x", "a.rwc"},
      {"--max-memory=-5", "a.rwc"},
      {"--threads=257", "a.rwc"},
      {"--threads=x", "a.rwc"},
      {"--threads=", "a.rwc"},
      {"--max-memory=4611686018427387905", "a.rwc"},
  };
  for (const Args& args : cases) {
    DecoderOptions o;
    std::string error;
    EXPECT_FALSE(ParseDecoderArguments(args, o, error)) << ::testing::PrintToString(args);
    EXPECT_FALSE(error.empty());
  }
}

TEST(DecoderCliTest, FormatsAndDefaultNames) {
  EXPECT_EQ(FormatOfName("a.rw"), OutputFormat::kRaw);
  // The dot in the directory name must not be taken for the extension, and letter case does not
  // count.
  EXPECT_EQ(FormatOfName("d.x/A.BMP"), OutputFormat::kBitmap);
  EXPECT_EQ(FormatOfName("a.ppm"), OutputFormat::kPpm);
  EXPECT_EQ(FormatOfName("a.Pgm"), OutputFormat::kPgm);
  EXPECT_EQ(FormatOfName("a.PNG"), OutputFormat::kPng);
  EXPECT_EQ(FormatOfName("a.rwc"), OutputFormat::kNone);
  // Without a dot the whole name is a base name, not an extension.
  EXPECT_EQ(FormatOfName("rw"), OutputFormat::kNone);

  EXPECT_EQ(DefaultDecodedName("img.rwc", 0), "img.rw");
  EXPECT_EQ(DefaultDecodedName("img.rwc", 1), "img.bmp");
  // Bit 0 decides between these two names: 1 and 3 give img.bmp, while 0 and 2 keep .rw.
  EXPECT_EQ(DefaultDecodedName("img.rwc", 3), "img.bmp");
  EXPECT_EQ(DefaultDecodedName("dir.v2/img.RWC", 2), "dir.v2/img.rw");
  EXPECT_EQ(DefaultDecodedName("noext", 0), "noext.rw");
  // The source format recorded in bits 2 to 4.
  EXPECT_EQ(DefaultDecodedName("img.rwc", kFlagSourcePng), "img.png");
  EXPECT_EQ(DefaultDecodedName("img.rwc", kFlagSourcePng | kFlagSourcePaletted | kFlagAuxiliaryGrew), "img.png");
  EXPECT_EQ(DefaultDecodedName("img.rwc", kFlagSourcePgm), "img.pgm");
  EXPECT_EQ(DefaultDecodedName("img.rwc", kFlagSourcePgm, 1), "img.ppm");  // decoded in colour
  EXPECT_EQ(DefaultDecodedName("img.rwc", kFlagSourcePpm), "img.ppm");
  EXPECT_EQ(DefaultDecodedName("img.rwc", kFlagSourcePpm | kFlagAuxiliaryGrew), "img.ppm");
}

TEST(DecoderCliTest, PaletteAskedForPalettedSourcesOnly) {
  struct Case {
    uint8_t flags;
    OutputFormat format;
    bool paletted;
  };
  // A palette needs both a paletted source and an output of bitmap or PNG; either one alone gives
  // false.
  const Case cases[] = {
      {kFlagFromBitmap, OutputFormat::kBitmap, true},
      {kFlagFromBitmap, OutputFormat::kPng, true},
      {kFlagFromBitmap, OutputFormat::kPpm, false},
      {kFlagSourcePng | kFlagSourcePaletted, OutputFormat::kPng, true},
      {kFlagSourcePng | kFlagSourcePaletted, OutputFormat::kBitmap, true},
      {kFlagSourcePng | kFlagSourcePaletted, OutputFormat::kRaw, false},
      {kFlagSourcePng, OutputFormat::kPng, false},
      {kFlagSourcePng, OutputFormat::kBitmap, false},
      {kFlagSourcePpm, OutputFormat::kPng, false},
      {0, OutputFormat::kBitmap, false},
  };
  for (const Case& c : cases) {
    ImageWriteOptions options;
    // Starts from the opposite of the expected value, so a row fails if OutputOptions leaves the
    // field alone.
    options.paletted = !c.paletted;
    OutputOptions(c.flags, c.format, options);
    // The cast makes the flags print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(options.paletted, c.paletted) << int(c.flags) << " " << int(c.format);
  }
}

}  // namespace
