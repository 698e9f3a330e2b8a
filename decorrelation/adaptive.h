// Adaptive decorrelation: every interior pixel is predicted by a linear
// combination of its neighbours W, NW, N, NE whose weights are solved by least
// squares over recent pixels, per channel and per strip of 12 columns; the
// first row and column use simple edge predictions. The model functions below
// are shared by the encoder and the decoder so both compute the same doubles.
#pragma once

#include <cstdint>
#include <vector>

#include "decorrelation/channel_range.h"
#include "image/image.h"
#include "rwc/observer.h"

class ThreadPool;

// The pixel being coded and its causal neighbours; NE is N in the last column.
// Used for x >= 1 and y >= 1.
struct PredictorNeighbourhood {
  Pixel X, W, NW, N, NE;
};

PredictorNeighbourhood GetPredictorNeighbourhood(const Image& image, int32_t x, int32_t y);

inline constexpr int32_t kStripWidth = 12;

// Decaying least-squares sums of one strip: per channel the upper triangle of
// the 4x4 matrix (row by row: 00 01 02 03 11 12 13 22 23 33) and the 4-vector,
// indexes 0..3 standing for W, NW, N, NE.
struct StripAccumulators {
  int32_t s[3][10];
  int32_t t[3][4];
};

struct AdaptiveModel {
  std::vector<StripAccumulators> strips;  // (width - 1) / 12 + 1 strips
};

// Strip of column x (x >= 1).
constexpr int32_t StripOf(int32_t x) { return (x - 1) / kStripWidth; }

// Allocates the strips for an image of the given width, all zero.
void InitAdaptiveModel(AdaptiveModel& model, int32_t width);

// Call before the pixel (x, y), x >= 1, y >= 1: on row 1 at the first column
// of a strip after strip 0, copies the previous strip's sums into it (channel 0
// only in single-channel mode).
void PrepareStrip(AdaptiveModel& model, int32_t x, int32_t y, bool singleChannel);

// Least-squares prediction of channel c of the pixel at column x from the
// neighbours (X is not read), limited to the smallest and largest neighbour.
int32_t AdaptivePrediction(const AdaptiveModel& model, int channel, int32_t x, const PredictorNeighbourhood& nb);

// The predictions of channels 0, 1 and 2 at once; each equals
// AdaptivePrediction of its channel.
void AdaptivePredictions(const AdaptiveModel& model, int32_t x, const PredictorNeighbourhood& nb, int32_t predictions[3]);

// Adds the pixel's channel c (X must hold the true value) to its strip's sums
// after decaying each by a sixteenth.
void AdaptiveUpdate(AdaptiveModel& model, int channel, int32_t x, const PredictorNeighbourhood& nb);

// The same on the strip's sums themselves (inline for the decoder's loop).
inline void UpdateStripSums(StripAccumulators& strip, int channel, const PredictorNeighbourhood& nb) {
  // Entry (i, j), i <= j, of the upper triangle.
  constexpr int kTriangle[4][4] = {{0, 1, 2, 3}, {1, 4, 5, 6}, {2, 5, 7, 8}, {3, 6, 8, 9}};
  int32_t* S = strip.s[channel];
  int32_t* T = strip.t[channel];
  const int32_t v[4] = {nb.W.c[channel], nb.NW.c[channel], nb.N.c[channel], nb.NE.c[channel]};
  const int32_t value = nb.X.c[channel];
  for (int i = 0; i < 4; ++i) {
    T[i] = T[i] - (T[i] >> 4) + v[i] * value;
    for (int j = i; j < 4; ++j) {
      int32_t& e = S[kTriangle[i][j]];
      e = e - (e >> 4) + v[i] * v[j];
    }
  }
}

// Prediction of pixel (0, 0): minValue + ((maxValue - minValue) >> 2).
constexpr int32_t CornerPrediction(const ChannelRange& range) {
  return range.minValue + ((range.maxValue - range.minValue) >> 2);
}

// Prediction of channel c of a pixel of row 0 or column 0: the corner rule at
// (0, 0), the left pixel in row 0, the pixel above in column 0.
int32_t EdgePrediction(const Image& image, const ChannelRange& range, int channel, int32_t x, int32_t y);

// Writes the residual of every pixel and channel into planes[c][y * width + x]
// (two's complement). All three channels of row 0 and column 0; the interior
// of channel 0 only in single-channel mode (planes 1 and 2 keep their interior
// bytes). Reports progress: caption "Adaptive decorrelation", range
// 1 .. height - 1, position y before every row y >= 1 (with a pool the
// positions after row 1 follow once all strips are done). The strips after
// row 1 run on pool when one is given; the planes are the same either way.
void AdaptiveDecorrelate(const Image& image, const ChannelRange ranges[3], bool singleChannel, uint8_t* const planes[3],
                         EncodeObserver& observer, ThreadPool* pool = nullptr);

// Value of a channel from its prediction and residual: the value in
// minValue .. maxValue congruent to prediction + residual modulo modulus.
// Any prediction and residual give a value in range; a range with
// maxValue < minValue (which a decoder must reject beforehand) gives minValue.
inline int32_t ReconstructValue(const ChannelRange& range, int32_t prediction, int32_t residual) {
  if (range.modulus <= 0) return range.minValue;  // an impossible range: callers reject it first
  int32_t offset = prediction + residual - range.minValue;
  // At most one step of the modulus for a prediction in range; a division
  // for anything further.
  if (offset >= range.modulus) {
    offset -= range.modulus;
  } else if (offset < 0) {
    offset += range.modulus;
  }
  if (offset < 0 || offset >= range.modulus) {
    offset %= range.modulus;
    if (offset < 0) offset += range.modulus;
  }
  return range.minValue + offset;
}

// Inverse of AdaptiveDecorrelate: rebuilds the pixels in raster order from the
// planes (channel 0 only in single-channel mode; channels 1 and 2 are then
// left as they are). The image must have its width and height set.
void AdaptiveReconstruct(Image& image, const ChannelRange ranges[3], bool singleChannel, const uint8_t* const planes[3]);
