// Image: one decoded picture held as three 8-bit channels per pixel (channel
// 0, 1, 2 = red, green, blue), rows from the top, with lazily computed channel
// statistics: per-channel histograms, minima and maxima, and the range of a
// luma value.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

class ThreadPool;

struct Pixel {
  uint8_t c[3] = {0, 0, 0};
  bool operator==(const Pixel&) const = default;
};

// The allocator of an image's pixels: a vector that grows by resize(n) or is
// made with n elements leaves the new pixels as the memory holds them (no
// zero fill), so that a reader or decoder that writes every pixel touches
// each page once, on the thread that writes it. Pixels that must start black
// are filled explicitly: resize(n, Pixel{}), assign(n, Pixel{}), or
// CreateImage. Other constructions (copies, values given) are as usual.
template <typename T>
struct UninitialisedAllocator {
  using value_type = T;
  UninitialisedAllocator() = default;
  template <typename U>
  constexpr UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  // Default insertion: the storage is left as it is (the element type is an
  // aggregate of bytes, so its lifetime begins with the storage's).
  template <typename U>
  void construct(U*) noexcept {
    static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U> && std::is_aggregate_v<U>);
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const UninitialisedAllocator<U>&) const noexcept {
    return true;
  }
};
using PixelBuffer = std::vector<Pixel, UninitialisedAllocator<Pixel>>;

// Pixels compare with a plain vector of pixels element by element.
inline bool operator==(const PixelBuffer& a, const std::vector<Pixel>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Statistics block: four histograms of 256 counts: luma, channel 0, 1, 2.
inline constexpr int kStatsCounts = 1024;
using StatsBlock = std::array<uint32_t, kStatsCounts>;

// Where an image came from.
inline constexpr int32_t kSourceRaw = 0;
inline constexpr int32_t kSourceTrueColourBitmap = 1;  // 16, 24 or 32 bits per pixel
inline constexpr int32_t kSourcePalettedBitmap = 2;    // 1, 2, 4 or 8 bits per pixel
inline constexpr int32_t kSourcePng = 3;
inline constexpr int32_t kSourcePalettedPng = 4;
inline constexpr int32_t kSourcePgm = 5;  // P1, P2, P4, P5
inline constexpr int32_t kSourcePpm = 6;  // P3, P6

struct Image {
  PixelBuffer pixels;  // width x height, row after row; empty means "no pixels"
  uint8_t minRGB[3] = {0, 0, 0};
  uint8_t maxRGB[3] = {0, 0, 0};
  std::unique_ptr<StatsBlock> stats;  // null while absent
  uint8_t lumaMin = 0;
  uint8_t lumaMax = 0;
  int32_t statsValid = 0;  // 1 when the ranges above are current
  int32_t width = 0;
  int32_t height = 0;
  uint8_t colour = 0;  // 0 grey (three equal channels), 1 colour
  int32_t source = kSourceRaw;

  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  Image(Image&&) = default;
  Image& operator=(Image&&) = default;

  Pixel& At(int32_t x, int32_t y) { return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
  const Pixel& At(int32_t x, int32_t y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

// Luma of a pixel: (299 c0 + 587 c1 + 114 c2 + 500) / 1000, 0 to 255.
constexpr uint8_t Luma(uint8_t c0, uint8_t c1, uint8_t c2) {
  return static_cast<uint8_t>((299 * c0 + 587 * c1 + 114 * c2 + 500) / 1000);
}

// Builds the statistics block and every statistic from the pixels; does
// nothing when the image has no pixels.
void ComputeStats(Image& image);
// The same, the pixels counted in pieces on the pool.
void ComputeStats(Image& image, ThreadPool* pool);
// The same in pieces, for a caller that runs them beside other work: each of
// the StatsPieces pieces counted by CountStatsPiece into a block of its own
// (in any order, on any thread), then FinishStatsPieces with all of them.
size_t StatsPieces(const Image& image);
void CountStatsPiece(const Image& image, size_t piece, StatsBlock& block);
void FinishStatsPieces(Image& image, const std::vector<StatsBlock>& blocks);

// Channel k's histogram (k = 0, 1, 2), starting at the channel's minimum m:
// element i counts the value m + i. Computes statistics first when the block
// is absent. Callers wanting the whole histogram step back by m elements.
const uint32_t* ChannelHistogram(Image& image, int k);

// The smallest / largest value of each channel; compute statistics first when
// statsValid is 0.
const uint8_t* GetMinRGB(Image& image);
const uint8_t* GetMaxRGB(Image& image);

// Replaces channel k of every pixel by table[k][value]; invalidates the
// statistics. Does nothing without pixels.
void RemapChannels(Image& image, const uint8_t table[3][256]);

// 1 when the image exists, has pixels, positive width and height and a colour
// flag of 0 or 1; else 0.
int IsValidImage(const Image* image);

// Creates an image of width x height black pixels with the given colour flag
// (no pixels when either size is below 1). Returns null when the pixel count
// overflows or cannot be allocated.
std::unique_ptr<Image> CreateImage(int32_t width, int32_t height, uint8_t colour);
// The same with the pixels left unset, for a caller that writes every one
// before anything reads them (the pages are then first touched by the
// threads that write them).
std::unique_ptr<Image> CreateUnsetImage(int32_t width, int32_t height, uint8_t colour);
