#include "decorrelation/decorrelate.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>

#include "decorrelation/adaptive.h"
#include "decorrelation/block_record.h"
#include "decorrelation/block_selection.h"
#include "decorrelation/channel_order.h"
#include "decorrelation/channel_range.h"
#include "decorrelation/geometry.h"
#include "decorrelation/intercomponent.h"
#include "decorrelation/palette.h"
#include "decorrelation/predictor_bank.h"
#include "decorrelation/ranges.h"
#include "entropy/bits.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort a measurement; fractions of
// a microsecond are cut off.
int64_t MicrosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Sets every byte to zero, old contents included, and turns a failed allocation into false so that
// the caller can give up without an exception.
bool TryResize(std::vector<uint8_t>& v, size_t size) {
  try {
    v.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Stores the planes into the residual image, each byte + 128, rows y0 ... y1.
void FillResidualRows(Image& residual, uint8_t* const planes[3], int32_t y0, int32_t y1) {
  const size_t width = static_cast<size_t>(residual.width);
  for (int32_t y = y0; y <= y1; ++y) {
    const size_t row = static_cast<size_t>(y) * width;
    for (size_t x = 0; x < width; ++x) {
      Pixel& p = residual.pixels[row + x];
      // The sum wraps modulo 256, which puts residual 0 at mid-grey: byte 0 becomes 128, and byte
      // 254, residual -2, becomes 126.
      for (int c = 0; c < 3; ++c) p.c[c] = static_cast<uint8_t>(planes[c][row + x] + 128);
    }
  }
}

// Count of plane bytes 0, 1, 2, 254, 255: residuals -2 ... 2.
int64_t SmallResidualCount(const int32_t histogram[256]) {
  return static_cast<int64_t>(histogram[0]) + histogram[1] + histogram[2] + histogram[254] + histogram[255];
}

// Byte counts of planes 0 ... count - 1 of length bytes each, all pieces of
// all planes in one pass on the pool.
void CountPlanes(uint8_t* const planes[3], int count, int64_t length, int32_t histograms[3][256], ThreadPool* pool) {
  constexpr int64_t kPiece = int64_t{1} << 16;
  const int64_t pieces = (length + kPiece - 1) / kPiece;
  std::vector<std::array<int32_t, 256>> counts(static_cast<size_t>(pieces * count));
  ParallelFor(pool, pieces * count, [&](int64_t item, int) {
    const int64_t begin = item % pieces * kPiece;
    CountBytes(planes[item / pieces] + begin, std::min(kPiece, length - begin), counts[static_cast<size_t>(item)].data());
  });
  for (int c = 0; c < count; ++c) {
    std::fill_n(histograms[c], 256, 0);
    for (int64_t piece = 0; piece < pieces; ++piece)
      for (int b = 0; b < 256; ++b) histograms[c][b] += counts[static_cast<size_t>(c * pieces + piece)][static_cast<size_t>(b)];
  }
}

// State shared by the steps of one run. Image, stream set, observer and decisions are borrowed and
// must outlive it; the geometry is a copy, and the two debug images are owned.
struct Stage {
  Stage(Image& i, const FrameGeometry& g, StreamSet& s, EncodeObserver& o, DecorrelationDecisions& d)
      : image(i), geo(g), set(s), observer(o), decisions(d) {}
  Image& image;
  FrameGeometry geo;
  StreamSet& set;
  EncodeObserver& observer;
  DecorrelationDecisions& decisions;
  // Point into the first three vectors of set, so those vectors must not be reallocated while the
  // stage runs.
  uint8_t* planes[3] = {};
  std::span<uint8_t> aux;
  // Next free bit of aux, counted from the start of the stream, header included. Every writer
  // advances it, so the order of the writes is the order of the stream.
  int64_t bitPosition = 0;
  bool singleChannel = false;
  std::vector<CoefficientTriple> coefficients;  // top band, then one per block
  int32_t histogram[3][256] = {};
  CostTable costs{};
  std::unique_ptr<Image> residualImage;
  std::unique_ptr<Image> predictorMap;
};

// Channel order, top-band coefficients and transform, analysis pass over
// all blocks, "dec_ai.rw".
void InterComponentProcessing(Stage& s, const int32_t planeCounts[3][256], ThreadPool* pool) {
  s.observer.ProgressCaption("Inter-component processing");
  int* order = s.decisions.channelOrder;
  ChooseChannelOrder(SmallResidualCount(planeCounts[0]), SmallResidualCount(planeCounts[1]),
                     SmallResidualCount(planeCounts[2]), order);
  s.aux[1] = static_cast<uint8_t>(s.aux[1] | PackChannelOrder(order) << 2);
  const int32_t width = s.geo.width;
  const ChannelRange& second = s.decisions.ranges[order[1]];
  const ChannelRange& third = s.decisions.ranges[order[2]];

  // The base plane is coded as the adaptive stage left it.
  for (int b = 0; b < 256; ++b) s.histogram[order[0]][b] = planeCounts[order[0]][b];

  // Top band.
  RegionSums sums;
  AccumulatePlaneSums(sums, s.planes, order, width, 0, width - 1, 0, s.geo.topRows - 1);
  const CoefficientTriple top = ClampTopBandCoefficients(LeastSquaresCoefficients(sums));
  s.coefficients[0] = top;
  WriteBits(top.k0 + 32, kTopCoefficientFieldBits, s.aux, s.bitPosition);
  WriteBits(top.k1 + 32, kTopCoefficientFieldBits, s.aux, s.bitPosition);
  WriteBits(top.k2 + 32, kTopCoefficientFieldBits, s.aux, s.bitPosition);
  uint8_t* pv = s.planes[order[0]];
  uint8_t* pw = s.planes[order[1]];
  uint8_t* px = s.planes[order[2]];
  const size_t topPixels = static_cast<size_t>(width) * static_cast<size_t>(s.geo.topRows);
  TransformRows(pv, pw, px, static_cast<size_t>(width), pw, px, static_cast<size_t>(width), width, s.geo.topRows, top,
                second, third);
  for (size_t i = 0; i < topPixels; ++i) {
    ++s.histogram[order[1]][pw[i]];
    ++s.histogram[order[2]][px[i]];
  }

  // Analysis pass: estimates for every block, limited against the block
  // before; the planes stay as they are. The sums and the transforms of the
  // blocks are independent and run on the pool; only the limiting chains
  // from block to block. Every worker counts into its own histogram, added
  // up afterwards (the counts do not depend on the order).
  const int32_t blocks = s.geo.blockCount;
  const int32_t perBand = s.geo.blocksPerBand;
  std::vector<CoefficientTriple> computed(static_cast<size_t>(blocks));
  auto region = [&](int64_t block, int32_t& i0, ColumnSpan& span) {
    i0 = BandStart(s.geo, static_cast<int32_t>(block / perBand));
    span = TransformColumns(s.geo, BlockStart(static_cast<int32_t>(block % perBand)));
  };
  ParallelFor(pool, blocks, [&](int64_t block, int) {
    int32_t i0;
    ColumnSpan span;
    region(block, i0, span);
    RegionSums blockSums;
    AccumulatePlaneSums(blockSums, s.planes, order, width, span.first, span.last, i0, i0 + kBlockSize - 1);
    computed[static_cast<size_t>(block)] = LeastSquaresCoefficients(blockSums);
  });
  for (int32_t b = 0; b < blocks; ++b) {
    if (b % perBand == 0) s.observer.ProgressPosition(BandStart(s.geo, b / perBand));
    s.coefficients[static_cast<size_t>(b) + 1] =
        LimitAgainstPrevious(computed[static_cast<size_t>(b)], s.coefficients[static_cast<size_t>(b)], nullptr);
  }
  const int workers = pool ? pool->Size() : 1;
  std::vector<std::array<std::array<int32_t, 256>, 3>> counts(static_cast<size_t>(workers));
  for (auto& c : counts)
    for (auto& h : c) h.fill(0);
  ParallelFor(pool, blocks, [&](int64_t block, int worker) {
    int32_t i0;
    ColumnSpan span;
    region(block, i0, span);
    // Locals: the byte stores below may alias anything, and would make every
    // pixel reload the coefficients, ranges, order and image (null when no
    // debug image is asked for).
    const CoefficientTriple estimate = s.coefficients[static_cast<size_t>(block) + 1];
    const ChannelRange secondRange = second, thirdRange = third;
    const int o0 = order[0], o1 = order[1], o2 = order[2];
    int32_t* histogramSecond = counts[static_cast<size_t>(worker)][static_cast<size_t>(o1)].data();
    int32_t* histogramThird = counts[static_cast<size_t>(worker)][static_cast<size_t>(o2)].data();
    Pixel* const residualPixels = s.residualImage ? s.residualImage->pixels.data() : nullptr;
    // A run of a row at a time, transformed into local bytes and counted.
    constexpr int32_t kRun = 64;
    uint8_t tw[kRun], tx[kRun];
    for (int32_t y = i0; y < i0 + kBlockSize; ++y) {
      const size_t row = static_cast<size_t>(y) * static_cast<size_t>(width);
      for (int32_t x0 = span.first; x0 <= span.last; x0 += kRun) {
        const int32_t n = std::min(kRun, span.last + 1 - x0);
        const size_t at = row + static_cast<size_t>(x0);
        TransformRows(pv + at, pw + at, px + at, 0, tw, tx, 0, n, 1, estimate, secondRange, thirdRange);
        for (int32_t x = 0; x < n; ++x) {
          ++histogramSecond[tw[x]];
          ++histogramThird[tx[x]];
        }
        if (residualPixels) {
          for (int32_t x = 0; x < n; ++x) {
            Pixel& p = residualPixels[at + static_cast<size_t>(x)];
            p.c[o0] = static_cast<uint8_t>(static_cast<int8_t>(pv[at + static_cast<size_t>(x)]) + 128);
            p.c[o1] = static_cast<uint8_t>(static_cast<int8_t>(tw[x]) + 128);
            p.c[o2] = static_cast<uint8_t>(static_cast<int8_t>(tx[x]) + 128);
          }
        }
      }
    }
  });
  for (const auto& c : counts)
    for (int ch = 0; ch < 3; ++ch)
      for (int v = 0; v < 256; ++v) s.histogram[ch][v] += c[static_cast<size_t>(ch)][static_cast<size_t>(v)];
  if (s.residualImage) {
    FillResidualRows(*s.residualImage, s.planes, 0, s.geo.topRows - 1);
    s.observer.DebugImage("dec_ai.rw", *s.residualImage);
  }
}

// What the parallel part of a block leaves for the ordered part.
struct BlockOutcome {
  BlockChoice choice;
  int8_t selected[kMaxCells];  // a predictor, or -1 (a ring of these waits for the records)
  RegionSums sums;
  int32_t prunedPredictors = 0;
  bool resolved = false;
  int64_t candidateMicros = 0;
  int64_t selectionMicros = 0;
};

// The blocks of a band in the order they are started: every third column
// from column 0, then from column 1, then from column 2. Neighbours in a band
// share a cache line on every row of the planes; blocks started one after
// another run at once on different threads, and three columns apart they
// share none (writing the residuals took five times as long on 15 threads
// as on one, twice with this order).
struct BandOrder {
  int64_t perBand = 1;
  int64_t first = 1, second = 0;  // columns 0 and 1 modulo 3

  explicit BandOrder(int64_t blocksPerBand)
      : perBand(blocksPerBand), first((blocksPerBand + 2) / 3), second((blocksPerBand + 1) / 3) {}
  int64_t BlockOf(int64_t item) const {
    const int64_t i = item % perBand;
    const int64_t column = i < first ? 3 * i : i < first + second ? 3 * (i - first) + 1 : 3 * (i - first - second) + 2;
    return item - i + column;
  }
  int64_t ItemOf(int64_t block) const {
    const int64_t column = block % perBand;
    const int64_t i = column % 3 == 0 ? column / 3 : column % 3 == 1 ? first + column / 3 : first + second + column / 3;
    return block - column + i;
  }
};

// Candidate tables, selection, records and application of every block. A
// block's candidates, selection and application read and write only its own
// region (and the unchanged image), so they run on the pool for all blocks
// of the image, in band order; the records and coefficient deltas chain from
// block to block and follow in block order on the calling thread, a window
// of blocks behind.
// The final transform of a block needs the chain up to it: every task first
// transforms the blocks recorded since, each block claimed by one task
// (threads with no block left to start go on doing so while the records
// catch up), and the blocks still left are transformed at the end. False
// when the stage fails.
bool MultiPrediction(Stage& s, ThreadPool* pool, DecorrelationReport& report) {
  s.observer.ProgressCaption("Multi-prediction decorrelation");
  const int* channelOrder = s.decisions.channelOrder;
  const ChannelRange* ranges = s.decisions.ranges;
  CandidateInputs in;
  in.image = &s.image;
  for (int c = 0; c < 3; ++c) in.planes[c] = s.planes[c];
  in.ranges = ranges;
  in.costs = &s.costs;
  in.singleChannel = s.singleChannel;
  for (int c = 0; c < 3; ++c) in.order[c] = channelOrder[c];
  const int order[3] = {channelOrder[0], channelOrder[1], channelOrder[2]};
  const int64_t capacity = static_cast<int64_t>(s.aux.size());
  const int workers = pool ? pool->Size() : 1;
  const int32_t perBand = s.geo.blocksPerBand;
  const int64_t blocks = s.geo.blockCount;
  // Sixteen blocks per thread keep every thread busy while the records catch
  // up, also when the thread of the oldest block waits for a core (the
  // machine is shared).
  const int64_t window = std::min<int64_t>(std::max<int64_t>(blocks, 1), 16 * static_cast<int64_t>(workers));
  // A block is recorded once every block before it is done, so a result
  // waits at most a band past the window: the results live in a ring of
  // that size, by the order the blocks are started in.
  const BandOrder bandOrder(perBand);
  const int64_t ring = window + perBand;
  // Each workspace (about 370 KB) is made by its thread at its first block,
  // so the threads zero and fault in their own pages at once.
  std::vector<std::unique_ptr<BlockWorkspace>> workspaces(static_cast<size_t>(workers));
  std::vector<BlockOutcome> outcomes(static_cast<size_t>(ring));
  // Blocks recorded (their final triple known) and blocks claimed for their
  // final transform; a task claims the next one while it is recorded.
  std::atomic<int64_t> recorded{0};
  std::atomic<int64_t> transformed{0};
  auto placement = [&](int64_t block) {
    BlockPlacement place;
    place.geometry = &s.geo;
    place.k = BlockStart(static_cast<int32_t>(block % perBand));
    place.i0 = BandStart(s.geo, static_cast<int32_t>(block / perBand));
    return place;
  };
  auto transform = [&](int64_t block) {
    if (!s.singleChannel)
      TransformBlockRegion(placement(block), order, ranges, s.coefficients[static_cast<size_t>(block) + 1], s.planes);
  };
  auto transformRecorded = [&] {
    for (int64_t b = transformed.load(std::memory_order_relaxed);;) {
      if (b >= recorded.load(std::memory_order_acquire)) return;
      if (transformed.compare_exchange_weak(b, b + 1, std::memory_order_relaxed)) transform(b++);
    }
  };
  auto task = [&](int64_t item, int worker) {
    transformRecorded();
    std::unique_ptr<BlockWorkspace>& own = workspaces[static_cast<size_t>(worker)];
    if (!own) own = std::make_unique<BlockWorkspace>();
    BlockWorkspace& ws = *own;
    const int64_t block = bandOrder.BlockOf(item);
    BlockOutcome& o = outcomes[static_cast<size_t>(item % ring)];
    const BlockPlacement place = placement(block);
    const Clock::time_point t0 = Clock::now();
    // The analysis estimate: the entry is replaced by the final triple only
    // in this block's record.
    EvaluateBlockCandidates(in, place.k, place.i0, s.coefficients[static_cast<size_t>(block) + 1], ws.candidates);
    const Clock::time_point t1 = Clock::now();
    SelectBlockPredictors(ws);
    o.candidateMicros = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
    o.selectionMicros = MicrosSince(t1);
    o.choice = ws.choice;
    for (int32_t c = 0; c < kMaxCells; ++c) o.selected[c] = static_cast<int8_t>(ws.cells[c].selected);
    o.prunedPredictors = ws.prunedPredictors;
    o.sums = RegionSums{};
    o.resolved = ApplyBlockChoice(ws, place, s.singleChannel, order, s.planes, s.predictorMap.get(), o.sums);
  };
  auto record = [&](int64_t block) {
    if (block % perBand == 0) s.observer.ProgressPosition(BandStart(s.geo, static_cast<int32_t>(block / perBand)));
    BlockOutcome& o = outcomes[static_cast<size_t>(bandOrder.ItemOf(block) % ring)];
    const size_t entry = static_cast<size_t>(block) + 1;
    const Clock::time_point t2 = Clock::now();
    report.candidateMicros += o.candidateMicros;
    report.selectionMicros += o.selectionMicros;
    ++report.schemeCount[o.choice.scheme];
    report.prunedPredictors += o.prunedPredictors;

    // Order-dependent part: the bit stream and the coefficient deltas.
    int32_t selected[kMaxCells];
    std::copy_n(o.selected, kMaxCells, selected);
    WriteBlockChoice(o.choice, selected, s.aux, s.bitPosition);
    if (!o.resolved) {
      s.observer.Message("Unresolved zone", true);
      return false;
    }
    if (!s.singleChannel) {
      int32_t deltas[3];
      const CoefficientTriple final =
          LimitAgainstPrevious(LeastSquaresCoefficients(o.sums), s.coefficients[entry - 1], deltas);
      s.coefficients[entry] = final;
      WriteCoefficientDeltas(deltas, s.aux, s.bitPosition);
    }
    report.recordMicros += MicrosSince(t2);
    if (BytesForBits(s.bitPosition) > capacity) {
      s.observer.Message("Auxiliary buffer overflow", true);
      return false;
    }
    recorded.store(block + 1, std::memory_order_release);
    return true;
  };
  // Items are done in order up to item: the blocks whose items those are
  // follow in block order.
  int64_t nextBlock = 0;
  auto recordDone = [&](int64_t item) {
    for (; nextBlock < blocks && bandOrder.ItemOf(nextBlock) <= item; ++nextBlock)
      if (!record(nextBlock)) return false;
    return true;
  };
  // Threads that find no block left to start transform the blocks as they
  // are recorded.
  if (!OrderedParallelFor(pool, blocks, window, task, recordDone, [&](int) { transformRecorded(); })) return false;
  const int64_t last = transformed.load(std::memory_order_relaxed);
  ParallelFor(pool, blocks - last, [&](int64_t i, int) { transform(last + i); });
  return true;
}

std::unique_ptr<StreamSet> RunDecorrelation(Image& image, EncodeObserver& observer, DecorrelationDecisions& decisions,
                                            DecorrelationReport& report, ThreadPool* pool) {
  const Clock::time_point start = Clock::now();
  report = DecorrelationReport{};
  decisions = DecorrelationDecisions{};
  if (!IsValidImage(&image)) return nullptr;

  auto set = std::make_unique<StreamSet>();
  decisions.singleChannel = true;
  Palette palette;
  bool paletted = false;
  if (image.colour && ColourTest(image, observer)) {
    decisions.singleChannel = false;
    paletted = DetectPalette(image, palette, observer);
  }

  const FrameGeometry geo = MakeFrameGeometry(image.width, image.height);
  const size_t pixelCount = static_cast<size_t>(geo.width) * static_cast<size_t>(geo.height);
  const int64_t capacity = AuxiliaryCapacity(geo);
  set->count = 4;
  // The three planes are zeroed on three threads (their pages are first
  // touched there) while the other threads count the statistics the ranges
  // come from, unless the image has them.
  bool planesMade[3] = {};
  const bool counting = !image.stats;
  std::vector<StatsBlock> statsParts(counting ? StatsPieces(image) : 0);
  ParallelFor(pool, 3 + static_cast<int64_t>(statsParts.size()), [&](int64_t item, int) {
    if (item < 3)
      planesMade[item] = TryResize((*set)[static_cast<int>(item)], pixelCount);
    else
      CountStatsPiece(image, static_cast<size_t>(item - 3), statsParts[static_cast<size_t>(item - 3)]);
  });
  if (!planesMade[0] || !planesMade[1] || !planesMade[2]) return nullptr;
  if (counting) FinishStatsPieces(image, statsParts);
  std::vector<StatsBlock>().swap(statsParts);
  // The auxiliary stream is written into room for the longest possible one
  // (half a byte per pixel) and copied out at its real length (about 0.05
  // bytes per pixel on photographs). Zeroed memory from calloc: the pages
  // never written are never touched.
  const std::unique_ptr<uint8_t, decltype(&std::free)> auxRoom(
      static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity), 1)), &std::free);
  if (!auxRoom) return nullptr;

  Stage s(image, geo, *set, observer, decisions);
  for (int c = 0; c < 3; ++c) s.planes[c] = (*set)[c].data();
  s.aux = std::span<uint8_t>(auxRoom.get(), static_cast<size_t>(capacity));

  ComputeChannelRanges(image, decisions.ranges);
  size_t headerLength = 0;
  if (paletted) {
    headerLength = WritePaletteHeader(palette, s.aux);
    decisions.singleChannel = true;
  } else {
    headerLength = CompactAndWriteHeader(image, decisions.ranges, s.aux);
  }
  s.singleChannel = decisions.singleChannel;
  set->singleChannel = decisions.singleChannel;
  s.bitPosition = static_cast<int64_t>(headerLength) * 8;

  Clock::time_point t = Clock::now();
  AdaptiveDecorrelate(image, decisions.ranges, s.singleChannel, s.planes, observer, pool);
  report.adaptiveMicros = MicrosSince(t);

  const bool debugImages = observer.WantsDebugImages();
  if (debugImages) {
    s.predictorMap = CreateImage(geo.mapWidth, geo.mapHeight, 1);
    s.residualImage = CreateImage(geo.width, geo.height, s.singleChannel ? 0 : 1);
    if (!s.predictorMap || !s.residualImage) return nullptr;
    FillResidualRows(*s.residualImage, s.planes, 0, geo.height - 1);
  }
  if (debugImages) observer.DebugImage("dec_a.rw", *s.residualImage);

  try {
    s.coefficients.assign(static_cast<size_t>(geo.blockCount) + 1, CoefficientTriple{});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // The planes' counts give the channel order and the base plane's
  // histogram (plane 0's of a single channel).
  int32_t planeCounts[3][256];
  CountPlanes(s.planes, s.singleChannel ? 1 : 3, static_cast<int64_t>(pixelCount), planeCounts, pool);
  observer.ProgressRange(geo.topRows, geo.height - 37);

  t = Clock::now();
  if (s.singleChannel) {
    for (int b = 0; b < 256; ++b) s.histogram[0][b] = planeCounts[0][b];
  } else {
    InterComponentProcessing(s, planeCounts, pool);
  }
  BuildCostTable(s.histogram, static_cast<int64_t>(pixelCount), s.singleChannel, s.costs);
  report.interComponentMicros = MicrosSince(t);

  report.blocks = geo.blockCount;
  report.paletted = paletted;
  report.headerLength = static_cast<int32_t>(headerLength);
  report.auxiliaryCapacity = capacity;
  const bool ok = MultiPrediction(s, pool, report);
  report.auxiliaryBits = s.bitPosition;
  report.totalMicros = MicrosSince(start);
  if (!ok) return nullptr;

  (*set)[3].assign(auxRoom.get(), auxRoom.get() + BytesForBits(s.bitPosition));
  if (debugImages) {
    s.predictorMap->colour = 0;
    observer.DebugImage("maski.rw", *s.predictorMap);
    FillResidualRows(*s.residualImage, s.planes, 0, geo.height - 1);
    observer.DebugImage("dec_m.rw", *s.residualImage);
  }
  report.totalMicros = MicrosSince(start);
  return set;
}

}  // namespace

std::unique_ptr<StreamSet> DecorrelateImage(Image& image, EncodeObserver& observer, DecorrelationDecisions* decisions,
                                            DecorrelationReport* report, ThreadPool* pool) {
  // Stand in for results the caller did not ask for, so RunDecorrelation can work with references
  // throughout.
  DecorrelationDecisions localDecisions;
  DecorrelationReport localReport;
  // Working tables (the colour bitmap, the strip statistics, the planes) are
  // allocated inside; running out of memory fails the stage like any other
  // allocation failure: no set, no message.
  try {
    return RunDecorrelation(image, observer, decisions ? *decisions : localDecisions, report ? *report : localReport,
                            pool);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
