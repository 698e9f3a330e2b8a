#include "image/image.h"

#include <algorithm>
#include <new>
#include <vector>

#include "parallel/thread_pool.h"

namespace {

// Adds the pixels begin ... end - 1 to the four histograms of s.
void CountPixels(const Pixel* pixels, size_t begin, size_t end, StatsBlock& s) {
  uint32_t* luma = s.data();
  uint32_t* h0 = s.data() + 256;
  uint32_t* h1 = s.data() + 512;
  uint32_t* h2 = s.data() + 768;
  for (size_t i = begin; i < end; ++i) {
    const Pixel& p = pixels[i];
    ++h0[p.c[0]];
    ++h1[p.c[1]];
    ++h2[p.c[2]];
    ++luma[Luma(p.c[0], p.c[1], p.c[2])];
  }
}

void FinishStats(Image& image);

}  // namespace

void ComputeStats(Image& image) { ComputeStats(image, nullptr); }

// Pieces of 64 K pixels: a 3 MP image gives 48, so that 15 threads end
// close together.
constexpr size_t kStatsPiece = size_t{1} << 16;

size_t StatsPieces(const Image& image) { return (image.pixels.size() + kStatsPiece - 1) / kStatsPiece; }

void CountStatsPiece(const Image& image, size_t piece, StatsBlock& block) {
  block.fill(0);
  const size_t begin = piece * kStatsPiece;
  CountPixels(image.pixels.data(), begin, std::min(image.pixels.size(), begin + kStatsPiece), block);
}

void FinishStatsPieces(Image& image, const std::vector<StatsBlock>& blocks) {
  if (image.pixels.empty()) return;
  image.stats = std::make_unique<StatsBlock>();
  StatsBlock& s = *image.stats;
  s.fill(0);
  for (const StatsBlock& part : blocks)
    for (size_t i = 0; i < s.size(); ++i) s[i] += part[i];
  FinishStats(image);
}

void ComputeStats(Image& image, ThreadPool* pool) {
  if (image.pixels.empty()) return;
  const size_t pieces = StatsPieces(image);
  if (!pool || pool->Size() == 1 || pieces < 2) {
    image.stats.reset();
    image.stats = std::make_unique<StatsBlock>();
    StatsBlock& s = *image.stats;
    s.fill(0);
    CountPixels(image.pixels.data(), 0, image.pixels.size(), s);
    FinishStats(image);
    return;
  }
  // Each piece counts into its own block; the blocks are added up.
  std::vector<StatsBlock> parts(pieces);
  ParallelFor(pool, static_cast<int64_t>(pieces),
              [&](int64_t piece, int) { CountStatsPiece(image, static_cast<size_t>(piece), parts[static_cast<size_t>(piece)]); });
  FinishStatsPieces(image, parts);
}

namespace {

// The minima, maxima and luma range from the histograms.
void FinishStats(Image& image) {
  StatsBlock& s = *image.stats;
  uint32_t* luma = s.data();
  // Every histogram counts width x height >= 1 values, so both searches stop.
  auto first = [](const uint32_t* h) {
    int v = 0;
    while (h[v] == 0) ++v;
    return static_cast<uint8_t>(v);
  };
  auto last = [](const uint32_t* h) {
    int v = 255;
    while (h[v] == 0) --v;
    return static_cast<uint8_t>(v);
  };
  image.lumaMin = first(luma);
  image.lumaMax = last(luma);
  for (int k = 0; k < 3; ++k) {
    image.minRGB[k] = first(s.data() + 256 * (k + 1));
    image.maxRGB[k] = last(s.data() + 256 * (k + 1));
  }
  image.statsValid = 1;
}

}  // namespace

const uint32_t* ChannelHistogram(Image& image, int k) {
  if (!image.stats) ComputeStats(image);
  // Still null only when there are no pixels to count.
  if (!image.stats) return nullptr;
  // With k = 1 and a minimum of 10 this points at element 512 + 10 = 522. The pointer is good
  // until the next recount or remap frees the block.
  return image.stats->data() + 256 * (k + 1) + image.minRGB[k];
}

const uint8_t* GetMinRGB(Image& image) {
  if (image.statsValid == 0) ComputeStats(image);
  return image.minRGB;
}

const uint8_t* GetMaxRGB(Image& image) {
  if (image.statsValid == 0) ComputeStats(image);
  return image.maxRGB;
}

void RemapChannels(Image& image, const uint8_t table[3][256]) {
  if (image.pixels.empty()) return;
  image.statsValid = 0;
  image.stats.reset();
  for (Pixel& p : image.pixels) {
    p.c[0] = table[0][p.c[0]];
    p.c[1] = table[1][p.c[1]];
    p.c[2] = table[2][p.c[2]];
  }
}

int IsValidImage(const Image* image) {
  return image && !image->pixels.empty() && image->width > 0 && image->height > 0 && image->colour <= 1 ? 1 : 0;
}

namespace {

std::unique_ptr<Image> MakeImage(int32_t width, int32_t height, uint8_t colour, bool black) {
  auto image = std::make_unique<Image>();
  image->width = width;
  image->height = height;
  image->colour = colour;
  if (width >= 1 && height >= 1) {
    const uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (count > image->pixels.max_size()) return nullptr;
    try {
      if (black)
        image->pixels.assign(static_cast<size_t>(count), Pixel{});
      else
        image->pixels.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return image;
}

}  // namespace

std::unique_ptr<Image> CreateImage(int32_t width, int32_t height, uint8_t colour) {
  return MakeImage(width, height, colour, true);
}

std::unique_ptr<Image> CreateUnsetImage(int32_t width, int32_t height, uint8_t colour) {
  return MakeImage(width, height, colour, false);
}
