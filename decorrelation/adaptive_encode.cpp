// The encoder's side of the adaptive predictor: the residual planes of an
// image, strip groups side by side and on the pool after row 1.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "decorrelation/adaptive.h"
#include "decorrelation/adaptive_strips.h"
#include "parallel/thread_pool.h"

void AdaptiveDecorrelate(const Image& image, const ChannelRange ranges[3], bool singleChannel, uint8_t* const planes[3],
                         EncodeObserver& observer, ThreadPool* pool) {
  const int32_t width = image.width;
  const int32_t height = image.height;
  const size_t w = static_cast<size_t>(width);
  AdaptiveModel model;
  InitAdaptiveModel(model, width);

  // First row and first column, all three channels.
  for (int c = 0; c < 3; ++c) {
    planes[c][0] = static_cast<uint8_t>(WrapResidual(ranges[c], image.pixels[0].c[c] - CornerPrediction(ranges[c])));
    for (int32_t x = 1; x < width; ++x)
      planes[c][x] = static_cast<uint8_t>(WrapResidual(ranges[c], image.pixels[x].c[c] - image.pixels[x - 1].c[c]));
    for (int32_t y = 1; y < height; ++y) {
      const size_t at = static_cast<size_t>(y) * w;
      planes[c][at] = static_cast<uint8_t>(WrapResidual(ranges[c], image.pixels[at].c[c] - image.pixels[at - w].c[c]));
    }
  }

  observer.ProgressCaption("Adaptive decorrelation");
  observer.ProgressRange(1, height - 1);
  const int channels = singleChannel ? 1 : 3;
  // Interior pixels of rows y0 ... y1, columns x0 ... x1, in raster order.
  auto code = [&](AdaptiveModel& m, int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    for (int32_t y = y0; y <= y1; ++y) {
      const size_t rowStart = static_cast<size_t>(y) * w;
      for (int32_t x = x0; x <= x1; ++x) {
        PrepareStrip(m, x, y, singleChannel);
        const PredictorNeighbourhood nb = GetPredictorNeighbourhood(image, x, y);
        int32_t p[3];
        if (channels == 3) {
          AdaptivePredictions(m, x, nb, p);
        } else {
          p[0] = AdaptivePrediction(m, 0, x, nb);
        }
        for (int c = 0; c < channels; ++c) {
          planes[c][rowStart + static_cast<size_t>(x)] = static_cast<uint8_t>(WrapResidual(ranges[c], nb.X.c[c] - p[c]));
          AdaptiveUpdate(m, c, x, nb);
        }
      }
    }
  };
  if (height < 2 || width < 2) return;
  // Row 1 hands each strip's sums to the next one; after it the strips keep
  // to themselves: groups of strips are coded side by side (and on the pool
  // when there is one), the last group with the strips that are left, a
  // channel at a time (the channels are independent). One channel of a group
  // takes less than a third of all three together (its sums and slots stay
  // closer at hand: 43.5 against 45.3 ms on one thread for the photograph),
  // and items of a third of the size keep threads of unequal speed busy to
  // the end.
  observer.ProgressPosition(1);
  code(model, 1, 1, 1, width - 1);
  if (height >= 3) {
    const int32_t strips = (width - 1 + kStripWidth - 1) / kStripWidth;  // strips with columns
    const int32_t groups = (strips + kStripGroup - 1) / kStripGroup;
    ParallelFor(pool, static_cast<int64_t>(groups) * channels, [&](int64_t item, int) {
      const auto group = static_cast<int32_t>(item / channels);
      const int c = static_cast<int>(item % channels);
      const int32_t first = group * kStripGroup;
      CodeStripGroup(image, ranges, c, c + 1, &model.strips[static_cast<size_t>(first)], first,
                     std::min(kStripGroup, strips - first), 2, height - 1, planes);
    });
  }
  for (int32_t y = 2; y < height; ++y) observer.ProgressPosition(y);
}

