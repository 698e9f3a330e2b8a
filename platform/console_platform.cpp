/*
 * Turns messages and progress reports into terminal output. The progress calls store caption,
 * range, position and file, and Redraw builds one status line from them, overwriting the old line
 * in place. Messages first clear that line and then force it back, so the two never mix. shown_
 * holds the text now on the terminal, and g_progressShown mirrors that fact for the signal
 * handler, which cannot reach the object.
 */
#include "platform/console_platform.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdio>

#include "platform/file.h"
#include "platform/safe_output.h"

namespace {

constexpr int64_t kRedrawIntervalMs = 50;
constexpr int kBarWidth = 30;

// Texts of the system that report a failure without a stop-sign icon.
constexpr std::string_view kErrorPrefixes[] = {
    "Unknown swith:",
    "File ",
    "Error of reading file",
    "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0",  // "Ошибка", an error in Russian
    "Write error",
    "Alternative path is not available",
};

// Set while a progress line stands on the terminal, for the signal handler.
volatile sig_atomic_t g_progressShown = 0;

// Leaves through _exit, so no destructors run and no stdio buffers are flushed. The line is
// therefore erased here with a plain write, as stdio is not allowed in a signal handler. The
// length leaves out the terminating zero.
void OnInterrupt(int signal) {
  RemovePendingTemporaryFiles();
  if (g_progressShown) {
    constexpr char kErase[] = "\r\x1b[2K";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kErase, sizeof kErase - 1);
  }
  ::_exit(128 + signal);
}

}  // namespace

ConsolePlatform::ConsolePlatform() = default;

ConsolePlatform::~ConsolePlatform() {
  if (open_) ClearLine();
}

// Compares case and all, at the start of the text only: "File x" is an error, "Files x" is not. A
// text shorter than a prefix cannot match it.
bool ConsolePlatform::IsErrorText(std::string_view text) {
  for (std::string_view prefix : kErrorPrefixes)
    if (text.substr(0, prefix.size()) == prefix) return true;
  return false;
}

void ConsolePlatform::MessageBox(std::string_view text, unsigned flags) {
  const bool error = (flags & kMbIconHand) != 0 || IsErrorText(text);
  if (open_ && drawToTerminal_) ClearLine();
  std::FILE* out = error ? stderr : stdout;
  if (error) {
    std::fputs("rwc: ", out);
    if (!file_.empty()) {
      std::fwrite(file_.data(), 1, file_.size(), out);
      std::fputs(": ", out);
    }
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
  if (open_) Redraw(true);
}

bool ConsolePlatform::CreateProgressWindow() {
  open_ = true;
  drawToTerminal_ = isatty(STDERR_FILENO) != 0;
  caption_ = std::string(kProgressTemplateCaption);
  low_ = 0;
  high_ = 100;
  pos_ = 0;
  shown_.clear();
  // A negative time means nothing has been drawn yet, which lifts the interval limit in Redraw.
  lastDrawMs_ = -1;
  Redraw(true);
  return true;
}

void ConsolePlatform::SetProgressCaption(std::string_view caption) {
  caption_ = std::string(caption);
  Redraw(false);
}

void ConsolePlatform::SendProgressMessage(unsigned message, uint32_t wParam, uint32_t lParam) {
  if (message == kPbmSetRange) {
    // The 16-bit casts restore the sign lost in packing: -1 travels as 0xFFFF and comes back as
    // -1.
    low_ = static_cast<int16_t>(lParam & 0xFFFF);
    high_ = static_cast<int16_t>(lParam >> 16);
  } else if (message == kPbmSetPos) {
    pos_ = static_cast<int32_t>(wParam);
  }
  Redraw(false);
}

void ConsolePlatform::DestroyProgressWindow() {
  if (open_) ClearLine();
  open_ = false;
}

void ConsolePlatform::BroadcastWindowMessage(std::string_view) {}

void ConsolePlatform::SetCurrentFile(std::string_view name, int number, int count) {
  file_ = std::string(name);
  number_ = number;
  count_ = count;
  Redraw(true);
}

int64_t ConsolePlatform::ClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// With force set, the line is drawn even inside the redraw interval and even when unchanged; the
// window must still be open and stderr a terminal.
void ConsolePlatform::Redraw(bool force) {
  if (!open_ || !drawToTerminal_) return;
  const int64_t now = ClockMs();
  if (!force && lastDrawMs_ >= 0 && now - lastDrawMs_ < kRedrawIntervalMs) return;

  int percent = 0;
  if (high_ > low_) {
    // Computed in 64 bits so that neither the differences nor the product overflow. Position 30 in
    // the range 10 to 50 gives 20 * 100 / 40 = 50.
    int64_t p = (static_cast<int64_t>(pos_) - low_) * 100 / (static_cast<int64_t>(high_) - low_);
    percent = static_cast<int>(p < 0 ? 0 : (p > 100 ? 100 : p));
  }
  // A line longer than the terminal would wrap and could not be erased: on a
  // narrow terminal the bar shrinks, then a long name loses its beginning,
  // then the line is cut.
  size_t room = SIZE_MAX;
  winsize ws{};
  // One column stays free so that the cursor does not reach the edge and wrap.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) room = static_cast<size_t>(ws.ws_col) - 1;
  const std::string number = file_.empty() ? std::string() : std::to_string(number_) + "/" + std::to_string(count_) + " ";
  std::string name = file_.empty() ? std::string() : file_ + ": ";
  constexpr size_t kFixed = 2 + 6;  // " [" and "] 100%"
  size_t bar = kBarWidth;
  const size_t others = number.size() + name.size() + caption_.size() + kFixed;
  // The bar takes what the texts leave, but at least 10. With 35 characters of other text, a room
  // of 50 gives a bar of 15, and a room of 42 gives 10.
  if (others + bar > room) bar = others + 10 < room ? room - others : 10;
  if (!name.empty() && number.size() + name.size() + caption_.size() + kFixed + bar > room) {
    // The added 2 is the ": " after the name. With room 42 and fixed 36, three characters of the
    // name remain, so "photo.ppm" becomes "...ppm: ". The name is known to be too long here, so
    // the start of the substring cannot fall below zero.
    const size_t fixed = number.size() + caption_.size() + kFixed + bar + 2;
    name = room > fixed + 4 ? "..." + file_.substr(file_.size() - (room - fixed - 3)) + ": " : std::string();
  }
  const size_t filled = static_cast<size_t>(percent) * bar / 100;
  char percentText[16];
  std::snprintf(percentText, sizeof percentText, "] %3d%%", percent);
  std::string line = number + name + caption_ + " [";
  line.append(filled, '#');
  line.append(bar - filled, '.');
  line += percentText;
  if (line.size() > room) line.resize(room);
  if (!force && line == shown_) return;

  std::fprintf(stderr, "\r\x1b[2K%s", line.c_str());
  std::fflush(stderr);
  shown_ = line;
  lastDrawMs_ = now;
  g_progressShown = 1;
}

void ConsolePlatform::ClearLine() {
  // An empty shown_ means no line stands there, so a second call writes nothing.
  if (!drawToTerminal_ || shown_.empty()) return;
  std::fputs("\r\x1b[2K", stderr);
  std::fflush(stderr);
  shown_.clear();
  g_progressShown = 0;
}

void InstallInterruptCleanup() {
  ::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}
