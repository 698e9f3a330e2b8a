// The alternative path's predictors and the decoding walk.
#include "alternative/alternative_model.h"

#include "alternative/alternative_walk_model.h"

using namespace alt_model;

// Supplies the per-pixel steps of prediction and the entry to decoding. Neighbours are gathered
// from pixels already known, a prediction is formed from them, and a residual added to it is
// brought back into the channel's range. AltSizeTiles reads the kind, tile shift and default
// weights, so these must be set before it runs.
int AltBlendSubPredictors(int modelSet) { return modelSet == 0 ? 4 : 6; }

int AltLeastSquaresFeatures(int modelSet) { return modelSet == 0 ? 4 : modelSet == 1 ? 6 : 7; }

void AltSizeTiles(AlternativeParams& params, int32_t width, int32_t height) {
  // Cleared before the early return, so a repeated call after the kind or tileCross changed leaves
  // no entries of an earlier grid.
  params.tilePredictor.clear();
  params.tileSecond.clear();
  params.tileThird.clear();
  if (!AltUsesTiles(params)) {
    params.tilesX = params.tilesY = 0;
    return;
  }
  const int32_t side = int32_t{1} << params.tileShift;
  // Rounds up so a partial tile at the edge counts: width 100 with shift 5 gives 131 >> 5 = 4
  // tiles, the last 4 pixels wide.
  params.tilesX = (width + side - 1) >> params.tileShift;
  params.tilesY = (height + side - 1) >> params.tileShift;
  const size_t count = static_cast<size_t>(params.tilesX) * static_cast<size_t>(params.tilesY);
  if (params.kind == kAltKindTile) params.tilePredictor.assign(count, kAltMedianPredictor);
  if (params.tileCross) {
    // These are indices into the weight tables, not weights in quarters.
    params.tileSecond.assign(count, static_cast<uint8_t>(params.secondWeight));
    params.tileThird.assign(count, static_cast<uint8_t>(params.thirdWeight));
  }
}

AltNeighbours AltGetNeighbours(const uint8_t* pixels, int32_t width, int32_t x, int32_t y, int c, const ChannelRange& range) {
  const size_t stride = 3 * static_cast<size_t>(width);
  const uint8_t* here = pixels + static_cast<size_t>(y) * stride + 3 * static_cast<size_t>(x) + static_cast<size_t>(c);
  AltNeighbours nb;
  if (y == 0) {
    const int32_t w = x > 0 ? here[-3] : range.minValue + ((range.maxValue - range.minValue) >> 1);
    nb.w = nb.n = nb.nw = nb.ne = nb.nn = nb.nne = w;
    nb.ww = x > 1 ? here[-6] : w;
    return nb;
  }
  const uint8_t* up = here - stride;
  nb.n = up[0];
  nb.ne = x + 1 < width ? up[3] : nb.n;
  if (x > 0) {
    nb.w = here[-3];
    nb.nw = up[-3];
    nb.ww = x > 1 ? here[-6] : nb.w;
  } else {
    nb.w = nb.nw = nb.ww = nb.n;
  }
  if (y > 1) {
    const uint8_t* up2 = up - stride;
    nb.nn = up2[0];
    nb.nne = x + 1 < width ? up2[3] : nb.nn;
  } else {
    nb.nn = nb.n;
    nb.nne = nb.ne;
  }
  return nb;
}

void AltOwnNeighbours(const uint8_t* pixels, int32_t width, int32_t x, int32_t y, int c, const AltNeighbours& nb,
                      int32_t out[kAltOwnNeighbours]) {
  ForOwnNeighbours(pixels, width, x, y, c, nb, [out](int i, int32_t v) { out[i] = v; });
}

int32_t AltTilePrediction(int p, const AltNeighbours& nb, const ChannelRange& range) {
  if (p == kAltMedianPredictor) return AltMedian(nb.w, nb.n, nb.nw);
  int32_t all[kFixedPredictorCount];
  FixedPredictions(nb.w, nb.nw, nb.n, nb.ne, range.minValue, range.maxValue, all);
  return all[p];
}

int32_t AltRebuildValue(const ChannelRange& range, int32_t prediction, int32_t residual) {
  int32_t v = prediction + residual;
  // One step of the modulus usually suffices: with values 0 to 255 and modulus 256, 250 + 10 = 260
  // becomes 4.
  if (v < range.minValue) v += range.modulus;
  if (v > range.maxValue) v -= range.modulus;
  // A narrow range can need more than one step: with values 10 to 19 and modulus 10, 12 + 100 only
  // drops to 102.
  if (v < range.minValue || v > range.maxValue) return ReconstructValue(range, prediction, residual);
  return v;
}

void AltSpreadResiduals(const uint8_t* const planes[3], Image& image) {
  const size_t pixels = image.pixels.size();
  for (int c = 0; c < 3; ++c) {
    const uint8_t* plane = planes[c];
    if (!plane) {
      for (size_t i = 0; i < pixels; ++i) image.pixels[i].c[c] = 0;
    } else {
      for (size_t i = 0; i < pixels; ++i) image.pixels[i].c[c] = plane[i];
    }
  }
}

void AltDecodeWalk(const AlternativeParams& params, const ChannelRange ranges[3], Image& image, const uint8_t* const planes[3]) {
  AltSpreadResiduals(planes, image);
  AltDecodeWalkInPlace(params, ranges, reinterpret_cast<uint8_t*>(image.pixels.data()), image.width, image.height);
}

void AltDecodeWalkInPlace(const AlternativeParams& params, const ChannelRange ranges[3], uint8_t* pixels, int32_t width,
                          int32_t height) {
  WalkAnyKind<WalkMode::kDecode>(params, ranges, pixels, width, height, nullptr, nullptr);
}
