/*
 * Routes each service call to the platform in force: the calling thread's own, else the installed
 * one, else the console. The lookup is repeated on every call, so a ProgressWindow should be
 * created and destroyed under the same platform. Installed platforms are held as plain pointers
 * and must outlive their use.
 */
#include "platform/platform.h"

#include "platform/console_platform.h"

namespace {

Platform* g_installed = nullptr;
// A platform for the calling thread only, ahead of the installed one.
thread_local Platform* t_threadPlatform = nullptr;

Platform& Console() {
  // Built on first use, so a program that always installs its own platform never creates it.
  static ConsolePlatform console;
  return console;
}
}  // namespace

Platform& CurrentPlatform() {
  if (t_threadPlatform) return *t_threadPlatform;
  return g_installed ? *g_installed : Console();
}

void SetPlatform(Platform* platform) { g_installed = platform; }

ScopedPlatform::ScopedPlatform(Platform& platform) : previous_(g_installed) { g_installed = &platform; }

// Nested scopes must end in reverse order, or an older pointer is put back.
ScopedPlatform::~ScopedPlatform() { g_installed = previous_; }

ScopedThreadPlatform::ScopedThreadPlatform(Platform& platform) : previous_(t_threadPlatform) {
  t_threadPlatform = &platform;
}

ScopedThreadPlatform::~ScopedThreadPlatform() { t_threadPlatform = previous_; }

void AfxMessageBox(std::string_view text, unsigned flags) { CurrentPlatform().MessageBox(text, flags); }

void ProgressWindow::Create() {
  open_ = CurrentPlatform().CreateProgressWindow();
}

void ProgressWindow::Destroy() {
  if (!open_) return;
  CurrentPlatform().DestroyProgressWindow();
  open_ = false;
}

void ProgressWindow::SetCaption(std::string_view caption) {
  if (open_) CurrentPlatform().SetProgressCaption(caption);
}

void ProgressWindow::SetRange(int32_t low, int32_t high) {
  if (open_) CurrentPlatform().SendProgressMessage(kPbmSetRange, 0, MakeRangeParam(low, high));
}

void ProgressWindow::SetPos(int32_t position) {
  // A negative position survives the trip: the console casts it back to a signed number.
  if (open_) CurrentPlatform().SendProgressMessage(kPbmSetPos, static_cast<uint32_t>(position), 0);
}

int64_t ClockMs() { return CurrentPlatform().ClockMs(); }
