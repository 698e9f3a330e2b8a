// The platform of the programs: messages go to the terminal, the progress
// window becomes one redrawn status line on stderr.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

class ConsolePlatform final : public Platform {
 public:
  ConsolePlatform();
  ~ConsolePlatform() override;

  // Stop-sign boxes and error texts go to stderr, reports to stdout; the text
  // is printed as it stands, followed by a newline.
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

  // Messages that are errors although they carry no stop sign: they go to
  // stderr as well. Everything else with kMbOk is a report for stdout.
  static bool IsErrorText(std::string_view text);

 private:
  void Redraw(bool force);
  void ClearLine();

  bool open_ = false;
  bool drawToTerminal_ = false;
  std::string caption_;
  int32_t low_ = 0;
  int32_t high_ = 100;
  int32_t pos_ = 0;
  std::string shown_;        // the line as last drawn
  int64_t lastDrawMs_ = -1;  // when it was drawn
};
