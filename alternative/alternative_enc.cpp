// The encoding side of the alternative path: a level's setting applied to an image.
#include "alternative/alternative.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "alternative/alternative_coder.h"
#include "alternative/alternative_layout.h"
#include "alternative/alternative_model.h"
#include "alternative/alternative_select.h"
#include "alternative/alternative_stream.h"
#include "alternative/alternative_trial.h"
#include "decorrelation/channel_order.h"
#include "decorrelation/channel_range.h"
#include "decorrelation/palette.h"
#include "decorrelation/ranges.h"
#include "entropy/bits.h"
#include "parallel/thread_pool.h"

using namespace alt_stream;

namespace {

// What each level does. Levels rise in time spent and fall in size.
struct LevelSetting {
  int kind;
  int modelSet;
  int tileShift;  // 0 without tiles
  bool tileCross;
  int splitEffort = 0;  // -1: plain layout only; else the effort of AltChooseSplit
  bool fewValueTrials = true;  // images of few values also try other kinds
  bool coded = false;  // residuals context-coded into stream 3
  bool match = false;  // the kind with the match (kinds 7, 8) where the match is nearly always right
  int greyModelSet = -1;  // the model set of grey images, when not modelSet
};

const LevelSetting kLevels[kAltMaxLevel + 1] = {
    {kAltKindGradient, 0, 0, false},                          // (level 0 is the default path)
    {kAltKindGradient, 0, 0, false, -1, false},               // 1
    {kAltKindGradient, 0, 0, false, -1, true, true, true},          // 2
    {kAltKindWideLeastSquares, 11, 0, false, 1, true, true, true},   // 3
    {kAltKindWideLeastSquares, 12, 0, false, 1, true, true, true},   // 4
    // Level 5's strips of 64 columns save colour images time; a grey image,
    // a third of the work per pixel, takes level 6's strips of 32, which
    // suit its one channel better (set 13 made the grey photographs of the
    // shared sets larger than level 4 does).
    {kAltKindWideLeastSquares, 13, 0, false, 1, true, true, true, 14},   // 5
    {kAltKindWideLeastSquares, 14, 0, false, 1, true, true, true},   // 6
    // Levels 7 to 9 share the two averaged models of set 4: the slower sets 9
    // and 10 were under 0.5% smaller on the shared images at 1.5 to 2 times
    // the time, which would take the best level below twice the speed of
    // the strongest peer it is meant to beat.
    {kAltKindWideLeastSquares, 15, 0, false, 1, true, true, true},   // 7
    {kAltKindWideLeastSquares, 15, 0, false, 1, true, true, true},   // 8
    {kAltKindWideLeastSquares, 15, 0, false, 1, true, true, true},   // 9
};

// Images whose channels have at most this many values also try the median
// edge detector and the context kind, at the levels that try them.
constexpr int32_t kFewValues = 64;

// The kinds with the match are used for an image whose whole pixels the
// match predicts right at least as often as wrong (drawn images); elsewhere
// it would rarely be trusted and only cost time.
constexpr int64_t kMatchHitsPerMiss = 1;
// ... and for at least one pixel in this many.
constexpr int64_t kMatchShare = 32;

}  // namespace

namespace {

// Predicts and codes the rows top ... top + rows - 1 of image as an image of
// their own: their residuals go to planes (offset to the band's first row),
// their coded bytes to out. False when memory runs out.
bool CodeBand(const AlternativeParams& params, const ChannelRange ranges[3], const Image& image, int32_t top,
              int32_t rows, uint8_t* const planes[3], std::vector<uint8_t>& out) {
  Image band;
  band.width = image.width;
  band.height = rows;
  band.colour = image.colour;
  const size_t offset = static_cast<size_t>(top) * static_cast<size_t>(image.width);
  const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(image.width);
  try {
    band.pixels.assign(image.pixels.begin() + static_cast<std::ptrdiff_t>(offset),
                       image.pixels.begin() + static_cast<std::ptrdiff_t>(offset + count));
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint8_t* const bandPlanes[3] = {planes[0] + offset, planes[1] + offset, planes[2] + offset};
  AltEncodeWalk(params, ranges, band, bandPlanes);
  return AltCodeResiduals(params, image.width, rows, bandPlanes, out);
}

// Codes the residuals of the rows top ... top + rows - 1 (already in planes)
// as those of an image of their own.
bool CodeBandResiduals(const AlternativeParams& params, int32_t width, int32_t top, int32_t rows,
                       uint8_t* const planes[3], std::vector<uint8_t>& out) {
  const size_t offset = static_cast<size_t>(top) * static_cast<size_t>(width);
  const uint8_t* const bandPlanes[3] = {planes[0] + offset, planes[1] + offset, planes[2] + offset};
  return AltCodeResiduals(params, width, rows, bandPlanes, out);
}

// Codes a large image's residuals in bands on the pool: the payload is the
// bands' lengths, then their coded bytes in order; fits tells whether it is
// within MaxPayload (else payload is left empty). False when memory runs out.
bool CodeBands(const AlternativeParams& params, const ChannelRange ranges[3], const Image& image,
               uint8_t* const planes[3], std::vector<uint8_t>& payload, bool& fits, ThreadPool* pool) {
  const int32_t bandRows = AltBandRows(image.width, image.height);
  const int32_t bands = AltBandCount(image.width, image.height);
  std::vector<std::vector<uint8_t>> codes;
  std::vector<uint8_t> ok;
  try {
    codes.resize(static_cast<size_t>(bands));
    ok.assign(static_cast<size_t>(bands), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const bool predicted = AltBandsPredicted(params.kind);
  if (!predicted) AltEncodeWalk(params, ranges, image, planes);
  ParallelFor(pool, bands, [&](int64_t b, int) {
    const int32_t top = static_cast<int32_t>(b) * bandRows;
    const int32_t rows = std::min(bandRows, image.height - top);
    std::vector<uint8_t>& code = codes[static_cast<size_t>(b)];
    const bool done = predicted ? CodeBand(params, ranges, image, top, rows, planes, code)
                                : CodeBandResiduals(params, image.width, top, rows, planes, code);
    ok[static_cast<size_t>(b)] = done ? 1 : 0;
  });
  size_t total = kBandLengthBytes * static_cast<size_t>(bands);
  for (int32_t b = 0; b < bands; ++b) {
    if (!ok[static_cast<size_t>(b)]) return false;
    total += codes[static_cast<size_t>(b)].size();
  }
  fits = static_cast<int64_t>(total) <= MaxPayload(static_cast<int64_t>(image.pixels.size()));
  if (!fits) return true;
  try {
    payload.clear();
    payload.reserve(total);
    for (const std::vector<uint8_t>& code : codes) {
      const auto length = static_cast<uint32_t>(code.size());
      for (size_t i = 0; i < kBandLengthBytes; ++i) payload.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
    for (const std::vector<uint8_t>& code : codes) payload.insert(payload.end(), code.begin(), code.end());
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Codes the channels of an image whose values are ready (compacted, or
// palette indices in all three channels when walkGrey) with a level's
// setting: chooses the parameters, writes the residual planes and rearranges
// them when the split layout is estimated smaller. bits receives the
// estimated code length of the planes. False when memory runs out.
bool CodeChannels(const Image& image, const ChannelRange ranges[3], const LevelSetting& setting, bool walkGrey,
                  AlternativeParams& params, uint8_t* const planes[3], double& bits, ThreadPool* pool) {
  const size_t pixels = image.pixels.size();
  params.kind = setting.kind;
  params.modelSet = setting.modelSet;
  params.tileShift = setting.tileShift;
  params.tileCross = setting.tileCross;
  params.grey = walkGrey;
  if (params.kind == kAltKindWideLeastSquares || params.kind == kAltKindWideMatch) {
    // The channels coded before are features of the model already.
    params.secondWeight = 0;
    params.thirdWeight = 0;
  }
  AltSizeTiles(params, image.width, image.height);
  // A large image with coded residuals is predicted and coded in bands.
  const bool banded = setting.coded && !AltUsesTiles(params) && AltBandCount(image.width, image.height) > 1;
  if (banded) {
    std::vector<uint8_t> payload;
    bool fits = false;
    params.warmCoder = true;
    if (!CodeBands(params, ranges, image, planes, payload, fits, pool)) return false;
    if (fits) {
      params.coded = true;
      params.bands = true;
      params.payload = std::move(payload);
      for (int c = 0; c < 3; ++c) std::memset(planes[c], kAltFillerByte, pixels);
      bits = 8.0 * static_cast<double>(params.payload.size() + kPayloadLengthBytes + TileBytes(params));
      return true;
    }
    // Too long: the planes are stored, predicted as one image.
    params.warmCoder = false;
    if (AltBandsPredicted(params.kind)) AltEncodeWalk(params, ranges, image, planes);
  } else if (params.tileCross) {
    // Weights per tile need every spatial prediction first; the residuals
    // then follow from them.
    std::vector<uint8_t> spatial;
    if (!TryAssign(spatial, 3 * pixels)) return false;
    AltSpatialPredictions(params, ranges, image, spatial);
    AltChooseTileCross(params, ranges, image, spatial);
    AltResidualsFromSpatial(params, ranges, image, spatial, planes);
  } else {
    AltEncodeWalk(params, ranges, image, planes);
  }
  if (setting.coded && !banded) {
    std::vector<uint8_t> payload;
    params.warmCoder = true;
    if (!AltCodeResiduals(params, image.width, image.height, planes, payload)) return false;
    if (static_cast<int64_t>(payload.size()) <= MaxPayload(static_cast<int64_t>(pixels))) {
      params.coded = true;
      params.payload = std::move(payload);
      for (int c = 0; c < 3; ++c) std::memset(planes[c], kAltFillerByte, pixels);
      bits = 8.0 * static_cast<double>(params.payload.size() + kPayloadLengthBytes + TileBytes(params));
      return true;
    }
  }
  if (walkGrey) {
    // Where most residuals are zero, the zero-zone stage would spend more on
    // describing them than the entropy coder's zero runs: the filler keeps it
    // out, and the planes stay in the plain layout.
    size_t zeros = 0;
    for (size_t i = 0; i < pixels; ++i) zeros += planes[params.order[0]][i] == 0;
    // The filler takes the place of channel 2's residuals, which must all be 0.
    params.filler = 2 * zeros >= pixels && params.order[0] != 2 &&
                    std::all_of(planes[2], planes[2] + pixels, [](uint8_t b) { return b == 0; });
  }
  bits = 0;
  if (AltChooseSplit(params, image.width, image.height, planes, setting.splitEffort, &bits) &&
      !AltSplitPlanes(params, image.width, image.height, planes))
    return false;
  if (params.filler) std::memset(planes[2], kAltFillerByte, pixels);
  bits += 8.0 * static_cast<double>(TileBytes(params));
  return true;
}

// Codes image with one level's setting: compacts it (or turns it into palette
// indices), tries the ways and settings the setting allows by their estimated
// size and writes the planes and stream 3, whose byte 0 is level.
std::unique_ptr<StreamSet> CodeWithSetting(Image& image, int level, const LevelSetting& levelSetting, ThreadPool* pool) {
  const int64_t pixels = int64_t{image.width} * image.height;

  auto set = std::make_unique<StreamSet>();
  set->count = 4;
  if (!TryAssign((*set)[3], static_cast<size_t>(pixels / 10))) return nullptr;
  for (int i = 0; i < 3; ++i)
    if (!TryAssign((*set)[i], static_cast<size_t>(pixels))) return nullptr;

  ChannelRange ranges[3];
  ComputeChannelRanges(image, ranges);
  // A colour image of at most 256 colours may also be coded as palette
  // indices; the colours are collected before the compaction changes them.
  Palette palette;
  Image indexed;
  try {
    if (image.colour && CollectPalette(image, palette, nullptr)) {
      indexed.width = image.width;
      indexed.height = image.height;
      indexed.colour = image.colour;
      indexed.pixels = image.pixels;
      IndexPixels(indexed, palette, true);
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  uint8_t valueHeader[kThreeSetsHeaderLength] = {};
  const size_t valueHeaderLength = CompactAndWriteHeader(image, ranges, valueHeader);

  // The ways to code the image: its (compacted) values, and its palette
  // indices when it has few colours; each with the level's setting, and with
  // the context kind where every channel has few values. The smallest
  // estimate wins; the first way wins ties.
  struct Way {
    Image* image;
    ChannelRange ranges[3];
    bool walkGrey;
    std::vector<uint8_t> header;
  };
  std::vector<Way> ways;
  try {
    ways.push_back({&image, {ranges[0], ranges[1], ranges[2]}, !image.colour,
                    std::vector<uint8_t>(valueHeader, valueHeader + valueHeaderLength)});
    if (!indexed.pixels.empty()) {
      Way way{&indexed, {}, true, std::vector<uint8_t>(PaletteHeaderLength(palette.count), 0)};
      ComputeChannelRanges(indexed, way.ranges);
      WritePaletteHeader(palette, way.header);
      ways.push_back(std::move(way));
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  LevelSetting contextSetting{kAltKindContext, 0, 0, false};
  contextSetting.splitEffort = levelSetting.splitEffort;
  contextSetting.coded = levelSetting.coded;
  LevelSetting gradientSetting = kLevels[kAltMinLevel];
  gradientSetting.splitEffort = levelSetting.splitEffort;
  gradientSetting.coded = levelSetting.coded;

  AlternativeParams params;
  size_t chosen = 0;
  double bestBits = 0;
  bool first = true;
  StreamSet trial;
  uint8_t* const planes[3] = {(*set)[0].data(), (*set)[1].data(), (*set)[2].data()};
  // Per way whether it takes the match.
  bool matches[2] = {false, false};
  for (size_t w = 0; w < ways.size() && levelSetting.match; ++w) {
    int64_t hits = 0, misses = 0;
    AltMatchCounts(*ways[w].image, hits, misses);
    matches[w] = hits > 0 && hits >= kMatchHitsPerMiss * misses && 4 * hits * kMatchShare >= pixels;
  }
  const auto ownSettingOf = [&](size_t w) {
    LevelSetting own = levelSetting;
    if (matches[w]) own.kind = AltWithMatch(own.kind);
    if (!ways[w].image->colour && own.greyModelSet >= 0) own.modelSet = own.greyModelSet;
    return own;
  };
  // A large image of few colours: the two ways are first rated on a band of
  // rows with the level's own setting, and only the smaller is coded whole.
  size_t onlyWay = ways.size();
  if (ways.size() == 2 && pixels > kAltTrialAllPixels && levelSetting.kind != kAltKindGradient) {
    const int32_t rows = std::min(image.height, std::max(kAltBandMinRows, image.height / kAltBandShare));
    const int32_t top = (image.height - rows) / 2;
    const size_t bandPixels = static_cast<size_t>(rows) * static_cast<size_t>(image.width);
    std::vector<uint8_t> bandPlanes;
    if (!TryAssign(bandPlanes, 3 * bandPixels)) return nullptr;
    uint8_t* const out[3] = {bandPlanes.data(), bandPlanes.data() + bandPixels, bandPlanes.data() + 2 * bandPixels};
    double bandBits[2] = {0, 0};
    for (size_t w = 0; w < 2; ++w) {
      Image band;
      band.width = image.width;
      band.height = rows;
      band.colour = ways[w].image->colour;
      try {
        const auto from = ways[w].image->pixels.begin() + static_cast<std::ptrdiff_t>(int64_t{top} * image.width);
        band.pixels.assign(from, from + static_cast<std::ptrdiff_t>(bandPixels));
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      AlternativeParams rated;
      if (!CodeChannels(band, ways[w].ranges, ownSettingOf(w), ways[w].walkGrey, rated, out, bandBits[w], pool)) return nullptr;
      bandBits[w] += 8.0 * static_cast<double>(ways[w].header.size());
    }
    onlyWay = bandBits[1] < bandBits[0] ? 1 : 0;
  }
  for (size_t w = 0; w < ways.size(); ++w) {
    if (onlyWay < ways.size() && w != onlyWay) continue;
    const Way& way = ways[w];
    const LevelSetting ownSetting = ownSettingOf(w);
    LevelSetting wayGradient = gradientSetting;
    if (matches[w]) wayGradient.kind = AltWithMatch(wayGradient.kind);
    // Images of few values (graphics, small palettes) also try the median
    // edge detector, where the stronger models may learn too slowly, and the
    // context kind.
    int32_t values = 0;
    for (const ChannelRange& r : way.ranges) values = std::max(values, r.modulus);
    const LevelSetting* settings[3] = {&ownSetting, nullptr, nullptr};
    if (levelSetting.fewValueTrials && values <= kFewValues && levelSetting.kind != kAltKindGradient)
      settings[1] = &wayGradient;
    if (levelSetting.fewValueTrials && values <= kAltContextMaxValues) settings[2] = &contextSetting;
    for (const LevelSetting* setting : settings) {
      if (!setting) continue;
      AlternativeParams candidate;
      double bits = 0;
      if (first) {
        if (!CodeChannels(*way.image, way.ranges, *setting, way.walkGrey, candidate, planes, bits, pool)) return nullptr;
      } else {
        for (int i = 0; i < 3; ++i)
          if (trial[i].size() != static_cast<size_t>(pixels) && !TryAssign(trial[i], static_cast<size_t>(pixels))) return nullptr;
        uint8_t* const trialPlanes[3] = {trial[0].data(), trial[1].data(), trial[2].data()};
        if (!CodeChannels(*way.image, way.ranges, *setting, way.walkGrey, candidate, trialPlanes, bits, pool)) return nullptr;
      }
      bits += 8.0 * static_cast<double>(way.header.size());
      if (first || bits < bestBits) {
        if (!first) {
          // The trial's planes become the set's; the set's buffers take the
          // next trial.
          for (int i = 0; i < 3; ++i) std::memcpy((*set)[i].data(), trial[i].data(), static_cast<size_t>(pixels));
        }
        params = std::move(candidate);
        chosen = w;
        bestBits = bits;
      }
      first = false;
    }
  }
  if (ways[chosen].image != &image) {
    // The image leaves as its indices, so that the file's range bytes are
    // those of the indices.
    image.pixels = std::move(ways[chosen].image->pixels);
    image.stats.reset();
    image.statsValid = 0;
  }
  const std::vector<uint8_t>& header = ways[chosen].header;

  std::vector<uint8_t>& aux = (*set)[3];
  const size_t paramsAt = header.size();
  const size_t tilesAt = paramsAt + kParamBytes + (params.split ? kSplitBytes : 0);
  const size_t recordEnd = tilesAt + static_cast<size_t>(TileBytes(params));
  const size_t needed = recordEnd + (params.coded ? kPayloadLengthBytes + params.payload.size() : 0);
  if (needed > aux.size()) {
    // Small images: the record does not fit in a tenth of the pixels.
    if (!TryAssign(aux, needed)) return nullptr;
  }
  std::memcpy(aux.data(), header.data(), header.size());
  aux[0] = static_cast<uint8_t>(level);
  aux[paramsAt + kParamFlags] = static_cast<uint8_t>(kFlagRevision | (image.colour ? kFlagColour : 0) |
                                                     (params.split ? kFlagSplit : 0) | (params.filler ? kFlagFiller : 0) |
                                                     (params.coded ? kFlagCoded : 0) | (params.coded && params.bands ? kFlagBands : 0) |
                                                     (params.coded && params.warmCoder ? kFlagWarmCoder : 0));
  if (params.split) {
    uint8_t* t = aux.data() + paramsAt + kParamBytes;
    t[0] = static_cast<uint8_t>(params.splitLow & 0xFF);
    t[1] = static_cast<uint8_t>(params.splitLow >> 8);
    t[2] = static_cast<uint8_t>(params.splitHigh & 0xFF);
    t[3] = static_cast<uint8_t>(params.splitHigh >> 8);
  }
  aux[paramsAt + kParamOrder] = PackChannelOrder(params.order);
  aux[paramsAt + kParamKind] = static_cast<uint8_t>(params.kind);
  aux[paramsAt + kParamTileShift] = static_cast<uint8_t>(params.tileShift);
  aux[paramsAt + kParamTileCross] = params.tileCross ? 1 : 0;
  aux[paramsAt + kParamSecond] = static_cast<uint8_t>(params.secondWeight);
  aux[paramsAt + kParamThird] = static_cast<uint8_t>(params.thirdWeight);
  aux[paramsAt + kParamModelSet] = static_cast<uint8_t>(params.modelSet);
  WriteTileBits(params, std::span<uint8_t>(aux.data() + tilesAt, recordEnd - tilesAt));
  if (params.coded) {
    const auto length = static_cast<uint32_t>(params.payload.size());
    for (size_t i = 0; i < kPayloadLengthBytes; ++i) aux[recordEnd + i] = static_cast<uint8_t>(length >> (8 * i));
    std::memcpy(aux.data() + recordEnd + kPayloadLengthBytes, params.payload.data(), params.payload.size());
  }
  return set;
}

bool ValidInput(const Image& image, int level) {
  if (level < kAltMinLevel || level > kAltMaxLevel) return false;
  if (image.width <= 0 || image.height <= 0) return false;
  return static_cast<int64_t>(image.pixels.size()) == int64_t{image.width} * image.height;
}

}  // namespace

bool AltSameCoding(int a, int b) {
  const LevelSetting& x = kLevels[a];
  const LevelSetting& y = kLevels[b];
  return x.kind == y.kind && x.modelSet == y.modelSet && x.tileShift == y.tileShift && x.tileCross == y.tileCross &&
         x.splitEffort == y.splitEffort && x.fewValueTrials == y.fewValueTrials && x.coded == y.coded && x.match == y.match &&
         x.greyModelSet == y.greyModelSet;
}

std::unique_ptr<StreamSet> AlternativeDecorrelateOwn(Image& image, int level, ThreadPool* pool) {
  if (!ValidInput(image, level)) return nullptr;
  return CodeWithSetting(image, level, kLevels[level], pool);
}
