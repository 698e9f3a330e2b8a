// The observer of rwc: progress on the batch's progress window, stage reports
// and messages as message boxes of the installed platform, debug images
// written into the current directory.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "rwc/observer.h"

// Writes a debug image's file as ConsoleObserver::DebugImage does, with its
// message when the file cannot be written.
void WriteDebugImageFile(std::string_view name, const std::vector<uint8_t>& bytes);

class ConsoleObserver final : public EncodeObserver {
 public:
  // progress may be closed; it must outlive the observer.
  explicit ConsoleObserver(ProgressWindow& progress) : progress_(progress) {}

  void ProgressCaption(std::string_view caption) override { progress_.SetCaption(caption); }
  void ProgressRange(int32_t low, int32_t high) override { progress_.SetRange(low, high); }
  void ProgressPosition(int32_t position) override { progress_.SetPos(position); }
  // Stop-sign messages with kMbIconHand, reports with kMbOk.
  void Message(std::string_view text, bool stopSign) override;
  // While writeDebugImages is set, writes the image as a raw file of that name
  // into the current directory, replacing an older file (through a temporary
  // file and a rename: a symbolic link at name is replaced, never followed).
  // When the file cannot be written the message "Ошибка открытия выходного
  // файла" with the name and the system's reason is shown and the run goes on.
  void DebugImage(std::string_view name, const Image& image) override;
  bool WantsDebugImages() const override { return writeDebugImages; }
  void StageFinished(EncodeStage stage) override {
    if (onStageFinished) onStageFinished(stage);
  }

  // When set, debug images are handed over as the bytes of their file instead
  // of being written (a batch coding several files at once writes them later,
  // in the order of the files, with WriteDebugImageFile).
  std::function<void(std::string_view name, std::vector<uint8_t>&& bytes)> keepDebugImage;
  // Called at the end of every stage, when set.
  std::function<void(EncodeStage)> onStageFinished;
  // rwc writes debug images only when asked to (its d switch).
  bool writeDebugImages = true;

 private:
  ProgressWindow& progress_;
};
