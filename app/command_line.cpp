#include "app/command_line.h"

#include "platform/platform.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool EndsToken(char c) { return c == ' ' || c == '\t' || c == '/'; }
bool IsWildcard(char c) { return c == '*' || c == '?'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads the next token for the file-name scanner: blanks skipped, the first
// character taken whatever it is, then everything up to a separator.
void ReadNameToken(FileNameScanner& s) {
  const std::string& t = s.text;
  s.token.clear();
  while (s.cursor < t.size() && IsBlank(t[s.cursor])) ++s.cursor;
  if (s.cursor >= t.size()) return;
  do {
    const char c = t[s.cursor++];
    if (IsWildcard(c)) s.inPattern = true;
    s.token.push_back(c);
  } while (s.cursor < t.size() && !EndsToken(t[s.cursor]));
}

}  // namespace

FileNameScanner::~FileNameScanner() {
  if (search) FindClose(search);
}

const std::string& NextSwitch(SwitchScanner& s, std::string_view text) {
  if (!s.started) {
    s.started = true;
    s.text = std::string(text);
    s.cursor = 0;
  }
  const std::string& t = s.text;
  s.token.clear();
  while (s.cursor < t.size() && t[s.cursor] != '/') ++s.cursor;
  if (s.cursor >= t.size()) return s.token;
  s.token.push_back('/');
  ++s.cursor;
  while (s.cursor < t.size() && !EndsToken(t[s.cursor])) s.token.push_back(t[s.cursor++]);
  return s.token;
}

const std::string& NextFileName(FileNameScanner& s, std::string_view text) {
  if (!s.started) {
    s.started = true;
    s.text = std::string(text);
    s.cursor = 0;
    s.inPattern = false;
    s.firstSearch = true;
  }
  for (;;) {
    if (!s.inPattern) {
      ReadNameToken(s);
      if (!s.token.empty() && s.token[0] == '/') {
        s.inPattern = false;  // a switch: the other scanner's business
        continue;
      }
      if (!s.inPattern) return s.token;
      s.pattern = s.token;
    }
    if (s.firstSearch) {
      s.search = FindFirstFile(s.pattern, s.record);
      if (!s.search) {
        s.inPattern = false;  // nothing matches: the pattern yields no name
        continue;
      }
      s.firstSearch = false;
    } else if (!FindNextFile(s.search, s.record)) {
      FindClose(s.search);
      s.search = nullptr;
      s.inPattern = false;
      s.firstSearch = true;
      continue;
    }
    s.token = s.record.cFileName;
    return s.token;
  }
}

const std::string& NextSwitch(std::string_view text) {
  static SwitchScanner scanner;
  return NextSwitch(scanner, text);
}

const std::string& NextFileName(std::string_view text) {
  static FileNameScanner scanner;
  return NextFileName(scanner, text);
}

void InterpretSwitch(const std::string& token, SwitchSettings& settings) {
  const char letter = token.size() > 1 ? Lower(token[1]) : '\0';
  if (letter == 'q') {
    if (token.size() > 3 && (token[2] == '=' || token[2] == ':') && token[3] >= '0' && token[3] <= '9')
      settings.level = token[3] - '0';
    return;
  }
  if (letter == 's') {
    settings.silent = true;
    return;
  }
  AfxMessageBox("Unknown swith:" + token, kMbOk);
}
