// The observer of rwc: progress on the batch's progress window, stage reports
// and messages as message boxes of the installed platform, debug images
// written into the current directory.
#pragma once

#include <functional>
#include <string_view>

#include "platform/platform.h"
#include "rwc/observer.h"

class ConsoleObserver final : public EncodeObserver {
 public:
  // progress may be closed; it must outlive the observer.
  explicit ConsoleObserver(ProgressWindow& progress) : progress_(progress) {}

  void ProgressCaption(std::string_view caption) override { progress_.SetCaption(caption); }
  void ProgressRange(int32_t low, int32_t high) override { progress_.SetRange(low, high); }
  void ProgressPosition(int32_t position) override { progress_.SetPos(position); }
  // Stop-sign messages with kMbIconHand, reports with kMbOk.
  void Message(std::string_view text, bool stopSign) override;
  // Writes the image as a raw file of that name into the current directory
  // while writeDebugImages is set, replacing an older file; a file that cannot
  // be written gives the output-open error message with the name and the
  // system's reason, and the run goes on.
  void DebugImage(std::string_view name, const Image& image) override;
  void StageFinished(EncodeStage stage) override {
    if (onStageFinished) onStageFinished(stage);
  }

  // Called at the end of every stage, when set.
  std::function<void(EncodeStage)> onStageFinished;
  // rwc writes debug images only when asked to (its d switch).
  bool writeDebugImages = true;

 private:
  ProgressWindow& progress_;
};
