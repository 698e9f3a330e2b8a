// The command line of the decoder program unrwc:
//   unrwc [-f] [-t] [-o OUT] [--max-pixels=N] [--max-memory=BYTES] [--threads=N] FILE.rwc...
// -f overwrites existing outputs, -t decodes and verifies without writing,
// -o names the output of a single input (its extension picks the format;
// without -o the output takes the format of the image's source),
// --max-pixels=N refuses images of more than N pixels (default 2^28),
// --max-memory=BYTES those that need more working memory (default 2^34),
// --threads=N sets the worker threads (0: every core; default RWC_THREADS,
// else every core),
// "--" ends the options, --help and --version print and exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DecoderOptions {
  bool force = false;
  bool testOnly = false;
  bool help = false;
  bool version = false;
  std::string outputName;  // empty: derived from each input's name
  uint64_t maxPixels = UINT64_C(1) << 28;
  uint64_t maxMemory = UINT64_C(1) << 34;
  int threads = 0;          // --threads=N; 0: every core
  bool threadsSet = false;  // --threads given
  std::vector<std::string> inputs;
};

// Reads the arguments after the program name. Returns false with a one-line
// reason in error when they cannot be used.
bool ParseDecoderArguments(const std::vector<std::string>& args, DecoderOptions& options, std::string& error);

// Formats the decoder can write.
enum class OutputFormat { kNone, kRaw, kBitmap, kPpm, kPgm, kPng };

// Format chosen by a name's extension (.rw, .bmp, .ppm, .pgm, .png, any
// letter case); kNone for any other name.
OutputFormat FormatOfName(const std::string& name);

// The output name of an input when -o is not given: the input without a
// trailing ".rwc", plus the extension of the source's format as the flags
// byte records it: ".png" or ".pgm"/".ppm" (bits 2 and 3), ".bmp" from a
// bitmap (bit 0), else ".rw". A PGM source whose decoded image is in colour
// (colour is 1) goes to ".ppm".
std::string DefaultDecodedName(const std::string& inputName, uint8_t flags, uint8_t colour = 0);

// How an image decoded from a file of these flags is written in format: a
// palette for bitmaps and for PNG files made from paletted PNG.
struct ImageWriteOptions;
void OutputOptions(uint8_t flags, OutputFormat format, ImageWriteOptions& options);

extern const char* const kDecoderUsage;
