// What an encoder run tells the program that asked for it: progress, the
// stage reports and messages, and the debug images of intermediate results.
// Every method does nothing by default, so an observer that overrides none is
// silent. The stages call it and never print or open files themselves.
#pragma once

#include <cstdint>
#include <string_view>

struct Image;

// The steps of the encoder, in the order they finish.
enum class EncodeStage {
  kDecorrelation,  // residual planes and auxiliary stream made
  kZeroZones,      // zero zones coded, planes folded to symbols
  kEntropyCoding,  // five coded streams made
};

class EncodeObserver {
 public:
  virtual ~EncodeObserver() = default;

  // Progress of the running stage: a caption, the range of positions it will
  // report, and the current position.
  virtual void ProgressCaption(std::string_view /*caption*/) {}
  virtual void ProgressRange(int32_t /*low*/, int32_t /*high*/) {}
  virtual void ProgressPosition(int32_t /*position*/) {}

  // A stage report (what a stage found and how much it saved), or, with
  // stopSign set, the reason a stage gave up.
  virtual void Message(std::string_view /*text*/, bool /*stopSign*/) {}

  // An intermediate image under its conventional file name ("dec_a.rw",
  // "dec_ai.rw", "maski.rw", "dec_m.rw", "zero.rw"); valid during the call.
  virtual void DebugImage(std::string_view /*name*/, const Image& /*image*/) {}
  // False when DebugImage ignores every image: the stages then neither make
  // nor fill them (they take about 6 bytes per pixel at their peak).
  virtual bool WantsDebugImages() const { return true; }

  virtual void StageFinished(EncodeStage /*stage*/) {}
};
