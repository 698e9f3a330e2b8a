/*
 * Routes an encoder's messages to message boxes and its debug images to a hand-over callback or
 * straight to disk, where a failed write ends in a message and not in an error for the caller.
 */
#include "app/console_observer.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "image/raw_image.h"
#include "platform/file.h"
#include "platform/safe_output.h"

void ConsoleObserver::Message(std::string_view text, bool stopSign) {
  AfxMessageBox(text, stopSign ? kMbIconHand : kMbOk);
}

void ConsoleObserver::DebugImage(std::string_view name, const Image& image) {
  if (!writeDebugImages) return;
  std::vector<uint8_t> bytes;
  // An image that cannot be encoded is dropped without a message.
  if (!EncodeRawImage(image, bytes)) return;
  if (keepDebugImage) {
    keepDebugImage(name, std::move(bytes));
    return;
  }
  WriteDebugImageFile(name, bytes);
}

void WriteDebugImageFile(std::string_view name, const std::vector<uint8_t>& bytes) {
  // Through a temporary file and a rename: a symbolic link at name is
  // replaced, never followed.
  int error = 0;
  if (!WriteFileSafely(std::string(name), bytes, error))
    AfxMessageBox(std::string(kOutputOpenErrorText) + ": " + std::string(name) + ": " + std::strerror(error), kMbOk);
}
