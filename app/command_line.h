// The command line of the batch encoder rwc: every argument is one token.
//
// A token is a switch only when it has a switch's form:
//   /s (any case, whatever follows the letter)  silent run
//   /q=N or /q:N (N = 0 to 9, any case)           coding level
//   /d                                            debug images
//   /t=N or /t:N                                  threads (0: every core)
//   --silent --level=N --debug-images --threads=N --output-dir=DIR (-o DIR)
//   --max-pixels=N --help (-h) --version, and "--", after which every
//   token is a name.
// A slash form is a token that starts with '/', holds no other '/' and no
// '.' (or starts with /q or /t and '=' or ':'); anything else starting with
// '/' is an absolute path. Every other token is a name: a file, a path with
// folders, or a pattern whose last part holds '*' or '?', which is expanded
// in the folder the pattern names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Largest image the programs accept unless told otherwise: 2^28 pixels,
// 16384 x 16384. Larger than any camera's picture, and an image of that size
// already needs several gigabytes while it is coded.
inline constexpr uint64_t kDefaultMaxPixels = UINT64_C(1) << 28;

struct SwitchSettings {
  int level = 0;             // q level, 0 to 9
  bool silent = false;       // s switch seen
  bool debugImages = false;  // d switch seen
  int threads = 0;           // t switch; 0: every core
  bool threadsSet = false;   // t switch given
  std::string outputDir;     // empty: each output beside its input
  uint64_t maxPixels = kDefaultMaxPixels;
  bool help = false;
  bool version = false;
  std::vector<std::string> names;  // names and patterns in the order given
};

// Reads the arguments after the program name into settings. Returns the
// messages of the tokens that cannot be used ("Unknown swith:" followed by
// the token for an unknown switch; a message that names the switch for a
// bad value); empty when every token was understood.
std::vector<std::string> ParseEncoderArguments(const std::vector<std::string>& args, SwitchSettings& settings);

// True when the token has the form of a switch (see above).
bool IsSwitchToken(const std::string& token);

// True when the last part of the name holds '*' or '?'.
bool IsPattern(const std::string& name);

// The names a pattern stands for: every entry of the pattern's folder whose
// name matches the last part ("." and ".." excepted), in byte order, each with
// the pattern's folder part in front ("pics/*.bmp" gives "pics/a.bmp"). A
// name without wildcards stands for itself.
std::vector<std::string> ExpandName(const std::string& name);

// The output of an input: its folder (or outputDir when not empty), then the
// input's last part up to its first '.', then ".rwc" ("pics/a.b.bmp" gives
// "pics/a.rwc", "img" gives "img.rwc").
std::string CompressedFileName(const std::string& inputName, const std::string& outputDir = std::string());

// The text --help prints.
extern const char* const kEncoderUsage;
// The one line shown after a usage error and when no name is given.
extern const char* const kEncoderUsageHint;
