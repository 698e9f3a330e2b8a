// The platform of the programs: messages go to the terminal, the progress
// window becomes one redrawn status line on stderr (file name, its number in
// the batch, stage and percentage), erased on SIGINT and SIGTERM.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

class ConsolePlatform final : public Platform {
 public:
  ConsolePlatform();
  ~ConsolePlatform() override;

  // Stop-sign boxes and error texts go to stderr as "rwc: NAME: text" (NAME
  // the current file, left out when there is none), reports to stdout as
  // they stand; each is followed by a newline.
  void MessageBox(std::string_view text, unsigned flags) override;

  // The status line is drawn only when stderr is a terminal, at most about 20
  // times a second and only when what it shows changes.
  bool CreateProgressWindow() override;
  void SetProgressCaption(std::string_view caption) override;
  void SendProgressMessage(unsigned message, uint32_t wParam, uint32_t lParam) override;
  void DestroyProgressWindow() override;

  // Linux has no window-message broadcast: nothing to do.
  void BroadcastWindowMessage(std::string_view name) override;

  int64_t ClockMs() override;

  void SetCurrentFile(std::string_view name, int number, int count) override;

  // Messages that are errors although they carry no stop sign: they go to
  // stderr as well. Everything else with kMbOk is a report for stdout.
  static bool IsErrorText(std::string_view text);

 private:
  void Redraw(bool force);
  void ClearLine();

  bool open_ = false;
  bool drawToTerminal_ = false;
  std::string caption_;
  std::string file_;  // current file, empty when none
  int number_ = 0;
  int count_ = 0;
  int32_t low_ = 0;
  int32_t high_ = 100;
  int32_t pos_ = 0;
  std::string shown_;        // the line as last drawn
  int64_t lastDrawMs_ = -1;  // when it was drawn
};

// Ignores SIGXFSZ (a write beyond the file-size limit then fails with EFBIG
// and is reported like any other failed write) and installs handlers for
// SIGINT and SIGTERM that remove the temporary files not yet committed,
// erase the progress line and end the process with status 128 + the signal
// (130 for SIGINT).
void InstallInterruptCleanup();
