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

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "decorrelation/adaptive_solve-inl.h"
#include "decorrelation/adaptive_strips.h"
#include "decorrelation/channel_range-inl.h"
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

// A predictor's formula in one word: the four weights plus 8 in four bits
// each, the shift in bits 16 and 17, then flags for a limited sum, the vote
// and the adaptive predictor.
constexpr int32_t kLimitedBit = 1 << 18, kVoteBit = 1 << 19, kAdaptiveBit = 1 << 20;
struct PredictorWords {
  int32_t word[kPredictorCount];
};
constexpr PredictorWords MakePredictorWords() {
  PredictorWords out{};
  for (int p = 0; p < kLinearPredictorCount; ++p) {
    const LinearPredictor& f = kLinearPredictors[p];
    out.word[p] = (f.ww + 8) | (f.wnw + 8) << 4 | (f.wn + 8) << 8 | (f.wne + 8) << 12 | f.shift << 16 |
                  (f.limited ? kLimitedBit : 0);
  }
  out.word[kVotePredictor] = kVoteBit;
  out.word[kAdaptivePredictor] = kAdaptiveBit;
  return out;
}
constexpr PredictorWords kPredictorWords = MakePredictorWords();
static_assert(kVotePredictor + 1 == kAdaptivePredictor && kAdaptivePredictor + 1 == kPredictorCount);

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
  HWY_ALIGN int32_t residual[3][kStripWidth][L] = {};
  HWY_ALIGN int32_t formula[kStripWidth][L] = {};
  HWY_ALIGN int32_t k[3][L] = {};
  HWY_ALIGN int32_t transformed[L] = {};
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
    for (int i = 0; i < kStripWidth; ++i) {
      for (int c = 0; c < 3; ++c) residual[c][i][l] = static_cast<int8_t>(row[i].c[c]);
      formula[i][l] = kPredictorWords.word[lane.predictor[i]];
      adaptive[i] = adaptive[i] || lane.predictor[i] == kAdaptivePredictor;
    }
    if (lane.k) {
      transformed[l] = -1;
      k[0][l] = lane.k->k0;
      k[1][l] = lane.k->k1;
      k[2][l] = lane.k->k2;
    }
  }
  // The inverse transform (InverseTransform) of the lanes that have one.
  if (channels == 3) {
    const ChannelRange& second = ranges[order[1]];
    const ChannelRange& third = ranges[order[2]];
    const VI lowW = hn::Set(di, second.low), highW = hn::Set(di, second.high), modW = hn::Set(di, second.modulus);
    const VI lowX = hn::Set(di, third.low), highX = hn::Set(di, third.high), modX = hn::Set(di, third.modulus);
    for (int l0 = 0; l0 < L; l0 += step) {
      const auto mask = hn::MaskFromVec(hn::Load(di, transformed + l0));
      if (hn::AllFalse(di, mask)) continue;
      const VI k0 = hn::Load(di, k[0] + l0), k1 = hn::Load(di, k[1] + l0), k2 = hn::Load(di, k[2] + l0);
      for (int i = 0; i < kStripWidth; ++i) {
        int32_t* rv = residual[order[0]][i] + l0;
        int32_t* rw = residual[order[1]][i] + l0;
        int32_t* rx = residual[order[2]][i] + l0;
        const VI v = hn::Load(di, rv);
        const VI wt = hn::Load(di, rw), xt = hn::Load(di, rx);
        const VI pw = ClampLanes(hn::ShiftRight<6>(hn::Mul(k0, v)), lowW, highW);
        const VI wv = WrapLanes(hn::Add(wt, pw), lowW, highW, modW);
        const VI px = ClampLanes(hn::ShiftRight<6>(hn::Add(hn::Mul(k2, wv), hn::Mul(k1, v))), lowX, highX);
        const VI xv = WrapLanes(hn::Add(xt, px), lowX, highX, modX);
        hn::Store(hn::IfThenElse(mask, wv, wt), di, rw);
        hn::Store(hn::IfThenElse(mask, xv, xt), di, rx);
      }
    }
  }
  VI minValue[3], maxValue[3], modulus[3], lastOffset[3];
  for (int c = 0; c < channels; ++c) {
    minValue[c] = hn::Set(di, ranges[c].minValue);
    maxValue[c] = hn::Set(di, ranges[c].maxValue);
    modulus[c] = hn::Set(di, ranges[c].modulus);
    lastOffset[c] = hn::Set(di, ranges[c].modulus - 1);
  }
  const VI zero = hn::Zero(di), eight = hn::Set(di, 8), nibble = hn::Set(di, 15);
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
    for (int l0 = 0; l0 < L; l0 += step) {
      // The lanes' formulas (FixedPrediction), then the value each residual
      // gives (ReconstructValue), and the sums after the pixel, each decayed
      // by a sixteenth.
      const VI f = hn::Load(di, formula[i] + l0);
      const VI fw = hn::Sub(hn::And(f, nibble), eight);
      const VI fnw = hn::Sub(hn::And(hn::ShiftRight<4>(f), nibble), eight);
      const VI fn = hn::Sub(hn::And(hn::ShiftRight<8>(f), nibble), eight);
      const VI fne = hn::Sub(hn::And(hn::ShiftRight<12>(f), nibble), eight);
      const VI shift = hn::And(hn::ShiftRight<16>(f), hn::Set(di, 3));
      const VI round = hn::ShiftRight<1>(hn::Shl(hn::Set(di, 1), shift));
      const auto limited = hn::Ne(hn::And(f, hn::Set(di, kLimitedBit)), zero);
      const auto vote = hn::Ne(hn::And(f, hn::Set(di, kVoteBit)), zero);
      const auto adapt = hn::Ne(hn::And(f, hn::Set(di, kAdaptiveBit)), zero);
      const auto lanesOn = hn::FirstN(di, static_cast<size_t>(std::max(0, count - l0)));
      for (int c = 0; c < channels; ++c) {
        const VI W = hn::Load(di, west[c] + l0), NW = hn::Load(di, above[c][i] + l0);
        const VI N = hn::Load(di, above[c][i + 1] + l0), NE = hn::Load(di, above[c][i + 2] + l0);
        VI sum = hn::Add(hn::Add(hn::Mul(fw, W), hn::Mul(fnw, NW)), hn::Add(hn::Mul(fn, N), hn::Mul(fne, NE)));
        sum = hn::Shr(hn::Add(sum, round), shift);
        sum = hn::IfThenElse(limited, ClampLanes(sum, minValue[c], maxValue[c]), sum);
        const VI votesN = hn::Add(hn::VecFromMask(di, hn::Eq(NW, N)), hn::VecFromMask(di, hn::Eq(N, NE)));
        const VI votesW = hn::Add(hn::VecFromMask(di, hn::Eq(W, NW)), hn::VecFromMask(di, hn::Eq(W, NE)));
        VI prediction = hn::IfThenElse(vote, hn::IfThenElse(hn::Lt(votesN, votesW), N, W), sum);
        prediction = hn::IfThenElse(adapt, hn::Load(di, p[c] + l0), prediction);
        const VI r = hn::Load(di, residual[c][i] + l0);
        VI offset = hn::Sub(hn::Add(prediction, r), minValue[c]);
        offset = hn::IfThenElse(hn::Gt(offset, lastOffset[c]), hn::Sub(offset, modulus[c]),
                                hn::IfThenElse(hn::Lt(offset, zero), hn::Add(offset, modulus[c]), offset));
        VI x = hn::Add(offset, minValue[c]);
        // More than one modulus away (a residual outside the channel's
        // window, which no encoder writes): the division of the scalar code.
        const auto outside = hn::And(lanesOn, hn::Or(hn::Lt(offset, zero), hn::Gt(offset, lastOffset[c])));
        if (HWY_UNLIKELY(!hn::AllFalse(di, outside))) {
          HWY_ALIGN int32_t pr[L], xs[L];
          hn::Store(prediction, di, pr);
          hn::Store(x, di, xs);
          for (int l = 0; l < step && l0 + l < count; ++l)
            xs[l] = ReconstructValue(ranges[c], pr[l], residual[c][i][l0 + l]);
          x = hn::Load(di, xs);
        }
        hn::Store(x, di, value[c] + l0);
        const VI v[4] = {W, NW, N, NE};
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
    for (int l = 0; l < count; ++l) {
      Pixel& pixel = lanes[l].row[lanes[l].x + i];
      for (int c = 0; c < channels; ++c) pixel.c[c] = static_cast<uint8_t>(value[c][l]);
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
