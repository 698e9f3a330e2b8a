/*
 * Adds the least-squares products of an inclusive rectangle to sums the caller supplies, so
 * several rectangles can feed one region.
 */
#include "decorrelation/intercomponent.h"

#include <algorithm>

void AccumulatePlaneSums(RegionSums& sums, const uint8_t* const planes[3], const int order[3], int32_t width,
                         int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
  const uint8_t* pv = planes[order[0]];
  const uint8_t* pw = planes[order[1]];
  const uint8_t* px = planes[order[2]];
  for (int32_t y = y0; y <= y1; ++y) {
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(width);
    for (int32_t x = x0; x <= x1; ++x) {
      const size_t i = row + static_cast<size_t>(x);
      // The cast makes byte 255 count as -1, which bounds each product by 16384.
      AddToSums(sums, static_cast<int8_t>(pv[i]), static_cast<int8_t>(pw[i]), static_cast<int8_t>(px[i]));
    }
  }
}
