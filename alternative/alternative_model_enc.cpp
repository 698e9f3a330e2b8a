// The encoding instances of the alternative path's prediction walk.
#include "alternative/alternative_model.h"

#include "alternative/alternative_walk_model.h"

using namespace alt_model;

void AltEncodeWalk(const AlternativeParams& params, const ChannelRange ranges[3], const Image& image, uint8_t* const planes[3]) {
  // The encoding walk only reads the pixels.
  uint8_t* pixels = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(image.pixels.data()));
  // The null last argument is the spatial output, which only the kSpatial walk writes; here each
  // residual goes to planes[c].
  WalkAnyKind<WalkMode::kEncode>(params, ranges, pixels, image.width, image.height, planes, nullptr);
}

void AltSpatialPredictions(const AlternativeParams& params, const ChannelRange ranges[3], const Image& image,
                           std::vector<uint8_t>& out) {
  // A buffer of the right size keeps its old bytes, since the walk stores a prediction for every
  // channel of every pixel.
  if (out.size() != 3 * image.pixels.size()) out.assign(3 * image.pixels.size(), 0);
  uint8_t* pixels = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(image.pixels.data()));
  // The kSpatial walk neither reads nor writes residual planes.
  uint8_t* const none[3] = {nullptr, nullptr, nullptr};
  WalkAnyKind<WalkMode::kSpatial>(params, ranges, pixels, image.width, image.height, none, out.data());
}

void AltMatchCounts(const Image& image, int64_t& hits, int64_t& misses) {
  hits = misses = 0;
  const int32_t width = image.width, height = image.height;
  MatchState match(int64_t{width} * height, true);
  const auto* pixels = reinterpret_cast<const uint8_t*>(image.pixels.data());
  const size_t stride = 3 * static_cast<size_t>(width);
  // Every fourth row is enough to tell drawn images from photographs.
  for (int32_t y = 2; y < height; y += 4) {
    for (int32_t x = 2; x + 1 < width; ++x) {
      const uint8_t* here = pixels + static_cast<size_t>(y) * stride + 3 * static_cast<size_t>(x);
      if (x + kMatchAhead + 1 < width) match.Prefetch(here + 3 * kMatchAhead, stride);
      const uint8_t* m = match.Find(here, stride);
      if (m) {
        if (m[0] == here[0] && m[1] == here[1] && m[2] == here[2]) ++hits; else ++misses;
      }
      match.Update(here);
    }
  }
}
