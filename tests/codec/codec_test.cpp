#include "rwc/codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "image/image_io.h"
#include "support/scratch.h"
#include "support/test_images.h"

namespace {

// An observer that keeps everything a run reports, in order.
class Recorder final : public EncodeObserver {
 public:
  void ProgressCaption(std::string_view caption) override { events.push_back("caption " + std::string(caption)); }
  void ProgressRange(int32_t low, int32_t high) override {
    events.push_back("range " + std::to_string(low) + " " + std::to_string(high));
  }
  void ProgressPosition(int32_t) override { ++positions; }
  void Message(std::string_view text, bool stopSign) override {
    events.push_back((stopSign ? "stop " : "message ") + std::string(text));
  }
  void DebugImage(std::string_view name, const Image& image) override {
    events.push_back("image " + std::string(name) + " " + std::to_string(image.width) + "x" +
                     std::to_string(image.height));
  }
  void StageFinished(EncodeStage stage) override { events.push_back("stage " + std::to_string(static_cast<int>(stage))); }

  std::vector<std::string> events;
  int positions = 0;
};

std::unique_ptr<Image> Copy(const Image& image) {
  std::unique_ptr<Image> copy = CreateImage(image.width, image.height, image.colour);
  copy->pixels = image.pixels;
  copy->source = image.source;
  return copy;
}

// Images of every kind the stages tell apart: colour, grey, paletted,
// drawn with long zero runs, and tiny.
std::vector<std::unique_ptr<Image>> Images() {
  std::mt19937 rng(12);
  std::vector<std::unique_ptr<Image>> out;
  out.push_back(MakeImage(83, 61, 1, [](int32_t x, int32_t y) {
    return Pixel{{static_cast<uint8_t>(2 * x + y), static_cast<uint8_t>(x * y / 9), static_cast<uint8_t>(200 - y)}};
  }));
  out.push_back(MakeImage(70, 45, 0, [](int32_t x, int32_t y) {
    const auto v = static_cast<uint8_t>(x + 3 * y + (x * 7 + y * 13) % 5);
    return Pixel{{v, v, v}};
  }));
  const Pixel palette[4] = {{{10, 200, 30}}, {{250, 0, 0}}, {{0, 0, 255}}, {{90, 90, 90}}};
  out.push_back(MakeImage(64, 50, 1, [&](int32_t x, int32_t y) { return palette[(x / 7 + y / 5) % 4]; }));
  out.push_back(MakeImage(120, 80, 1, [](int32_t x, int32_t y) {
    return x > 30 && x < 90 && y > 20 && y < 60 ? Pixel{{40, 40, 200}} : Pixel{{static_cast<uint8_t>(x), 128, 7}};
  }));
  out.push_back(RandomImage(rng, 5, 3, 1));
  return out;
}

struct Job {
  size_t image;
  int level;
};

// Level by level, so that threads taking consecutive jobs run the same
// stages on different images at the same time.
std::vector<Job> AllJobs(size_t images) {
  std::vector<Job> jobs;
  for (int level = 0; level <= 9; ++level)
    for (size_t i = 0; i < images; ++i) jobs.push_back({i, level});
  return jobs;
}

struct Output {
  EncodeStatus status = EncodeStatus::kOk;
  std::vector<uint8_t> bytes;
  std::vector<std::string> events;
};

Output EncodeCopy(const Image& image, int level, int threads = 1) {
  std::unique_ptr<Image> work = Copy(image);
  Recorder recorder;
  EncodeOptions options;
  options.level = level;
  options.threads = threads;
  options.observer = &recorder;
  EncodedFile encoded;
  Output out;
  out.status = EncodeImage(*work, options, encoded);
  out.bytes = std::move(encoded.bytes);
  out.events = std::move(recorder.events);
  return out;
}

TEST(Codec, RoundTripsEveryKindAtEveryLevel) {
  const auto images = Images();
  for (const Job& job : AllJobs(images.size())) {
    const Image& image = *images[job.image];
    const Output out = EncodeCopy(image, job.level);
    ASSERT_EQ(out.status, EncodeStatus::kOk) << job.image << " level " << job.level;
    DecodedImage back;
    ASSERT_EQ(DecodeImage(out.bytes, DecodeOptions{}, back), DecodeStatus::kOk) << job.image << " level " << job.level;
    EXPECT_EQ(back.image->pixels, image.pixels) << job.image << " level " << job.level;
    EXPECT_EQ(back.image->colour, image.colour) << job.image << " level " << job.level;
  }
}

// Different images coded on several threads at once give exactly the bytes
// and reports of coding them one at a time, also when every other run uses
// worker threads of its own.
TEST(Codec, ConcurrentEncodingGivesTheBytesOfSequentialEncoding) {
  const auto images = Images();
  const std::vector<Job> jobs = AllJobs(images.size());
  std::vector<Output> sequential;
  for (const Job& job : jobs) sequential.push_back(EncodeCopy(*images[job.image], job.level));

  constexpr int kThreads = 4;
  std::vector<Output> concurrent(jobs.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread takes the jobs in a different interleaving with the others.
      for (size_t j = next++; j < jobs.size(); j = next++) {
        const int threads = j % 2 == 0 ? 1 : 2;
        concurrent[j] = EncodeCopy(*images[jobs[j].image], jobs[j].level, threads);
        DecodeOptions decode;
        decode.threads = threads;
        DecodedImage back;
        if (DecodeImage(concurrent[j].bytes, decode, back) != DecodeStatus::kOk) concurrent[j].bytes.clear();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t j = 0; j < jobs.size(); ++j) {
    EXPECT_EQ(concurrent[j].status, sequential[j].status) << j;
    EXPECT_EQ(concurrent[j].bytes, sequential[j].bytes) << "image " << jobs[j].image << " level " << jobs[j].level;
    EXPECT_EQ(concurrent[j].events, sequential[j].events) << "image " << jobs[j].image << " level " << jobs[j].level;
  }
}

// What the observer hears at level 0: the stage reports and debug images in
// the order the stages run, each stage's end, and progress throughout.
TEST(Codec, ObserverHearsTheStagesInOrder) {
  auto image = std::move(Images()[0]);
  Recorder recorder;
  EncodeOptions options;
  options.observer = &recorder;
  EncodedFile encoded;
  ASSERT_EQ(EncodeImage(*image, options, encoded), EncodeStatus::kOk);
  std::vector<std::string> order;
  for (const std::string& e : recorder.events)
    if (e.rfind("image ", 0) == 0) {
      order.push_back(e.substr(0, e.find(' ', 6)));  // the name without the size
    } else if (e.rfind("stage ", 0) == 0) {
      order.push_back(e);
    }
  // This picture has zero zones worth coding, so the zero-zone stage shows its map.
  const std::vector<std::string> expected = {"image dec_a.rw", "image dec_ai.rw", "image maski.rw", "image dec_m.rw",
                                             "stage 0",        "image zero.rw",   "stage 1",        "stage 2"};
  EXPECT_EQ(order, expected);
  EXPECT_GT(recorder.positions, 0);
  EXPECT_EQ(recorder.events.back(), "stage 2");
  const std::string& report = recorder.events[recorder.events.size() - 2];
  EXPECT_EQ(report.rfind("message ", 0), 0u);
  EXPECT_NE(report.find("Entropy encoding:"), std::string::npos) << report;
  // A run without an observer writes the same bytes.
  auto again = std::move(Images()[0]);
  EncodedFile silent;
  ASSERT_EQ(EncodeImage(*again, EncodeOptions{}, silent), EncodeStatus::kOk);
  EXPECT_EQ(silent.bytes, encoded.bytes);
  EXPECT_EQ(encoded.headerLength, static_cast<size_t>(22 + 6));
}

TEST(Codec, RefusesWhatItCannotCode) {
  struct Case {
    const char* name;
    int level;
    int32_t width;
    EncodeStatus expected;
  };
  const Case cases[] = {
      {"level below 0", -1, 8, EncodeStatus::kInvalidLevel},
      {"level above 9", 10, 8, EncodeStatus::kInvalidLevel},
      {"no pixels", 0, 0, EncodeStatus::kInvalidImage},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Image> image = c.width > 0 ? CreateImage(c.width, 8, 1) : std::make_unique<Image>();
    EncodeOptions options;
    options.level = c.level;
    EncodedFile out;
    out.bytes = {1, 2, 3};
    EXPECT_EQ(EncodeImage(*image, options, out), c.expected) << c.name;
    EXPECT_EQ(out.bytes, (std::vector<uint8_t>{1, 2, 3})) << c.name << ": output left alone";
    EXPECT_STRNE(EncodeStatusText(c.expected), EncodeStatusText(EncodeStatus::kOk));
  }
}

}  // namespace

// Files that the previous release wrote at every level 1 to 9 (small crops
// of a colour photograph, a paletted image and a grey photograph, kept in
// tests/data/previous_revision): a later revision of levels 1 to 9 must
// still decode them to their pixels, or refuse them, never mislead.
TEST(Codec, FilesOfThePreviousReleaseDecodeToTheirPixels) {
  const std::string folder = std::string(RWC_SOURCE_DIR) + "/tests/data/previous_revision/";
  for (const char* name : {"photo", "palette", "grey"}) {
    std::unique_ptr<Image> source;
    ImageSourceInfo info;
    ASSERT_EQ(ReadImageFromPath(folder + name + ".rw", source, info), ImageStatus::kOk) << name;
    for (int level = 1; level <= 9; ++level) {
      SCOPED_TRACE(std::string(name) + " level " + std::to_string(level));
      const std::vector<uint8_t> bytes = ReadFileBytes(folder + name + "_q" + std::to_string(level) + ".rwc");
      ASSERT_FALSE(bytes.empty());
      DecodedImage decoded;
      ASSERT_EQ(DecodeImage(bytes, DecodeOptions{}, decoded), DecodeStatus::kOk);
      EXPECT_EQ(decoded.image->width, source->width);
      EXPECT_EQ(decoded.image->height, source->height);
      EXPECT_EQ(decoded.image->pixels, source->pixels);
    }
  }
}
