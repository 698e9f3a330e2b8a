#include "alternative/alternative_trial.h"

#include <algorithm>
#include <new>

#include "alternative/alternative.h"
#include "alternative/fast_codec.h"
#include "decorrelation/decorrelate.h"
#include "entropy/entropy_coder.h"
#include "entropy/symbol_mapping.h"
#include "rwc/observer.h"
#include "zerozone/zero_zone.h"

namespace {

// Rows of the image sampled for the repeat count.
constexpr int32_t kSampleRows = 64;

bool FewColours(const Image& image) {
  // Open addressing over at most 256 colours; stops at the 257th.
  constexpr uint32_t kSlots = 1024;
  constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  std::vector<uint32_t> slots(kSlots, kEmpty);
  int colours = 0;
  for (const Pixel& p : image.pixels) {
    const uint32_t key = p.c[0] | (p.c[1] << 8) | (p.c[2] << 16);
    uint32_t slot = (key * 2654435761u) >> 22;
    while (slots[slot] != kEmpty && slots[slot] != key) slot = (slot + 1) & (kSlots - 1);
    if (slots[slot] == key) continue;
    if (++colours > 256) return false;
    slots[slot] = key;
  }
  return true;
}

}  // namespace

bool AltLooksDrawn(const Image& image) {
  if (image.colour && FewColours(image)) return true;
  const int32_t w = image.width;
  const int32_t h = image.height;
  if (w < 2) return false;
  const int32_t step = std::max<int32_t>(1, h / kSampleRows);
  int64_t repeats = 0;
  int64_t sampled = 0;
  for (int32_t y = 0; y < h; y += step) {
    const Pixel* row = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int32_t x = 1; x < w; ++x) repeats += row[x] == row[x - 1];
    sampled += w - 1;
  }
  return 2 * repeats >= sampled;
}

std::vector<AltCandidate> AltCandidates(const Image& image, int level) {
  std::vector<AltCandidate> out{{level, false}};
  if (level < 2) return out;
  const bool small = int64_t{image.width} * image.height <= kAltTrialAllPixels;
  if (!small && !AltLooksDrawn(image)) return out;
  auto listed = [&](int candidate) {
    return std::any_of(out.begin(), out.end(), [&](const AltCandidate& c) { return AltSameCoding(c.setting, candidate); });
  };
  for (int below = level - 1; below >= 1; --below) {
    if (listed(below)) continue;
    // Drawn images take level 2 (and level 1 at level 2), and up to
    // kAltTrialNearestLevel the nearest level below of another coding; small
    // ones every coding below.
    if (small || below == 2 || (below == 1 && level == 2) || (out.size() == 1 && level <= kAltTrialNearestLevel))
      out.push_back({below, false});
  }
  if (level >= kAltTrialDefaultLevel || small) out.push_back({0, true});
  return out;
}

namespace {

// The bytes of the band of image (as AltBandPrefersLevelTwo takes it, with
// share in place of kAltBandShare) coded
// by level's own coding and by level 2's, in bytes[0] and bytes[1]. False
// when memory runs out.
bool BandBytes(const Image& image, int level, int32_t share, int64_t bytes[2]) {
  const int32_t rows = std::min(image.height, std::max(kAltBandMinRows, image.height / share));
  const int32_t top = (image.height - rows) / 2;
  Image band;
  band.width = image.width;
  band.height = rows;
  band.colour = image.colour;
  band.source = image.source;
  try {
    const auto from = image.pixels.begin() + static_cast<std::ptrdiff_t>(int64_t{top} * image.width);
    band.pixels.assign(from, from + static_cast<std::ptrdiff_t>(int64_t{rows} * image.width));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const int settings[2] = {level, 2};
  for (int i = 0; i < 2; ++i) {
    Image copy;
    if (!AltCopyImage(band, copy)) return false;
    std::unique_ptr<StreamSet> set = AlternativeDecorrelateOwn(copy, settings[i]);
    if (!set) return false;
    bytes[i] = AltCodedBytes(*set, copy.width, copy.height);
    if (bytes[i] < 0) return false;
  }
  return true;
}

}  // namespace

bool AltBandPrefersLevelTwo(const Image& image, int level, const std::vector<AltCandidate>& candidates) {
  if (level < 3 || int64_t{image.width} * image.height <= kAltTrialAllPixels) return false;
  if (std::none_of(candidates.begin(), candidates.end(), [](const AltCandidate& c) { return !c.defaultPath && c.setting == 2; }))
    return false;
  int64_t bytes[2] = {0, 0};
  return BandBytes(image, level, kAltBandShare, bytes) && bytes[1] <= bytes[0];
}

bool AltBandNearLevelTwo(const Image& image, int level) {
  if (level < 3 || int64_t{image.width} * image.height <= kAltTrialAllPixels) return false;
  int64_t bytes[2] = {0, 0};
  return BandBytes(image, level, kAltNearBandShare, bytes) && bytes[1] <= bytes[0];
}

bool AltCopyImage(const Image& image, Image& out) {
  try {
    out.pixels = image.pixels;
  } catch (const std::bad_alloc&) {
    return false;
  }
  out.width = image.width;
  out.height = image.height;
  out.colour = image.colour;
  out.source = image.source;
  out.stats.reset();
  out.statsValid = 0;
  return true;
}

int64_t AltCodedBytes(const StreamSet& set, int32_t width, int32_t height) {
  StreamSet copy;
  copy.count = set.count;
  copy.singleChannel = set.singleChannel;
  try {
    for (int i = 0; i < set.count; ++i) copy[i] = set[i];
  } catch (const std::bad_alloc&) {
    return -1;
  }
  EncodeObserver silent;
  CodeZeroZones(copy, width, height, silent);
  uint8_t zigzag[256];
  BuildZigzagTable(zigzag);
  const bool single = copy.singleChannel;
  for (int i = 0; i < (single ? 1 : 3); ++i) TranslateBytes(copy[i].data(), static_cast<int64_t>(copy.Size(i)), zigzag);
  std::unique_ptr<StreamSet> coded = EntropyEncode(copy, silent);
  if (!coded) return -1;
  int64_t bytes = single ? 2 : 6;  // the range bytes of the file header
  for (int i = 0; i < coded->count; ++i) bytes += coded->Size(i);
  return bytes;
}

std::unique_ptr<StreamSet> AlternativeDecorrelate(Image& image, int level, ThreadPool* pool) {
  if (level < kAltMinLevel || level > kAltMaxLevel) return nullptr;
  if (image.width <= 0 || image.height <= 0) return nullptr;
  if (static_cast<int64_t>(image.pixels.size()) != int64_t{image.width} * image.height) return nullptr;

  // Level 1's coding is the fast one (AlternativeDecorrelateOwn keeps its
  // earlier plane coding for level 1).
  const auto own = [pool](Image& im, int setting) {
    return setting == kAltFastLevel ? FastDecorrelate(im, setting) : AlternativeDecorrelateOwn(im, setting, pool);
  };
  std::vector<AltCandidate> candidates = AltCandidates(image, level);
  if (candidates.size() == 1) {
    // An image that tries nothing else still takes level 2's coding too when
    // the band finds it about as small.
    if (!AltBandNearLevelTwo(image, level)) return own(image, level);
    candidates.push_back({2, false});
  } else if (AltBandPrefersLevelTwo(image, level, candidates)) candidates.erase(candidates.begin());

  // Every candidate is coded in full on a copy of the image and measured
  // through the later stages; the smallest file wins, the first on ties.
  // The trials report nothing: the stages of the chosen set run again.
  EncodeObserver silent;
  std::unique_ptr<StreamSet> best;
  Image bestImage;
  int64_t bestBytes = 0;
  for (const AltCandidate& candidate : candidates) {
    Image copy;
    if (!AltCopyImage(image, copy)) return nullptr;
    std::unique_ptr<StreamSet> set = candidate.defaultPath
                                         ? DecorrelateImage(copy, silent)
                                         : own(copy, candidate.setting);
    if (!set) {
      if (candidate.defaultPath) continue;  // the default stage may refuse an image; the others remain
      return nullptr;
    }
    const int64_t bytes = AltCodedBytes(*set, copy.width, copy.height);
    if (bytes < 0) return nullptr;
    if (!best || bytes < bestBytes) {
      best = std::move(set);
      bestImage = std::move(copy);
      bestBytes = bytes;
    }
  }
  if (!best) return nullptr;
  // The image leaves as the chosen way changed it (compacted values or
  // indices), so that the file's range bytes are those the set was coded with.
  image = std::move(bestImage);
  return best;
}
