#pragma once
// The residual walks and activity classes that both the encoder's choice of the
// split layout and the split itself follow.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "alternative/alternative_layout.h"

namespace alt_layout {

inline int32_t Magnitude(uint8_t residual) {
  const int32_t r = static_cast<int8_t>(residual);
  return r < 0 ? -r : r;
}

// The residuals of the same channel that make up the activity: offset
// (dx, dy) from the current one and weight. All lie before it in raster order,
// at most 3 columns to either side and 3 rows up.
struct ActivityTerm {
  int32_t dx, dy, weight;
};
constexpr ActivityTerm kActivityTerms[] = {
    {-1, 0, 2}, {0, -1, 2}, {-1, -1, 1}, {1, -1, 1}, {0, -2, 1},  {-2, 0, 1},  {1, -2, 1},
    {-2, -1, 1}, {2, -1, 1}, {-1, -2, 1}, {-2, -2, 1}, {2, -2, 1}, {-3, 0, 1}, {0, -3, 1},
};
constexpr int32_t kActivityReach = 3;

// Residual magnitudes of the three channels with a margin of zeros around
// them, so that every term of the activity is one load.
class MagnitudePlanes {
 public:
  bool Init(int32_t width, int32_t height) {
    stride_ = static_cast<size_t>(width) + 2 * kActivityReach;
    try {
      for (auto& plane : planes_) plane.assign(stride_ * (static_cast<size_t>(height) + kActivityReach), 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  size_t Stride() const { return stride_; }
  // Position of pixel (x, y) in a plane.
  size_t At(int32_t x, int32_t y) const {
    return (static_cast<size_t>(y) + kActivityReach) * stride_ + static_cast<size_t>(x) + kActivityReach;
  }
  uint8_t* Plane(int c) { return planes_[static_cast<size_t>(c)].data(); }

 private:
  size_t stride_ = 0;
  std::vector<uint8_t> planes_[3];
};

// Calls f(c, index, activity) for every residual in the layout order. The
// activity reads only residuals before the current one, so f may write the
// current one into chan (the decoder's order of work).
template <typename F>
bool ForEachResidual(const AlternativeParams& params, int32_t width, int32_t height, const uint8_t* const* chan, F&& f) {
  const int channels = params.grey ? 1 : 3;
  const size_t w = static_cast<size_t>(width);
  MagnitudePlanes mags;
  if (!mags.Init(width, height)) return false;
  constexpr size_t kTerms = std::size(kActivityTerms);
  std::ptrdiff_t offset[kTerms];
  for (size_t t = 0; t < kTerms; ++t)
    offset[t] = static_cast<std::ptrdiff_t>(kActivityTerms[t].dy) * static_cast<std::ptrdiff_t>(mags.Stride()) + kActivityTerms[t].dx;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const size_t at = static_cast<size_t>(y) * w + static_cast<size_t>(x);
      const size_t m = mags.At(x, y);
      for (int k = 0; k < channels; ++k) {
        const int c = params.order[k];
        uint8_t* mag = mags.Plane(c) + m;
        int32_t activity = 0;
        for (size_t t = 0; t < kTerms; ++t) activity += kActivityTerms[t].weight * mag[offset[t]];
        if (k > 0) activity += 2 * Magnitude(chan[params.order[k - 1]][at]);
        if (k > 1) activity += 2 * Magnitude(chan[params.order[0]][at]);
        f(c, at, activity);
        *mag = static_cast<uint8_t>(Magnitude(chan[c][at]));
      }
    }
  }
  return true;
}

// The activity terms of a row's magnitudes (here: the row's first one) into
// out, all terms in one pass over the row (a loop for the vectoriser).
inline void RowActivity(uint16_t* __restrict out, const uint8_t* __restrict here, const std::ptrdiff_t* offset, size_t width) {
  constexpr size_t kTerms = std::size(kActivityTerms);
  const uint8_t* from[kTerms];
  for (size_t t = 0; t < kTerms; ++t) from[t] = here + offset[t];
  for (size_t x = 0; x < width; ++x) {
    uint16_t sum = 0;
    for (size_t t = 0; t < kTerms; ++t) sum = static_cast<uint16_t>(sum + kActivityTerms[t].weight * from[t][x]);
    out[x] = sum;
  }
}

// out[x] += 2 * from[x] over a row.
inline void AddTwice(uint16_t* __restrict out, const uint8_t* __restrict from, size_t width) {
  for (size_t x = 0; x < width; ++x) out[x] = static_cast<uint16_t>(out[x] + 2 * from[x]);
}

// The same visit for an encoder that has every residual at hand: the
// magnitudes are taken first and the activities a row at a time, term by
// term over the row (the same values). With rowStep > 1 only every
// rowStep-th row is visited.
template <typename F>
bool ForEachKnownResidual(const AlternativeParams& params, int32_t width, int32_t height, const uint8_t* const* chan,
                          F&& f, int32_t rowStep = 1) {
  const int channels = params.grey ? 1 : 3;
  const size_t w = static_cast<size_t>(width);
  MagnitudePlanes mags;
  std::vector<uint16_t> rows;
  if (!mags.Init(width, height)) return false;
  try {
    rows.resize(3 * w);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int k = 0; k < channels; ++k) {
    const int c = params.order[k];
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* from = chan[c] + static_cast<size_t>(y) * w;
      uint8_t* to = mags.Plane(c) + mags.At(0, y);
      for (size_t x = 0; x < w; ++x) to[x] = static_cast<uint8_t>(Magnitude(from[x]));
    }
  }
  constexpr size_t kTerms = std::size(kActivityTerms);
  std::ptrdiff_t offset[kTerms];
  for (size_t t = 0; t < kTerms; ++t)
    offset[t] = static_cast<std::ptrdiff_t>(kActivityTerms[t].dy) * static_cast<std::ptrdiff_t>(mags.Stride()) + kActivityTerms[t].dx;
  uint16_t* activity[3] = {rows.data(), rows.data() + w, rows.data() + 2 * w};
  for (int32_t y = 0; y < height; y += rowStep) {
    const size_t rowStart = static_cast<size_t>(y) * w;
    for (int k = 0; k < channels; ++k) {
      const int c = params.order[k];
      const uint8_t* here = mags.Plane(c) + mags.At(0, y);
      uint16_t* out = activity[k];
      RowActivity(out, here, offset, w);
      if (k > 0) AddTwice(out, mags.Plane(params.order[k - 1]) + mags.At(0, y), w);
      if (k > 1) AddTwice(out, mags.Plane(params.order[0]) + mags.At(0, y), w);
    }
    for (size_t x = 0; x < w; ++x)
      for (int k = 0; k < channels; ++k) f(params.order[k], rowStart + x, static_cast<int32_t>(activity[k][x]));
  }
  return true;
}

inline int ClassOf(const AlternativeParams& params, int32_t activity) {
  return static_cast<int>(activity >= params.splitLow) + static_cast<int>(activity >= params.splitHigh);
}

// Plane of a residual of the given class: that class's plane unless it is
// full, then the next ones cyclically.
inline int PlaneOf(int cls, const size_t fill[3], size_t capacity) {
  int p = cls;
  while (fill[p] >= capacity) p = p == 2 ? 0 : p + 1;
  return p;
}

}  // namespace alt_layout
