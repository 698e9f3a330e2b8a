// The thread pool, and the promise that the level-0 stage writes the same
// bytes whatever the thread count and whatever instruction set the
// dispatched loops run on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "rwc/codec.h"

#include "codec/decode.h"
#include "codec/encode.h"
#include "container/container.h"
#include "decorrelation/adaptive.h"
#include "decorrelation/block_record.h"
#include "decorrelation/geometry.h"
#include "decorrelation/intercomponent.h"
#include "decorrelation/ranges.h"
#include "decorrelation/channel_range.h"
#include "decorrelation/decorrelate.h"
#include "decorrelation/predictor_bank.h"
#include "decorrelation/reconstruct.h"
#include "entropy/bits.h"
#include "entropy/entropy_coder.h"
#include "entropy/zero_run.h"
#include "decorrelation/simd_dispatch.h"
#include "hwy/targets.h"
#include "image/image.h"
#include "parallel/thread_pool.h"
#include "rwc/codec.h"
#include "zerozone/zero_zone.h"
#include "support/scratch.h"
#include "support/test_images.h"

// Narrows the kernels' choice of target (0: the processor's own choice); this
// definition replaces the library's weak one in the test program.
std::atomic<int64_t> simdTargetLimit{0};
// Reads the limit once, so that the test against zero and the mask work on the same value. The AND
// can only take targets away: a processor set of 0b1110 under limit 0b0100 gives 0b0100, and a
// limit bit the processor lacks adds nothing.
int64_t SimdTargetsAllowed() {
  const int64_t limit = simdTargetLimit.load();
  return limit == 0 ? SimdTargetsOfProcessor() : SimdTargetsOfProcessor() & limit;
}

namespace {

// The limit is one global for the whole test program and stays until the next store, so a test
// that narrows it holds a TargetScope.
void LimitSimdTargetsForTest(int64_t mask) { simdTargetLimit.store(mask); }

// Counts below the thread count leave some workers without an item, and a count of 0 must return
// without calling the body.
TEST(ThreadPool, RunsEveryItemOnceOnAKnownWorker) {
  for (int threads : {1, 2, 3, 7}) {
    ThreadPool pool(threads);
    ASSERT_EQ(pool.Size(), threads);
    // Several runs on one pool: it is reused from band to band.
    for (int64_t count : {0, 1, 2, 7, 1000}) {
      // Sized once at construction, because atomics can be neither copied nor moved and the vector
      // could not grow later.
      std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
      std::atomic<bool> badWorker{false};
      // The body only records what it saw. The assertions wait until Run has returned, because a
      // fatal gtest assertion leaves just the function it stands in, which here would be the
      // lambda.
      pool.Run(count, [&](int64_t item, int worker) {
        seen[static_cast<size_t>(item)].fetch_add(1);
        if (worker < 0 || worker >= threads) badWorker = true;
      });
      // A counter of 0 would be a skipped item, and 2 one handed out twice.
      for (int64_t i = 0; i < count; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)].load(), 1) << threads << " " << i;
      EXPECT_FALSE(badWorker) << threads;
    }
  }
}

// Runs right after one another, of a few items each: a worker that wakes
// late for one run must neither run an item of the next nor call the old
// task, and item 0 stays on the caller. A pool of more threads than cores
// sleeps between runs instead of polling.
TEST(ThreadPool, BackToBackShortRunsKeepTheirOwnItems) {
  const std::thread::id caller = std::this_thread::get_id();
  for (int threads : {2, 3, 7, 15, 2 * AvailableCores() + 1}) {
    ThreadPool pool(threads);
    for (int run = 0; run < 3000; ++run) {
      const int64_t count = 1 + run % 5;
      std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
      std::atomic<bool> wrong{false};
      pool.Run(count, [&, run](int64_t item, int worker) {
        if (item < 0 || item >= count) {
          wrong = true;
          return;
        }
        seen[static_cast<size_t>(item)].fetch_add(1);
        if (item == 0 && (worker != 0 || std::this_thread::get_id() != caller)) wrong = true;
        if (run % 7 == 0) std::this_thread::yield();
      });
      ASSERT_FALSE(wrong) << threads << " threads, run " << run;
      for (int64_t i = 0; i < count; ++i)
        ASSERT_EQ(seen[static_cast<size_t>(i)].load(), 1) << threads << " threads, run " << run << ", item " << i;
    }
  }
}

TEST(ThreadPool, NoPoolRunsInOrderOnTheCaller) {
  std::vector<int64_t> order;
  // The push into a plain vector takes no lock, which is sound only because a null pool runs the
  // items one after another on this thread.
  ParallelFor(nullptr, 5, [&](int64_t item, int worker) {
    order.push_back(item);
    EXPECT_EQ(worker, 0);
  });
  EXPECT_EQ(order, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_GE(AvailableCores(), 1);
}

TEST(ThreadPool, OrderedPartRunsInOrderOnTheCallerAWindowBehind) {
  const std::thread::id caller = std::this_thread::get_id();
  for (int threads : {0, 1, 2, 3, 7}) {
    std::unique_ptr<ThreadPool> pool = threads ? std::make_unique<ThreadPool>(threads) : nullptr;
    for (int64_t count : {0, 1, 5, 1000}) {
      for (int64_t window : {1, 3, 64}) {
        const std::string label = std::to_string(threads) + " threads, " + std::to_string(count) + " items, window " +
                                  std::to_string(window);
        std::vector<std::atomic<int>> ran(static_cast<size_t>(count));
        std::atomic<int64_t> orderedSoFar{0};
        std::atomic<bool> early{false}, badWorker{false};
        std::vector<int64_t> order;
        bool offCaller = false, unfinished = false;
        const bool ok = OrderedParallelFor(
            pool.get(), count, window,
            [&](int64_t item, int worker) {
              // ordered(item - window) has returned.
              if (orderedSoFar.load() < item - window + 1) early = true;
              if (worker < 0 || worker >= std::max(threads, 1)) badWorker = true;
              ran[static_cast<size_t>(item)].fetch_add(1);
            },
            [&](int64_t item) {
              if (std::this_thread::get_id() != caller) offCaller = true;
              if (ran[static_cast<size_t>(item)].load() != 1) unfinished = true;
              order.push_back(item);
              orderedSoFar.store(item + 1);
              return true;
            });
        EXPECT_TRUE(ok) << label;
        EXPECT_FALSE(early) << label;
        EXPECT_FALSE(badWorker) << label;
        EXPECT_FALSE(offCaller) << label;
        EXPECT_FALSE(unfinished) << label;
        ASSERT_EQ(static_cast<int64_t>(order.size()), count) << label;
        for (int64_t i = 0; i < count; ++i) {
          ASSERT_EQ(order[static_cast<size_t>(i)], i) << label;
          ASSERT_EQ(ran[static_cast<size_t>(i)].load(), 1) << label << " item " << i;
        }
      }
    }
  }
}

// Workers with no item left to start call idle while the ordered part
// catches up, never on the caller and never after the call has returned.
TEST(ThreadPool, IdleWorkersHelpUntilEveryItemIsOrdered) {
  const std::thread::id caller = std::this_thread::get_id();
  for (int threads : {2, 7}) {
    ThreadPool pool(threads);
    std::atomic<int64_t> idleCalls{0};
    std::atomic<bool> returned{false}, wrong{false};
    const bool ok = OrderedParallelFor(
        &pool, 200, 16, [](int64_t, int) {},
        [&](int64_t item) {
          // From item 190 on every item has been handed out: the ordered part
          // waits (at most two seconds) for a worker to go idle.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
          while (item >= 190 && idleCalls.load() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
          return true;
        },
        [&](int worker) {
          if (returned.load() || worker == 0 || std::this_thread::get_id() == caller) wrong = true;
          idleCalls.fetch_add(1);
        });
    returned = true;
    const int64_t calls = idleCalls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(ok) << threads;
    EXPECT_FALSE(wrong) << threads;
    EXPECT_GT(calls, 0) << threads;
    EXPECT_EQ(idleCalls.load(), calls) << threads;
  }
}

TEST(ThreadPool, OrderedPartThatFailsStopsLaterItems) {
  for (int threads : {0, 2, 7}) {
    std::unique_ptr<ThreadPool> pool = threads ? std::make_unique<ThreadPool>(threads) : nullptr;
    for (int64_t stopAt : {0, 9, 499}) {
      const int64_t count = 500, window = 6;
      std::atomic<int64_t> highest{-1};
      std::atomic<int> running{0};
      std::vector<int64_t> order;
      bool stillRunning = false;
      const bool ok = OrderedParallelFor(
          pool.get(), count, window,
          [&](int64_t item, int) {
            running.fetch_add(1);
            int64_t h = highest.load();
            while (item > h && !highest.compare_exchange_weak(h, item)) {
            }
            running.fetch_sub(1);
          },
          [&](int64_t item) {
            order.push_back(item);
            return item != stopAt;
          });
      if (running.load() != 0) stillRunning = true;
      EXPECT_FALSE(ok) << threads << " " << stopAt;
      EXPECT_FALSE(stillRunning) << threads << " " << stopAt;
      ASSERT_EQ(static_cast<int64_t>(order.size()), stopAt + 1) << threads << " " << stopAt;
      EXPECT_LT(highest.load(), stopAt + window) << threads << " " << stopAt;
    }
  }
}

// Photograph-like content: smooth gradients, texture and noise, so that
// blocks choose different schemes and predictors.
std::unique_ptr<Image> PhotoLike(int32_t w, int32_t h, uint8_t colour, uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, whereas the library distributions
  // may differ between implementations. Hence the plain remainders below.
  std::mt19937 rng(seed);
  std::vector<int> noise(static_cast<size_t>(w) * static_cast<size_t>(h));
  // The remainder 0..8 less 4 gives noise of -4..4.
  for (int& n : noise) n = static_cast<int>(rng() % 9) - 4;
  // The noise was drawn beforehand and is looked up by position, so a pixel depends on its
  // coordinates and not on the order in which they are visited.
  return MakeImage(w, h, colour, [&](int32_t x, int32_t y) {
    const int n = noise[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
    // A ramp that wraps at 200, plus steps of 0, 15 or 30 on tiles of 17 x 11 pixels. At x = 20, y
    // = 11 the ramp is 82 and the tile sum 1 + 1 = 2 adds 30, so base is 112 + n. Overall base
    // lies in -4..233.
    const int base = (x * 3 + y * 2) % 200 + ((x / 17 + y / 11) % 3) * 15 + n;
    Pixel p;
    for (int c = 0; c < 3; ++c) {
      // Channel 0 keeps base, channel 1 moves by -10..12 and channel 2 by -20..24. The sum can
      // thus reach 257 or fall to -24, which is why the next line clamps at both ends.
      const int v = colour ? base + c * (x % 23) - c * 10 : base;
      p.c[c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    return p;
  });
}

// Holds the result of one encoding in a form that can be compared and handed back to
// ReconstructImage. Empty streams mean that the encoding failed.
struct Coded {
  std::vector<std::vector<uint8_t>> streams;
  bool singleChannel = false;
  std::vector<uint8_t> rangeBytes;
};

// Everything a stage shows, in order, with the debug images' pixels.
class RecordingObserver final : public EncodeObserver {
 public:
  void ProgressCaption(std::string_view caption) override { events.push_back("caption " + std::string(caption)); }
  void ProgressRange(int32_t low, int32_t high) override {
    events.push_back("range " + std::to_string(low) + " " + std::to_string(high));
  }
  void ProgressPosition(int32_t position) override { events.push_back("position " + std::to_string(position)); }
  void Message(std::string_view text, bool stop) override {
    events.push_back("message " + std::string(text) + (stop ? " stop" : ""));
  }
  void DebugImage(std::string_view name, const Image& image) override {
    std::string e = "image " + std::string(name) + " " + std::to_string(image.width) + "x" +
                    std::to_string(image.height) + " " + std::to_string(image.colour) + " ";
    for (const Pixel& p : image.pixels) e.append(reinterpret_cast<const char*>(p.c), 3);
    events.push_back(std::move(e));
  }
  bool WantsDebugImages() const override { return wantsImages; }
  std::vector<std::string> events;
  bool wantsImages = true;
};

Coded Decorrelate(const Image& original, ThreadPool* pool, std::vector<std::string>* events = nullptr,
                  bool debugImages = true) {
  Coded out;
  auto work = CreateImage(original.width, original.height, original.colour);
  work->pixels = original.pixels;
  RecordingObserver observer;
  observer.wantsImages = debugImages;
  std::unique_ptr<StreamSet> set = DecorrelateImage(*work, observer, nullptr, nullptr, pool);
  if (events) *events = std::move(observer.events);
  if (!set) return out;
  for (int k = 0; k < set->count; ++k) out.streams.push_back((*set)[k]);
  out.singleChannel = set->singleChannel;
  const uint8_t* mins = GetMinRGB(*work);
  const uint8_t* maxs = GetMaxRGB(*work);
  if (out.singleChannel) {
    out.rangeBytes = {mins[0], maxs[0]};
  } else {
    out.rangeBytes = {mins[0], mins[1], mins[2], maxs[0], maxs[1], maxs[2]};
  }
  return out;
}

struct SizeCase {
  int32_t w, h;
  uint8_t colour;
};

// Sizes that are not multiples of a strip (12) or a block (36), both
// orientations of a thin image, and images of several bands and blocks; the
// last two have more blocks than the threads keep waiting for their records.
const SizeCase kSizes[] = {{1, 1, 1},     {13, 7, 1},    {1000, 37, 0}, {37, 1000, 1},  {150, 113, 1}, {149, 75, 0},
                           {111, 110, 1}, {300, 40, 1},  {1000, 37, 1}, {400, 300, 1}, {290, 200, 0}};

TEST(Threads, SameStreamsForEveryThreadCount) {
  ScratchDir scratch;  // debug images land here
  uint32_t seed = 1;
  for (const SizeCase& c : kSizes) {
    const auto image = PhotoLike(c.w, c.h, c.colour, seed++);
    const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h);
    std::vector<std::string> referenceEvents;
    const Coded reference = Decorrelate(*image, nullptr, &referenceEvents);
    ASSERT_FALSE(reference.streams.empty()) << label;
    StreamSet set;
    set.count = 4;
    for (int k = 0; k < 4; ++k) set[k] = reference.streams[static_cast<size_t>(k)];
    std::unique_ptr<Image> decoded;
    ASSERT_EQ(ReconstructImage(set, c.w, c.h, reference.singleChannel, reference.rangeBytes, decoded),
              DecodeStatus::kOk)
        << label;
    for (int threads : {1, 2, 3, 7}) {
      ThreadPool pool(threads);
      std::vector<std::string> events;
      const Coded coded = Decorrelate(*image, &pool, &events);
      // Progress, messages and debug images in the same order and form.
      ASSERT_EQ(events, referenceEvents) << label << " threads " << threads;
      ASSERT_EQ(coded.streams.size(), reference.streams.size()) << label << " threads " << threads;
      for (size_t k = 0; k < coded.streams.size(); ++k)
        ASSERT_EQ(coded.streams[k], reference.streams[k]) << label << " threads " << threads << " stream " << k;
      // The decoder's bands of rows in parallel rebuild the same image
      // (images from 16384 pixels and three strips split).
      std::unique_ptr<Image> back;
      ASSERT_EQ(ReconstructImage(set, c.w, c.h, reference.singleChannel, reference.rangeBytes, back, &pool),
                DecodeStatus::kOk)
          << label << " threads " << threads;
      ASSERT_EQ(back->pixels, decoded->pixels) << label << " threads " << threads;
    }
    // Without debug images: the same streams and every other event.
    for (int threads : {1, 3}) {
      ThreadPool pool(threads);
      std::vector<std::string> events;
      const Coded coded = Decorrelate(*image, &pool, &events, false);
      ASSERT_EQ(coded.streams, reference.streams) << label << " no images, threads " << threads;
      std::vector<std::string> withoutImages;
      for (const std::string& e : referenceEvents)
        if (e.rfind("image ", 0) != 0) withoutImages.push_back(e);
      ASSERT_EQ(events, withoutImages) << label << " no images, threads " << threads;
    }
  }
}

TEST(Threads, DecoderRowsInParallelOnAMegapixelRebuildTheSameImage) {
  // Bands of rows under way at once, each a few strips behind the one above.
  ScratchDir scratch;
  for (uint8_t colour : {1, 0}) {
    const auto image = PhotoLike(1031, 1019, colour, 90 + colour);
    ThreadPool encoderPool(7);
    const Coded coded = Decorrelate(*image, &encoderPool);
    ASSERT_FALSE(coded.streams.empty());
    StreamSet set;
    set.count = 4;
    for (int k = 0; k < 4; ++k) set[k] = coded.streams[static_cast<size_t>(k)];
    std::unique_ptr<Image> reference;
    ASSERT_EQ(ReconstructImage(set, 1031, 1019, coded.singleChannel, coded.rangeBytes, reference), DecodeStatus::kOk);
    for (size_t i = 0; i < image->pixels.size(); ++i)
      ASSERT_EQ(reference->pixels[i].c[0], image->pixels[i].c[0]) << i;
    // Bands of 8, 8, 6, 5, 2 and 1 rows (the last one short) under way at
    // once.
    for (int threads : {2, 3, 7, 8, 15, 43}) {
      ThreadPool pool(threads);
      std::unique_ptr<Image> back;
      ASSERT_EQ(ReconstructImage(set, 1031, 1019, coded.singleChannel, coded.rangeBytes, back, &pool),
                DecodeStatus::kOk);
      ASSERT_EQ(back->pixels, reference->pixels) << "colour " << int{colour} << " threads " << threads;
    }
  }
}

// Residual planes with zero zones of every shape: wide flat areas (long
// runs), scattered small zeros (the tree) and a non-zero rest.
StreamSet ZonePlanes(int32_t w, int32_t h, bool single, uint32_t seed) {
  std::mt19937 rng(seed);
  StreamSet set;
  set.count = 4;
  set.singleChannel = single;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  for (int p = 0; p < 3; ++p) set[p].assign(n, 0);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const bool flat = (x / 50 + y / 40) % 3 == 0 || (y > h / 2 && x < w / 4);
      for (int p = 0; p < 3; ++p) {
        const uint32_t r = rng();
        set[p][static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
            flat ? 0 : static_cast<uint8_t>(r % 4 == 0 ? 0 : r % 7);
      }
    }
  set[3].assign(1000, 5);
  return set;
}

TEST(Threads, ZeroZonesEqualForEveryThreadCount) {
  ScratchDir scratch;
  uint32_t seed = 7;
  // 900 x 700 has long runs both ways (its flat lower left quarter) and a
  // tree written in segments below its top level on 3 threads and more.
  for (const SizeCase& c : {SizeCase{4, 4, 1}, SizeCase{37, 1000, 1}, SizeCase{413, 301, 1}, SizeCase{413, 301, 0},
                            SizeCase{1000, 37, 0}, SizeCase{900, 700, 1}, SizeCase{900, 700, 0}}) {
    const StreamSet input = ZonePlanes(c.w, c.h, c.colour == 0, seed++);
    const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + " colour " + std::to_string(c.colour);
    auto copy = [&input] {
      StreamSet set;
      set.count = input.count;
      set.singleChannel = input.singleChannel;
      for (int k = 0; k < 4; ++k) set[k] = input[k];
      return set;
    };
    StreamSet reference = copy();
    RecordingObserver referenceEvents;
    CodeZeroZones(reference, c.w, c.h, referenceEvents, nullptr);
    if (c.w > 4) {
      ASSERT_GT(reference[3].size(), input[3].size()) << label << ": no zones kept";
    }
    for (int threads : {2, 3, 7, 15}) {
      ThreadPool pool(threads);
      StreamSet set = copy();
      RecordingObserver events;
      CodeZeroZones(set, c.w, c.h, events, &pool);
      for (int k = 0; k < 4; ++k) ASSERT_EQ(set[k], reference[k]) << label << " threads " << threads << " stream " << k;
      ASSERT_EQ(events.events, referenceEvents.events) << label << " threads " << threads;
    }
    // In the caller's scratch memory (left as garbage): the map alone, then
    // the map and the tree's grids, one byte short of the map, one thread
    // and several.
    const size_t cells = static_cast<size_t>(c.w) * static_cast<size_t>(c.h);
    for (const size_t room : {cells - 1, cells, 3 * cells}) {
      for (int threads : {1, 7}) {
        std::vector<uint8_t> scratch(room, 0xA5);
        ThreadPool pool(threads);
        StreamSet set = copy();
        RecordingObserver events;
        CodeZeroZones(set, c.w, c.h, events, threads > 1 ? &pool : nullptr, scratch);
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(set[k], reference[k]) << label << " scratch " << room << " threads " << threads << " stream " << k;
        ASSERT_EQ(events.events, referenceEvents.events) << label << " scratch " << room;
      }
    }
  }
}

TEST(Threads, WholeFileEqualForEveryThreadCountWithPixelsReleasedOrNot) {
  ScratchDir scratch;
  uint32_t seed = 60;
  // Pools kept by the caller, each used for every image in turn.
  const int poolThreads[] = {1, 2, 3, 7};
  std::vector<std::unique_ptr<ThreadPool>> pools;
  for (int threads : poolThreads) pools.push_back(std::make_unique<ThreadPool>(threads));
  for (const SizeCase& c : {SizeCase{13, 7, 1}, SizeCase{37, 1000, 0}, SizeCase{400, 300, 1}}) {
    const auto image = PhotoLike(c.w, c.h, c.colour, seed++);
    const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h);
    EncodedFile reference;
    {
      auto work = CreateImage(c.w, c.h, c.colour);
      work->pixels = image->pixels;
      ASSERT_EQ(EncodeImage(*work, EncodeOptions{}, reference), EncodeStatus::kOk) << label;
      EXPECT_FALSE(work->pixels.empty()) << label;
    }
    for (int threads : {1, 2, 3, 7}) {
      auto work = CreateImage(c.w, c.h, c.colour);
      work->pixels = image->pixels;
      EncodeOptions options;
      options.threads = threads;
      options.releasePixels = true;
      EncodedFile coded;
      ASSERT_EQ(EncodeImage(*work, options, coded), EncodeStatus::kOk) << label;
      EXPECT_TRUE(work->pixels.empty()) << label;
      EXPECT_EQ(work->width, c.w);
      EXPECT_EQ(work->height, c.h);
      ASSERT_EQ(coded.bytes, reference.bytes) << label << " threads " << threads;
      ASSERT_EQ(coded.headerLength, reference.headerLength) << label << " threads " << threads;
    }
    for (size_t p = 0; p < pools.size(); ++p) {
      for (const bool release : {false, true}) {
        auto work = CreateImage(c.w, c.h, c.colour);
        work->pixels = image->pixels;
        EncodeOptions options;
        options.threads = 1;  // not used with a pool
        options.pool = pools[p].get();
        options.releasePixels = release;
        EncodedFile coded;
        const std::string which = label + " caller's pool of " + std::to_string(poolThreads[p]) +
                                  (release ? ", pixels released" : "");
        ASSERT_EQ(EncodeImage(*work, options, coded), EncodeStatus::kOk) << which;
        EXPECT_EQ(work->pixels.empty(), release) << which;
        ASSERT_EQ(coded.bytes, reference.bytes) << which;
      }
    }
    DecodedImage back;
    ASSERT_EQ(DecodeImage(reference.bytes, DecodeOptions{}, back), DecodeStatus::kOk) << label;
    for (size_t i = 0; i < image->pixels.size(); ++i)
      for (int ch = 0; ch < (c.colour ? 3 : 1); ++ch)
        ASSERT_EQ(back.image->pixels[i].c[ch], image->pixels[i].c[ch]) << label << " pixel " << i;
    // The decoder on the caller's pools (every stage splits, whatever the
    // image's size), levels 0, 1 and 5.
    std::vector<std::pair<int, std::vector<uint8_t>>> files = {{0, reference.bytes}};
    for (const int level : {1, 5}) {
      auto work = CreateImage(c.w, c.h, c.colour);
      work->pixels = image->pixels;
      EncodeOptions options;
      options.level = level;
      EncodedFile coded;
      ASSERT_EQ(EncodeImage(*work, options, coded), EncodeStatus::kOk) << label << " level " << level;
      files.emplace_back(level, std::move(coded.bytes));
    }
    for (const auto& [level, bytes] : files) {
      for (size_t p = 0; p < pools.size(); ++p) {
        const std::string which =
            label + " level " + std::to_string(level) + ", decoded on a pool of " + std::to_string(poolThreads[p]);
        DecodeOptions options;
        options.pool = pools[p].get();
        DecodedImage decoded;
        ASSERT_EQ(DecodeImage(bytes, options, decoded), DecodeStatus::kOk) << which;
        ASSERT_EQ(decoded.image->width, c.w) << which;
        ASSERT_EQ(decoded.image->height, c.h) << which;
        for (size_t i = 0; i < image->pixels.size(); ++i)
          for (int ch = 0; ch < (c.colour ? 3 : 1); ++ch)
            ASSERT_EQ(decoded.image->pixels[i].c[ch], image->pixels[i].c[ch]) << which << " pixel " << i;
      }
    }
  }
}

// Threads by the image's size: the decoder one per quarter megapixel, the
// encoder one per 32 K pixels (as requested for a size not known: a file
// whose head names none).
TEST(Threads, DecoderAndEncoderTakeThreadsByTheImageSize) {
  const struct {
    int (*threadsFor)(int requested, int64_t pixels);
    int requested;
    int64_t pixels;
    int threads;
  } cases[] = {
      {DecoderThreads, 1, int64_t{1} << 30, 1},
      {DecoderThreads, 15, 1, 1},
      {DecoderThreads, 15, kDecoderPixelsPerThread - 1, 1},
      {DecoderThreads, 15, kDecoderPixelsPerThread, 1},
      {DecoderThreads, 15, 2 * kDecoderPixelsPerThread, 2},
      {DecoderThreads, 15, 12 * kDecoderPixelsPerThread + 5, 12},
      {DecoderThreads, 3, 12 * kDecoderPixelsPerThread, 3},
      {DecoderThreads, 15, int64_t{1} << 31, 15},
      {EncoderThreads, 1, int64_t{1} << 30, 1},
      {EncoderThreads, 15, 1, 1},
      {EncoderThreads, 15, kEncoderPixelsPerThread - 1, 1},
      {EncoderThreads, 15, 4 * kEncoderPixelsPerThread + 7, 4},
      {EncoderThreads, 15, 96 * kEncoderPixelsPerThread, 15},
      {EncoderThreads, 3, 96 * kEncoderPixelsPerThread, 3},
      {EncoderThreads, 15, 0, 15},
      {EncoderThreads, 7, -1, 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.threadsFor(c.requested, c.pixels), c.threads)
        << (c.threadsFor == DecoderThreads ? "decoder " : "encoder ") << c.requested << " " << c.pixels;
  EXPECT_EQ(DecoderThreads(0, int64_t{1} << 31), AvailableCores());
  EXPECT_EQ(EncoderThreads(0, int64_t{1} << 31), AvailableCores());
  EXPECT_EQ(EncoderThreads(0, 0), AvailableCores());
}

// Whole files through DecodeImage with 1, 2, 3, 7 and 15 threads: the planes
// decoded side by side, put back with and without zero zones, spread into
// the image and rebuilt there give the source's pixels, from a span of the
// file and from the file handed over (which the decoder frees). The images
// of more than two quarter megapixels run on two or more threads.
TEST(Threads, WholeFilesDecodeToTheSourceForEveryThreadCount) {
  struct FileCase {
    const char* name;
    std::unique_ptr<Image> image;
    int level;
  };
  std::vector<FileCase> cases;
  cases.push_back({"photo colour", PhotoLike(301, 260, 1, 7), 0});
  cases.push_back({"photo colour, three quarter megapixels", PhotoLike(1030, 770, 1, 6), 0});
  cases.push_back({"photo grey", PhotoLike(260, 301, 0, 8), 0});
  // Flat areas with a textured frame: the zero-zone stage removes cells.
  cases.push_back({"flat areas", MakeImage(760, 700, 1,
                                           [](int32_t x, int32_t y) {
                                             Pixel p;
                                             const bool flat = x > 20 && x < 740 && y > 30 && y < 650;
                                             for (int c = 0; c < 3; ++c)
                                               p.c[c] = static_cast<uint8_t>(flat ? 90 + 20 * c : (x * 7 + y * 13 + c * 31) % 256);
                                             return p;
                                           }),
                   0});
  // Four colours: a palette.
  cases.push_back({"paletted", MakeImage(200, 180, 1,
                                         [](int32_t x, int32_t y) {
                                           static const Pixel kColours[4] = {{{10, 200, 30}}, {{250, 250, 250}},
                                                                              {{0, 0, 90}}, {{128, 64, 0}}};
                                           return kColours[((x / 9) + (y / 5) * 3) % 4];
                                         }),
                   0});
  cases.push_back({"photo colour, alternative path", PhotoLike(301, 260, 1, 9), 1});
  bool sawZones = false;
  for (FileCase& c : cases) {
    EncodeOptions encode;
    encode.level = c.level;
    EncodedFile file;
    auto work = CreateImage(c.image->width, c.image->height, c.image->colour);
    work->pixels = c.image->pixels;
    ASSERT_EQ(EncodeImage(*work, encode, file), EncodeStatus::kOk) << c.name;
    for (int threads : {1, 2, 3, 7, 15}) {
      DecodeOptions options;
      options.threads = threads;
      DecodedImage fromSpan;
      ASSERT_EQ(DecodeImage(std::span<const uint8_t>(file.bytes), options, fromSpan), DecodeStatus::kOk)
          << c.name << " threads " << threads;
      ASSERT_EQ(fromSpan.image->pixels, c.image->pixels) << c.name << " threads " << threads;
      EXPECT_EQ(fromSpan.image->colour, c.image->colour) << c.name;
      sawZones = sawZones || (fromSpan.flags & kFlagAuxiliaryGrew) != 0;
      std::vector<uint8_t> handed = file.bytes;
      DecodedImage fromVector;
      ASSERT_EQ(DecodeImage(std::move(handed), options, fromVector), DecodeStatus::kOk) << c.name;
      EXPECT_TRUE(handed.empty()) << c.name;
      ASSERT_EQ(fromVector.image->pixels, c.image->pixels) << c.name << " threads " << threads;
      EXPECT_EQ(fromVector.flags, fromSpan.flags) << c.name;
    }
  }
  EXPECT_TRUE(sawZones) << "no case took the zero-zone stage";
}

// Every level's files of awkward sizes (a single pixel, sizes no multiple of
// a strip or a block, both orientations of a thin image) decode to the same
// pixels with 1, 2, 3 and 7 threads. The two thin images of over two quarter
// megapixels are the ones that split across threads.
TEST(Threads, EveryLevelDecodesAwkwardSizesToTheSamePixelsForEveryThreadCount) {
  const SizeCase sizes[] = {{1, 1, 1}, {13, 7, 0}, {1000, 37, 1}, {37, 1000, 0}, {4099, 131, 1}, {131, 4099, 0}};
  uint32_t seed = 40;
  bool split = false;
  for (const SizeCase& c : sizes) {
    const auto image = PhotoLike(c.w, c.h, c.colour, seed++);
    const int64_t pixels = int64_t{c.w} * c.h;
    split = split || DecoderThreads(7, pixels) > 1;
    for (int level = 0; level <= 9; ++level) {
      const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + " level " + std::to_string(level);
      EncodeOptions encode;
      encode.level = level;
      EncodedFile file;
      auto work = CreateImage(c.w, c.h, c.colour);
      work->pixels = image->pixels;
      ASSERT_EQ(EncodeImage(*work, encode, file), EncodeStatus::kOk) << label;
      // One thread's result is the reference for the colour flag and the
      // file's flags (a source whose pixels happen to be grey decodes as grey).
      DecodedImage reference;
      for (int threads : {1, 2, 3, 7}) {
        DecodeOptions options;
        options.threads = threads;
        DecodedImage back;
        ASSERT_EQ(DecodeImage(std::span<const uint8_t>(file.bytes), options, back), DecodeStatus::kOk)
            << label << " threads " << threads;
        ASSERT_EQ(back.image->pixels, image->pixels) << label << " threads " << threads;
        if (threads == 1) {
          reference = std::move(back);
          continue;
        }
        EXPECT_EQ(back.image->colour, reference.image->colour) << label << " threads " << threads;
        EXPECT_EQ(back.flags, reference.flags) << label << " threads " << threads;
      }
    }
  }
  EXPECT_TRUE(split) << "no image is large enough to decode on several threads";
}

// Four streams of the kinds the entropy stage meets: noise, mostly zeros
// (run symbols), long zero runs, a constant.
void FillStreams(StreamSet& set, uint32_t seed) {
  std::mt19937 rng(seed);
  set.count = 4;
  set.singleChannel = false;
  // Seeds 4 and 5 give streams of several pieces of the zero-run phase; in
  // seed 5 three quarters of stream 0 are zeros among bytes of every value,
  // which separates its zero runs.
  const size_t n = seed >= 4 ? 700001 : 20000 + seed * 37;
  set[0].resize(n);
  for (uint8_t& b : set[0])
    b = static_cast<uint8_t>(seed == 5 ? (rng() % 4 == 0 ? rng() : 0) : rng() % 7 == 0 ? rng() : rng() % 5);
  set[1].resize(n);
  for (uint8_t& b : set[1]) b = static_cast<uint8_t>(rng() % 10 == 0 ? 1 + rng() % 3 : 0);
  set[2].assign(n, 0);
  for (size_t i = 0; i < n; i += 1000 + rng() % 3000) set[2][i] = static_cast<uint8_t>(1 + rng() % 200);
  set[3].assign(n / 7, 3);
}

TEST(Threads, EntropyStreamsEqualForEveryThreadCount) {
  EncodeObserver silent;
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    StreamSet input;
    FillStreams(input, seed);
    StreamSet copy;
    copy.count = input.count;
    copy.singleChannel = input.singleChannel;
    for (int k = 0; k < 4; ++k) copy[k] = input[k];
    const std::unique_ptr<StreamSet> reference = EntropyEncode(copy, silent, nullptr);
    ASSERT_NE(reference, nullptr);
    ASSERT_NE((*reference)[reference->count - 1][0], 0) << "no stream took the zero-run stage";
    for (int threads : {2, 3, 7}) {
      ThreadPool pool(threads);
      for (int k = 0; k < 4; ++k) copy[k] = input[k];
      const std::unique_ptr<StreamSet> coded = EntropyEncode(copy, silent, &pool);
      ASSERT_NE(coded, nullptr);
      ASSERT_EQ(coded->count, reference->count);
      for (int k = 0; k < coded->count; ++k) ASSERT_EQ((*coded)[k], (*reference)[k]) << seed << " " << threads << " " << k;
      // Decoded on the pool (run symbols expanded in pieces): the input.
      StreamSet decoded;
      ASSERT_EQ(EntropyDecodeWithin(*coded, decoded, DecodedLengthBounds{}, {}, &pool), DecodeStatus::kOk)
          << seed << " " << threads;
      ASSERT_EQ(decoded.count, 4);
      for (int k = 0; k < 4; ++k) ASSERT_EQ(decoded[k], input[k]) << seed << " " << threads << " " << k;
    }
  }
}

// Streams with zero stretches of every length, single zeros and run limits.
std::vector<uint8_t> RunStream(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> data;
  while (data.size() < n) {
    const uint32_t kind = rng() % 6;
    const size_t zeros = kind == 0 ? 1 + rng() % 3 : kind == 1 ? 1000 + rng() % 3000 : kind == 2 ? rng() % 40 : 0;
    data.insert(data.end(), std::min(zeros, n - data.size()), 0);
    if (data.size() < n) data.push_back(static_cast<uint8_t>(1 + rng() % 20));
  }
  return data;
}

TEST(Threads, ZeroRunPiecesCountAndCodeAsTheWholeStream) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    for (const size_t n : {size_t{0}, size_t{1}, size_t{5000}, size_t{100000}}) {
      const std::vector<uint8_t> stream = RunStream(n, seed);
      const RunSet runSet = BuildRunSet(3, 2, 25);
      std::vector<uint8_t> whole = stream;
      const auto wholeRuns = CountZeroRuns(whole.data(), static_cast<int64_t>(n));
      whole.resize(static_cast<size_t>(CodeZeroRunsInPlace(whole.data(), static_cast<int64_t>(n), runSet)));
      for (int64_t pieceLength : {1, 7, 1000, 1 << 20}) {
        const std::string label = std::to_string(seed) + " " + std::to_string(n) + " " + std::to_string(pieceLength);
        const std::vector<int64_t> bounds = ZeroRunPieces(stream.data(), static_cast<int64_t>(n), pieceLength);
        ASSERT_GE(bounds.size(), 2u) << label;
        ASSERT_EQ(bounds.front(), 0) << label;
        ASSERT_EQ(bounds.back(), static_cast<int64_t>(n)) << label;
        ZeroRunHistogram runs{};
        std::vector<uint8_t> joined;
        for (size_t i = 0; i + 1 < bounds.size(); ++i) {
          if (n > 0) {
            ASSERT_LT(bounds[i], bounds[i + 1]) << label;
          }
          if (i > 0) {
            ASSERT_NE(stream[static_cast<size_t>(bounds[i]) - 1], 0) << label << " bound " << i;
          }
          std::vector<uint8_t> piece(stream.begin() + bounds[i], stream.begin() + bounds[i + 1]);
          AddZeroRuns(runs, *CountZeroRuns(piece.data(), static_cast<int64_t>(piece.size())));
          piece.resize(static_cast<size_t>(CodeZeroRunsInPlace(piece.data(), static_cast<int64_t>(piece.size()), runSet)));
          joined.insert(joined.end(), piece.begin(), piece.end());
        }
        ASSERT_EQ(runs, *wholeRuns) << label;
        ASSERT_EQ(joined, whole) << label;
      }
    }
  }
}

// Run symbols expanded in pieces of kRunExpansionPiece coded symbols on 1, 2,
// 3 and 7 threads, into a new vector or into zeros made beforehand: coded
// lengths around multiples of the piece, the result and the status of the
// whole stream expanded on one thread, also for a wrong length and for a
// symbol the run set does not define in the last piece.
TEST(Threads, RunExpansionInPiecesEqualsTheWholeStream) {
  const RunSet runSet = BuildRunSet(3, 2, 25);
  // Coded symbols drawn directly: literals below the run set's first symbol
  // and, one in four, run symbols (runs across every piece boundary).
  std::mt19937 rng(5);
  constexpr size_t kPiece = kRunExpansionPiece;
  std::vector<uint8_t> coded(5 * kPiece + 1234);
  for (uint8_t& b : coded)
    b = static_cast<uint8_t>(rng() % 4 == 0 ? runSet.firstSymbol + static_cast<int>(rng() % static_cast<uint32_t>(runSet.count))
                                            : rng() % static_cast<uint32_t>(runSet.firstSymbol));
  ASSERT_GT(coded.size(), 3 * kPiece + 17);
  const size_t lengths[] = {1, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 17, coded.size()};
  for (const size_t n : lengths) {
    const std::span<const uint8_t> part(coded.data(), n);
    std::vector<uint8_t> whole;
    // The length the part expands to: counted from the run set.
    int64_t length = 0;
    for (const uint8_t b : part) length += b < runSet.firstSymbol ? 1 : runSet.entries[b - runSet.firstSymbol];
    ASSERT_EQ(ExpandRunSymbols(part, runSet, length, whole), DecodeStatus::kOk) << n;
    ASSERT_EQ(whole.size(), static_cast<size_t>(length)) << n;
    std::vector<uint8_t> undefined(part.begin(), part.end());
    undefined.back() = static_cast<uint8_t>(runSet.firstSymbol + runSet.count);
    std::vector<uint8_t> ignored;
    const DecodeStatus longer = ExpandRunSymbols(part, runSet, length + 1, ignored);
    const DecodeStatus foreign = ExpandRunSymbols(undefined, runSet, length, ignored);
    ASSERT_NE(longer, DecodeStatus::kOk);
    ASSERT_NE(foreign, DecodeStatus::kOk);
    for (int threads : {1, 2, 3, 7}) {
      const std::string label = std::to_string(n) + " threads " + std::to_string(threads);
      ThreadPool pool(threads);
      std::vector<uint8_t> pieces;
      ASSERT_EQ(ExpandRunSymbols(part, runSet, length, pieces, &pool), DecodeStatus::kOk) << label;
      ASSERT_EQ(pieces, whole) << label;
      EXPECT_EQ(ExpandRunSymbols(part, runSet, length + 1, ignored, &pool), longer) << label;
      EXPECT_EQ(ExpandRunSymbols(part, runSet, length - 1, ignored, &pool),
                ExpandRunSymbols(part, runSet, length - 1, ignored))
          << label;
      EXPECT_EQ(ExpandRunSymbols(undefined, runSet, length, ignored, &pool), foreign) << label;
      // Into a zero-filled result made beforehand.
      std::vector<uint8_t> into(static_cast<size_t>(length), 0);
      ASSERT_EQ(ExpandRunSymbolsInto(part, runSet, into, &pool), DecodeStatus::kOk) << label;
      ASSERT_EQ(into, whole) << label;
      std::vector<uint8_t> tooLong(static_cast<size_t>(length) + 1, 0);
      EXPECT_EQ(ExpandRunSymbolsInto(part, runSet, tooLong, &pool), longer) << label;
      std::vector<uint8_t> zeros(static_cast<size_t>(length), 0);
      EXPECT_EQ(ExpandRunSymbolsInto(undefined, runSet, zeros, &pool), foreign) << label;
    }
  }
}

// Restores the processor's own target choice when a test ends.
struct TargetScope {
  // A destructor also runs when a fatal assertion returns from the test early; otherwise later
  // tests would keep the narrowed targets.
  ~TargetScope() { LimitSimdTargetsForTest(0); }
};

// The reference comes from the processor's own choice. Each target must then code the same streams
// and decode them while the limit is still on it.
TEST(Threads, EveryDispatchTargetCodesTheSameBytesAndDecodesBack) {
  ScratchDir scratch;
  TargetScope restore;
  const std::vector<int64_t> targets = SimdTargetsToTest();
  ASSERT_FALSE(targets.empty());
  uint32_t seed = 40;
  for (const SizeCase& c : {SizeCase{150, 113, 1}, SizeCase{149, 75, 0}, SizeCase{37, 100, 1}}) {
    const auto image = PhotoLike(c.w, c.h, c.colour, seed++);
    // The inner loop leaves the last target set, so the limit is lifted before the reference of
    // the next size is made.
    LimitSimdTargetsForTest(0);
    ThreadPool pool(3);
    const Coded reference = Decorrelate(*image, &pool);
    ASSERT_FALSE(reference.streams.empty());
    for (int64_t target : targets) {
      LimitSimdTargetsForTest(target);
      const std::string label = std::string(hwy::TargetName(target)) + " " + std::to_string(c.w) + "x" +
                                std::to_string(c.h);
      const Coded coded = Decorrelate(*image, &pool);
      // Comparing the whole lists also checks the number of streams, and an empty result fails
      // because the reference is not empty.
      ASSERT_EQ(coded.streams, reference.streams) << label;
      StreamSet set;
      set.count = 4;
      for (int k = 0; k < 4; ++k) set[k] = coded.streams[static_cast<size_t>(k)];
      std::unique_ptr<Image> back;
      ASSERT_EQ(ReconstructImage(set, c.w, c.h, coded.singleChannel, coded.rangeBytes, back), DecodeStatus::kOk)
          << label;
      for (size_t i = 0; i < image->pixels.size(); ++i) {
        const Pixel& a = image->pixels[i];
        const Pixel& b = back->pixels[i];
        // A single-channel coding is checked on channel 0 alone.
        for (int ch = 0; ch < (coded.singleChannel ? 1 : 3); ++ch)
          ASSERT_EQ(a.c[ch], b.c[ch]) << label << " pixel " << i << " channel " << ch;
      }
    }
  }
}

// The decoder's rebuild pixel by pixel in raster order from the definitions
// (block choices, edge and fixed predictions, the adaptive solve, the
// inverse transform): the reference for its strips, lanes and bands.
std::unique_ptr<Image> ReferenceRebuild(const StreamSet& set, int32_t w, int32_t h, bool single,
                                        const std::vector<uint8_t>& rangeBytes) {
  ChannelRange ranges[3];
  for (int c = 0; c < 3; ++c)
    ranges[c] = single ? MakeChannelRange(rangeBytes[0], rangeBytes[1])
                       : MakeChannelRange(rangeBytes[static_cast<size_t>(c)], rangeBytes[static_cast<size_t>(c) + 3]);
  AuxiliaryHeader header;
  if (ReadAuxiliaryHeader(set[3], single, header) != DecodeStatus::kOk) return nullptr;
  const FrameGeometry geo = MakeFrameGeometry(w, h);
  BitReader reader(set[3], static_cast<int64_t>(header.headerLength) * 8);
  CoefficientTriple top;
  if (!single) {
    top.k0 = static_cast<int32_t>(ReadBits(reader, kTopCoefficientFieldBits)) - 32;
    top.k1 = static_cast<int32_t>(ReadBits(reader, kTopCoefficientFieldBits)) - 32;
    top.k2 = static_cast<int32_t>(ReadBits(reader, kTopCoefficientFieldBits)) - 32;
  }
  std::vector<BlockPredictors> blocks(static_cast<size_t>(geo.blockCount));
  std::vector<CoefficientTriple> k(static_cast<size_t>(geo.blockCount));
  CoefficientTriple previous = top;
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (!ReadBlockChoice(reader, blocks[b])) return nullptr;
    if (!single) previous = k[b] = ReadCoefficientDeltas(reader, previous);
  }
  auto image = CreateImage(w, h, 1);
  AdaptiveModel model;
  InitAdaptiveModel(model, w);
  const int channels = single ? 1 : 3;
  const int* order = header.channelOrder;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const size_t at = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
      int32_t r[3];
      for (int c = 0; c < 3; ++c) r[c] = static_cast<int8_t>(set[c][at]);
      const bool inBand = y >= geo.topRows;
      const int32_t blockColumn = std::min((std::max(x, 1) - 1) / kBlockSize, geo.blocksPerBand - 1);
      const size_t block = inBand ? static_cast<size_t>((y - geo.topRows) / kBlockSize * geo.blocksPerBand + blockColumn) : 0;
      if (!single && (!inBand || geo.blocksPerBand > 0)) {
        const TransformedPair t =
            InverseTransform(r[order[0]], r[order[1]], r[order[2]], inBand ? k[block] : top, ranges[order[1]], ranges[order[2]]);
        r[order[1]] = t.w;
        r[order[2]] = t.x;
      }
      Pixel& pixel = image->pixels[at];
      if (y == 0 || x == 0) {
        for (int c = 0; c < channels; ++c)
          pixel.c[c] = static_cast<uint8_t>(ReconstructValue(ranges[c], EdgePrediction(*image, ranges[c], c, x, y), r[c]));
        continue;
      }
      const int predictor = inBand && x <= geo.mapWidth
                                ? blocks[block].predictor[(y - geo.topRows) % kBlockSize][(x - 1) % kBlockSize]
                                : kAdaptivePredictor;
      PrepareStrip(model, x, y, single);
      PredictorNeighbourhood nb = GetPredictorNeighbourhood(*image, x, y);
      for (int c = 0; c < channels; ++c) {
        const int32_t prediction = predictor == kAdaptivePredictor
                                       ? AdaptivePrediction(model, c, x, nb)
                                       : FixedPrediction(predictor, nb.W.c[c], nb.NW.c[c], nb.N.c[c], nb.NE.c[c],
                                                         ranges[c].minValue, ranges[c].maxValue);
        pixel.c[c] = static_cast<uint8_t>(ReconstructValue(ranges[c], prediction, r[c]));
        nb.X.c[c] = pixel.c[c];
      }
      for (int c = 0; c < channels; ++c) AdaptiveUpdate(model, c, x, nb);
    }
  if (UndoValueMapping(*image, header, single) != DecodeStatus::kOk) return nullptr;
  return image;
}

// The decoder's rebuild of what an encoder wrote and of residuals no encoder
// wrote (noise in the planes with the block choices of a real image; in a
// narrow range most of them lie outside the channel's window) equals the
// reference on every target and thread count.
TEST(Threads, RebuildMatchesThePixelByPixelReferenceOnEveryTargetAndThreadCount) {
  TargetScope restore;
  struct Case {
    int32_t w, h;
    uint8_t colour;
    int narrow;  // values in 100 ... 100 + narrow - 1; 0: as made
  };
  uint32_t seed = 70;
  for (const Case& c : {Case{400, 90, 1, 0}, Case{301, 60, 0, 0}, Case{150, 113, 1, 0}, Case{38, 500, 1, 0},
                        Case{260, 80, 1, 29}, Case{200, 90, 0, 5}}) {
    auto image = PhotoLike(c.w, c.h, c.colour, seed);
    if (c.narrow)
      for (Pixel& p : image->pixels)
        for (uint8_t& v : p.c) v = static_cast<uint8_t>(100 + v % c.narrow);
    LimitSimdTargetsForTest(0);
    const Coded coded = Decorrelate(*image, nullptr);
    ASSERT_FALSE(coded.streams.empty());
    StreamSet set;
    set.count = 4;
    for (int k = 0; k < 4; ++k) set[k] = coded.streams[static_cast<size_t>(k)];
    std::mt19937 rng(seed++);
    for (const bool noise : {false, true}) {
      if (noise)
        for (int k = 0; k < 3; ++k)
          for (uint8_t& b : set[k]) b = static_cast<uint8_t>(rng());
      const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + (noise ? " noise" : " coded");
      const auto reference = ReferenceRebuild(set, c.w, c.h, coded.singleChannel, coded.rangeBytes);
      ASSERT_TRUE(reference) << label;
      for (int64_t target : SimdTargetsToTest()) {
        LimitSimdTargetsForTest(target);
        for (int threads : {0, 2, 5}) {
          std::unique_ptr<ThreadPool> pool = threads ? std::make_unique<ThreadPool>(threads) : nullptr;
          std::unique_ptr<Image> back;
          ASSERT_EQ(ReconstructImage(set, c.w, c.h, coded.singleChannel, coded.rangeBytes, back, pool.get()),
                    DecodeStatus::kOk)
              << label;
          for (size_t i = 0; i < back->pixels.size(); ++i)
            for (int ch = 0; ch < 3; ++ch)
              ASSERT_EQ(back->pixels[i].c[ch], reference->pixels[i].c[ch])
                  << label << " " << hwy::TargetName(target) << " threads " << threads << " pixel " << i
                  << " channel " << ch;
          if (!noise) {
            for (size_t i = 0; i < image->pixels.size(); ++i)
              for (int ch = 0; ch < (coded.singleChannel ? 1 : 3); ++ch)
                ASSERT_EQ(back->pixels[i].c[ch], image->pixels[i].c[ch]) << label << " pixel " << i;
          }
        }
      }
    }
  }
}

// The candidate table of one block from the definitions: fixed predictions,
// wrapped residuals, the transform and the three cost lookups.
void ExpectCandidatesFromDefinitions(const CandidateInputs& in, int32_t k, int32_t i0, const CoefficientTriple& t,
                                     const CandidateTable& table, const std::string& label) {
  const Image& image = *in.image;
  for (int32_t j = 0; j < kBlockSize; ++j)
    for (int32_t i = 0; i < kBlockSize; ++i) {
      const int32_t x = k + i, y = i0 + j;
      const int32_t xe = x + 1 == image.width ? x : x + 1;
      const size_t at = static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x);
      int8_t r[3][kPredictorCount];
      for (int c = 0; c < 3; ++c) {
        const ChannelRange& range = in.ranges[c];
        int32_t pred[kFixedPredictorCount];
        FixedPredictions(image.At(x - 1, y).c[c], image.At(x - 1, y - 1).c[c], image.At(x, y - 1).c[c],
                         image.At(xe, y - 1).c[c], range.minValue, range.maxValue, pred);
        for (int p = 0; p < kFixedPredictorCount; ++p)
          r[c][p] = in.singleChannel && c > 0
                        ? int8_t{0}
                        : static_cast<int8_t>(WrapResidual(range, image.At(x, y).c[c] - pred[p]));
        r[c][kAdaptivePredictor] = static_cast<int8_t>(in.planes[c][at]);
      }
      for (int p = 0; p < kPredictorCount; ++p) {
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(table.Residual(c, i, j, p), r[c][p]) << label << " i " << i << " j " << j << " p " << p;
        const int b = in.order[0], s = in.order[1], h = in.order[2];
        int32_t cost = in.costs->cost[in.singleChannel ? 0 : b][static_cast<uint8_t>(r[in.singleChannel ? 0 : b][p])];
        if (!in.singleChannel) {
          const TransformedPair tp = ForwardTransform(r[b][p], r[s][p], r[h][p], t, in.ranges[s], in.ranges[h]);
          cost += in.costs->cost[s][static_cast<uint8_t>(tp.w)] + in.costs->cost[h][static_cast<uint8_t>(tp.x)];
        }
        ASSERT_EQ(table.Cost(i, j, p), cost) << label << " i " << i << " j " << j << " p " << p;
      }
    }
}

TEST(Threads, CandidateTablesFollowTheDefinitionsOnEveryTarget) {
  TargetScope restore;
  // Two blocks side by side, the second ending at the last image column.
  const int32_t w = 73, h = 40;
  std::mt19937 rng(77);
  const auto image = MakeImage(w, h, 1, [&](int32_t, int32_t) {
    Pixel p;
    for (auto& c : p.c) c = static_cast<uint8_t>(rng());
    return p;
  });
  std::vector<uint8_t> planes[3];
  for (auto& plane : planes) {
    plane.resize(image->pixels.size());
    for (auto& b : plane) b = static_cast<uint8_t>(rng());
  }
  // Every cost 0 ... 4096 can occur, the cap at both ends of the table too.
  static CostTable costs;
  for (auto& row : costs.cost)
    for (auto& c : row) c = static_cast<int32_t>(rng() % 4097);
  costs.cost[0][0] = costs.cost[1][255] = costs.cost[2][128] = kMaxSymbolCost;
  costs.cost[0][255] = costs.cost[1][127] = 0;
  struct Case {
    bool single;
    int order[3];
    CoefficientTriple k;
    uint8_t lows[3], highs[3];
  };
  const Case cases[] = {
      {false, {0, 1, 2}, {64, 32, 32}, {0, 0, 0}, {255, 255, 255}},
      {false, {2, 0, 1}, {40, -10, 70}, {0, 0, 0}, {255, 255, 255}},
      // Coefficients far outside the top band's: the products wrap.
      {false, {1, 2, 0}, {1 << 26, -(1 << 27) - 5, 123456789}, {0, 0, 0}, {255, 255, 255}},
      {false, {0, 2, 1}, {-95, 95, -32}, {0, 10, 5}, {127, 20, 5}},
      // The largest coefficients whose products fit 16 bits, and the first
      // ones past them.
      {false, {0, 1, 2}, {255, 200, -55}, {0, 0, 0}, {255, 255, 255}},
      {false, {0, 1, 2}, {-255, -128, -127}, {0, 0, 0}, {255, 255, 255}},
      {false, {2, 1, 0}, {-260, 0, 0}, {0, 0, 0}, {255, 255, 255}},
      {false, {1, 2, 0}, {64, 200, 100}, {0, 0, 0}, {255, 255, 255}},
      {false, {1, 0, 2}, {64, -128, 128}, {0, 0, 0}, {255, 255, 255}},
      {true, {0, 1, 2}, {64, 32, 32}, {0, 0, 0}, {255, 255, 255}},
      {true, {0, 1, 2}, {64, 32, 32}, {3, 0, 0}, {200, 255, 255}},
  };
  static CandidateTable table;
  for (const Case& c : cases) {
    ChannelRange ranges[3];
    for (int ch = 0; ch < 3; ++ch) ranges[ch] = MakeChannelRange(c.lows[ch], c.highs[ch]);
    auto limited = CreateImage(w, h, 1);
    limited->pixels = image->pixels;
    for (Pixel& p : limited->pixels)
      for (int ch = 0; ch < 3; ++ch)
        p.c[ch] = static_cast<uint8_t>(ranges[ch].minValue + p.c[ch] % static_cast<unsigned>(ranges[ch].modulus));
    CandidateInputs in;
    in.image = limited.get();
    for (int ch = 0; ch < 3; ++ch) in.planes[ch] = planes[ch].data();
    in.ranges = ranges;
    in.costs = &costs;
    in.singleChannel = c.single;
    for (int ch = 0; ch < 3; ++ch) in.order[ch] = c.order[ch];
    for (int64_t target : SimdTargetsToTest()) {
      LimitSimdTargetsForTest(target);
      for (int32_t k : {1, 37}) {
        const std::string label = std::string(hwy::TargetName(target)) + (c.single ? " single" : " colour") +
                                  " order " + std::to_string(c.order[0]) + " k0 " + std::to_string(c.k.k0) +
                                  " block " + std::to_string(k);
        EvaluateBlockCandidates(in, k, 3, c.k, table);
        ExpectCandidatesFromDefinitions(in, k, 3, c.k, table, label);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The adaptive residuals pixel by pixel through the one-strip functions, in
// raster order: the reference for the strip groups.
std::vector<std::vector<uint8_t>> ScalarAdaptive(const Image& image, const ChannelRange ranges[3], int channels) {
  const size_t n = image.pixels.size();
  // Row 0 and column 0 are not visited below and stay zero, so a caller can compare only from x =
  // 1, y = 1 on.
  std::vector<std::vector<uint8_t>> planes(3, std::vector<uint8_t>(n, 0));
  AdaptiveModel model;
  InitAdaptiveModel(model, image.width);
  for (int32_t y = 1; y < image.height; ++y)
    for (int32_t x = 1; x < image.width; ++x) {
      PrepareStrip(model, x, y, channels == 1);
      const PredictorNeighbourhood nb = GetPredictorNeighbourhood(image, x, y);
      int32_t p[3];
      if (channels == 3) {
        // The predictions of all three channels are taken before the loop below updates the model
        // for any of them.
        AdaptivePredictions(model, x, nb, p);
      } else {
        p[0] = AdaptivePrediction(model, 0, x, nb);
      }
      for (int c = 0; c < channels; ++c) {
        const size_t at = static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x);
        planes[static_cast<size_t>(c)][at] = static_cast<uint8_t>(WrapResidual(ranges[c], nb.X.c[c] - p[c]));
        // Updating comes after the residual is stored, so a pixel never shapes its own prediction.
        // Moved before it, the update would let the model see the value being predicted.
        AdaptiveUpdate(model, c, x, nb);
      }
    }
  return planes;
}

TEST(Threads, StripGroupsMatchThePixelByPixelPredictorOnEveryTarget) {
  TargetScope restore;
  // Flat and black areas make the sums singular (skipped pivots), saturated
  // ones push predictions past the neighbours; noise keeps the rest general.
  // Two groups of 8 strips and a partial one (1 + 12 * 17 + 5 columns), one
  // group that ends at the last column (where NE is N), a group and one
  // narrow strip, and images of one strip or of a strip and one column. On
  // 2 threads the groups past the last full round are coded a channel at a
  // time.
  for (const int32_t w : {210, 97, 100, 2, 13, 14}) {
    const int32_t h = 30;
    std::mt19937 rng(5);
    std::vector<uint8_t> noise(static_cast<size_t>(w * h * 3));
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    const auto image = MakeImage(w, h, 1, [&](int32_t x, int32_t y) {
      Pixel p;
      for (int c = 0; c < 3; ++c) {
        const uint8_t r = noise[static_cast<size_t>((y * w + x) * 3 + c)];
        uint8_t v = static_cast<uint8_t>((x * (c + 1) + y * 3) & 255);
        if (x < 40 && y < 20) v = 0;                  // black
        else if (x >= 60 && x < 110) v = 200;         // flat
        else if (x >= 110 && x < 130) v = r > 128 ? 255 : 0;  // saturated edges
        else if (x >= 150) v = r;                      // noise
        p.c[c] = v;
      }
      return p;
    });
    ChannelRange ranges[3] = {MakeChannelRange(0, 255), MakeChannelRange(0, 255), MakeChannelRange(0, 255)};
    for (int channels : {3, 1}) {
      const auto reference = ScalarAdaptive(*image, ranges, channels);
      for (int64_t target : SimdTargetsToTest()) {
        LimitSimdTargetsForTest(target);
        for (int threads : {0, 2, 3}) {
          std::unique_ptr<ThreadPool> pool = threads ? std::make_unique<ThreadPool>(threads) : nullptr;
          std::vector<std::vector<uint8_t>> planes(3, std::vector<uint8_t>(image->pixels.size(), 0));
          uint8_t* const out[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
          EncodeObserver silent;
          AdaptiveDecorrelate(*image, ranges, channels == 1, out, silent, pool.get());
          for (int c = 0; c < channels; ++c)
            for (int32_t y = 1; y < h; ++y)
              for (int32_t x = 1; x < w; ++x) {
                const size_t at = static_cast<size_t>(y * w + x);
                ASSERT_EQ(planes[static_cast<size_t>(c)][at], reference[static_cast<size_t>(c)][at])
                    << hwy::TargetName(target) << " channels " << channels << " threads " << threads << " x " << x
                    << " y " << y << " c " << c << " width " << w;
              }
        }
      }
    }
  }
}

}  // namespace
