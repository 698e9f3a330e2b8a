#include "decorrelation/reconstruct.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "decorrelation/adaptive.h"
#include "decorrelation/adaptive_strips.h"
#include "decorrelation/block_record.h"
#include "decorrelation/channel_range.h"
#include "decorrelation/geometry.h"
#include "decorrelation/intercomponent.h"
#include "decorrelation/predictor_bank.h"
#include "decorrelation/ranges.h"
#include "entropy/bits.h"
#include "parallel/thread_pool.h"

namespace {

// Images of fewer pixels are rebuilt on one thread: starting the threads
// would cost more than they gain.
constexpr int64_t kMinSplitPixels = int64_t{1} << 14;

DecodeStatus ReadChoices(std::span<const uint8_t> aux, size_t headerLength, const FrameGeometry& geo,
                         bool singleChannel, RebuildChoices& out) {
  BitReader reader(aux, static_cast<int64_t>(headerLength) * 8);
  try {
    out.blocks.resize(static_cast<size_t>(geo.blockCount));
    out.coefficients.assign(static_cast<size_t>(geo.blockCount) + 1, CoefficientTriple{});
  } catch (const std::bad_alloc&) {
    return DecodeStatus::kOutOfMemory;
  }
  if (!singleChannel) {
    CoefficientTriple top;
    top.k0 = static_cast<int32_t>(ReadBits(reader, kTopCoefficientFieldBits)) - 32;
    top.k1 = static_cast<int32_t>(ReadBits(reader, kTopCoefficientFieldBits)) - 32;
    top.k2 = static_cast<int32_t>(ReadBits(reader, kTopCoefficientFieldBits)) - 32;
    out.coefficients[0] = top;
  }
  for (size_t b = 0; b < out.blocks.size(); ++b) {
    if (!ReadBlockCells(reader, out.blocks[b])) return DecodeStatus::kBadAuxiliary;
    if (!singleChannel) out.coefficients[b + 1] = ReadCoefficientDeltas(reader, out.coefficients[b]);
  }
  if (reader.overrun) return DecodeStatus::kBadAuxiliary;
  // The encoder ends the stream with the byte that holds its last field.
  if (static_cast<int64_t>(aux.size()) != BytesForBits(reader.position)) return DecodeStatus::kBadAuxiliary;
  return DecodeStatus::kOk;
}

}  // namespace

DecodeStatus ReconstructImage(const StreamSet& set, int32_t width, int32_t height, bool singleChannel,
                              std::span<const uint8_t> rangeBytes, std::unique_ptr<Image>& out) {
  return ReconstructImage(set, width, height, singleChannel, rangeBytes, out, nullptr);
}

DecodeStatus ReconstructImage(const StreamSet& set, int32_t width, int32_t height, bool singleChannel,
                              std::span<const uint8_t> rangeBytes, std::unique_ptr<Image>& out, ThreadPool* pool) {
  out.reset();
  if (width < 1 || height < 1) return DecodeStatus::kBadHeader;
  if (set.count < 4) return DecodeStatus::kBadStreamCount;
  const size_t pixelCount = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (int c = 0; c < 3; ++c)
    if (set[c].size() != pixelCount) return DecodeStatus::kBadStreamSize;
  std::unique_ptr<Image> image = CreateImage(width, height, 1);
  if (!image) return DecodeStatus::kOutOfMemory;
  for (size_t i = 0; i < pixelCount; ++i)
    for (int c = 0; c < 3; ++c) image->pixels[i].c[c] = set[c][i];
  if (DecodeStatus s = ReconstructInPlace(*image, set[3], singleChannel, rangeBytes, pool); s != DecodeStatus::kOk)
    return s;
  out = std::move(image);
  return DecodeStatus::kOk;
}

DecodeStatus PlanRebuild(int32_t width, int32_t height, std::span<const uint8_t> aux, bool singleChannel,
                         std::span<const uint8_t> rangeBytes, RebuildPlan& plan) {
  if (width < 1 || height < 1) return DecodeStatus::kBadHeader;
  plan.width = width;
  plan.height = height;
  plan.singleChannel = singleChannel;
  ChannelRange* ranges = plan.ranges;
  if (singleChannel) {
    if (rangeBytes.size() < 2 || rangeBytes[0] > rangeBytes[1]) return DecodeStatus::kBadHeader;
    ranges[0] = ranges[1] = ranges[2] = MakeChannelRange(rangeBytes[0], rangeBytes[1]);
  } else {
    if (rangeBytes.size() < 6) return DecodeStatus::kBadHeader;
    for (int c = 0; c < 3; ++c) {
      if (rangeBytes[static_cast<size_t>(c)] > rangeBytes[static_cast<size_t>(c) + 3]) return DecodeStatus::kBadHeader;
      ranges[c] = MakeChannelRange(rangeBytes[static_cast<size_t>(c)], rangeBytes[static_cast<size_t>(c) + 3]);
    }
  }
  AuxiliaryHeader& header = plan.header;
  if (ReadAuxiliaryHeader(aux, singleChannel, header) != DecodeStatus::kOk) return DecodeStatus::kBadAuxiliary;
  if (CheckRangesAgainstHeader(header, ranges, singleChannel) != DecodeStatus::kOk) return DecodeStatus::kBadAuxiliary;
  return ReadChoices(aux, static_cast<size_t>(header.headerLength), MakeFrameGeometry(width, height), singleChannel,
                     plan.choices);
}

DecodeStatus ReconstructInPlace(Image& image, std::span<const uint8_t> aux, bool singleChannel,
                                std::span<const uint8_t> rangeBytes, ThreadPool* pool) {
  if (image.width < 1 || image.height < 1) return DecodeStatus::kBadHeader;
  if (image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height))
    return DecodeStatus::kBadStreamSize;
  RebuildPlan plan;
  if (DecodeStatus s = PlanRebuild(image.width, image.height, aux, singleChannel, rangeBytes, plan);
      s != DecodeStatus::kOk)
    return s;
  return RebuildInPlace(image, plan, pool);
}

DecodeStatus RebuildInPlace(Image& image, const RebuildPlan& plan, ThreadPool* pool) {
  const int32_t width = image.width;
  const int32_t height = image.height;
  if (width != plan.width || height != plan.height ||
      image.pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height))
    return DecodeStatus::kBadStreamSize;
  const bool singleChannel = plan.singleChannel;
  const ChannelRange* ranges = plan.ranges;
  const AuxiliaryHeader& header = plan.header;
  const RebuildChoices& choices = plan.choices;
  const int order[3] = {header.channelOrder[0], header.channelOrder[1], header.channelOrder[2]};
  const FrameGeometry geo = MakeFrameGeometry(width, height);

  AdaptiveModel model;
  InitAdaptiveModel(model, width);

  const size_t w = static_cast<size_t>(width);
  const int channels = singleChannel ? 1 : 3;
  const ChannelRange& second = ranges[order[1]];
  const ChannelRange& third = ranges[order[2]];
  // Pixel x of row y, whose residuals (already back through the inverse
  // transform) are residual: the edge predictions in row 0 and column 0.
  auto rebuildEdge = [&](int32_t x, int32_t y, const int32_t residual[3]) {
    Pixel& pixel = image.pixels[static_cast<size_t>(y) * w + static_cast<size_t>(x)];
    for (int c = 0; c < channels; ++c) {
      const int32_t prediction = EdgePrediction(image, ranges[c], c, x, y);
      pixel.c[c] = static_cast<uint8_t>(ReconstructValue(ranges[c], prediction, residual[c]));
    }
  };
  // The coefficients that transformed the pixels of strip s of row y: the
  // top band's, or those of the block of the column (a strip lies in one
  // block column; column 0 belongs to the first); null when not transformed.
  auto coefficientsOf = [&](int32_t y, int32_t s) -> const CoefficientTriple* {
    const bool top = y < geo.topRows;
    if (singleChannel || (!top && geo.blocksPerBand == 0)) return nullptr;
    if (top) return &choices.coefficients[0];
    const int32_t band = (y - geo.topRows) / kBlockSize;
    return &choices.coefficients[static_cast<size_t>(
                                     band * geo.blocksPerBand + std::min(s * kStripWidth / kBlockSize, geo.blocksPerBand - 1)) +
                                 1];
  };
  // Predictors of the columns of strip s in row y (1 + 12 s ...): a strip
  // lies in one zone column of one block, or past the blocks (columns after
  // mapWidth, the top band), where every pixel is adaptive.
  auto stripPredictors = [&](int32_t y, int32_t s, uint8_t out[kStripWidth]) {
    if (y < geo.topRows || 1 + s * kStripWidth > geo.mapWidth) {
      std::fill_n(out, kStripWidth, static_cast<uint8_t>(kAdaptivePredictor));
      return;
    }
    const int32_t band = (y - geo.topRows) / kBlockSize;
    const BlockCells& cells = choices.blocks[static_cast<size_t>(band * geo.blocksPerBand + s / 3)];
    ZoneRowPredictors(cells, s % 3, (y - geo.topRows) % kBlockSize, out);
  };
  static_assert(kStripWidth == kZoneSize && kBlockSize == 3 * kZoneSize, "a strip is one zone column of a block");
  // Strip s of row y: column 0 and strip 0's columns for s = 0, else the
  // columns of strip s, left to right. Each pixel holds its residuals until
  // it is rebuilt; every neighbour it reads was rebuilt before.
  auto rebuildStrip = [&](int32_t y, int32_t s) {
    int32_t x = s == 0 ? 0 : 1 + s * kStripWidth;
    const int32_t x1 = std::min(width - 1, (s + 1) * kStripWidth);
    Pixel* row = image.pixels.data() + static_cast<size_t>(y) * w;
    const CoefficientTriple* k = coefficientsOf(y, s);
    auto residualsOf = [&](const Pixel& pixel, int32_t residual[3]) {
      residual[0] = static_cast<int8_t>(pixel.c[0]);
      residual[1] = static_cast<int8_t>(pixel.c[1]);
      residual[2] = static_cast<int8_t>(pixel.c[2]);
      if (k) {
        const TransformedPair t = InverseTransform(residual[order[0]], residual[order[1]], residual[order[2]], *k,
                                                   second, third);
        residual[order[1]] = t.w;
        residual[order[2]] = t.x;
      }
    };
    int32_t residual[3];
    if (y == 0 || x == 0) {
      for (const int32_t end = y == 0 ? x1 : 0; x <= end; ++x) {
        residualsOf(row[x], residual);
        rebuildEdge(x, y, residual);
      }
      if (x > x1) return;
    }
    uint8_t predictors[kStripWidth];
    stripPredictors(y, s, predictors);
    PrepareStrip(model, x, y, singleChannel);
    StripAccumulators& strip = model.strips[static_cast<size_t>(s)];
    const Pixel* above = row - w;
    PredictorNeighbourhood nb;
    nb.W = row[x - 1];
    nb.NW = above[x - 1];
    nb.N = above[x];
    for (; x <= x1; ++x) {
      nb.NE = x + 1 == width ? nb.N : above[x + 1];
      Pixel& pixel = row[x];
      residualsOf(pixel, residual);
      const int32_t predictor = predictors[(x - 1) - s * kStripWidth];
      // Only the predictor the block chose is computed; the three adaptive
      // solves at once (each equals the solve of its channel alone).
      int32_t prediction[3];
      if (predictor == kAdaptivePredictor) {
        if (channels == 3) {
          AdaptivePredictions(model, x, nb, prediction);
        } else {
          prediction[0] = AdaptivePrediction(model, 0, x, nb);
        }
      } else {
        for (int c = 0; c < channels; ++c)
          prediction[c] = FixedPrediction(predictor, nb.W.c[c], nb.NW.c[c], nb.N.c[c], nb.NE.c[c], ranges[c].minValue,
                                          ranges[c].maxValue);
      }
      for (int c = 0; c < channels; ++c) {
        pixel.c[c] = static_cast<uint8_t>(ReconstructValue(ranges[c], prediction[c], residual[c]));
        nb.X.c[c] = pixel.c[c];
      }
      if (channels == 3) {
        UpdateStripSums(strip, 0, nb);
        UpdateStripSums(strip, 1, nb);
        UpdateStripSums(strip, 2, nb);
      } else {
        UpdateStripSums(strip, 0, nb);
      }
      nb.W = nb.X;
      nb.NW = nb.N;
      nb.N = nb.NE;
    }
  };
  const int32_t strips = static_cast<int32_t>(model.strips.size());
  // Strips 1 ... lastLane have twelve columns and a column after them: from
  // row 2 on they are rebuilt side by side on vector lanes.
  const int32_t lastLane = (width - 2) / kStripWidth - 1;
  // Step t of a band of rows y0 ... y0 + rows - 1 walked on a diagonal: row
  // r rebuilds strip t - r, which needs strip t - r + 1 of row r - 1 (its
  // last pixel's NE neighbour and, after it, the strip's sums), strip t - r
  // - 1 of row r (its W neighbours) and the rows above the band to be two
  // strips ahead. The rows' strips of one step are then independent but for
  // the NE neighbour of each strip's last pixel, the first pixel of the
  // strip to the right in the row above. Rows 0 and 1 and the strips after
  // lastLane (rows r at the start of the step) come first, one by one, then
  // the lanes, then strip 0 (the last row of the step) with its edge column.
  auto rebuildStep = [&](int32_t y0, int32_t rows, int32_t t) {
    const int32_t first = std::max(0, t - (strips - 1));
    const int32_t last = std::min(rows - 1, t);
    RebuildLane lanes[kStripGroup];
    int count = 0;
    for (int32_t r = first; r <= last; ++r) {
      const int32_t y = y0 + r;
      const int32_t s = t - r;
      if (s == 0 && y >= 2) continue;  // after the lanes
      if (y < 2 || s > lastLane) {
        rebuildStrip(y, s);
      } else {
        RebuildLane& lane = lanes[count++];
        lane.row = image.pixels.data() + static_cast<size_t>(y) * w;
        lane.x = 1 + s * kStripWidth;
        lane.sums = &model.strips[static_cast<size_t>(s)];
        lane.k = coefficientsOf(y, s);
        stripPredictors(y, s, lane.predictor);
        if (count == kStripGroup) {
          RebuildStripLanes(lanes, count, width, ranges, order, channels);
          count = 0;
        }
      }
    }
    if (count > 0) RebuildStripLanes(lanes, count, width, ranges, order, channels);
    if (last == t && y0 + last >= 2) rebuildStrip(y0 + last, 0);
  };
  // Bands of rows in parallel, each a little behind the band above: a band's
  // thread walks its rows on the diagonal, so the strips' sums and the rows'
  // pixels pass between threads once per band, not once per row, and the
  // band's first row waits for the last row of the band above to be two
  // strips ahead. Bands go to the threads in order, so the thread of the band
  // above is always running and nobody waits for a later band. Small images
  // stay on one thread, in bands of as many rows as there are lanes.
  const bool split = pool && pool->Size() > 1 && strips >= 3 && height >= 2 &&
                     static_cast<int64_t>(width) * height >= kMinSplitPixels;
  if (!split) {
    for (int32_t y0 = 0; y0 < height; y0 += kStripGroup) {
      const int32_t rows = std::min(kStripGroup, height - y0);
      for (int32_t t = 0; t < strips + rows - 1; ++t) rebuildStep(y0, rows, t);
    }
  } else {
    // A band of R rows lags the one above by R + 1 strips, so about
    // strips / (R + 1) bands can be under way at once: R = strips / 2 per
    // thread keeps that near two per thread; at most the 8 lanes. Taller
    // bands pass the strips' sums and the last row between threads less
    // often and fill more lanes (on a 2048-pixel-wide image at 15 threads,
    // 5 and 8 rows take the same time).
    const int32_t bandRows = std::clamp(strips / (2 * pool->Size()), 1, 8);
    const int32_t bands = (height + bandRows - 1) / bandRows;
    // Per band: the strips its last row has rebuilt, and whether the thread
    // of the band below sleeps waiting for more.
    struct alignas(64) BandProgress {
      std::atomic<int32_t> done{0};
      std::atomic<bool> sleeper{false};
    };
    std::vector<BandProgress> progress(static_cast<size_t>(bands));
    std::atomic<int32_t> nextBand{0};
    constexpr int32_t kWakeSteps = 8;
    // A spin, then sleep until the band above moves on: a longer busy wait
    // would take the processor from the thread it waits for when the
    // machine has fewer free cores than threads. The writer publishes every
    // step with a plain store and looks for a sleeper, behind a full fence,
    // every kWakeSteps steps and at the end of its band; the sleeper orders
    // its announcement before its last look at the count, so one of the two
    // sees the other and no sleeper waits past the writer's next look.
    auto waitFor = [](BandProgress& above, int32_t needed) {
      int32_t seen = above.done.load(std::memory_order_acquire);
      for (int spin = 0; spin < 2048 && seen < needed; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        seen = above.done.load(std::memory_order_acquire);
      }
      while (seen < needed) {
        above.sleeper.store(true, std::memory_order_seq_cst);
        seen = above.done.load(std::memory_order_seq_cst);
        if (seen < needed) above.done.wait(seen, std::memory_order_acquire);
        above.sleeper.store(false, std::memory_order_relaxed);
        seen = above.done.load(std::memory_order_acquire);
      }
      return seen;
    };
    ParallelFor(pool, pool->Size(), [&](int64_t, int) {
      for (;;) {
        const int32_t band = nextBand.fetch_add(1, std::memory_order_relaxed);
        if (band >= bands) return;
        const int32_t y0 = band * bandRows;
        const int32_t rows = std::min(bandRows, height - y0);
        BandProgress& mine = progress[static_cast<size_t>(band)];
        int32_t above = 0;  // strips of the row above the band known to be done
        const int32_t steps = strips + rows - 1;
        for (int32_t t = 0; t < steps; ++t) {
          if (band > 0 && t < strips) {
            const int32_t needed = std::min(t + 2, strips);
            if (above < needed) above = waitFor(progress[static_cast<size_t>(band) - 1], needed);
          }
          rebuildStep(y0, rows, t);
          const int32_t last = t - (rows - 1);  // the strip the band's last row just rebuilt
          if (last < 0) continue;
          mine.done.store(last + 1, std::memory_order_release);
          if ((last + 1) % kWakeSteps == 0 || last + 1 == strips) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (mine.sleeper.load(std::memory_order_relaxed)) mine.done.notify_all();
          }
        }
      }
    });
  }
  if (UndoValueMapping(image, header, singleChannel) != DecodeStatus::kOk) return DecodeStatus::kBadAuxiliary;
  image.colour = singleChannel && header.rangeMode != 3 ? 0 : 1;
  return DecodeStatus::kOk;
}
