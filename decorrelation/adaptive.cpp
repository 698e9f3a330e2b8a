#include "decorrelation/adaptive.h"

#include <algorithm>
#include <cmath>
#include <cstring>


namespace {

// Index into the upper-triangle storage of entry (i, j), i <= j.
constexpr int kTriangle[4][4] = {{0, 1, 2, 3}, {1, 4, 5, 6}, {2, 5, 7, 8}, {3, 6, 8, 9}};

inline int32_t FromPlaneByte(uint8_t b) { return static_cast<int8_t>(b); }

}  // namespace

PredictorNeighbourhood GetPredictorNeighbourhood(const Image& image, int32_t x, int32_t y) {
  const size_t w = static_cast<size_t>(image.width);
  const Pixel* row = image.pixels.data() + static_cast<size_t>(y) * w;
  const Pixel* above = row - w;
  PredictorNeighbourhood nb;
  nb.X = row[x];
  nb.W = row[x - 1];
  nb.NW = above[x - 1];
  nb.N = above[x];
  nb.NE = (x + 1 == image.width) ? above[x] : above[x + 1];
  return nb;
}

void InitAdaptiveModel(AdaptiveModel& model, int32_t width) {
  const int32_t strips = width >= 1 ? (width - 1) / kStripWidth + 1 : 1;
  model.strips.assign(static_cast<size_t>(strips), StripAccumulators{});
}

void PrepareStrip(AdaptiveModel& model, int32_t x, int32_t y, bool singleChannel) {
  if (y != 1 || x <= 1 || (x - 1) % kStripWidth != 0) return;
  const size_t s = static_cast<size_t>(StripOf(x));
  const StripAccumulators& from = model.strips[s - 1];
  StripAccumulators& to = model.strips[s];
  const int channels = singleChannel ? 1 : 3;
  for (int c = 0; c < channels; ++c) {
    std::memcpy(to.s[c], from.s[c], sizeof to.s[c]);
    std::memcpy(to.t[c], from.t[c], sizeof to.t[c]);
  }
}

namespace {

// Solves the normal equations of `count` consecutive channels from `first`
// and writes their predictions. The channels are independent; stepping them
// together at every stage of the solve lets their dependency chains overlap.
// Per channel the operations are exactly those of the single solve.
template <int count>
inline void SolveChannels(const StripAccumulators& strip, int first, const PredictorNeighbourhood& nb, int32_t* out) {
  double A[count][4][4];
  double B[count][4];
  bool used[count][4];
  double k[count][4];

  // Normal equations.
  for (int c = 0; c < count; ++c) {
    const int32_t* S = strip.s[first + c];
    const int32_t* T = strip.t[first + c];
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) A[c][i][j] = static_cast<double>(S[kTriangle[i][j]] >> 4);
      B[c][i] = static_cast<double>(T[i] >> 4);
    }
  }

  // Elimination without row exchange; pivots not above 0.001 are skipped.
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < count; ++c) {
      used[c][i] = A[c][i][i] > 0.001;
      if (!used[c][i]) continue;
      for (int r = i + 1; r < 4; ++r) {
        const double f = A[c][i][r] / A[c][i][i];
        for (int s = i + 1; s < 4; ++s) A[c][s][r] -= f * A[c][s][i];
        B[c][r] -= f * B[c][i];
      }
    }
  }
  for (int c = 0; c < count; ++c) used[c][3] = A[c][3][3] > 0.001;

  // Back substitution.
  for (int i = 3; i >= 0; --i) {
    for (int c = 0; c < count; ++c) {
      if (!used[c][i]) {
        k[c][i] = 0.0;
        continue;
      }
      for (int j = 3; j > i; --j) B[c][i] -= A[c][j][i] * k[c][j];
      k[c][i] = B[c][i] / A[c][i][i];
    }
  }

  for (int c = 0; c < count; ++c) {
    const int channel = first + c;
    const int32_t w = nb.W.c[channel];
    const int32_t nw = nb.NW.c[channel];
    const int32_t n = nb.N.c[channel];
    const int32_t ne = nb.NE.c[channel];
    const double prediction = k[c][0] * w + k[c][1] * nw + k[c][2] * n + k[c][3] * ne;
    double p = std::trunc(prediction + 0.5);
    // Limited to the neighbours in floating point, so that only a value in
    // 0 .. 255 is ever converted (a NaN, which the bounded sums cannot
    // produce, would become the smallest neighbour).
    const double smallest = std::min(std::min(w, nw), std::min(n, ne));
    const double largest = std::max(std::max(w, nw), std::max(n, ne));
    if (!(p >= smallest)) p = smallest;
    if (p > largest) p = largest;
    out[c] = static_cast<int32_t>(p);
  }
}

}  // namespace

int32_t AdaptivePrediction(const AdaptiveModel& model, int channel, int32_t x, const PredictorNeighbourhood& nb) {
  int32_t p;
  SolveChannels<1>(model.strips[static_cast<size_t>(StripOf(x))], channel, nb, &p);
  return p;
}

void AdaptivePredictions(const AdaptiveModel& model, int32_t x, const PredictorNeighbourhood& nb, int32_t predictions[3]) {
  SolveChannels<3>(model.strips[static_cast<size_t>(StripOf(x))], 0, nb, predictions);
}

void AdaptiveUpdate(AdaptiveModel& model, int channel, int32_t x, const PredictorNeighbourhood& nb) {
  UpdateStripSums(model.strips[static_cast<size_t>(StripOf(x))], channel, nb);
}

int32_t EdgePrediction(const Image& image, const ChannelRange& range, int channel, int32_t x, int32_t y) {
  if (x == 0 && y == 0) return CornerPrediction(range);
  if (y == 0) return image.At(x - 1, 0).c[channel];
  return image.At(0, y - 1).c[channel];
}

namespace {

// The predictions of the coded channels of one interior pixel, shared by the
// encoder and the decoder. The channels' sums are independent: all three
// predictions at once let the solves overlap.
void PredictChannels(const AdaptiveModel& model, int32_t x, const PredictorNeighbourhood& nb, int channels,
                     int32_t p[3]) {
  if (channels == 3) {
    AdaptivePredictions(model, x, nb, p);
  } else {
    p[0] = AdaptivePrediction(model, 0, x, nb);
  }
}

}  // namespace

void AdaptiveReconstruct(Image& image, const ChannelRange ranges[3], bool singleChannel, const uint8_t* const planes[3]) {
  const int32_t width = image.width;
  const int32_t height = image.height;
  const size_t w = static_cast<size_t>(width);
  const int channels = singleChannel ? 1 : 3;
  AdaptiveModel model;
  InitAdaptiveModel(model, width);
  auto rebuild = [&](int c, size_t at, int32_t prediction) {
    image.pixels[at].c[c] = static_cast<uint8_t>(ReconstructValue(ranges[c], prediction, FromPlaneByte(planes[c][at])));
  };

  for (int32_t y = 0; y < height; ++y) {
    const size_t rowStart = static_cast<size_t>(y) * w;
    for (int c = 0; c < channels; ++c) rebuild(c, rowStart, EdgePrediction(image, ranges[c], c, 0, y));
    for (int32_t x = 1; x < width; ++x) {
      const size_t at = rowStart + static_cast<size_t>(x);
      if (y == 0) {
        for (int c = 0; c < channels; ++c) rebuild(c, at, EdgePrediction(image, ranges[c], c, x, 0));
        continue;
      }
      PrepareStrip(model, x, y, singleChannel);
      PredictorNeighbourhood nb = GetPredictorNeighbourhood(image, x, y);
      int32_t p[3];
      PredictChannels(model, x, nb, channels, p);
      for (int c = 0; c < channels; ++c) {
        rebuild(c, at, p[c]);
        nb.X.c[c] = image.pixels[at].c[c];
        AdaptiveUpdate(model, c, x, nb);
      }
    }
  }
}
