#include "decorrelation/intercomponent.h"

#include <algorithm>

void AccumulatePlaneSums(RegionSums& sums, const uint8_t* const planes[3], const int order[3], int32_t width,
                         int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
  const uint8_t* pv = planes[order[0]];
  const uint8_t* pw = planes[order[1]];
  const uint8_t* px = planes[order[2]];
  // Sums modulo 2^32 do not depend on the order of the terms: local
  // accumulators, which the planes' bytes cannot alias, let the loop run in
  // vectors.
  uint32_t a[5];
  for (int e = 0; e < 5; ++e) a[e] = static_cast<uint32_t>(sums.s[e]);
  for (int32_t y = y0; y <= y1; ++y) {
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(width);
    const int8_t* rv = reinterpret_cast<const int8_t*>(pv + row);
    const int8_t* rw = reinterpret_cast<const int8_t*>(pw + row);
    const int8_t* rx = reinterpret_cast<const int8_t*>(px + row);
    uint32_t b[5] = {0, 0, 0, 0, 0};
    for (int32_t x = x0; x <= x1; ++x) {
      const int32_t v = rv[x], w = rw[x], t = rx[x];
      b[0] += static_cast<uint32_t>(v * v);
      b[1] += static_cast<uint32_t>(w * w);
      b[2] += static_cast<uint32_t>(v * w);
      b[3] += static_cast<uint32_t>(t * v);
      b[4] += static_cast<uint32_t>(t * w);
    }
    for (int e = 0; e < 5; ++e) a[e] += b[e];
  }
  for (int e = 0; e < 5; ++e) sums.s[e] = static_cast<int32_t>(a[e]);
}
