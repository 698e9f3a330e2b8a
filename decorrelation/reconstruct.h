// The inverse of the default decorrelation stage: from the residual planes,
// the auxiliary stream and the channel ranges, rebuild every pixel exactly,
// in raster order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <vector>

#include "container/decode_status.h"
#include "container/stream_set.h"
#include "decorrelation/block_record.h"
#include "decorrelation/channel_range.h"
#include "decorrelation/intercomponent.h"
#include "decorrelation/ranges.h"
#include "image/image.h"

class ThreadPool;

// set: planes 0, 1, 2 of width x height bytes and the auxiliary stream 3.
// rangeBytes: the smallest and largest value of channel 0 (single-channel
// mode, 2 bytes) or the three minima then the three maxima (at least 6
// bytes), as the stage left them (after compaction). out receives an image
// with three channels: grey images with three equal channels and colour flag
// 0, others with colour flag 1. Returns kBadAuxiliary for an inconsistent
// auxiliary stream, kBadHeader for impossible sizes or ranges,
// kBadStreamSize for planes of the wrong size.
DecodeStatus ReconstructImage(const StreamSet& set, int32_t width, int32_t height, bool singleChannel,
                              std::span<const uint8_t> rangeBytes, std::unique_ptr<Image>& out);
// The same with the pixels rebuilt on pool (null: one thread); the same image
// for every pool size.
DecodeStatus ReconstructImage(const StreamSet& set, int32_t width, int32_t height, bool singleChannel,
                              std::span<const uint8_t> rangeBytes, std::unique_ptr<Image>& out, ThreadPool* pool);

// The same rebuilt in place: image (width, height and pixels set) holds the
// residuals, channel c of every pixel the byte of plane c; they become the
// image's pixels, with its colour flag. aux is the auxiliary stream.
DecodeStatus ReconstructInPlace(Image& image, std::span<const uint8_t> aux, bool singleChannel,
                                std::span<const uint8_t> rangeBytes, ThreadPool* pool);

// What the rebuild reads before the pixels: the channels' ranges, the
// auxiliary stream's header and the blocks' choices.
struct RebuildChoices {
  std::vector<BlockCells> blocks;                // band by band
  std::vector<CoefficientTriple> coefficients;  // the top band's, then every block's
};
struct RebuildPlan {
  int32_t width = 0;
  int32_t height = 0;
  bool singleChannel = false;
  ChannelRange ranges[3];
  AuxiliaryHeader header;
  RebuildChoices choices;
};

// ReconstructInPlace in two steps, so that the plan (read bit by bit on one
// thread) can be made while the residuals are put into the pixels: the
// statuses of ReconstructInPlace, in its order, the first from either step.
DecodeStatus PlanRebuild(int32_t width, int32_t height, std::span<const uint8_t> aux, bool singleChannel,
                         std::span<const uint8_t> rangeBytes, RebuildPlan& plan);
DecodeStatus RebuildInPlace(Image& image, const RebuildPlan& plan, ThreadPool* pool);
