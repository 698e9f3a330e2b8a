// The decoder's adaptive rebuild over several strips side by side, compiled
// once per instruction set and chosen at run time. The strips lie in
// different rows (a diagonal of a band), so none needs another's result
// except the one neighbour RebuildStripLanes allows. A pixel's sums depend on
// the pixel before it, so the lanes step column by column: the solves of all
// lanes and channels (adaptive_solve-inl.h, bit for bit the scalar solve),
// then each lane's prediction and value, then the sums of all lanes.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "decorrelation/reconstruct_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <cstddef>
#include <cstdint>

#include "decorrelation/adaptive_solve-inl.h"
#include "decorrelation/adaptive_strips.h"
#include "decorrelation/geometry.h"
#include "decorrelation/predictor_bank.h"
#include "decorrelation/simd_dispatch.h"

HWY_BEFORE_NAMESPACE();
namespace rwc_simd {
namespace HWY_NAMESPACE {

// Columns of the row above that a strip's pixels read: slot q is column
// x - 1 + q, q = 0 ... 13 (NW at q = i, N at i + 1, NE at i + 2 for the
// pixel at column i of the strip).
constexpr int kAboveSlots = kStripWidth + 2;

void RebuildStripLanesKernel(const RebuildLane* lanes, int count, int32_t width, const ChannelRange* ranges,
                             const int* order, int channels) {
  const hn::CappedTag<int32_t, L> di;
  using VI = hn::Vec<decltype(di)>;
  const int step = static_cast<int>(hn::Lanes(di));
  const size_t w = static_cast<size_t>(width);
  // Lanes from count on stay zero: their solves give 0 and are not used.
  HWY_ALIGN int32_t S[3][10][L] = {};
  HWY_ALIGN int32_t T[3][4][L] = {};
  HWY_ALIGN int32_t above[3][kAboveSlots][L] = {};
  HWY_ALIGN int32_t west[3][L] = {};
  HWY_ALIGN int32_t value[3][L] = {};
  HWY_ALIGN LaneSums before[3];
  HWY_ALIGN int32_t p[3][L] = {};
  int32_t residual[kStripWidth][3][L];
  bool adaptive[kStripWidth] = {};
  for (int l = 0; l < count; ++l) {
    const RebuildLane& lane = lanes[l];
    const Pixel* row = lane.row + lane.x;
    const Pixel* up = row - w;
    for (int c = 0; c < channels; ++c) {
      for (int e = 0; e < 10; ++e) S[c][e][l] = lane.sums->s[c][e];
      for (int e = 0; e < 4; ++e) T[c][e][l] = lane.sums->t[c][e];
      // The last slot's pixel may be another lane's first: read after it.
      for (int q = 0; q + 1 < kAboveSlots; ++q) above[c][q][l] = up[q - 1].c[c];
      west[c][l] = row[-1].c[c];
    }
    const ChannelRange& second = ranges[order[1]];
    const ChannelRange& third = ranges[order[2]];
    for (int i = 0; i < kStripWidth; ++i) {
      int32_t r[3] = {static_cast<int8_t>(row[i].c[0]), static_cast<int8_t>(row[i].c[1]),
                      static_cast<int8_t>(row[i].c[2])};
      if (lane.k) {
        const TransformedPair t = InverseTransform(r[order[0]], r[order[1]], r[order[2]], *lane.k, second, third);
        r[order[1]] = t.w;
        r[order[2]] = t.x;
      }
      for (int c = 0; c < 3; ++c) residual[i][c][l] = r[c];
      adaptive[i] = adaptive[i] || lane.predictor[i] == kAdaptivePredictor;
    }
  }
  for (int i = 0; i < kStripWidth; ++i) {
    if (i + 2 == kAboveSlots - 1)
      for (int l = 0; l < count; ++l)
        for (int c = 0; c < channels; ++c)
          above[c][kAboveSlots - 1][l] = (lanes[l].row + lanes[l].x - w)[kAboveSlots - 2].c[c];
    if (adaptive[i]) {
      SolveJob jobs[3];
      for (int c = 0; c < channels; ++c) {
        for (int l0 = 0; l0 < L; l0 += step) {
          for (int e = 0; e < 10; ++e) hn::Store(hn::ShiftRight<4>(hn::Load(di, S[c][e] + l0)), di, before[c].s[e] + l0);
          for (int e = 0; e < 4; ++e) hn::Store(hn::ShiftRight<4>(hn::Load(di, T[c][e] + l0)), di, before[c].t[e] + l0);
        }
        jobs[c] = SolveJob{&before[c], west[c], above[c][i], above[c][i + 1], above[c][i + 2], p[c]};
      }
      if (channels == 3) {
        SolveLanes<3>(jobs);
      } else {
        SolveLanes<1>(jobs);
      }
    }
    for (int l = 0; l < count; ++l) {
      const int predictor = lanes[l].predictor[i];
      Pixel& pixel = lanes[l].row[lanes[l].x + i];
      for (int c = 0; c < channels; ++c) {
        const int32_t prediction =
            predictor == kAdaptivePredictor
                ? p[c][l]
                : FixedPrediction(predictor, west[c][l], above[c][i][l], above[c][i + 1][l], above[c][i + 2][l],
                                  ranges[c].minValue, ranges[c].maxValue);
        const int32_t v = ReconstructValue(ranges[c], prediction, residual[i][c][l]);
        pixel.c[c] = static_cast<uint8_t>(v);
        value[c][l] = v;
      }
    }
    // The sums after the pixel, each decayed by a sixteenth.
    for (int c = 0; c < channels; ++c) {
      for (int l0 = 0; l0 < L; l0 += step) {
        const VI v[4] = {hn::Load(di, west[c] + l0), hn::Load(di, above[c][i] + l0), hn::Load(di, above[c][i + 1] + l0),
                         hn::Load(di, above[c][i + 2] + l0)};
        const VI x = hn::Load(di, value[c] + l0);
        for (int a = 0; a < 4; ++a) {
          VI t = hn::Load(di, T[c][a] + l0);
          hn::Store(hn::Add(hn::Sub(t, hn::ShiftRight<4>(t)), hn::Mul(v[a], x)), di, T[c][a] + l0);
          for (int b = a; b < 4; ++b) {
            int32_t* e = S[c][kTri[a][b]] + l0;
            const VI s = hn::Load(di, e);
            hn::Store(hn::Add(hn::Sub(s, hn::ShiftRight<4>(s)), hn::Mul(v[a], v[b])), di, e);
          }
        }
        hn::Store(x, di, west[c] + l0);
      }
    }
  }
  for (int l = 0; l < count; ++l)
    for (int c = 0; c < channels; ++c) {
      for (int e = 0; e < 10; ++e) lanes[l].sums->s[c][e] = S[c][e][l];
      for (int e = 0; e < 4; ++e) lanes[l].sums->t[c][e] = T[c][e][l];
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace rwc_simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace rwc_simd {
// The copies of the kernel, one per compiled target.
const SimdCopy<decltype(HWY_STATIC_DISPATCH(RebuildStripLanesKernel))> kRebuildStripLanesCopies[] =
    RWC_SIMD_COPIES(RebuildStripLanesKernel);
}  // namespace rwc_simd

void RebuildStripLanes(const RebuildLane* lanes, int count, int32_t width, const ChannelRange ranges[3],
                       const int order[3], int channels) {
  ChooseSimdCopy(rwc_simd::kRebuildStripLanesCopies)(lanes, count, width, ranges, order, channels);
}
#endif  // HWY_ONCE
