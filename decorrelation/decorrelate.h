// The default decorrelation stage: an image becomes three residual planes and
// an auxiliary stream that carries the range mode, the value sets or the
// palette, the channel order, the inter-component coefficients and the
// predictor choice of every 36 x 36 block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "container/stream_set.h"
#include "decorrelation/channel_range.h"
#include "image/image.h"
#include "rwc/observer.h"

class ThreadPool;

// What the stage decided for the image: whether only channel 0 is coded (grey
// image, colour image whose pixels are all grey, paletted image), the range of
// every channel and the order of the inter-component transform (base, second,
// third channel).
struct DecorrelationDecisions {
  bool singleChannel = false;
  ChannelRange ranges[3];
  int channelOrder[3] = {0, 1, 2};
};

// What a run of DecorrelateImage did, for tests and measurements.
struct DecorrelationReport {
  int32_t blocks = 0;
  int32_t schemeCount[4] = {0, 0, 0, 0};  // blocks that chose each partition scheme
  int64_t prunedPredictors = 0;           // predictors removed by pruning, all blocks and schemes
  int32_t headerLength = 0;               // bytes of the auxiliary header
  int64_t auxiliaryBits = 0;              // bits of the auxiliary stream, header included
  int64_t auxiliaryCapacity = 0;          // bytes reserved for the auxiliary stream
  bool paletted = false;
  // Wall time of the parts of the stage, in microseconds.
  int64_t adaptiveMicros = 0;        // adaptive decorrelation
  int64_t interComponentMicros = 0;  // channel order, top band and analysis pass
  int64_t candidateMicros = 0;       // candidate tables
  int64_t selectionMicros = 0;       // block predictor selection
  int64_t recordMicros = 0;          // block records, application, final transform
  int64_t totalMicros = 0;
};

// Runs the whole stage on image (which may be rewritten: palette indices,
// compacted values). Returns the set of four streams, its singleChannel set as
// decided, or null on failure (after the stop-sign message "Unresolved zone"
// or "Auxiliary buffer overflow", or when memory runs out). Reports progress,
// the palette message and the debug images "dec_a.rw", "dec_ai.rw" (colour
// mode), "maski.rw" and "dec_m.rw" to observer. decisions and report, when
// given, receive what the stage decided and measured (report also on failure).
// The independent work runs on pool when one is given (null: one thread);
// the output is the same for every pool size.
std::unique_ptr<StreamSet> DecorrelateImage(Image& image, EncodeObserver& observer,
                                            DecorrelationDecisions* decisions = nullptr,
                                            DecorrelationReport* report = nullptr, ThreadPool* pool = nullptr);
