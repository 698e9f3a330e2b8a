#include "decorrelation/reconstruct.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "decorrelation/adaptive.h"
#include "decorrelation/block_record.h"
#include "decorrelation/channel_range.h"
#include "decorrelation/geometry.h"
#include "decorrelation/intercomponent.h"
#include "decorrelation/predictor_bank.h"
#include "decorrelation/ranges.h"
#include "entropy/bits.h"
#include "parallel/thread_pool.h"

namespace {

// The predictor of every block pixel and the coefficients of the top band
// and of every block, read from the bit stream.
struct StoredChoices {
  std::vector<uint8_t> predictors;  // geometry map: mapWidth x mapHeight
  std::vector<CoefficientTriple> coefficients;
};

DecodeStatus ReadChoices(std::span<const uint8_t> aux, size_t headerLength, const FrameGeometry& geo,
                         bool singleChannel, StoredChoices& out) {
  BitReader reader(aux, static_cast<int64_t>(headerLength) * 8);
  try {
    out.predictors.assign(static_cast<size_t>(geo.mapWidth) * static_cast<size_t>(geo.mapHeight), 0);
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
  BlockPredictors block;
  size_t b = 0;
  for (int32_t band = 0; band < geo.bandCount; ++band) {
    for (int32_t column = 0; column < geo.blocksPerBand; ++column, ++b) {
      if (!ReadBlockChoice(reader, block)) return DecodeStatus::kBadAuxiliary;
      for (int32_t j = 0; j < kBlockSize; ++j) {
        uint8_t* row = &out.predictors[static_cast<size_t>(band * kBlockSize + j) * static_cast<size_t>(geo.mapWidth) +
                                       static_cast<size_t>(column * kBlockSize)];
        for (int32_t i = 0; i < kBlockSize; ++i) row[i] = block.predictor[j][i];
      }
      if (!singleChannel) out.coefficients[b + 1] = ReadCoefficientDeltas(reader, out.coefficients[b]);
    }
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

  ChannelRange ranges[3];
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

  const std::span<const uint8_t> aux(set[3]);
  AuxiliaryHeader header;
  if (ReadAuxiliaryHeader(aux, singleChannel, header) != DecodeStatus::kOk) return DecodeStatus::kBadAuxiliary;
  const int order[3] = {header.channelOrder[0], header.channelOrder[1], header.channelOrder[2]};

  if (CheckRangesAgainstHeader(header, ranges, singleChannel) != DecodeStatus::kOk) return DecodeStatus::kBadAuxiliary;

  const FrameGeometry geo = MakeFrameGeometry(width, height);
  StoredChoices choices;
  const DecodeStatus read = ReadChoices(aux, static_cast<size_t>(header.headerLength), geo, singleChannel, choices);
  if (read != DecodeStatus::kOk) return read;

  std::unique_ptr<Image> image = CreateImage(width, height, 1);
  if (!image) return DecodeStatus::kOutOfMemory;
  AdaptiveModel model;
  InitAdaptiveModel(model, width);

  const uint8_t* planes[3] = {set[0].data(), set[1].data(), set[2].data()};
  const int channels = singleChannel ? 1 : 3;
  const ChannelRange& second = ranges[order[1]];
  const ChannelRange& third = ranges[order[2]];
  // Pixels x0 ... x1 of row y, left to right.
  auto decodeSegment = [&](int32_t y, int32_t x0, int32_t x1) {
    // The coefficients that transformed this row's pixels, by column.
    const bool top = y < geo.topRows;
    const int32_t band = top ? -1 : (y - geo.topRows) / kBlockSize;
    const bool transformed = !singleChannel && (top || geo.blocksPerBand > 0);
    for (int32_t x = x0; x <= x1; ++x) {
      const size_t index = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
      int32_t residual[3] = {static_cast<int8_t>(planes[0][index]), static_cast<int8_t>(planes[1][index]),
                             static_cast<int8_t>(planes[2][index])};
      int32_t predictor = kAdaptivePredictor;
      if (band >= 0 && x >= 1 && x <= geo.mapWidth)
        predictor = choices.predictors[static_cast<size_t>(y - geo.topRows) * static_cast<size_t>(geo.mapWidth) +
                                       static_cast<size_t>(x - 1)];
      if (transformed) {
        size_t entry = 0;
        if (!top) {
          const int32_t column = x == 0 ? 0 : std::min((x - 1) / kBlockSize, geo.blocksPerBand - 1);
          entry = static_cast<size_t>(band * geo.blocksPerBand + column) + 1;
        }
        const TransformedPair t = InverseTransform(residual[order[0]], residual[order[1]], residual[order[2]],
                                                   choices.coefficients[entry], second, third);
        residual[order[1]] = t.w;
        residual[order[2]] = t.x;
      }
      Pixel& pixel = image->At(x, y);
      if (x == 0 || y == 0) {
        for (int c = 0; c < channels; ++c) {
          const int32_t prediction = EdgePrediction(*image, ranges[c], c, x, y);
          pixel.c[c] = static_cast<uint8_t>(ReconstructValue(ranges[c], prediction, residual[c]));
        }
        continue;
      }
      PrepareStrip(model, x, y, singleChannel);
      PredictorNeighbourhood nb = GetPredictorNeighbourhood(*image, x, y);
      // Only the predictor the block chose is computed; the three adaptive
      // solves at once (each equals the solve of its channel alone).
      int32_t adaptive[3];
      if (predictor == kAdaptivePredictor) {
        if (channels == 3) {
          AdaptivePredictions(model, x, nb, adaptive);
        } else {
          adaptive[0] = AdaptivePrediction(model, 0, x, nb);
        }
      }
      for (int c = 0; c < channels; ++c) {
        const int32_t prediction =
            predictor == kAdaptivePredictor
                ? adaptive[c]
                : FixedPrediction(predictor, nb.W.c[c], nb.NW.c[c], nb.N.c[c], nb.NE.c[c], ranges[c].minValue,
                                  ranges[c].maxValue);
        pixel.c[c] = static_cast<uint8_t>(ReconstructValue(ranges[c], prediction, residual[c]));
        nb.X.c[c] = pixel.c[c];
      }
      for (int c = 0; c < channels; ++c) AdaptiveUpdate(model, c, x, nb);
    }
  };
  const int32_t strips = static_cast<int32_t>(model.strips.size());
  // Neighbouring chunks run in lockstep: a chunk may lead its right
  // neighbour by one row only, so while one half of the chunks decodes a row
  // the other half waits, and the reconstruction gains at most chunks / 2.
  // Hence chunks of at least eight strips, at least eight chunks, and only
  // images of a megapixel or more; otherwise one thread.
  constexpr int kMinDecoderChunks = 8;
  const bool large = static_cast<int64_t>(width) * height >= (int64_t{1} << 20);
  if (pool && large) pool->Start();  // every chunk needs a running thread
  int chunks = pool && large ? std::min(pool->Size(), strips / 8) : 1;
  if (chunks < kMinDecoderChunks) chunks = 1;
  if (chunks < 2 || height < 2) {
    for (int32_t y = 0; y < height; ++y) decodeSegment(y, 0, width - 1);
  } else {
    // A wavefront over column chunks of whole strips: a chunk decodes row y
    // once the chunk to its left has decoded row y (W, and at row 1 the
    // strip sums it hands on) and the chunk to its right row y - 1 (NE).
    // Every chunk runs on its own thread: there are no more chunks than
    // threads, so each one's neighbours keep moving while it waits.
    std::vector<std::atomic<int32_t>> rowsDone(static_cast<size_t>(chunks));
    for (auto& r : rowsDone) r.store(0, std::memory_order_relaxed);
    ParallelFor(pool, chunks, [&](int64_t item, int) {
      const int g = static_cast<int>(item);
      const int32_t firstStrip = static_cast<int32_t>(static_cast<int64_t>(strips) * g / chunks);
      const int32_t endStrip = static_cast<int32_t>(static_cast<int64_t>(strips) * (g + 1) / chunks);
      const int32_t x0 = g == 0 ? 0 : 1 + firstStrip * kStripWidth;
      const int32_t x1 = g == chunks - 1 ? width - 1 : endStrip * kStripWidth;
      // A short spin, then sleep until the neighbour moves on (a busy wait
      // would take the processor from the thread it waits for when the
      // machine has fewer free cores than chunks).
      auto waitFor = [&](int neighbour, int32_t rows) {
        std::atomic<int32_t>& done = rowsDone[static_cast<size_t>(neighbour)];
        for (int spin = 0; spin < 256; ++spin) {
          if (done.load(std::memory_order_acquire) >= rows) return;
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
        for (int32_t seen = done.load(std::memory_order_acquire); seen < rows;
             seen = done.load(std::memory_order_acquire))
          done.wait(seen, std::memory_order_acquire);
      };
      for (int32_t y = 0; y < height; ++y) {
        if (g > 0) waitFor(g - 1, y + 1);
        if (g + 1 < chunks) waitFor(g + 1, y);
        decodeSegment(y, x0, x1);
        rowsDone[static_cast<size_t>(g)].store(y + 1, std::memory_order_release);
        rowsDone[static_cast<size_t>(g)].notify_all();
      }
    });
  }
  if (UndoValueMapping(*image, header, singleChannel) != DecodeStatus::kOk) return DecodeStatus::kBadAuxiliary;
  image->colour = singleChannel && header.rangeMode != 3 ? 0 : 1;
  out = std::move(image);
  return DecodeStatus::kOk;
}
