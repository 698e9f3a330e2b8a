// Prediction model of the alternative decorrelation path, shared by its
// encoder and its decoder: the choices a level makes (spatial predictor kind,
// tiles, cross-channel weights), the per-pixel predictions, and the one raster
// walk that either turns pixels into residuals or residuals back into pixels.
//
// Every channel is predicted in two steps. The spatial prediction S comes from
// the channel's own causal neighbours (a fixed rule, a predictor chosen per
// tile, or a blend of sub-predictors weighted by their recent errors). For the
// second and third channel of the coding order, the differences d = X - S of
// the channels already coded at the same pixel are then added with small
// weights in quarters. The sum is limited to the channel's values and the
// residual is folded into the channel's window.
#pragma once

#include <cstdint>
#include <vector>

#include "decorrelation/channel_range.h"
#include "image/image.h"

// Spatial predictor kinds.
inline constexpr int kAltKindGradient = 0;   // median edge detector (clamped gradient)
inline constexpr int kAltKindTile = 1;       // one predictor of the bank per tile
inline constexpr int kAltKindBlend = 2;      // error-weighted blend of sub-predictors
inline constexpr int kAltKindLeastSquares = 3;  // least squares over recent pixels of the strip
inline constexpr int kAltKindWideLeastSquares = 4;  // least squares over ten neighbours and the channels coded before
inline constexpr int kAltKindContext = 5;  // most frequent value after the same neighbours (few values)
// Kind 6 is the fast level's own.
// Kinds 7 and 8 are kinds 4 and 0 with the match: where the six pixels
// around a pixel were seen together before, the pixel that followed them
// then predicts it.
inline constexpr int kAltKindWideMatch = 7;
inline constexpr int kAltKindGradientMatch = 8;
inline constexpr int kAltKindCount = 9;
// The kind of a kind with the match, and the other way round.
constexpr int AltWithMatch(int kind) {
  return kind == kAltKindWideLeastSquares ? kAltKindWideMatch : kind == kAltKindGradient ? kAltKindGradientMatch : kind;
}
constexpr int AltWithoutMatch(int kind) {
  return kind == kAltKindWideMatch ? kAltKindWideLeastSquares : kind == kAltKindGradientMatch ? kAltKindGradient : kind;
}
// Whether this decoder knows a kind value.
constexpr bool AltKnownKind(int kind) { return kind >= 0 && kind < kAltKindCount && kind != 6; }

// The match of kinds 7 and 8: a table of 2^b slots, b the least
// number from kAltMatchMinBits up to kAltMatchMaxBits with 2^b >= 2 * pixels.
// A slot holds a 32-bit check, a pixel and a count.
inline constexpr int kAltMatchMinBits = 10;
inline constexpr int kAltMatchMaxBits = 22;
// A slot's pixel predicts once the neighbourhood has been followed by it at
// least this many times in a row.
inline constexpr int kAltMatchMinCount = 1;
inline constexpr int kAltMatchMaxCount = 255;
// The match predicts a channel only while it has come nearer the values than
// the kind's own estimate at least as often as not, counted per coding
// position and slot count (1, 2, 3, 4 or more) where the two differed; the
// counts are halved when their sum reaches the limit.
inline constexpr int kAltMatchBuckets = 4;
inline constexpr int kAltMatchTallyLimit = 256;
// The neighbour choice of kinds 7 and 8 halves a pattern's error sums (and
// its count) when the count of its pixels reaches this.
inline constexpr uint32_t kAltChoiceCountLimit = 256;

// The residual coder with warm-up (flag kFlagWarmCoder): the largest shifts
// of its fast and slow estimates.
inline constexpr int kAltWarmFastShift = 6;
inline constexpr int kAltWarmSlowShift = 9;

// The context kind: a channel of at most kAltContextMaxValues values (after
// compaction) is predicted by the value that most often followed the same
// neighbours before. With b bits per value (2^b >= values), the context is
// made of the first min(10, kAltContextBits / b) of W, N, NW, NE, WW, NN,
// NNE, NWW, NNW, NEE, each as value - minimum, b bits apiece from bit 0. A
// context's counts are halved when one reaches kAltContextCountLimit. Other
// channels use the median edge detector.
inline constexpr int kAltContextMaxValues = 16;
inline constexpr int kAltContextBits = 12;
inline constexpr int kAltContextCountLimit = 255;
inline constexpr int kAltOwnNeighbours = 10;

// Predictors a tile may name: the 31 fixed ones of the bank, then the median
// edge detector; with tile model set 1 or more also the blend of set 1 (32),
// with set 2 also least squares of set 0 (33), with set 3 least squares of
// set 1 as 33 instead.
inline constexpr int kAltTilePredictors = 32;
inline constexpr int kAltMedianPredictor = 31;
inline constexpr int kAltBlendPredictor = 32;
inline constexpr int kAltLeastSquaresPredictor = 33;
inline constexpr int kAltTileSets = 4;
inline constexpr int kAltTileBlendSet = 1;
constexpr int AltTileLeastSquaresSet(int modelSet) { return modelSet == 3 ? 1 : 0; }
constexpr int AltTilePredictorCount(int modelSet) { return kAltTilePredictors + (modelSet >= 1) + (modelSet >= 2); }
constexpr int AltTilePredictorBits(int modelSet) { return modelSet == 0 ? 5 : 6; }

// Model sets. Blend: 0 uses four sub-predictors, 1 six. Least squares: 0
// uses the neighbours W, N, NW, NE, 1 also WW, NN, 2 also NNE.
inline constexpr int kAltBlendSets = 2;
inline constexpr int kAltLeastSquaresSets = 3;
int AltBlendSubPredictors(int modelSet);
int AltLeastSquaresFeatures(int modelSet);

// Model sets of the wide least squares: the strip width, the decay of the
// sums, how often (in columns) the weights are solved again and the sums
// decayed, and the features: the first `own` of the channel's ten own
// neighbours, then the first cross[k - 1] of the channels coded before (the
// channel at coding position k = 1 has five, at k = 2 ten).
struct AltWideSetting {
  int32_t strip;
  double decay;
  int32_t interval;
  int partner;  // -1, or a model set without partner and with the same features whose estimate is averaged in
  int own = 10;
  int cross[2] = {5, 10};
  bool bias = false;  // the estimate is bias-corrected (BiasState)
  constexpr int Features(int k) const { return own + (k == 0 ? 0 : cross[k - 1]); }
};
// The bias correction: gradient g = |W - NW| + |N - NW| + |N - NE| in classes
// cut at these bounds; each mean moves by this share of its distance to a
// new error.
inline constexpr int kAltBiasGradientClasses = 5;
inline constexpr int32_t kAltBiasGradientBounds[kAltBiasGradientClasses - 1] = {2, 6, 16, 40};
inline constexpr double kAltBiasRate = 1.0 / 32;
// Strip widths and intervals are powers of two.
inline constexpr int kAltWideSets = 16;
inline constexpr AltWideSetting kAltWideSettings[kAltWideSets] = {
    {32, 0.85, 32, -1},
    {64, 0.9, 32, -1},
    {32, 0.96, 8, -1},
    {64, 0.95, 16, -1},
    {32, 0.85, 32, 1},
    {32, 0.96, 8, 3},
    {64, 0.72, 64, -1},
    {32, 0.85, 32, -1, 4, {2, 4}},
    {32, 0.85, 32, -1, 6, {3, 6}},
    {16, 0.85, 16, 1},
    {16, 0.9, 8, 3},
    // Sets 11 to 15: sets 7, 8, 6, 0 and 4 with the bias correction.
    {32, 0.85, 32, -1, 4, {2, 4}, true},
    {32, 0.85, 32, -1, 6, {3, 6}, true},
    {64, 0.72, 64, -1, 10, {5, 10}, true},
    {32, 0.85, 32, -1, 10, {5, 10}, true},
    {32, 0.85, 32, 1, 10, {5, 10}, true},
};
constexpr bool AltWideSettingsArePowersOfTwo() {
  for (const AltWideSetting& s : kAltWideSettings)
    if (s.strip <= 0 || (s.strip & (s.strip - 1)) != 0 || s.interval <= 0 || (s.interval & (s.interval - 1)) != 0) return false;
  return true;
}
constexpr bool AltWideFeaturesFit() {
  for (const AltWideSetting& s : kAltWideSettings) {
    if (s.own < 1 || s.own > 10 || s.cross[0] < 0 || s.cross[0] > 5 || s.cross[1] < 0 || s.cross[1] > 10) return false;
    if (s.partner >= 0) {
      const AltWideSetting& p = kAltWideSettings[s.partner];
      if (p.partner >= 0 || p.bias || p.own != s.own || p.cross[0] != s.cross[0] || p.cross[1] != s.cross[1]) return false;
    }
  }
  return true;
}
static_assert(AltWideFeaturesFit());
// The walks have code for these feature counts (own, cross 1, cross 2) only.
constexpr bool AltWideShapesKnown() {
  for (const AltWideSetting& s : kAltWideSettings) {
    const bool full = s.own == 10 && s.cross[0] == 5 && s.cross[1] == 10;
    const bool small = s.own == 6 && s.cross[0] == 3 && s.cross[1] == 6;
    const bool tiny = s.own == 4 && s.cross[0] == 2 && s.cross[1] == 4;
    if (!full && !small && !tiny) return false;
  }
  return true;
}
static_assert(AltWideShapesKnown());
static_assert(AltWideSettingsArePowersOfTwo());

// Tile sides are 1 << shift pixels.
inline constexpr int kAltMinTileShift = 3;
inline constexpr int kAltMaxTileShift = 8;

// Cross-channel weights, in quarters. The second channel adds
// (w * d_first + 2) >> 2; the third (a * d_first + b * d_second + 2) >> 2.
inline constexpr int kAltSecondWeights = 5;
inline constexpr int kAltSecondWeightBits = 3;
inline constexpr int kAltSecondWeight[kAltSecondWeights] = {0, 1, 2, 3, 4};
inline constexpr int kAltThirdWeights = 8;
inline constexpr int kAltThirdWeightBits = 3;
inline constexpr int kAltThirdWeight[kAltThirdWeights][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 2}, {2, 0}, {3, 1}, {1, 3}, {0, 2}};

// Every choice the encoder made, as stream 3 records it.
struct AlternativeParams {
  int order[3] = {1, 0, 2};  // coding order of the channels: first, second, third
  bool grey = false;        // the image's three channels are equal
  bool split = false;       // residual planes in the split layout (alternative_layout.h)
  bool filler = false;      // grey walk only: plane 2 holds no residuals and is filled with kAltFillerByte
  bool coded = false;       // residuals context-coded into stream 3 (alternative_coder.h); the planes hold fillers
  std::vector<uint8_t> payload;  // coded: the coded residuals
  bool bands = false;       // coded: in bands of AltBandRows rows, each predicted and coded on its own
  bool warmCoder = false;   // coded: the residual coder's models warm up by counts (alternative_coder_contexts.h)
  uint16_t splitLow = 0, splitHigh = 0;  // activity thresholds of the split layout
  int kind = kAltKindGradient;
  int modelSet = 0;         // variant of the kind (blend, least squares, tile predictors)
  int tileShift = 0;        // 0: no tiles; else kAltMinTileShift .. kAltMaxTileShift
  bool tileCross = false;   // cross weights per tile, else secondWeight / thirdWeight for all
  int secondWeight = 4;     // index into kAltSecondWeight
  int thirdWeight = 1;      // index into kAltThirdWeight
  int32_t tilesX = 0, tilesY = 0;
  // Per tile in raster order of tiles, when tiles are used.
  std::vector<uint8_t> tilePredictor;  // kind kAltKindTile
  std::vector<uint8_t> tileSecond;     // tileCross
  std::vector<uint8_t> tileThird;      // tileCross
};

// Byte of every cell of plane 2 with the filler. A plane without zeros
// keeps the zero-zone stage, which looks for cells that are zero in all three
// planes, from describing the zeros of the one plane that carries residuals:
// the entropy coder's zero runs code them in fewer bits.
inline constexpr uint8_t kAltFillerByte = 1;

// Whether the parameters need a tile grid.
inline bool AltUsesTiles(const AlternativeParams& p) { return p.kind == kAltKindTile || p.tileCross; }

// Sets tilesX, tilesY for the image size and the tile shift, and sizes the
// per-tile arrays (filled with the image-wide defaults).
void AltSizeTiles(AlternativeParams& params, int32_t width, int32_t height);

// The causal neighbours of a pixel in one channel. Outside the image they are
// replaced: in row 0 everything above is W; in column 0 W and NW are N (and
// WW is W); NE is N in the last column; WW, NN and NNE fall back to W, N and
// NE. Pixel (0, 0) sees the middle of the channel's values everywhere.
struct AltNeighbours {
  int32_t w, n, nw, ne, ww, nn, nne;
};

// Neighbours of channel c at (x, y) from the pixels (three bytes each,
// width per row) that are already known.
AltNeighbours AltGetNeighbours(const uint8_t* pixels, int32_t width, int32_t x, int32_t y, int c,
                               const ChannelRange& range);

// Median edge detector: min(W, N) when NW >= max(W, N), max(W, N) when
// NW <= min(W, N), else W + N - NW; that is W + N - NW limited to
// min(W, N) .. max(W, N), computed without branches.
constexpr int32_t AltMedian(int32_t w, int32_t n, int32_t nw) {
  const int32_t lo = w < n ? w : n;
  const int32_t hi = w < n ? n : w;
  const int32_t p = w + n - nw;
  return p < lo ? lo : p > hi ? hi : p;
}

// The ten neighbours W, N, NW, NE, WW, NN, NNE, NWW, NNW, NEE of channel c
// at (x, y), nb being the first seven; NWW (x - 2, y - 1), NNW (x - 1, y - 2)
// and NEE (x + 2, y - 1) only when x >= 2, y >= 2 and x + 2 < width, else
// NW, NN and NE.
void AltOwnNeighbours(const uint8_t* pixels, int32_t width, int32_t x, int32_t y, int c, const AltNeighbours& nb,
                      int32_t out[kAltOwnNeighbours]);

// Spatial prediction by tile predictor p (0 .. 31), within the channel's values.
int32_t AltTilePrediction(int p, const AltNeighbours& nb, const ChannelRange& range);

// Limits a prediction to minValue .. maxValue of the channel.
constexpr int32_t AltLimit(const ChannelRange& range, int32_t p) {
  if (p < range.minValue) return range.minValue;
  if (p > range.maxValue) return range.maxValue;
  return p;
}

// Final prediction of the channel at coding position k (0, 1, 2) from its
// spatial prediction s and the differences d0, d1 of the channels coded before
// it at the same pixel.
inline int32_t AltCrossPrediction(const ChannelRange& range, int k, int32_t s, int32_t d0, int32_t d1, int second,
                                  int third) {
  if (k == 0) return s;
  if (k == 1) return AltLimit(range, s + ((kAltSecondWeight[second] * d0 + 2) >> 2));
  return AltLimit(range, s + ((kAltThirdWeight[third][0] * d0 + kAltThirdWeight[third][1] * d1 + 2) >> 2));
}

// Value from a prediction in the channel's values and a residual byte read as
// a signed number: the value of the channel congruent to their sum.
int32_t AltRebuildValue(const ChannelRange& range, int32_t prediction, int32_t residual);

// Encoding: writes the residual of every pixel and channel into planes[c]
// (row-major, two's complement) from the image's pixels.
void AltEncodeWalk(const AlternativeParams& params, const ChannelRange ranges[3], const Image& image,
                   uint8_t* const planes[3]);

// Decoding: rebuilds the pixels of image (width and height set, pixels
// allocated) from the planes. Values always stay in their channel's range.
void AltDecodeWalk(const AlternativeParams& params, const ChannelRange ranges[3], Image& image,
                   const uint8_t* const planes[3]);

// The same in place: pixels (three bytes each, width * height of them) hold
// the residuals, channel c's in byte c, and are rebuilt pixel by pixel (the
// walk reads only pixels rebuilt before).
void AltDecodeWalkInPlace(const AlternativeParams& params, const ChannelRange ranges[3], uint8_t* pixels, int32_t width,
                          int32_t height);

// Puts the residual planes (width * height bytes each, plane c = channel c)
// into the pixels of image, channel c's residual in byte c, as the walk in
// place takes them; a null plane stands for residuals of 0.
void AltSpreadResiduals(const uint8_t* const planes[3], Image& image);

// Spatial predictions of every pixel and channel (three bytes per pixel, in
// channel order 0, 1, 2), as the walk computes them; for the encoder's choice
// of per-tile cross weights.
void AltSpatialPredictions(const AlternativeParams& params, const ChannelRange ranges[3], const Image& image,
                           std::vector<uint8_t>& out);

// Encoder: how often the match of kinds 7 and 8 predicts a whole
// pixel of the image right (hits) and wrong (misses), over every fourth row
// from row 2 (the match learning from those rows alone).
void AltMatchCounts(const Image& image, int64_t& hits, int64_t& misses);
