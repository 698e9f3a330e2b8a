// A platform that shows nothing and remembers everything, in order, so tests
// can assert which messages appeared with which flags and what the progress
// window went through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

struct PlatformEvent {
  enum class Kind { kMessage, kCreateWindow, kCaption, kProgressMessage, kDestroyWindow, kBroadcast };
  Kind kind = Kind::kMessage;
  std::string text = {};  // message text, caption or broadcast name
  unsigned flags = 0;    // message box flags, or the progress message number
  uint32_t wParam = 0;
  uint32_t lParam = 0;
};

struct RecordedMessage {
  std::string text;
  unsigned flags;
  bool operator==(const RecordedMessage&) const = default;
};

class RecordingPlatform final : public Platform {
 public:
  void MessageBox(std::string_view text, unsigned flags) override;
  bool CreateProgressWindow() override;
  void SetProgressCaption(std::string_view caption) override;
  void SendProgressMessage(unsigned message, uint32_t wParam, uint32_t lParam) override;
  void DestroyProgressWindow() override;
  void BroadcastWindowMessage(std::string_view name) override;
  int64_t ClockMs() override;

  // Every call, in order.
  std::vector<PlatformEvent> events;
  // When false, CreateProgressWindow fails.
  bool windowCreationSucceeds = true;
  // The clock advances by this many milliseconds on every reading.
  int64_t clockStepMs = 0;
  int64_t clockNowMs = 0;

  // Message boxes only, in order.
  std::vector<RecordedMessage> Messages() const;
  std::vector<std::string> MessageTexts() const;
  // Captions set, in order.
  std::vector<std::string> Captions() const;
  // Broadcast names, in order.
  std::vector<std::string> Broadcasts() const;
  void Clear() { events.clear(); }
};
