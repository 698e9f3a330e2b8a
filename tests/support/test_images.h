// Test helpers: images generated in code and a progress window that records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "app/console_observer.h"
#include "image/image.h"
#include "platform/platform.h"
#include "platform/recording_platform.h"

// An observer that ignores everything; it has no state, so one serves all.
inline EncodeObserver& SilentObserver() {
  static EncodeObserver silent;
  return silent;
}

// Every pixel random; grey images (colour 0) get three equal channels.
std::unique_ptr<Image> RandomImage(std::mt19937& rng, int32_t w, int32_t h, uint8_t colour);

// Pixel (x, y) = f(x, y).
using PixelFunction = std::function<Pixel(int32_t x, int32_t y)>;
std::unique_ptr<Image> MakeImage(int32_t w, int32_t h, uint8_t colour, const PixelFunction& f);

// Installs a recording platform with a progress window for one test; the
// events of the window's creation are cleared. observer shows what the stages
// report as rwc does.
struct ProgressRecorder {
  RecordingPlatform platform;
  ScopedPlatform scope{platform};
  ProgressWindow window;
  ConsoleObserver observer{window};
  ProgressRecorder() {
    window.Create();
    platform.Clear();
  }
  ~ProgressRecorder() { window.Destroy(); }

  // Progress positions, in order.
  std::vector<int32_t> Positions() const {
    std::vector<int32_t> out;
    for (const PlatformEvent& e : platform.events)
      if (e.kind == PlatformEvent::Kind::kProgressMessage && e.flags == kPbmSetPos)
        out.push_back(static_cast<int32_t>(e.wParam));
    return out;
  }
};
