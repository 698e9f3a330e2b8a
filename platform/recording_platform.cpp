/*
 * Each call except a clock reading appends one event to a single list, which keeps the order
 * between message boxes, window steps and broadcasts. The const queries walk that list and copy
 * out the entries of one kind, so they see only what happened since the last Clear.
 */
#include "platform/recording_platform.h"

void RecordingPlatform::MessageBox(std::string_view text, unsigned flags) {
  events.push_back({PlatformEvent::Kind::kMessage, std::string(text), flags});
}

bool RecordingPlatform::CreateProgressWindow() {
  // Recorded before the outcome is returned, so a failed creation leaves the same event as a
  // successful one.
  events.push_back({PlatformEvent::Kind::kCreateWindow, std::string(kProgressTemplateCaption)});
  return windowCreationSucceeds;
}

void RecordingPlatform::SetProgressCaption(std::string_view caption) {
  events.push_back({PlatformEvent::Kind::kCaption, std::string(caption)});
}

void RecordingPlatform::SendProgressMessage(unsigned message, uint32_t wParam, uint32_t lParam) {
  // The empty braces stand for text, which puts the message number in flags.
  events.push_back({PlatformEvent::Kind::kProgressMessage, {}, message, wParam, lParam});
}

void RecordingPlatform::DestroyProgressWindow() { events.push_back({PlatformEvent::Kind::kDestroyWindow}); }

void RecordingPlatform::BroadcastWindowMessage(std::string_view name) {
  events.push_back({PlatformEvent::Kind::kBroadcast, std::string(name)});
}

int64_t RecordingPlatform::ClockMs() {
  // The reading is taken before the step: from 0 with a step of 5, calls give 0, 5, 10.
  const int64_t now = clockNowMs;
  clockNowMs += clockStepMs;
  return now;
}

std::vector<RecordedMessage> RecordingPlatform::Messages() const {
  std::vector<RecordedMessage> out;
  for (const PlatformEvent& e : events)
    if (e.kind == PlatformEvent::Kind::kMessage) out.push_back({e.text, e.flags});
  return out;
}

std::vector<std::string> RecordingPlatform::MessageTexts() const {
  std::vector<std::string> out;
  for (const PlatformEvent& e : events)
    if (e.kind == PlatformEvent::Kind::kMessage) out.push_back(e.text);
  return out;
}

std::vector<std::string> RecordingPlatform::Captions() const {
  std::vector<std::string> out;
  for (const PlatformEvent& e : events)
    if (e.kind == PlatformEvent::Kind::kCaption) out.push_back(e.text);
  return out;
}

std::vector<std::string> RecordingPlatform::Broadcasts() const {
  std::vector<std::string> out;
  for (const PlatformEvent& e : events)
    if (e.kind == PlatformEvent::Kind::kBroadcast) out.push_back(e.text);
  return out;
}
