// Candidate evaluation of one block, compiled once per instruction set and
// chosen at run time. The loops run over all 1296 pixels of a block (the
// rows of each plane are contiguous) with integer arithmetic only, so every
// target computes the same bytes: the fixed residuals on 16-bit lanes, the
// transform on 16- or 32-bit lanes, the cost lookups in registers where the
// instruction set has two-table word permutes (AVX-512), else from memory.
// Also compiled for AVX-512 with the byte permutes (VBMI).
#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL 1
#endif
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "decorrelation/predictor_bank_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "decorrelation/channel_range-inl.h"
#include "decorrelation/predictor_bank.h"
#include "decorrelation/simd_dispatch.h"

HWY_BEFORE_NAMESPACE();
namespace rwc_simd {
namespace HWY_NAMESPACE {

constexpr int32_t kBlockPixels = kBlockSize * kBlockSize;

// One channel of a block: the neighbours and the value of every pixel, rows
// one after another, so that every predictor runs over the whole block.
struct BlockNeighbours {
  uint8_t w[kBlockPixels], nw[kBlockPixels], n[kBlockPixels], ne[kBlockPixels], x[kBlockPixels];
};

namespace hn = hwy::HWY_NAMESPACE;

// Stores the low byte of every 16-bit lane (a truncation, cheaper than the
// saturating demotion; the values are residual bytes either way).
template <class D>
HWY_INLINE void StoreLowBytes(D /* d */, hn::Vec<D> v, int8_t* HWY_RESTRICT out) {
  const hn::Rebind<uint16_t, D> du16;
  const hn::Rebind<uint8_t, D> du8;
  hn::StoreU(hn::TruncateTo(du8, hn::BitCast(du16, v)), du8, reinterpret_cast<uint8_t*>(out));
}

// c v for a constant weight c of 1 to 4, in adds and a shift.
template <int kWeight, class V>
HWY_INLINE V Times(V v) {
  static_assert(kWeight >= 1 && kWeight <= 4);
  if constexpr (kWeight == 1) return v;
  if constexpr (kWeight == 2) return hn::Add(v, v);
  if constexpr (kWeight == 3) return hn::Add(hn::Add(v, v), v);
  if constexpr (kWeight == 4) return hn::ShiftLeft<2>(v);
}

// sum + c v for a constant weight c of -4 to 4.
template <int kWeight, class V>
HWY_INLINE V AddWeighted(V sum, V v) {
  if constexpr (kWeight == 0) return sum;
  if constexpr (kWeight < 0) return hn::Sub(sum, Times<-kWeight>(v));
  if constexpr (kWeight > 0) return hn::Add(sum, Times<kWeight>(v));
}

// FixedPrediction of predictor P on 16-bit lanes, from the same table of
// weights (every partial sum fits the lanes, so any order of the sum gives
// the scalar value, and the shifts are arithmetic as in the scalar code).
template <int P, class D, class V = hn::Vec<D>>
HWY_INLINE V FixedPredictionLanes(D d, V w, V nw, V n, V ne, V minValue, V maxValue) {
  if constexpr (P == kVotePredictor) {
    // Votes as sums of all-ones lanes: N wins when its sum is the smaller.
    const V votesN = hn::Add(hn::VecFromMask(d, hn::Eq(nw, n)), hn::VecFromMask(d, hn::Eq(n, ne)));
    const V votesW = hn::Add(hn::VecFromMask(d, hn::Eq(w, nw)), hn::VecFromMask(d, hn::Eq(w, ne)));
    return hn::IfThenElse(hn::Lt(votesN, votesW), n, w);
  } else {
    constexpr LinearPredictor f = kLinearPredictors[P];
    V sum = AddWeighted<f.wne>(AddWeighted<f.wn>(AddWeighted<f.wnw>(AddWeighted<f.ww>(hn::Zero(d), w), nw), n), ne);
    if constexpr (f.shift > 0) sum = hn::ShiftRight<f.shift>(hn::Add(sum, hn::Set(d, (1 << f.shift) >> 1)));
    if constexpr (f.limited) sum = ClampLanes(sum, minValue, maxValue);
    return sum;
  }
}

// The residuals of every fixed predictor over the block, a vector of pixels
// at a time with the neighbours read once for all predictors; wrapped into
// the window without branches (residuals of noisy pixels wrap
// unpredictably). In the full window of 256 values the wrapped residual is
// the difference's low byte.
template <bool kFullWindow, int... P>
HWY_INLINE void AllFixedResidualPlanes(std::integer_sequence<int, P...>, const BlockNeighbours& nb,
                                       const ChannelRange& range, CandidateTable& table, int c) {
  const hn::CappedTag<int16_t, 32> d;
  const hn::Rebind<uint8_t, decltype(d)> du8;
  using V = hn::Vec<decltype(d)>;
  auto set = [&](int32_t v) { return hn::Set(d, static_cast<int16_t>(v)); };
  const V minValue = set(range.minValue), maxValue = set(range.maxValue);
  const V low = set(range.low), high = set(range.high), modulus = set(range.modulus);
  auto step = [&](size_t i) {
    const V w = hn::PromoteTo(d, hn::LoadU(du8, nb.w + i));
    const V nw = hn::PromoteTo(d, hn::LoadU(du8, nb.nw + i));
    const V n = hn::PromoteTo(d, hn::LoadU(du8, nb.n + i));
    const V ne = hn::PromoteTo(d, hn::LoadU(du8, nb.ne + i));
    const V x = hn::PromoteTo(d, hn::LoadU(du8, nb.x + i));
    auto store = [&](int8_t* out, V prediction) {
      V r = hn::Sub(x, prediction);
      if constexpr (!kFullWindow) {
        r = WrapLanes(r, low, high, modulus);
      }
      StoreLowBytes(d, r, out + i);
    };
    (store(&table.residual[c][P][0][0], FixedPredictionLanes<P>(d, w, nw, n, ne, minValue, maxValue)), ...);
  };
  // The last step overlaps the one before when the lanes do not divide the
  // block and writes the same values again.
  const size_t lanes = hn::Lanes(d);
  size_t i = 0;
  for (; i + lanes <= static_cast<size_t>(kBlockPixels); i += lanes) step(i);
  if (i < static_cast<size_t>(kBlockPixels)) step(static_cast<size_t>(kBlockPixels) - lanes);
}

// The inter-component transform of one predictor's residuals over the whole
// block (the rows of a plane are contiguous): the second and third residual
// bytes after it. Integer vectors of 32-bit lanes compute exactly
// ForwardTransform (products wrap modulo 2^32, shifts are arithmetic).
HWY_INLINE void TransformPlane(const int8_t* HWY_RESTRICT rb, const int8_t* HWY_RESTRICT rs,
                               const int8_t* HWY_RESTRICT rt, const CoefficientTriple& k, const ChannelRange& second,
                               const ChannelRange& third, int8_t* HWY_RESTRICT tw, int8_t* HWY_RESTRICT tx) {
  const hn::CappedTag<int32_t, 16> d;
  const hn::Rebind<int8_t, decltype(d)> d8;
  const auto k0 = hn::Set(d, k.k0), k1 = hn::Set(d, k.k1), k2 = hn::Set(d, k.k2);
  const auto lowW = hn::Set(d, second.low), highW = hn::Set(d, second.high), modW = hn::Set(d, second.modulus);
  const auto lowX = hn::Set(d, third.low), highX = hn::Set(d, third.high), modX = hn::Set(d, third.modulus);
  const size_t step = hn::Lanes(d);
  for (size_t i = 0; i < static_cast<size_t>(kBlockPixels); i += step) {
    const auto v = hn::PromoteTo(d, hn::LoadU(d8, rb + i));
    const auto w = hn::PromoteTo(d, hn::LoadU(d8, rs + i));
    const auto x = hn::PromoteTo(d, hn::LoadU(d8, rt + i));
    const auto pw = ClampLanes(hn::ShiftRight<6>(hn::Mul(k0, v)), lowW, highW);
    const auto a = WrapLanes(hn::Sub(w, pw), lowW, highW, modW);
    const auto px = ClampLanes(hn::ShiftRight<6>(hn::Add(hn::Mul(k2, w), hn::Mul(k1, v))), lowX, highX);
    const auto b = WrapLanes(hn::Sub(x, px), lowX, highX, modX);
    hn::StoreU(hn::DemoteTo(d8, a), d8, tw + i);
    hn::StoreU(hn::DemoteTo(d8, b), d8, tx + i);
  }
}

// The same transform on 16-bit lanes, exact when no product or sum leaves 16
// bits: |k0| <= 255 and |k1| + |k2| <= 255 (residuals are -128 ... 127).
HWY_INLINE bool TransformFits16Bits(const CoefficientTriple& k) {
  auto magnitude = [](int32_t v) { return v < 0 ? -int64_t{v} : int64_t{v}; };
  return magnitude(k.k0) <= 255 && magnitude(k.k1) + magnitude(k.k2) <= 255;
}

HWY_INLINE void TransformPlane16(const int8_t* HWY_RESTRICT rb, const int8_t* HWY_RESTRICT rs,
                                 const int8_t* HWY_RESTRICT rt, const CoefficientTriple& k, const ChannelRange& second,
                                 const ChannelRange& third, int8_t* HWY_RESTRICT tw, int8_t* HWY_RESTRICT tx) {
  const hn::CappedTag<int16_t, 32> d;
  const hn::Rebind<int8_t, decltype(d)> d8;
  auto set = [&](int32_t v) { return hn::Set(d, static_cast<int16_t>(v)); };
  const auto k0 = set(k.k0), k1 = set(k.k1), k2 = set(k.k2);
  const auto lowW = set(second.low), highW = set(second.high), modW = set(second.modulus);
  const auto lowX = set(third.low), highX = set(third.high), modX = set(third.modulus);
  const size_t step = hn::Lanes(d);
  auto one = [&](size_t i) {
    const auto v = hn::PromoteTo(d, hn::LoadU(d8, rb + i));
    const auto w = hn::PromoteTo(d, hn::LoadU(d8, rs + i));
    const auto x = hn::PromoteTo(d, hn::LoadU(d8, rt + i));
    const auto pw = ClampLanes(hn::ShiftRight<6>(hn::Mul(k0, v)), lowW, highW);
    const auto a = WrapLanes(hn::Sub(w, pw), lowW, highW, modW);
    const auto px = ClampLanes(hn::ShiftRight<6>(hn::Add(hn::Mul(k2, w), hn::Mul(k1, v))), lowX, highX);
    const auto b = WrapLanes(hn::Sub(x, px), lowX, highX, modX);
    StoreLowBytes(d, a, tw + i);
    StoreLowBytes(d, b, tx + i);
  };
  // The last step overlaps the one before when the lanes do not divide the
  // block and writes the same values again.
  size_t i = 0;
  for (; i + step <= static_cast<size_t>(kBlockPixels); i += step) one(i);
  if (i < static_cast<size_t>(kBlockPixels)) one(static_cast<size_t>(kBlockPixels) - step);
}

static_assert(kBlockPixels % 16 == 0, "the transform runs in whole vectors of up to 16 lanes");

// The block's pixels in steps of kStep; the last step overlaps the one
// before (1296 is not a multiple of 32 or 64) and writes the same values again.
template <int32_t kStep, typename F>
HWY_INLINE void ForEachCostStep(F&& f) {
  for (int32_t i = 0; i + kStep <= kBlockPixels; i += kStep) f(i);
  if (kBlockPixels % kStep != 0) f(kBlockPixels - kStep);
}

#if HWY_TARGET == HWY_AVX3_DL
// 256 symbol costs of one channel (each at most 4096) as their low and high
// bytes in four registers each: a table lookup of 64 residual bytes is two
// two-register byte permutes per byte, chosen between by bit 7.
struct CostVectors {
  __m512i low[2][2], high[2][2];  // [entries 0-127 or 128-255][first or second 64]
};

HWY_INLINE CostVectors LoadCostVectors(const int32_t* cost) {
  CostVectors v;
  for (int q = 0; q < 4; ++q) {
    __m512i lo = _mm512_setzero_si512(), hi = _mm512_setzero_si512();
    for (int part = 0; part < 4; ++part) {
      const __m512i c = _mm512_loadu_si512(cost + 64 * q + 16 * part);
      const __m128i l = _mm512_cvtepi32_epi8(c), h = _mm512_cvtepi32_epi8(_mm512_srli_epi32(c, 8));
      switch (part) {
        case 0: lo = _mm512_inserti32x4(lo, l, 0); hi = _mm512_inserti32x4(hi, h, 0); break;
        case 1: lo = _mm512_inserti32x4(lo, l, 1); hi = _mm512_inserti32x4(hi, h, 1); break;
        case 2: lo = _mm512_inserti32x4(lo, l, 2); hi = _mm512_inserti32x4(hi, h, 2); break;
        default: lo = _mm512_inserti32x4(lo, l, 3); hi = _mm512_inserti32x4(hi, h, 3); break;
      }
    }
    v.low[q / 2][q % 2] = lo;
    v.high[q / 2][q % 2] = hi;
  }
  return v;
}

// Costs of 64 residual bytes as 16-bit words, in the order of the byte
// unpacks: words (low) holds pixels 0-7 of each 16, words (high) pixels 8-15.
struct CostWordPair {
  __m512i low, high;
};

HWY_INLINE CostWordPair LookUpCosts(const CostVectors& v, const int8_t* bytes) {
  const __m512i index = _mm512_loadu_si512(bytes);
  const __mmask64 upper = _mm512_movepi8_mask(index);  // bit 7
  const __m512i lo = _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(v.low[0][0], index, v.low[0][1]),
                                            _mm512_permutex2var_epi8(v.low[1][0], index, v.low[1][1]));
  const __m512i hi = _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(v.high[0][0], index, v.high[0][1]),
                                            _mm512_permutex2var_epi8(v.high[1][0], index, v.high[1][1]));
  return CostWordPair{_mm512_unpacklo_epi8(lo, hi), _mm512_unpackhi_epi8(lo, hi)};
}

HWY_INLINE CostWordPair AddCosts(CostWordPair a, CostWordPair b) {
  return CostWordPair{_mm512_add_epi16(a.low, b.low), _mm512_add_epi16(a.high, b.high)};
}

// The 64 sums back in pixel order as 32-bit costs.
HWY_INLINE void StoreCosts(CostWordPair sum, int32_t* out) {
  const __m512i first = _mm512_permutex2var_epi64(sum.low, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), sum.high);
  const __m512i second = _mm512_permutex2var_epi64(sum.low, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), sum.high);
  _mm512_storeu_si512(out, _mm512_cvtepu16_epi32(_mm512_castsi512_si256(first)));
  _mm512_storeu_si512(out + 16, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(first, 1)));
  _mm512_storeu_si512(out + 32, _mm512_cvtepu16_epi32(_mm512_castsi512_si256(second)));
  _mm512_storeu_si512(out + 48, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(second, 1)));
}

HWY_INLINE void SumCosts3(const CostVectors& cb, const CostVectors& cs, const CostVectors& ct, const int8_t* rb,
                          const int8_t* tw, const int8_t* tx, int32_t* out) {
  ForEachCostStep<64>([&](int32_t i) {
    StoreCosts(AddCosts(AddCosts(LookUpCosts(cb, rb + i), LookUpCosts(cs, tw + i)), LookUpCosts(ct, tx + i)), out + i);
  });
}

HWY_INLINE void SumCosts1(const CostVectors& c0, const int8_t* r0, int32_t* out) {
  ForEachCostStep<64>([&](int32_t i) { StoreCosts(LookUpCosts(c0, r0 + i), out + i); });
}
#define RWC_COST_VECTORS 1
#elif HWY_TARGET == HWY_AVX3
// 256 symbol costs of one channel as 16-bit words in eight registers (each
// cost is at most 4096): a table lookup of 32 residual bytes is four
// two-register permutes of words, chosen between by bits 6 and 7 of the byte.
struct CostVectors {
  __m512i t[8];
};

HWY_INLINE CostVectors LoadCostVectors(const int32_t* cost) {
  CostVectors w;
  for (int q = 0; q < 8; ++q) {
    const __m256i lo = _mm512_cvtepi32_epi16(_mm512_loadu_si512(cost + 32 * q));
    const __m256i hi = _mm512_cvtepi32_epi16(_mm512_loadu_si512(cost + 32 * q + 16));
    w.t[q] = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
  }
  return w;
}

// Costs of 32 bytes, given as 16-bit lanes 0 ... 255.
HWY_INLINE __m512i LookUpCosts(const CostVectors& w, __m512i index) {
  const __m512i q0 = _mm512_permutex2var_epi16(w.t[0], index, w.t[1]);
  const __m512i q1 = _mm512_permutex2var_epi16(w.t[2], index, w.t[3]);
  const __m512i q2 = _mm512_permutex2var_epi16(w.t[4], index, w.t[5]);
  const __m512i q3 = _mm512_permutex2var_epi16(w.t[6], index, w.t[7]);
  const __mmask32 bit6 = _mm512_test_epi16_mask(index, _mm512_set1_epi16(0x40));
  const __mmask32 bit7 = _mm512_test_epi16_mask(index, _mm512_set1_epi16(0x80));
  return _mm512_mask_blend_epi16(bit7, _mm512_mask_blend_epi16(bit6, q0, q1), _mm512_mask_blend_epi16(bit6, q2, q3));
}

HWY_INLINE __m512i LoadIndexWords(const int8_t* p) {
  return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

HWY_INLINE void StoreCostWords(__m512i sum, int32_t* out) {
  _mm512_storeu_si512(out, _mm512_cvtepu16_epi32(_mm512_castsi512_si256(sum)));
  _mm512_storeu_si512(out + 16, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(sum, 1)));
}

HWY_INLINE void SumCosts3(const CostVectors& cb, const CostVectors& cs, const CostVectors& ct, const int8_t* rb,
                          const int8_t* tw, const int8_t* tx, int32_t* out) {
  ForEachCostStep<32>([&](int32_t i) {
    const __m512i sum = _mm512_add_epi16(
        _mm512_add_epi16(LookUpCosts(cb, LoadIndexWords(rb + i)), LookUpCosts(cs, LoadIndexWords(tw + i))),
        LookUpCosts(ct, LoadIndexWords(tx + i)));
    StoreCostWords(sum, out + i);
  });
}

HWY_INLINE void SumCosts1(const CostVectors& c0, const int8_t* r0, int32_t* out) {
  ForEachCostStep<32>([&](int32_t i) { StoreCostWords(LookUpCosts(c0, LoadIndexWords(r0 + i)), out + i); });
}
#define RWC_COST_VECTORS 1
#else
#define RWC_COST_VECTORS 0
#endif

void EvaluateBlockCandidatesKernel(const CandidateInputs& in, int32_t k, int32_t i0,
                                   const CoefficientTriple& coefficients, CandidateTable& table) {
  const Image& image = *in.image;
  const int32_t width = image.width;
  const int channels = in.singleChannel ? 1 : 3;
  const int base = in.order[0], second = in.order[1], third = in.order[2];
  for (int32_t j = 0; j < kBlockSize; ++j) {
    const size_t rowStart = static_cast<size_t>(i0 + j) * static_cast<size_t>(width);
    for (int c = 0; c < 3; ++c) {
      const uint8_t* plane = in.planes[c] + rowStart + static_cast<size_t>(k);
      std::memcpy(table.residual[c][kAdaptivePredictor][j], plane, kBlockSize);
    }
  }
  BlockNeighbours nb;
  for (int c = 0; c < channels; ++c) {
    for (int32_t j = 0; j < kBlockSize; ++j) {
      const Pixel* row = &image.pixels[static_cast<size_t>(i0 + j) * static_cast<size_t>(width)];
      const Pixel* above = row - width;
      // The row's values from column k - 1 and those above it up to k + 36
      // (NE is N in the last column); W and X, NW, N and NE are windows of them.
      uint8_t values[kBlockSize + 1], upper[kBlockSize + 2];
      for (int32_t i = 0; i <= kBlockSize; ++i) {
        values[i] = row[k - 1 + i].c[c];
        upper[i] = above[k - 1 + i].c[c];
      }
      upper[kBlockSize + 1] = above[k + kBlockSize == width ? k + kBlockSize - 1 : k + kBlockSize].c[c];
      const int32_t at = j * kBlockSize;
      std::memcpy(nb.w + at, values, kBlockSize);
      std::memcpy(nb.x + at, values + 1, kBlockSize);
      std::memcpy(nb.nw + at, upper, kBlockSize);
      std::memcpy(nb.n + at, upper + 1, kBlockSize);
      std::memcpy(nb.ne + at, upper + 2, kBlockSize);
    }
    constexpr auto predictors = std::make_integer_sequence<int, kFixedPredictorCount>{};
    if (in.ranges[c].modulus == 256) {
      AllFixedResidualPlanes<true>(predictors, nb, in.ranges[c], table, c);
    } else {
      AllFixedResidualPlanes<false>(predictors, nb, in.ranges[c], table, c);
    }
  }
  // The costs, a whole predictor plane at a time.
  if (in.singleChannel) {
    // Only channel 0 is coded: the other residuals of the fixed predictors
    // stay 0.
    for (int c = 1; c < 3; ++c)
      for (int p = 0; p < kFixedPredictorCount; ++p) std::memset(table.residual[c][p], 0, kBlockPixels);
#if RWC_COST_VECTORS
    const CostVectors c0 = LoadCostVectors(in.costs->cost[0]);
    for (int p = 0; p < kPredictorCount; ++p) SumCosts1(c0, &table.residual[0][p][0][0], &table.cost[p][0][0]);
#else
    const int32_t* cost0 = in.costs->cost[0];
    for (int p = 0; p < kPredictorCount; ++p) {
      const int8_t* r0 = &table.residual[0][p][0][0];
      int32_t* cost = &table.cost[p][0][0];
      for (int32_t i = 0; i < kBlockPixels; ++i) cost[i] = cost0[static_cast<uint8_t>(r0[i])];
    }
#endif
    return;
  }
  const ChannelRange& secondRange = in.ranges[second];
  const ChannelRange& thirdRange = in.ranges[third];
#if RWC_COST_VECTORS
  const CostVectors cb = LoadCostVectors(in.costs->cost[base]);
  const CostVectors cs = LoadCostVectors(in.costs->cost[second]);
  const CostVectors ct = LoadCostVectors(in.costs->cost[third]);
#else
  const int32_t* costBase = in.costs->cost[base];
  const int32_t* costSecond = in.costs->cost[second];
  const int32_t* costThird = in.costs->cost[third];
#endif
  const bool narrow = TransformFits16Bits(coefficients);
  HWY_ALIGN int8_t tw[kBlockPixels];
  HWY_ALIGN int8_t tx[kBlockPixels];
  for (int p = 0; p < kPredictorCount; ++p) {
    const int8_t* rb = &table.residual[base][p][0][0];
    if (narrow) {
      TransformPlane16(rb, &table.residual[second][p][0][0], &table.residual[third][p][0][0], coefficients,
                       secondRange, thirdRange, tw, tx);
    } else {
      TransformPlane(rb, &table.residual[second][p][0][0], &table.residual[third][p][0][0], coefficients,
                     secondRange, thirdRange, tw, tx);
    }
    int32_t* cost = &table.cost[p][0][0];
#if RWC_COST_VECTORS
    SumCosts3(cb, cs, ct, rb, tw, tx, cost);
#else
    for (int32_t i = 0; i < kBlockPixels; ++i)
      cost[i] = costBase[static_cast<uint8_t>(rb[i])] + costSecond[static_cast<uint8_t>(tw[i])] +
                costThird[static_cast<uint8_t>(tx[i])];
#endif
  }
}
#undef RWC_COST_VECTORS

}  // namespace HWY_NAMESPACE
}  // namespace rwc_simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace rwc_simd {
// The copies of the kernel, one per compiled target.
const SimdCopy<decltype(HWY_STATIC_DISPATCH(EvaluateBlockCandidatesKernel))> kEvaluateBlockCandidatesKernelCopies[] = RWC_SIMD_COPIES(EvaluateBlockCandidatesKernel);
}  // namespace rwc_simd

void EvaluateBlockCandidates(const CandidateInputs& in, int32_t k, int32_t i0, const CoefficientTriple& coefficients,
                             CandidateTable& table) {
  ChooseSimdCopy(rwc_simd::kEvaluateBlockCandidatesKernelCopies)(in, k, i0, coefficients, table);
}
#endif  // HWY_ONCE
