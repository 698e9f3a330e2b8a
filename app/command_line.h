// The two scanners of the command-line text and the meaning of the switches.
//
// Tokens are separated by spaces and tabs; '/' ends the token in progress and
// starts a new one. There is no quoting. NextSwitch returns the switch tokens
// ("/" plus what follows up to the next separator), NextFileName the file
// names, expanding '*' and '?' patterns through the directory search. Each
// scanner latches the text on its first call and walks it once; the returned
// token is empty when nothing is left. Tokens of any length are held whole.
#pragma once

#include <string>
#include <string_view>

#include "platform/find_file.h"

struct SwitchScanner {
  bool started = false;
  std::string text;      // latched on the first call
  size_t cursor = 0;     // index into text
  std::string token;     // the token last returned
};

struct FileNameScanner {
  bool started = false;
  std::string text;
  size_t cursor = 0;
  std::string token;           // the name last returned
  std::string pattern;         // the wildcard pattern being expanded
  bool inPattern = false;      // a pattern is being expanded
  bool firstSearch = true;     // the next search call starts a new search
  FindHandle* search = nullptr;
  FindData record;             // cFileName holds the latest match

  FileNameScanner() = default;
  FileNameScanner(const FileNameScanner&) = delete;
  FileNameScanner& operator=(const FileNameScanner&) = delete;
  ~FileNameScanner();  // ends a search left running
};

// Next switch token of text, or an empty token when none is left.
const std::string& NextSwitch(SwitchScanner& scanner, std::string_view text);
// Next file name of text, or an empty name when none is left.
const std::string& NextFileName(FileNameScanner& scanner, std::string_view text);

// The same over one process-wide scanner each: the text of the first call is
// the one walked.
const std::string& NextSwitch(std::string_view text);
const std::string& NextFileName(std::string_view text);

// Settings chosen by the switches.
struct SwitchSettings {
  int level = 0;        // q level, 0 to 9
  bool silent = false;  // s switch seen
};

// Applies one switch token: "/q=" or "/q:" and a digit set the level (any
// case, characters after the digit ignored), other "/q" forms are ignored,
// "/s..." makes the run silent; anything else shows "Unknown swith:" followed
// by the token.
void InterpretSwitch(const std::string& token, SwitchSettings& settings);
