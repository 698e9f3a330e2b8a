#include "app/console_observer.h"

#include <string>

#include "image/raw_image.h"
#include "platform/file.h"

void ConsoleObserver::Message(std::string_view text, bool stopSign) {
  AfxMessageBox(text, stopSign ? kMbIconHand : kMbOk);
}

void ConsoleObserver::DebugImage(std::string_view name, const Image& image) {
  File file;
  if (!file.Open(std::string(name), File::Mode::kCreateWrite)) {
    AfxMessageBox(kOutputOpenErrorText, kMbOk);
    return;
  }
  // Debug images are a courtesy: a failed write is not reported.
  (void)WriteRawImage(image, file);
  file.Close();
}
