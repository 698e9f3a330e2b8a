// The encoding side of the split layout: its thresholds, chosen by estimated
// code length, and the split of the planes.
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

namespace {

// Estimated code length in bits of bytes with the given histogram.
double CodeLength(const int64_t* histogram) {
  int64_t total = 0;
  for (int b = 0; b < 256; ++b) total += histogram[b];
  if (total == 0) return 0;
  double bits = 0;
  const double logTotal = std::log2(static_cast<double>(total));
  for (int b = 0; b < 256; ++b)
    if (histogram[b] > 0) bits += static_cast<double>(histogram[b]) * (logTotal - std::log2(static_cast<double>(histogram[b])));
  return bits;
}

}  // namespace

// Estimated code length of a plane from its bytes in order: zeros in runs of
// kRunLength or more cost about kRunBits per run (the entropy coder rewrites
// long zero runs), the other bytes their share of the histogram.
constexpr int64_t kRunLength = 8;
constexpr double kRunBits = 16;
constexpr double kTableBits = 6;
constexpr double kSplitBits = 32;  // the two thresholds in stream 3

struct PlaneEstimate {
  int64_t histogram[256] = {};
  int64_t runs = 0;
  int64_t zeros = 0;  // zeros of the run not yet ended

  // Without branches: zeros and other bytes come in no predictable order.
  void Add(uint8_t b) {
    const int64_t other = b != 0;
    const int64_t longRun = zeros >= kRunLength;
    runs += other & longRun;
    histogram[0] += zeros & -(other & (1 - longRun));
    histogram[b] += other;
    zeros = (zeros + 1) & (other - 1);
  }
  void EndRun() {
    if (zeros >= kRunLength) ++runs;
    else histogram[0] += zeros;
    zeros = 0;
  }
  // With the code's table: about kTableBits per symbol that occurs.
  double Bits() {
    EndRun();
    int symbols = 0;
    for (int b = 0; b < 256; ++b) symbols += histogram[b] > 0;
    return CodeLength(histogram) + kRunBits * static_cast<double>(runs) + kTableBits * symbols;
  }
};

bool AltChooseSplit(AlternativeParams& params, int32_t width, int32_t height, uint8_t* const planes[3], int effort,
                    double* estimate) {
  params.split = false;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  // The estimates look at every fourth row.
  constexpr int32_t kRowStep = 4;
  const size_t w = static_cast<size_t>(width);
  const size_t sampledRows = static_cast<size_t>((height + kRowStep - 1) / kRowStep);
  const size_t room = sampledRows * w;
  const double scale = static_cast<double>(height) / static_cast<double>(sampledRows);
  // Only the first channel of a grey image is stored in the split layout: the
  // others must have no residuals.
  bool quiet = true;
  for (int k = 1; k < 3 && params.grey; ++k) {
    const uint8_t* plane = planes[params.order[k]];
    for (size_t i = 0; i < pixels && quiet; ++i) quiet = plane[i] == 0;
  }
  const int channels = params.grey && quiet ? 1 : 3;
  double plain = 0;
  for (int k = 0; k < channels; ++k) {
    PlaneEstimate e;
    const uint8_t* plane = planes[params.order[k]];
    for (size_t y = 0; y < static_cast<size_t>(height); y += kRowStep)
      for (size_t x = 0; x < w; ++x) e.Add(plane[y * w + x]);
    plain += e.Bits();
  }
  if (estimate) *estimate = plain * scale;
  if ((params.grey && !quiet) || params.filler || effort < 0) return false;

  // The activity and the byte of every residual.
  std::vector<uint16_t> activity;
  std::vector<uint8_t> value;
  try {
    activity.resize(room * static_cast<size_t>(channels));
    value.resize(activity.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t n = 0;
  int64_t counts[kAltMaxActivity + 1] = {};
  const bool visited = ForEachKnownResidual(params, width, height, planes, [&](int c, size_t at, int32_t a) {
    activity[n] = static_cast<uint16_t>(a);
    value[n] = planes[c][at];
    ++counts[a];
    ++n;
  }, kRowStep);
  if (!visited) return false;
  // Smallest activity a with at least percent % of the residuals at or below it.
  auto quantile = [&](int percent) {
    const int64_t want = static_cast<int64_t>(n) * percent / 100;
    int64_t sum = 0;
    for (int32_t a = 0; a <= kAltMaxActivity; ++a) {
      sum += counts[a];
      if (sum > want) return static_cast<uint16_t>(a);
    }
    return static_cast<uint16_t>(kAltMaxActivity);
  };

  double best = plain;
  AlternativeParams trial = params;
  auto consider = [&](uint16_t low, uint16_t high) {
    if (high < low) return;
    trial.splitLow = low;
    trial.splitHigh = high;
    PlaneEstimate e[3];
    size_t fill[3] = {0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
      const int p = PlaneOf(ClassOf(trial, activity[i]), fill, room);
      ++fill[p];
      e[p].Add(value[i]);
    }
    const double bits = e[0].Bits() + e[1].Bits() + e[2].Bits() + kSplitBits;
    if (bits < best) {
      best = bits;
      params.split = true;
      params.splitLow = low;
      params.splitHigh = high;
    }
  };
  // A quick screen of many threshold pairs from the histograms of the
  // residual bytes by activity, without zero runs and with overflow as a
  // share of the overflowing class; the most promising pairs are then
  // estimated in full.
  // Candidate thresholds at quantiles of the activity; row i of below
  // counts the bytes of the residuals with activity under point i.
  constexpr int kScreenSteps = 40;
  uint16_t points[kScreenSteps + 1];
  for (int i = 0; i < kScreenSteps; ++i) points[i] = quantile(100 * i / kScreenSteps);
  points[kScreenSteps] = kAltMaxActivity + 1;
  std::vector<int32_t> counted;
  std::vector<uint8_t> slotOf;
  try {
    counted.assign(static_cast<size_t>(kScreenSteps + 1) * 256, 0);
    slotOf.assign(static_cast<size_t>(kAltMaxActivity) + 1, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Slot of an activity: the last point at or below it; activity < point i
  // exactly when its slot is below i.
  for (int i = 0, a = 0; a <= kAltMaxActivity; ++a) {
    while (i + 1 < kScreenSteps && points[i + 1] <= a) ++i;
    slotOf[static_cast<size_t>(a)] = static_cast<uint8_t>(points[i] <= a ? i : 0);
  }
  for (size_t i = 0; i < n; ++i) ++counted[(static_cast<size_t>(slotOf[activity[i]]) + 1) * 256 + value[i]];
  for (size_t i = 1; i <= kScreenSteps; ++i)
    for (size_t v = 0; v < 256; ++v) counted[i * 256 + v] += counted[(i - 1) * 256 + v];
  auto below = [&](int point) { return counted.data() + static_cast<size_t>(point) * 256; };
  const double capacity = static_cast<double>(room);
  auto screen = [&](int low, int high) {
    const int32_t* lo = below(low);
    const int32_t* hi = below(high);
    const int32_t* all = below(kScreenSteps);
    double classes[3][256];
    double size[3] = {0, 0, 0};
    for (int v = 0; v < 256; ++v) {
      classes[0][v] = lo[v];
      classes[1][v] = hi[v] - lo[v];
      classes[2][v] = all[v] - hi[v];
      for (int p = 0; p < 3; ++p) size[p] += classes[p][v];
    }
    double planeHistogram[3][256] = {};
    double used[3] = {0, 0, 0};
    for (int cls = 0; cls < 3; ++cls) {
      // Residuals past a full plane go on to the next one with room.
      double left = size[cls];
      for (int step = 0; step < 3 && left > 0; ++step) {
        const int p = (cls + step) % 3;
        const double put = std::min(left, capacity - used[p]);
        if (put <= 0) continue;
        const double share = put / size[cls];
        for (int v = 0; v < 256; ++v) planeHistogram[p][v] += share * classes[cls][v];
        used[p] += put;
        left -= put;
      }
    }
    double bits = 0;
    for (int p = 0; p < 3; ++p) {
      double total = 0;
      for (int v = 0; v < 256; ++v) total += planeHistogram[p][v];
      if (total <= 0) continue;
      const double logTotal = std::log2(total);
      for (int v = 0; v < 256; ++v)
        if (planeHistogram[p][v] > 0) bits += planeHistogram[p][v] * (logTotal - std::log2(planeHistogram[p][v])) + kTableBits;
    }
    return bits;
  };
  struct Pair {
    double bits;
    uint16_t low, high;
  };
  std::vector<Pair> screened;
  for (int i = 1; i < kScreenSteps; ++i)
    for (int j = i + 1; j <= kScreenSteps; ++j)
      if (points[i] < points[j] && (i == 1 || points[i] != points[i - 1]) && (j == i + 1 || points[j] != points[j - 1]))
        screened.push_back({screen(i, j), points[i], points[j]});
  const size_t kept = std::min<size_t>(screened.size(), effort >= 1 ? 3 : 1);
  std::partial_sort(screened.begin(), screened.begin() + static_cast<std::ptrdiff_t>(kept), screened.end(),
                    [](const Pair& a, const Pair& b) { return a.bits < b.bits || (a.bits == b.bits && (a.low < b.low || (a.low == b.low && a.high < b.high))); });
  for (size_t i = 0; i < kept; ++i) consider(screened[i].low, screened[i].high);

  if (estimate) *estimate = best * scale;
  return params.split;
}

bool AltSplitPlanes(const AlternativeParams& params, int32_t width, int32_t height, uint8_t* const planes[3]) {
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<uint8_t> copy;
  try {
    copy.resize(3 * pixels);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const uint8_t* chan[3] = {copy.data(), copy.data() + pixels, copy.data() + 2 * pixels};
  for (int c = 0; c < 3; ++c) {
    std::memcpy(copy.data() + static_cast<size_t>(c) * pixels, planes[c], pixels);
    std::memset(planes[c], 0, pixels);
  }
  size_t fill[3] = {0, 0, 0};
  const bool visited = ForEachKnownResidual(params, width, height, chan, [&](int c, size_t at, int32_t a) {
    const int p = PlaneOf(ClassOf(params, a), fill, pixels);
    planes[p][fill[p]++] = chan[c][at];
  });
  if (!visited) {
    for (int c = 0; c < 3; ++c) std::memcpy(planes[c], chan[c], pixels);
    return false;
  }
  return true;
}
