#include "app/console_observer.h"

#include <string>

#include "image/raw_image.h"

void ConsoleObserver::Message(std::string_view text, bool stopSign) {
  AfxMessageBox(text, stopSign ? kMbIconHand : kMbOk);
}

void ConsoleObserver::DebugImage(std::string_view name, const Image& image) {
  WriteDebugImage(image, std::string(name));
}
