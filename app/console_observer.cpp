#include "app/console_observer.h"

#include <cstring>
#include <string>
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
  if (!EncodeRawImage(image, bytes)) return;
  // Through a temporary file and a rename: a symlink at the name is replaced,
  // never followed. A failure is shown and the run goes on.
  int error = 0;
  if (!WriteFileSafely(std::string(name), bytes, error))
    AfxMessageBox(std::string(kOutputOpenErrorText) + ": " + std::string(name) + ": " + std::strerror(error), kMbOk);
}
