// The modular window of a channel: its value range and the residual window
// that holds exactly as many values.
#pragma once

#include <cstdint>

// Smallest and largest value of a channel and the residual window
// [low, high], which holds exactly modulus values.
struct ChannelRange {
  uint8_t minValue = 0;
  uint8_t maxValue = 255;
  int32_t modulus = 256;  // maxValue - minValue + 1
  int32_t low = -128;     // -(modulus >> 1)
  int32_t high = 127;     // (modulus - 1) >> 1
};

constexpr ChannelRange MakeChannelRange(uint8_t minValue, uint8_t maxValue) {
  ChannelRange r;
  r.minValue = minValue;
  r.maxValue = maxValue;
  r.modulus = maxValue - minValue + 1;
  r.low = -(r.modulus >> 1);
  r.high = (r.modulus - 1) >> 1;
  return r;
}

// Folds a difference into the window with at most one correction each way.
constexpr int32_t WrapResidual(const ChannelRange& range, int32_t r) {
  if (r < range.low) r += range.modulus;
  if (r > range.high) r -= range.modulus;
  return r;
}

// Limits a prediction to the window.
constexpr int32_t ClampPrediction(const ChannelRange& range, int32_t p) {
  if (p < range.low) p = range.low;
  if (p > range.high) p = range.high;
  return p;
}
