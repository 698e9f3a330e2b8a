#pragma once
// The prediction walk of the alternative path, one template for encoding, decoding and the spatial predictions.

#include "alternative/alternative_model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include "decorrelation/adaptive.h"
#include "decorrelation/predictor_bank.h"

namespace alt_model {

constexpr int kMaxSubPredictors = 6;

// Weight of a sub-predictor from its local error sum e: 2^26 / (e + 1)^2,
// with e limited to kMaxErrorSum.
constexpr int32_t kMaxErrorSum = 4095;

struct WeightTable {
  int32_t weight[kMaxErrorSum + 1];
  constexpr WeightTable() : weight() {
    for (int32_t e = 0; e <= kMaxErrorSum; ++e) weight[e] = static_cast<int32_t>((int64_t{1} << 26) / ((int64_t{e} + 1) * (e + 1)));
  }
};
constexpr WeightTable kWeights;

// The sub-predictors of a blend, each limited to the channel's values.
inline void SubPredictions(const AltNeighbours& nb, const ChannelRange& range, int count, int32_t out[kMaxSubPredictors]) {
  out[0] = AltLimit(range, nb.w + nb.n - nb.nw);
  out[1] = AltLimit(range, nb.n + nb.ne - nb.nne);
  out[2] = nb.w;
  out[3] = nb.n;
  if (count > 4) {
    out[4] = nb.ne;
    out[5] = AltLimit(range, nb.w + nb.ne - nb.n);
  }
}

// Per channel and sub-predictor, the absolute errors of the previous and the
// current row.
class BlendState {
 public:
  BlendState(int32_t width, int count) : width_(width), count_(count) {
    const size_t w = static_cast<size_t>(width);
    for (auto& row : rows_) row.assign(3 * static_cast<size_t>(count) * w, 0);
  }

  // Blend of channel c at column x; sub receives the sub-predictions.
  int32_t Predict(int c, int32_t x, const AltNeighbours& nb, const ChannelRange& range, int32_t sub[kMaxSubPredictors]) const {
    SubPredictions(nb, range, count_, sub);
    const uint16_t* prev = Row(1, c);
    const uint16_t* cur = Row(0, c);
    const size_t w = static_cast<size_t>(width_);
    const size_t xi = static_cast<size_t>(x);
    const size_t xw = x > 0 ? xi - 1 : xi;
    const size_t xe = x + 1 < width_ ? xi + 1 : xi;
    int64_t weightSum = 0, weighted = 0;
    for (int i = 0; i < count_; ++i) {
      const uint16_t* p = prev + static_cast<size_t>(i) * w;
      const uint16_t* q = cur + static_cast<size_t>(i) * w;
      const int32_t errW = x > 0 ? q[xw] : p[xi];
      int32_t e = 2 * errW + 2 * p[xi] + p[xw] + p[xe];
      if (e > kMaxErrorSum) e = kMaxErrorSum;
      const int32_t weight = kWeights.weight[e];
      weightSum += weight;
      weighted += int64_t{weight} * sub[i];
    }
    return static_cast<int32_t>((weighted + (weightSum >> 1)) / weightSum);
  }

  void Update(int c, int32_t x, int32_t value, const int32_t sub[kMaxSubPredictors]) {
    uint16_t* cur = Row(0, c);
    const size_t w = static_cast<size_t>(width_);
    for (int i = 0; i < count_; ++i) cur[static_cast<size_t>(i) * w + static_cast<size_t>(x)] = static_cast<uint16_t>(std::abs(value - sub[i]));
  }

  void NextRow() { rows_[0].swap(rows_[1]); }

 private:
  // which 0: current row, 1: previous row.
  uint16_t* Row(int which, int c) {
    return rows_[static_cast<size_t>(which)].data() + static_cast<size_t>(c) * static_cast<size_t>(count_) * static_cast<size_t>(width_);
  }
  const uint16_t* Row(int which, int c) const {
    return rows_[static_cast<size_t>(which)].data() + static_cast<size_t>(c) * static_cast<size_t>(count_) * static_cast<size_t>(width_);
  }

  int32_t width_;
  int count_;
  std::vector<uint16_t> rows_[2];
};

constexpr int kMaxFeatures = 7;
constexpr int32_t kLeastSquaresStrip = 16;
constexpr double kLeastSquaresDecay = 0.96875;  // 1 - 1/32 per update

inline void FillFeatures(const AltNeighbours& nb, int count, double f[kMaxFeatures]) {
  f[0] = nb.w;
  f[1] = nb.n;
  f[2] = nb.nw;
  f[3] = nb.ne;
  if (count > 4) {
    f[4] = nb.ww;
    f[5] = nb.nn;
  }
  if (count > 6) f[6] = nb.nne;
}

// Decaying least-squares sums per strip of 16 columns and channel: the
// feature products (full matrix) and the products with the true value.
class LeastSquaresState {
 public:
  LeastSquaresState(int32_t width, int count) : count_(count) {
    const size_t strips = static_cast<size_t>(width - 1) / kLeastSquaresStrip + 1;
    sums_.assign(strips * 3, Sums{});
  }

  // Prediction of channel c at column x; f receives the features.
  int32_t Predict(int c, int32_t x, const AltNeighbours& nb, double f[kMaxFeatures]) const {
    FillFeatures(nb, count_, f);
    const Sums& s = sums_[Index(c, x)];
    const int n = count_;
    // Cholesky factor of S + I; a pivot that is not positive falls back to
    // the median edge detector.
    double l[kMaxFeatures][kMaxFeatures];
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j <= i; ++j) {
        double sum = s.s[i][j] + (i == j ? 1.0 : 0.0);
        for (int k = 0; k < j; ++k) sum -= l[i][k] * l[j][k];
        if (i == j) {
          if (!(sum > 1e-6)) return AltMedian(nb.w, nb.n, nb.nw);
          l[i][i] = std::sqrt(sum);
        } else {
          l[i][j] = sum / l[j][j];
        }
      }
    }
    double z[kMaxFeatures];
    for (int i = 0; i < n; ++i) {
      double sum = s.t[i];
      for (int k = 0; k < i; ++k) sum -= l[i][k] * z[k];
      z[i] = sum / l[i][i];
    }
    double k[kMaxFeatures];
    for (int i = n - 1; i >= 0; --i) {
      double sum = z[i];
      for (int j = i + 1; j < n; ++j) sum -= l[j][i] * k[j];
      k[i] = sum / l[i][i];
    }
    double p = 0;
    for (int i = 0; i < n; ++i) p += k[i] * f[i];
    int32_t lo = nb.w, hi = nb.w;
    for (int32_t v : {nb.n, nb.nw, nb.ne}) {
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    if (!(p > lo)) return lo;  // also catches a result that is not a number
    if (p >= hi) return hi;
    return static_cast<int32_t>(p + 0.5);
  }

  void Update(int c, int32_t x, const double f[kMaxFeatures], int32_t value) {
    Sums& s = sums_[Index(c, x)];
    const int n = count_;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j <= i; ++j) {
        const double v = s.s[i][j] * kLeastSquaresDecay + f[i] * f[j];
        s.s[i][j] = v;
        s.s[j][i] = v;
      }
      s.t[i] = s.t[i] * kLeastSquaresDecay + f[i] * value;
    }
  }

 private:
  struct Sums {
    double s[kMaxFeatures][kMaxFeatures] = {};
    double t[kMaxFeatures] = {};
  };
  static size_t Index(int c, int32_t x) { return static_cast<size_t>(x / kLeastSquaresStrip) * 3 + static_cast<size_t>(c); }

  int count_;
  std::vector<Sums> sums_;
};

constexpr int kWideMaxFeatures = 20;
constexpr double kNoWeights[kWideMaxFeatures] = {};

// A run of the wide least squares lies within one strip and fits its buffer.
constexpr int kWideMaxRun = 64;
constexpr bool WideRunsFit() {
  for (const AltWideSetting& w : kAltWideSettings)
    if (w.interval > kWideMaxRun || w.interval > w.strip) return false;
  return kWideMaxRun % 8 == 0;
}
static_assert(WideRunsFit());
// Distance between two features of a pixel in a run's buffer.
constexpr size_t kWideRunStride = kWideMaxRun;

// Hands the ten neighbours of AltOwnNeighbours to put(index, value).
template <class Put>
__attribute__((always_inline)) inline void ForOwnNeighbours(const uint8_t* pixels, int32_t width, int32_t x, int32_t y, int c, const AltNeighbours& nb,
                             Put put) {
  put(0, nb.w);
  put(1, nb.n);
  put(2, nb.nw);
  put(3, nb.ne);
  put(4, nb.ww);
  put(5, nb.nn);
  put(6, nb.nne);
  if (y >= 2 && x >= 2 && x + 2 < width) {
    // Signed offsets: the neighbours lie before here in memory.
    const auto row = static_cast<std::ptrdiff_t>(3 * static_cast<size_t>(width));
    const uint8_t* here = pixels + static_cast<size_t>(y) * 3 * static_cast<size_t>(width) + 3 * static_cast<size_t>(x) +
                          static_cast<size_t>(c);
    put(7, here[-row - 6]);
    put(8, here[-2 * row - 3]);
    put(9, here[-row + 6]);
  } else {
    put(7, nb.nw);
    put(8, nb.nn);
    put(9, nb.ne);
  }
}

// Wide least squares: per channel and strip decaying sums of the feature
// products (lower triangle) and of the products with the value. The pixels of
// a run (one row's columns of one interval) are summed exactly in integers and
// added to the decayed sums at the run's end; the weights are solved again at
// the start of every run.
class WideLeastSquaresState {
 public:
  WideLeastSquaresState(int32_t width, int modelSet) : setting_(kAltWideSettings[modelSet]), width_(width) {
    while ((1 << stripShift_) < setting_.strip) ++stripShift_;
    intervalMask_ = setting_.interval - 1;
    const size_t strips = static_cast<size_t>(width - 1) / static_cast<size_t>(setting_.strip) + 1;
    sums_.assign(strips * 3, Sums{});
    pending_.assign(3, Pending{});
  }

  // Weights for channel c at coding position k and column x (solved again
  // at a run's start); null while the model has none.
  const double* Weights(int c, int k, int32_t x) {
    Sums& s = sums_[Index(c, x)];
    const int n = setting_.Features(k);
    if ((x & intervalMask_) == 0 && s.updates >= n) Solve(s, n);
    return s.solved ? s.weight : nullptr;
  }

  // Where the features of channel c at column x go: feature i at
  // [i * kWideRunStride] (the open run's buffer).
  int16_t* FeatureSlot(int c, int32_t x) { return &pending_[static_cast<size_t>(c)].f[0][x & intervalMask_]; }

  // The pixel's features (at f, feature i at [i * kWideRunStride]) join its
  // run unless they are in place already; the run's last pixel adds the run
  // to its strip's sums.
  void Update(int c, int k, int32_t x, const int16_t* f, int32_t value) {
    Pending& run = pending_[static_cast<size_t>(c)];
    const int n = setting_.Features(k);
    const int at = x & intervalMask_;
    if (f != &run.f[0][at])
      for (int i = 0; i < n; ++i) run.f[i][at] = f[static_cast<size_t>(i) * kWideRunStride];
    run.v[at] = static_cast<int16_t>(value);
    if (at == intervalMask_ || x + 1 == width_) AddRun(sums_[Index(c, x)], run, n, at + 1);
  }

  // Update of this model and of a partner with the same interval, whose runs
  // are this model's: the run's exact sums are formed once for both.
  void UpdateWithPartner(int c, int k, int32_t x, int32_t value, WideLeastSquaresState& partner) {
    Pending& run = pending_[static_cast<size_t>(c)];
    const int at = x & intervalMask_;
    run.v[at] = static_cast<int16_t>(value);
    if (at != intervalMask_ && x + 1 != width_) return;
    const int n = setting_.Features(k);
    const int count = at + 1;
    const int length = PadRun(run, n, count);
    int32_t products[kWideMaxFeatures * (kWideMaxFeatures + 1) / 2 + kWideMaxFeatures];
    switch (length) {
      case 8: RunSums<8>(run, n, products); break;
      case 16: RunSums<16>(run, n, products); break;
      case 32: RunSums<32>(run, n, products); break;
      case 64: RunSums<64>(run, n, products); break;
      default: RunSums<0>(run, n, products, length); break;
    }
    ApplySums(sums_[Index(c, x)], n, count, products);
    partner.ApplySums(partner.sums_[partner.Index(c, x)], n, count, products);
  }

  int32_t Interval() const { return setting_.interval; }

 private:

  struct Sums {
    double a[kWideMaxFeatures * kWideMaxFeatures] = {};  // row i, column j <= i
    double b[kWideMaxFeatures] = {};
    double weight[kWideMaxFeatures] = {};
    int updates = 0;  // pixels added, counted up to the feature count
    bool solved = false;
  };
  struct Pending {
    alignas(16) int16_t f[kWideMaxFeatures][kWideRunStride];
    alignas(16) int16_t v[kWideRunStride];
  };

  // Exact sum of products of two runs padded to a multiple of 8 (values and
  // products are small enough for 32-bit sums).
  static int32_t Dot(const int16_t* a, const int16_t* b, int length) {
    int32_t sum = 0;
    for (int p = 0; p < length; ++p) sum += static_cast<int32_t>(a[p]) * b[p];
    return sum;
  }

  // Zeros after a run's count pixels up to a multiple of 8; the padded length.
  static int PadRun(Pending& run, int n, int count) {
    const int length = (count + 7) & ~7;
    for (int p = count; p < length; ++p) {
      for (int i = 0; i < n; ++i) run.f[i][p] = 0;
      run.v[p] = 0;
    }
    return length;
  }

  // The run's exact sums: S_ij row by row (j <= i), each row followed by t_i.
  template <int kLength>
  static void RunSums(const Pending& run, int n, int32_t* out, int length = kLength) {
    for (int i = 0; i < n; ++i) {
      const int16_t* fi = run.f[i];
      for (int j = 0; j <= i; ++j) *out++ = Dot(fi, run.f[j], kLength ? kLength : length);
      *out++ = Dot(fi, run.v, kLength ? kLength : length);
    }
  }

  // A = A * g + S, b = b * g + t from the sums of RunSums.
  void ApplySums(Sums& s, int n, int count, const int32_t* sums) const {
    const double g = setting_.decay;
    for (int i = 0; i < n; ++i) {
      double* row = s.a + i * kWideMaxFeatures;
      for (int j = 0; j <= i; ++j) row[j] = row[j] * g + *sums++;
      s.b[i] = s.b[i] * g + *sums++;
    }
    s.updates = std::min(s.updates + count, n);
  }

  // A = A * g + S, b = b * g + t with S and t the run's exact sums.
  void AddRun(Sums& s, Pending& run, int n, int count) {
    const int length = PadRun(run, n, count);
    switch (length) {
      case 8: AddSums<8>(s, run, n); break;
      case 16: AddSums<16>(s, run, n); break;
      case 32: AddSums<32>(s, run, n); break;
      case 64: AddSums<64>(s, run, n); break;
      default: AddSums<0>(s, run, n, length); break;
    }
    s.updates = std::min(s.updates + count, n);
  }

  // The sums of AddRun over runs of kLength (or length when 0).
  template <int kLength>
  void AddSums(Sums& s, const Pending& run, int n, int length = kLength) const {
    const double g = setting_.decay;
    for (int i = 0; i < n; ++i) {
      double* row = s.a + i * kWideMaxFeatures;
      const int16_t* fi = run.f[i];
      for (int j = 0; j <= i; ++j) row[j] = row[j] * g + Dot(fi, run.f[j], kLength ? kLength : length);
      s.b[i] = s.b[i] * g + Dot(fi, run.v, kLength ? kLength : length);
    }
  }

  // Cholesky factor L of A + I column by column, each column's forward
  // substitution step with it, then backward substitution row by row of L.
  // Every entry receives its subtractions in the same order as in the row by
  // row factorization; the columns give independent work to overlap.
  static void Solve(Sums& s, int n) {
    constexpr int m = kWideMaxFeatures;
    double w[m * m];  // A + I, reduced by the columns done
    double l[m * m];  // L by rows
    double inverse[m];  // 1 / L[k][k]
    double z[m];
    double column[m];
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j <= i; ++j) w[i * m + j] = s.a[i * m + j] + (i == j ? 1.0 : 0.0);
      z[i] = s.b[i];
    }
    for (int k = 0; k < n; ++k) {
      const double d = w[k * m + k];
      if (!(d > 1e-6)) {
        s.solved = false;
        return;
      }
      const double r = 1.0 / std::sqrt(d);
      inverse[k] = r;
      z[k] = z[k] * r;
      for (int i = k + 1; i < n; ++i) {
        column[i] = w[i * m + k] * r;
        l[i * m + k] = column[i];
        z[i] = z[i] - column[i] * z[k];
      }
      for (int i = k + 1; i < n; ++i) {
        const double ci = column[i];
        double* row = w + i * m;
        for (int j = k + 1; j <= i; ++j) row[j] = row[j] - ci * column[j];
      }
    }
    for (int j = n - 1; j >= 0; --j) {
      const double weight = z[j] * inverse[j];
      s.weight[j] = weight;
      const double* row = l + j * m;
      for (int i = 0; i < j; ++i) z[i] = z[i] - row[i] * weight;
    }
    s.solved = true;
  }

  size_t Index(int c, int32_t x) const { return (static_cast<size_t>(x) >> stripShift_) * 3 + static_cast<size_t>(c); }

  // Strips and intervals are powers of two: shifts and masks replace the
  // divisions.
  AltWideSetting setting_;
  int32_t width_;
  int stripShift_ = 0;
  int32_t intervalMask_ = 0;
  std::vector<Sums> sums_;
  std::vector<Pending> pending_;  // the open run of each channel
};

// A wide least-squares estimate as a value of the channel.
inline int32_t WideRound(double p, const ChannelRange& range) {
  if (!(p > range.minValue)) return range.minValue;  // also catches a result that is not a number
  if (p >= range.maxValue) return range.maxValue;
  return static_cast<int32_t>(p + 0.5);
}

// Sum of weight[i] * f_i over the features in the order they are handed
// over, in four lanes (feature i in lane i mod 4) combined as (0 + 1) + (2 + 3).
struct WideDot {
  const double* weight;
  double lane[4] = {0, 0, 0, 0};
  void Add(int i, double f) { lane[i & 3] += weight[i] * f; }
  double Sum() const { return (lane[0] + lane[1]) + (lane[2] + lane[3]); }
};

// Neighbours for the features of the wide least squares at coding position k:
// W, N, NW, NE, WW, NN, NNE, NWW, NNW, NEE, then the channels coded before at
// the same pixel (F first, G second, with their neighbours in coded[]):
// for k = 1 X, N, W, NE, NW of F; for k = 2 X of F, X, N, W of G, N, W of F,
// NE, NW of G, NE, NW of F. Away from the interior (x >= 2, y >= 2,
// x + 2 < width) NWW, NNW, NEE are NW, NN, NE.
//
// Takes the features of channel order[k] at (x, y): stores them as whole
// numbers for the model's update (feature i at whole[i * kWideRunStride]) and forms the estimates of both weight sets
// on the way (no feature is stored and loaded again).
// The set's feature counts are template arguments, so that every feature's
// place and lane is a constant.
template <int kOwn, int kCross1, int kCross2, int k>
__attribute__((always_inline)) inline void WideFeatures(const uint8_t* pixels, int32_t width, int32_t x, int32_t y,
                                                        const int order[3], const AltNeighbours& nb,
                                                        const AltNeighbours* coded, WideDot& first, WideDot* second,
                                                        int16_t* whole) {
  // Neighbour i < 10 is own feature i, neighbour 10 + j cross feature j; the
  // set keeps the first of each.
  constexpr int cross = k == 0 ? 0 : k == 1 ? kCross1 : kCross2;
  // Inlined into every call, where the index is a constant.
  const auto put = [&](int i, int32_t v) __attribute__((always_inline)) {
    if (i < 10 ? i >= kOwn : i - 10 >= cross) return;
    if (i >= 10) i = kOwn + (i - 10);
    whole[static_cast<size_t>(i) * kWideRunStride] = static_cast<int16_t>(v);
    const double f = v;
    first.Add(i, f);
    if (second) second->Add(i, f);
  };
  ForOwnNeighbours(pixels, width, x, y, order[k], nb, put);
  const uint8_t* px = pixels + static_cast<size_t>(y) * 3 * static_cast<size_t>(width) + 3 * static_cast<size_t>(x);
  if constexpr (k == 1) {
    put(10, px[order[0]]);
    put(11, coded[0].n);
    put(12, coded[0].w);
    put(13, coded[0].ne);
    put(14, coded[0].nw);
  } else if constexpr (k == 2) {
    put(10, px[order[0]]);
    put(11, px[order[1]]);
    put(12, coded[1].n);
    put(13, coded[1].w);
    put(14, coded[0].n);
    put(15, coded[0].w);
    put(16, coded[1].ne);
    put(17, coded[1].nw);
    put(18, coded[0].ne);
    put(19, coded[0].nw);
  }
}

// Counts per channel and context of the values that followed it.
class ContextState {
 public:
  ContextState(const ChannelRange ranges[3], bool active) {
    for (int c = 0; c < 3 && active; ++c) {
      const int32_t m = ranges[c].modulus;
      if (m < 2 || m > kAltContextMaxValues) continue;
      int b = 1;
      while ((1 << b) < m) ++b;
      bits_[c] = b;
      used_[c] = std::min(kAltOwnNeighbours, kAltContextBits / b);
      counts_[c].assign((size_t{1} << (used_[c] * b)) * static_cast<size_t>(m), 0);
    }
  }

  // Prediction of channel c from its ten neighbours; the median edge
  // detector where the context has no counts yet, which also wins ties.
  int32_t Predict(int c, const AltNeighbours& nb, const int32_t own[kAltOwnNeighbours], const ChannelRange& range) {
    const int32_t median = AltMedian(nb.w, nb.n, nb.nw);
    if (bits_[c] == 0) return median;
    uint32_t key = 0;
    for (int i = 0; i < used_[c]; ++i) key |= static_cast<uint32_t>(own[i] - range.minValue) << (bits_[c] * i);
    row_ = counts_[c].data() + static_cast<size_t>(key) * static_cast<size_t>(range.modulus);
    int32_t best = median - range.minValue;
    for (int32_t v = 0; v < range.modulus; ++v)
      if (row_[v] > row_[best]) best = v;
    return best + range.minValue;
  }

  // Counts the value in the context of the last prediction of channel c.
  void Update(int c, int32_t value, const ChannelRange& range) {
    if (bits_[c] == 0) return;
    if (++row_[value - range.minValue] >= kAltContextCountLimit)
      for (int32_t v = 0; v < range.modulus; ++v) row_[v] = static_cast<uint8_t>(row_[v] >> 1);
  }

 private:
  int bits_[3] = {0, 0, 0};  // 0: channel not modelled
  int used_[3] = {0, 0, 0};  // neighbours in the context
  std::vector<uint8_t> counts_[3];
  uint8_t* row_ = nullptr;
};

// The match of kinds 7 and 8: for every interior pixel the six
// neighbouring pixels W, N, NW, NE, WW, NN (all three bytes) are hashed; the
// slot of the hash remembers the pixel that followed them last time and how
// many times in a row it did. Drawn images repeat their shapes, so the pixel
// after a neighbourhood seen before is often the pixel seen then.
// How many pixels ahead the encoder asks for the match's slot.
constexpr int32_t kMatchAhead = 8;

class MatchState {
 public:
  explicit MatchState(int64_t pixels, bool active) {
    if (!active) return;
    int bits = kAltMatchMinBits;
    while (bits < kAltMatchMaxBits && (int64_t{1} << bits) < pixels / 4) ++bits;
    shift_ = 64 - bits;
    slots_.assign(size_t{1} << bits, Slot{});
  }

  // Looks up the neighbourhood of the interior pixel at here (three bytes
  // per pixel, stride bytes per row); returns the pixel that predicts it,
  // or null.
  static uint64_t Hash(const uint8_t* here, size_t stride) {
    const uint8_t* up = here - stride;
    const uint8_t* const from[6] = {here - 3, up, up - 3, up + 3, here - 6, up - stride};
    uint64_t h = 0;
    for (const uint8_t* p : from) {
      const uint64_t v = uint64_t{p[0]} | (uint64_t{p[1]} << 8) | (uint64_t{p[2]} << 16);
      h = (h + v + 1) * 0x9E3779B97F4A7C15ull;
    }
    return h;
  }

  // Asks for the slot of the pixel at here to be loaded (an encoder, which
  // knows the pixels ahead).
  void Prefetch(const uint8_t* here, size_t stride) const {
    __builtin_prefetch(&slots_[static_cast<size_t>(Hash(here, stride) >> shift_)], 1);
  }

  const uint8_t* Find(const uint8_t* here, size_t stride) {
    const uint64_t h = Hash(here, stride);
    slot_ = &slots_[static_cast<size_t>(h >> shift_)];
    check_ = static_cast<uint32_t>(h);
    if (slot_->count < kAltMatchMinCount || slot_->check != check_) return nullptr;
    bucket_ = std::min<int>(slot_->count, kAltMatchBuckets) - 1;
    return slot_->pixel;
  }

  // Whether the matched pixel predicts channel position k, by the record of
  // the match against the estimate where they differed.
  bool Trusted(int k) const {
    const Tally& t = tally_[k][bucket_];
    return t.won >= t.lost;
  }

  // Records, for position k, whether the matched value m or the estimate e
  // came nearer the value v.
  void Score(int k, int32_t m, int32_t e, int32_t v) {
    const int32_t dm = std::abs(v - m), de = std::abs(v - e);
    if (dm == de) return;
    Tally& t = tally_[k][bucket_];
    (dm < de ? t.won : t.lost) += 1;
    if (t.won + t.lost >= kAltMatchTallyLimit) {
      t.won >>= 1;
      t.lost >>= 1;
    }
  }

  // The pixel that followed the neighbourhood of the last Find.
  void Update(const uint8_t* pixel) {
    Slot& s = *slot_;
    if (s.count != 0 && s.check == check_ && s.pixel[0] == pixel[0] && s.pixel[1] == pixel[1] && s.pixel[2] == pixel[2]) {
      if (s.count < kAltMatchMaxCount) ++s.count;
      return;
    }
    s.check = check_;
    s.pixel[0] = pixel[0];
    s.pixel[1] = pixel[1];
    s.pixel[2] = pixel[2];
    s.count = 1;
  }

 private:
  struct Slot {
    uint32_t check = 0;
    uint8_t pixel[3] = {0, 0, 0};
    uint8_t count = 0;  // 0: empty
  };
  struct Tally {
    int32_t won = 0, lost = 0;
  };
  Tally tally_[3][kAltMatchBuckets];
  int bucket_ = 0;
  int shift_ = 64;
  std::vector<Slot> slots_;
  Slot* slot_ = nullptr;
  uint32_t check_ = 0;
};

// The neighbour choice of kinds 7 and 8: for every interior pixel, the
// equality pattern of its neighbours W, N, NW, NE, WW, NN (whole pixels)
// selects a row of error sums: of the kind's estimate and of each neighbour
// taken as the pixel. The candidate of the smallest sum (the estimate on
// ties, then the first neighbour) predicts the pixel. Drawn images repeat
// colours along edges and flat areas, where one neighbour is the pixel far
// more often than any estimate between them.
class NeighbourChoice {
 public:
  // Candidate 0 is the estimate, 1 to 6 the neighbours W, N, NW, NE, WW, NN.
  static constexpr int kCandidates = 7;
  static constexpr int kPatterns = 256;

  // Chooses for the interior pixel at here; the chosen neighbour, or null
  // for the estimate.
  const uint8_t* Choose(const uint8_t* here, size_t stride) {
    const uint8_t* up = here - stride;
    from_[0] = here - 3;
    from_[1] = up;
    from_[2] = up - 3;
    from_[3] = up + 3;
    from_[4] = here - 6;
    from_[5] = up - stride;
    const auto same = [](const uint8_t* a, const uint8_t* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; };
    const uint8_t* const w = from_[0];
    const uint8_t* const n = from_[1];
    const uint8_t* const nw = from_[2];
    const uint8_t* const ne = from_[3];
    const int pattern = same(w, n) | same(w, nw) << 1 | same(n, nw) << 2 | same(n, ne) << 3 | same(w, from_[4]) << 4 |
                        same(n, from_[5]) << 5 | same(nw, ne) << 6 | same(w, ne) << 7;
    row_ = &rows_[static_cast<size_t>(pattern)];
    int best = 0;
    for (int i = 1; i < kCandidates; ++i)
      if (row_->error[i] < row_->error[best]) best = i;
    return best == 0 ? nullptr : from_[best - 1];
  }

  // Adds the errors of the candidates for the pixel's channels (only
  // channel `only` when it is 0 to 2) given the estimates of the kind.
  void Update(const uint8_t* pixel, const int32_t estimate[3], int only) {
    Row& r = *row_;
    for (int c = 0; c < 3; ++c) {
      if (only >= 0 && c != only) continue;
      const int32_t v = pixel[c];
      r.error[0] += static_cast<uint32_t>(std::abs(v - estimate[c]));
      for (int i = 1; i < kCandidates; ++i) r.error[i] += static_cast<uint32_t>(std::abs(v - from_[i - 1][c]));
    }
    if (++r.count >= kAltChoiceCountLimit) {
      r.count >>= 1;
      for (uint32_t& e : r.error) e >>= 1;
    }
  }

 private:
  struct Row {
    uint32_t error[kCandidates] = {};
    uint32_t count = 0;
  };
  Row rows_[kPatterns];
  Row* row_ = nullptr;
  const uint8_t* from_[kCandidates - 1] = {};
};

// Bias correction of the wide least squares (model sets with bias): per
// coding position, class of the local gradient and the signs of the four
// nearest neighbours against the estimate, a running mean of value -
// estimate; half of it is added to the estimate.
struct BiasClasses {
  uint8_t of[3 * 255 + 1];
  constexpr BiasClasses() : of() {
    int c = 0;
    for (int g = 0; g <= 3 * 255; ++g) {
      while (c < kAltBiasGradientClasses - 1 && g >= kAltBiasGradientBounds[c]) ++c;
      of[g] = static_cast<uint8_t>(c);
    }
  }
};
inline constexpr BiasClasses kBiasClasses;

class BiasState {
 public:
  explicit BiasState(bool active) : active_(active) {}
  bool Active() const { return active_; }

  // The corrected estimate of p at coding position k.
  double Correct(int k, const AltNeighbours& nb, double p) {
    const int signs = (nb.w > p) | (nb.n > p) << 1 | (nb.nw > p) << 2 | (nb.ne > p) << 3;
    const int32_t g = std::abs(nb.w - nb.nw) + std::abs(nb.n - nb.nw) + std::abs(nb.n - nb.ne);
    mean_ = &means_[static_cast<size_t>((k * kAltBiasGradientClasses + kBiasClasses.of[g]) * 16 + signs)];
    estimate_ = p;
    return p + *mean_ * 0.5;
  }

  // The value that followed the last Correct.
  void Update(int32_t value) { *mean_ = *mean_ + ((value - estimate_) - *mean_) * kAltBiasRate; }

 private:
  bool active_;
  double means_[3 * kAltBiasGradientClasses * 16] = {};
  double* mean_ = means_;
  double estimate_ = 0;
};

static_assert(sizeof(Pixel) == 3, "pixels are read as three bytes each");

enum class WalkMode { kEncode, kDecode, kSpatial };

// Neighbours of a pixel with x >= 2, y >= 2 and x + 1 < width.
inline AltNeighbours InteriorNeighbours(const uint8_t* here, size_t stride) {
  const uint8_t* up = here - stride;
  const uint8_t* up2 = up - stride;
  return {here[-3], up[0], up[-3], up[3], here[-6], up2[0], up2[3]};
}

// kOwn, kCross1, kCross2: the feature counts of the wide least squares' model
// set (kind kAltKindWideLeastSquares only).
template <WalkMode kMode, int kKind, int kOwn = 10, int kCross1 = 5, int kCross2 = 10, bool kMatch = false>
void Walk(const AlternativeParams& params, const ChannelRange ranges[3], uint8_t* pixels, int32_t width, int32_t height,
          uint8_t* const planes[3], uint8_t* spatial) {
  constexpr bool kBlend = kKind == kAltKindBlend;
  constexpr bool kLeastSquares = kKind == kAltKindLeastSquares;
  constexpr bool kWide = kKind == kAltKindWideLeastSquares;
  constexpr bool kContext = kKind == kAltKindContext;
  ContextState context(ranges, kContext);
  int32_t own[kAltOwnNeighbours] = {};
  // Tiles may also name the blend and least squares, whose states then run
  // at every pixel.
  const bool useBlend = kBlend || (kKind == kAltKindTile && params.modelSet >= 1);
  const bool useLeastSquares = kLeastSquares || (kKind == kAltKindTile && params.modelSet >= 2);
  const int blendSet = kBlend ? params.modelSet : kAltTileBlendSet;
  const int lsSet = kLeastSquares ? params.modelSet : AltTileLeastSquaresSet(params.modelSet);
  const int subCount = useBlend ? AltBlendSubPredictors(blendSet) : 1;
  BlendState state(useBlend ? width : 1, subCount);
  LeastSquaresState ls(useLeastSquares ? width : 1, useLeastSquares ? AltLeastSquaresFeatures(lsSet) : 4);
  WideLeastSquaresState wide(kWide ? width : 1, kWide ? params.modelSet : 0);
  const int partner = kWide ? kAltWideSettings[params.modelSet].partner : -1;
  WideLeastSquaresState wide2(partner >= 0 ? width : 1, partner >= 0 ? partner : 0);
  const bool sharedRuns = partner >= 0 && wide2.Interval() == wide.Interval();
  AltNeighbours coded[2] = {};
  BiasState bias(kWide && kAltWideSettings[params.modelSet].bias);
  MatchState match(int64_t{width} * height, kMatch);
  std::unique_ptr<NeighbourChoice> choice;
  if constexpr (kMatch) choice = std::make_unique<NeighbourChoice>();
  const bool tiles = AltUsesTiles(params);
  const int shift = params.tileShift;
  const size_t stride = 3 * static_cast<size_t>(width);
  int32_t sub[kMaxSubPredictors] = {};
  double features[kMaxFeatures] = {};

  for (int32_t y = 0; y < height; ++y) {
    const size_t rowStart = static_cast<size_t>(y) * static_cast<size_t>(width);
    const size_t tileRow = tiles ? static_cast<size_t>(y >> shift) * static_cast<size_t>(params.tilesX) : 0;
    for (int32_t x = 0; x < width; ++x) {
      const size_t at = rowStart + static_cast<size_t>(x);
      const bool interior = y >= 2 && x >= 2 && x + 1 < width;
      int predictor = kAltMedianPredictor, second = params.secondWeight, third = params.thirdWeight;
      if (tiles) {
        const size_t tile = tileRow + static_cast<size_t>(x >> shift);
        if constexpr (kKind == kAltKindTile) predictor = params.tilePredictor[tile];
        if (params.tileCross) {
          second = params.tileSecond[tile];
          third = params.tileThird[tile];
        }
      }
      int32_t d[2] = {0, 0};
      // The matched pixel predicts the channels while those coded before in
      // this pixel equal it.
      const uint8_t* matched = nullptr;
      const uint8_t* chosen = nullptr;
      int32_t estimates[3] = {0, 0, 0};
      int32_t greyPrediction = 0;
      if constexpr (kMatch) {
        if (interior) {
          if constexpr (kMode != WalkMode::kDecode) {
            if (x + kMatchAhead + 1 < width) match.Prefetch(pixels + 3 * (at + kMatchAhead), stride);
          }
          matched = match.Find(pixels + 3 * at, stride);
          chosen = choice->Choose(pixels + 3 * at, stride);
        }
      }
      for (int k = 0; k < 3; ++k) {
        const int c = params.order[k];
        const ChannelRange& range = ranges[c];
        uint8_t* here = pixels + 3 * at + static_cast<size_t>(c);
        const AltNeighbours nb = interior ? InteriorNeighbours(here, stride) : AltGetNeighbours(pixels, width, x, y, c, range);
        int32_t s;
        if constexpr (kKind == kAltKindGradient) {
          s = AltMedian(nb.w, nb.n, nb.nw);
        } else if constexpr (kKind == kAltKindTile) {
          const int32_t blended = useBlend ? state.Predict(c, x, nb, range, sub) : 0;
          const int32_t fitted = useLeastSquares ? ls.Predict(c, x, nb, features) : 0;
          s = predictor == kAltBlendPredictor         ? blended
              : predictor == kAltLeastSquaresPredictor ? fitted
                                                       : AltTilePrediction(predictor, nb, range);
        } else if constexpr (kBlend) {
          s = state.Predict(c, x, nb, range, sub);
        } else if constexpr (kWide) {
          if (params.grey && k > 0) {
            // A grey image's channels equal the first one.
            s = AltLimit(range, pixels[3 * at + static_cast<size_t>(params.order[0])]);
          } else {
            // A model without weights yet estimates by the median edge
            // detector; its dot runs over zero weights meanwhile.
            const double* weights = wide.Weights(c, k, x);
            const double* partnerWeights = partner >= 0 ? wide2.Weights(c, k, x) : nullptr;
            WideDot first{weights ? weights : kNoWeights};
            WideDot second{partnerWeights ? partnerWeights : kNoWeights};
            WideDot* other = partner >= 0 ? &second : nullptr;
            int16_t* wholeFeatures = wide.FeatureSlot(c, x);
            if (k == 0)
              WideFeatures<kOwn, kCross1, kCross2, 0>(pixels, width, x, y, params.order, nb, coded, first, other, wholeFeatures);
            else if (k == 1)
              WideFeatures<kOwn, kCross1, kCross2, 1>(pixels, width, x, y, params.order, nb, coded, first, other, wholeFeatures);
            else
              WideFeatures<kOwn, kCross1, kCross2, 2>(pixels, width, x, y, params.order, nb, coded, first, other, wholeFeatures);
            const double median = AltMedian(nb.w, nb.n, nb.nw);
            double p = weights ? first.Sum() : median;
            if (partner >= 0) p = (p + (partnerWeights ? second.Sum() : median)) * 0.5;
            if (bias.Active()) p = bias.Correct(k, nb, p);
            s = WideRound(p, range);
          }
        } else if constexpr (kContext) {
          AltOwnNeighbours(pixels, width, x, y, c, nb, own);
          s = context.Predict(c, nb, own, range);
        } else {
          s = ls.Predict(c, x, nb, features);
        }
        // The chosen neighbour replaces the estimate, the matched pixel
        // both. In a grey walk position 0 decides for the other two, whose
        // residuals stay 0 (kind 4 takes position 0's value for them).
        int32_t base = s;
        if constexpr (kMatch) {
          estimates[c] = s;
          if (!params.grey || k == 0) {
            if (chosen) base = chosen[c];
            s = matched && match.Trusted(k) ? matched[c] : base;
            greyPrediction = s;
          } else if (!kWide) {
            s = greyPrediction;
          }
        }
        int32_t value;
        if constexpr (kMode == WalkMode::kSpatial) {
          spatial[3 * at + static_cast<size_t>(c)] = static_cast<uint8_t>(s);
          value = *here;
        } else {
          const int32_t prediction = AltCrossPrediction(range, k, s, d[0], d[1], second, third);
          if constexpr (kMode == WalkMode::kEncode) {
            value = *here;
            planes[c][at] = static_cast<uint8_t>(WrapResidual(range, value - prediction));
          } else {
            // The decoder's pixels hold the residuals until they are rebuilt.
            value = AltRebuildValue(range, prediction, static_cast<int8_t>(*here));
            *here = static_cast<uint8_t>(value);
          }
        }
        if (k < 2) d[k] = value - s;
        if (kWide && bias.Active() && !(params.grey && k > 0)) bias.Update(value);
        if (kMatch && matched && (!params.grey || k == 0)) {
          match.Score(k, matched[c], base, value);
          if (!params.grey && value != matched[c]) matched = nullptr;
        }
        if constexpr (kContext) context.Update(c, value, range);
        if (useBlend) state.Update(c, x, value, sub);
        if (useLeastSquares) ls.Update(c, x, features, value);
        if (kWide && !(params.grey && k > 0)) {
          // The partner takes the features from the first model's run.
          int16_t* features = wide.FeatureSlot(c, x);
          if (sharedRuns) {
            wide.UpdateWithPartner(c, k, x, value, wide2);
          } else {
            if (partner >= 0) wide2.Update(c, k, x, features, value);
            wide.Update(c, k, x, features, value);
          }
          if (k < 2) coded[k] = nb;
        }
      }
      if constexpr (kMatch) {
        if (interior) {
          match.Update(pixels + 3 * at);
          choice->Update(pixels + 3 * at, estimates, params.grey ? params.order[0] : -1);
        }
      }
    }
    if (useBlend) state.NextRow();
  }
}

// The wide least squares for the feature counts of its model set.
template <WalkMode kMode, bool kMatch>
void WalkWide(const AlternativeParams& params, const ChannelRange ranges[3], uint8_t* pixels, int32_t width, int32_t height,
              uint8_t* const planes[3], uint8_t* spatial) {
  constexpr int kKind = kAltKindWideLeastSquares;
  const AltWideSetting& set = kAltWideSettings[params.modelSet];
  if (set.own == 4 && set.cross[0] == 2 && set.cross[1] == 4)
    return Walk<kMode, kKind, 4, 2, 4, kMatch>(params, ranges, pixels, width, height, planes, spatial);
  if (set.own == 6 && set.cross[0] == 3 && set.cross[1] == 6)
    return Walk<kMode, kKind, 6, 3, 6, kMatch>(params, ranges, pixels, width, height, planes, spatial);
  return Walk<kMode, kKind, 10, 5, 10, kMatch>(params, ranges, pixels, width, height, planes, spatial);
}

template <WalkMode kMode>
void WalkAnyKind(const AlternativeParams& params, const ChannelRange ranges[3], uint8_t* pixels, int32_t width, int32_t height,
                 uint8_t* const planes[3], uint8_t* spatial) {
  switch (params.kind) {
    case kAltKindGradient:
      return Walk<kMode, kAltKindGradient>(params, ranges, pixels, width, height, planes, spatial);
    case kAltKindGradientMatch:
      return Walk<kMode, kAltKindGradient, 10, 5, 10, true>(params, ranges, pixels, width, height, planes, spatial);
    case kAltKindTile:
      return Walk<kMode, kAltKindTile>(params, ranges, pixels, width, height, planes, spatial);
    case kAltKindBlend:
      return Walk<kMode, kAltKindBlend>(params, ranges, pixels, width, height, planes, spatial);
    case kAltKindWideLeastSquares:
      return WalkWide<kMode, false>(params, ranges, pixels, width, height, planes, spatial);
    case kAltKindWideMatch:
      return WalkWide<kMode, true>(params, ranges, pixels, width, height, planes, spatial);
    case kAltKindContext:
      return Walk<kMode, kAltKindContext>(params, ranges, pixels, width, height, planes, spatial);
    default:
      return Walk<kMode, kAltKindLeastSquares>(params, ranges, pixels, width, height, planes, spatial);
  }
}

}  // namespace alt_model
