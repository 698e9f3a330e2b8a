// The services the codec and the batch driver need from the operating system:
// message boxes, the progress window with its bar, the window-message broadcast
// and a millisecond clock. One interface, two implementations: the console one
// (console_platform.h) used by the programs, and a recording one
// (recording_platform.h) used by tests to see exactly what the system showed.
//
// Stages never talk to the terminal themselves; they report to an observer,
// and the programs' observers forward to the installed platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Message box flags, with their Windows values.
inline constexpr unsigned kMbOk = 0x00;
inline constexpr unsigned kMbIconHand = 0x10;  // stop sign

// Progress bar messages, with their Windows values.
inline constexpr unsigned kPbmSetRange = 0x401;  // lParam: low word minimum, high word maximum
inline constexpr unsigned kPbmSetPos = 0x402;    // wParam: position

// The caption of the progress window when it is created (dialog template 101).
inline constexpr std::string_view kProgressTemplateCaption = "File reading";

// Packs a range into the second message parameter as Windows does: the minimum
// in the low and the maximum in the high 16 bits (each cut to 16 bits).
constexpr uint32_t MakeRangeParam(int32_t low, int32_t high) {
  return (static_cast<uint32_t>(low) & 0xFFFFu) | ((static_cast<uint32_t>(high) & 0xFFFFu) << 16);
}

class Platform {
 public:
  virtual ~Platform() = default;

  // Shows text with the given flags. Returns when the user has seen it; a
  // batch tool never waits for a key.
  virtual void MessageBox(std::string_view text, unsigned flags) = 0;

  // Creates the progress window (caption kProgressTemplateCaption) and its bar
  // over the whole client area. Returns false when either cannot be created.
  virtual bool CreateProgressWindow() = 0;
  virtual void SetProgressCaption(std::string_view caption) = 0;
  // A synchronous message to the progress bar (kPbmSetRange or kPbmSetPos).
  virtual void SendProgressMessage(unsigned message, uint32_t wParam, uint32_t lParam) = 0;
  virtual void DestroyProgressWindow() = 0;

  // Registers the named window message and posts it to all top-level windows.
  virtual void BroadcastWindowMessage(std::string_view name) = 0;

  // Milliseconds of wall time since an arbitrary fixed origin.
  virtual int64_t ClockMs() = 0;

  // The file a batch works on: its name, its number from 1 and the number of
  // files, for the progress line and to say which file a message is about.
  // An empty name: no file. Platforms may ignore it.
  virtual void SetCurrentFile(std::string_view name, int number, int count) {
    (void)name;
    (void)number;
    (void)count;
  }
};

// The installed platform. Starts as the console platform; tests install a
// recording one. The caller keeps ownership of what it installs.
Platform& CurrentPlatform();
void SetPlatform(Platform* platform);  // nullptr restores the console platform

// Installs a platform for the lifetime of this object and restores the
// previous one afterwards.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform& platform);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform* previous_;
};

// Installs a platform for the calling thread only, ahead of the one installed
// for the process, for the lifetime of this object (a batch driver coding
// several files at once gives each worker one that keeps its file's output).
class ScopedThreadPlatform {
 public:
  explicit ScopedThreadPlatform(Platform& platform);
  ~ScopedThreadPlatform();
  ScopedThreadPlatform(const ScopedThreadPlatform&) = delete;
  ScopedThreadPlatform& operator=(const ScopedThreadPlatform&) = delete;

 private:
  Platform* previous_;
};

// Shows a message box through the installed platform.
void AfxMessageBox(std::string_view text, unsigned flags = kMbOk);

// The progress window of one batch and its bar, shown through the installed
// platform. Every call does nothing while the window is not open.
class ProgressWindow {
 public:
  ProgressWindow() = default;
  ~ProgressWindow() { Destroy(); }
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;

  // Creates the window and its bar; stays closed when creation fails.
  void Create();
  // Destroys the window (a no-op while closed).
  void Destroy();
  bool IsOpen() const { return open_; }

  void SetCaption(std::string_view caption);  // SetWindowTextA on the dialog
  void SetRange(int32_t low, int32_t high);   // PBM_SETRANGE
  void SetPos(int32_t position);              // PBM_SETPOS

 private:
  bool open_ = false;
};

// Milliseconds of wall time from the installed platform.
int64_t ClockMs();
