#include "platform/platform.h"

#include "platform/console_platform.h"

namespace {

Platform* g_installed = nullptr;

Platform& Console() {
  static ConsolePlatform console;
  return console;
}

// Both handles point at this object while a window exists; the stages only
// compare them with null.
struct ProgressTag {};
ProgressTag g_progressTag;

}  // namespace

ProgressDialog* g_pProgressDlg = nullptr;
ProgressBar* g_pProgressBar = nullptr;
int g_bShowUI = 1;

Platform& CurrentPlatform() { return g_installed ? *g_installed : Console(); }

void SetPlatform(Platform* platform) { g_installed = platform; }

ScopedPlatform::ScopedPlatform(Platform& platform) : previous_(g_installed) { g_installed = &platform; }

ScopedPlatform::~ScopedPlatform() { g_installed = previous_; }

void AfxMessageBox(std::string_view text, unsigned flags) { CurrentPlatform().MessageBox(text, flags); }

void CreateProgress() {
  g_pProgressDlg = nullptr;
  g_pProgressBar = nullptr;
  if (!CurrentPlatform().CreateProgressWindow()) return;
  g_pProgressDlg = reinterpret_cast<ProgressDialog*>(&g_progressTag);
  g_pProgressBar = reinterpret_cast<ProgressBar*>(&g_progressTag);
}

void DestroyProgress() {
  if (!g_pProgressBar) return;
  CurrentPlatform().DestroyProgressWindow();
  g_pProgressDlg = nullptr;
  g_pProgressBar = nullptr;
}

void SetProgressCaption(std::string_view caption) {
  if (g_pProgressBar) CurrentPlatform().SetProgressCaption(caption);
}

void SetProgressRange(int32_t low, int32_t high) {
  if (g_pProgressBar) CurrentPlatform().SendProgressMessage(kPbmSetRange, 0, MakeRangeParam(low, high));
}

void SetProgressPos(int32_t position) {
  if (g_pProgressBar) CurrentPlatform().SendProgressMessage(kPbmSetPos, static_cast<uint32_t>(position), 0);
}

int64_t ClockMs() { return CurrentPlatform().ClockMs(); }
