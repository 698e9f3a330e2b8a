/*
 * Turns the arguments of a batch run into settings and a list of names, and maps those names to
 * input and output paths. Each token is first classified by its form alone, then either stored as
 * a name or handed to a setter that checks its value. Bad tokens add a message to a list and
 * parsing goes on, so one run reports them together. Patterns stay unexpanded in the settings;
 * expansion and output naming are separate calls that depend on their arguments and, for patterns,
 * on the folder's contents.
 */
#include "app/command_line.h"

#include <cerrno>
#include <cstdlib>

#include "platform/file.h"
#include "platform/find_file.h"

// The limits and defaults quoted here are plain text: 268435456 is kDefaultMaxPixels (2^28)
// written out, so a change to either must be made in both.
const char* const kEncoderUsage =
    "usage: rwc [switches] names...\n"
    "Compresses images losslessly: each input NAME.ext becomes NAME.rwc.\n"
    "Names are files, paths with folders, or patterns with * and ? (quoted),\n"
    "which rwc expands in the folder the pattern names.\n"
    "  /s, --silent            no progress line and no final summary\n"
    "  /q=N, /q:N, --level=N   coding level N from 0 to 9 (default 0)\n"
    "  /d, --debug-images      also write the debug images dec_a.rw, dec_ai.rw,\n"
    "                          maski.rw, dec_m.rw and zero.rw into the current folder\n"
    "  /t=N, --threads=N       threads to use (0: every core; default: RWC_THREADS,\n"
    "                          else every core); the output is the same for any N\n"
    "  -o DIR, --output-dir=DIR  write the outputs into DIR\n"
    "  --max-pixels=N          refuse images of more than N pixels (default 268435456)\n"
    "  -h, --help              show this text\n"
    "  --version               show the version\n"
    "  --                      every later argument is a name\n"
    "Output: the input's folder (or DIR), its name up to the first '.', then\n"
    ".rwc: pics/a.b.bmp gives pics/a.rwc. An older output is replaced; two\n"
    "inputs of one run never write the same output.\n"
    "Exit status: 0 all files compressed, 1 a file failed (the batch stops at\n"
    "the first file that cannot be read or written), 2 unusable arguments,\n"
    "130 interrupted.\n";

const char* const kEncoderUsageHint = "usage: rwc [switches] names... (rwc --help lists the switches)";

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Searching backwards from position 0 can match at the start alone, so the rest of the string is
// not scanned.
bool StartsWith(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

// A whole decimal number from 0 to max; false for anything else.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value) {
  // Nineteen digits give at most 9999999999999999999, which is below 2^64, so the loop cannot
  // overflow. Leading zeros count towards the length.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // A number above max is still left in value ("300" with max 256 leaves 300), so callers must
  // test the result before using it.
  return value <= max;
}

// ThreadsMessage spells this limit out as 256; change both together.
constexpr uint64_t kMaxThreads = 256;

std::string LevelMessage(const std::string& token) {
  return "Bad level in " + token + ": the level is a number from 0 to 9";
}
std::string ThreadsMessage(const std::string& token) {
  return "Bad thread count in " + token + ": give a number from 0 to 256";
}

// Exactly one digit is accepted, so "05" is an error here although ParseNumber would take it. On
// an error the earlier level stays.
void SetLevel(const std::string& token, const std::string& value, SwitchSettings& s, std::vector<std::string>& errors) {
  if (value.size() == 1 && value[0] >= '0' && value[0] <= '9')
    s.level = value[0] - '0';
  else
    errors.push_back(LevelMessage(token));
}

void SetThreads(const std::string& token, const std::string& value, SwitchSettings& s,
                std::vector<std::string>& errors) {
  uint64_t n = 0;
  if (ParseNumber(value, kMaxThreads, n)) {
    s.threads = static_cast<int>(n);
    // Tells an explicit 0 apart from the default 0, which threads alone cannot do.
    s.threadsSet = true;
  } else
    errors.push_back(ThreadsMessage(token));
}

void SetMaxPixels(const std::string& token, const std::string& value, SwitchSettings& s,
                  std::vector<std::string>& errors) {
  uint64_t n = 0;
  // Zero passes ParseNumber, so it needs its own test.
  if (ParseNumber(value, UINT64_C(1) << 62, n) && n > 0)
    s.maxPixels = n;
  else
    errors.push_back("Bad pixel limit in " + token + ": give a whole number above 0");
}

void SlashSwitch(const std::string& token, SwitchSettings& s, std::vector<std::string>& errors) {
  // A lone "/" has the form of a switch; the '\0' matches no letter and sends it to the final
  // error branch.
  const char letter = token.size() > 1 ? Lower(token[1]) : '\0';
  const bool valued = token.size() > 2 && (token[2] == '=' || token[2] == ':');
  if (letter == 'q') {
    if (valued)
      SetLevel(token, token.substr(3), s, errors);
    else
      errors.push_back(LevelMessage(token));
  } else if (letter == 's') {
    s.silent = true;
  } else if (letter == 'd' && token.size() == 2) {
    s.debugImages = true;
  } else if (letter == 't' && valued) {
    SetThreads(token, token.substr(3), s, errors);
  } else {
    errors.push_back("Unknown swith:" + token);
  }
}

}  // namespace

bool IsSwitchToken(const std::string& token) {
  if (token.size() >= 2 && token[0] == '-') return true;
  if (token.empty() || token[0] != '/') return false;
  // A value may contain '.', so "/t=2.5" counts as a switch and gets the thread count message,
  // while "/q=a/b.bmp" holds a second '/' and is a name.
  if (token.size() > 2 && (Lower(token[1]) == 'q' || Lower(token[1]) == 't') && (token[2] == '=' || token[2] == ':'))
    return token.find('/', 1) == std::string::npos;
  // "/tmp" therefore counts as a switch, but "/tmp/a" and "/a.bmp" are paths.
  return token.find_first_of("/.", 1) == std::string::npos;
}

std::vector<std::string> ParseEncoderArguments(const std::vector<std::string>& args, SwitchSettings& s) {
  s = SwitchSettings{};
  std::vector<std::string> errors;
  bool switchesEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Once "--" has been seen, even "-x" or "/s" is stored as a name.
    if (switchesEnded || !IsSwitchToken(a)) {
      s.names.push_back(a);
      continue;
    }
    if (a[0] == '/') {
      SlashSwitch(a, s, errors);
    } else if (a == "--") {
      switchesEnded = true;
    } else if (a == "--silent") {
      s.silent = true;
    } else if (a == "--debug-images") {
      s.debugImages = true;
    } else if (a == "--help" || a == "-h") {
      s.help = true;
    } else if (a == "--version") {
      s.version = true;
    } else if (StartsWith(a, "--level=")) {
      // The substr offsets in this chain are the lengths of the prefixes, "--level=" being 8
      // characters; a renamed switch needs a new offset.
      SetLevel(a, a.substr(8), s, errors);
    } else if (StartsWith(a, "--threads=")) {
      SetThreads(a, a.substr(10), s, errors);
    } else if (StartsWith(a, "--max-pixels=")) {
      SetMaxPixels(a, a.substr(13), s, errors);
    } else if (StartsWith(a, "--output-dir=")) {
      s.outputDir = a.substr(13);
      if (s.outputDir.empty()) errors.push_back("--output-dir needs a folder name");
    } else if (a == "-o" || a == "--output-dir") {
      if (i + 1 >= args.size() || args[i + 1].empty())
        errors.push_back(a + " needs a folder name");
      else
        s.outputDir = args[++i];
    } else {
      errors.push_back("Unknown swith:" + a);
    }
  }
  return errors;
}

bool IsPattern(const std::string& name) { return LeafPart(name).find_first_of("*?") != std::string::npos; }

std::vector<std::string> ExpandName(const std::string& name) {
  if (!IsPattern(name)) return {name};
  const std::string folder = DirectoryPart(name);
  std::vector<std::string> out;
  FindData record;
  FindHandle* search = FindFirstFile(name, record);
  // A null handle yields an empty list, not the pattern itself.
  if (!search) return out;
  // The first call has already filled record, so it is used before the search advances.
  do {
    if (record.cFileName != "." && record.cFileName != "..") out.push_back(folder + record.cFileName);
  } while (FindNextFile(search, record));
  FindClose(search);
  return out;
}

std::string CompressedFileName(const std::string& inputName, const std::string& outputDir) {
  std::string folder = outputDir.empty() ? DirectoryPart(inputName) : outputDir;
  // An empty folder must stay empty: adding '/' would turn a relative output into one at the root.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const std::string leaf = LeafPart(inputName);
  const size_t dot = leaf.find('.');
  return folder + (dot == std::string::npos ? leaf : leaf.substr(0, dot)) + ".rwc";
}
