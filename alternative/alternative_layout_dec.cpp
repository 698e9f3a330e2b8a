// The decoding side of the split layout: the planes joined back.
#include "alternative/alternative_layout.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "alternative/alternative_walk.h"

using namespace alt_layout;

// Replays the walk over out while filling it: chan aliases out, so each residual's activity, and
// with it the plane its byte is read from, follows from bytes already restored.
bool AltJoinPlanes(const AlternativeParams& params, int32_t width, int32_t height, const uint8_t* const planes[3],
                   uint8_t* const out[3]) {
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (int c = 0; c < 3; ++c) std::memset(out[c], 0, pixels);
  size_t fill[3] = {0, 0, 0};
  const uint8_t* const* chan = out;
  const bool visited = ForEachResidual(params, width, height, chan, [&](int c, size_t at, int32_t a) {
    const int p = PlaneOf(ClassOf(params, a), fill, pixels);
    out[c][at] = planes[p][fill[p]++];
  });
  if (!visited) return false;
  // After the walk fill[p] counts the bytes taken from plane p, so everything from there on is its
  // unused tail.
  for (int p = 0; p < 3; ++p)
    for (size_t i = fill[p]; i < pixels; ++i)
      if (planes[p][i] != 0) return false;
  return true;
}
