// The adaptive predictor's encoder over a group of kStripGroup complete
// strips side by side, compiled once per instruction set and chosen at run
// time. Lane l of every array is strip first + l; the solves are those of
// adaptive_solve-inl.h, bit for bit the scalar code's, and so are the
// residuals. The sums of a pixel follow from integer updates alone, so a
// row's sums are taken first and its solves, independent of each other, run
// back to back.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "decorrelation/adaptive_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decorrelation/adaptive_solve-inl.h"
#include "decorrelation/adaptive_strips.h"
#include "decorrelation/simd_dispatch.h"

HWY_BEFORE_NAMESPACE();
namespace rwc_simd {
namespace HWY_NAMESPACE {

// Columns of a group row that the pixels of the L lanes read: slot q of lane l
// is column 1 + 12 first - 1 + q + 12 l, q = 0 ... 13 (W and NW at q = i, X and
// N at q = i + 1, NE at q = i + 2 for the pixel at column i of its strip).
constexpr int kSlots = kStripWidth + 2;

// A row of the group in three steps: the sums before every pixel (integer,
// a short chain per strip and channel), then all solves of the row, which
// are independent of each other and overlap, then the residuals.
template <bool kPartial>
HWY_INLINE void CodeStripGroupRows(const Image& image, const ChannelRange* ranges, int c0, int c1, StripAccumulators* strips,
                                   int32_t first, int32_t count, int32_t y0, int32_t y1, uint8_t* const* planes) {
  const hn::CappedTag<int32_t, L> di;
  using VI = hn::Vec<decltype(di)>;
  const int step = static_cast<int>(hn::Lanes(di));
  const int32_t width = image.width;
  const size_t w = static_cast<size_t>(width);
  const int32_t xs = 1 + first * kStripWidth;  // first column of the group
  // End of the group's columns: in a partial group, lanes from count on and
  // the columns of the last strip past the image only fill vectors.
  const int32_t end = std::min(xs + kStripWidth * count, width);
  HWY_ALIGN int32_t S[3][10][L] = {};
  HWY_ALIGN int32_t T[3][4][L] = {};
  for (int c = c0; c < c1; ++c)
    for (int l = 0; l < count; ++l) {
      for (int e = 0; e < 10; ++e) S[c][e][l] = strips[l].s[c][e];
      for (int e = 0; e < 4; ++e) T[c][e][l] = strips[l].t[c][e];
    }
  // The slots of two rows: a row's values are the next row's values above.
  using Slots = int32_t[3][kSlots][L];
  HWY_ALIGN Slots slots[2];
  HWY_ALIGN LaneSums before[kStripWidth][3];
  HWY_ALIGN int32_t p[kStripWidth][3][L];
  uint8_t residuals[3][kStripWidth * L];
  // Only the NE slot of the last lane can pass the last column, where NE is N.
  const int32_t lastSlot = std::min(xs - 1 + (kSlots - 1) + kStripWidth * (L - 1), width - 1);
  auto fill = [&](const Pixel* from, Slots& to) {
    for (int c = c0; c < c1; ++c) {
      for (int l = 0; l < L; ++l) {
        if constexpr (kPartial) {
          for (int q = 0; q < kSlots; ++q) to[c][q][l] = from[std::min(xs - 1 + q + kStripWidth * l, width - 1)].c[c];
        } else {
          const Pixel* lane = from + xs - 1 + kStripWidth * l;
          for (int q = 0; q < kSlots - 1; ++q) to[c][q][l] = lane[q].c[c];
          to[c][kSlots - 1][l] = l + 1 < L ? lane[kSlots - 1].c[c] : from[lastSlot].c[c];
        }
      }
    }
  };
  // Column of lane l at the strip's column 0.
  const VI laneColumn = hn::Add(hn::Set(di, xs), hn::Mul(hn::Iota(di, 0), hn::Set(di, kStripWidth)));
  const VI endColumn = hn::Set(di, end);
  fill(image.pixels.data() + static_cast<size_t>(y0 - 1) * w, slots[1]);
  for (int32_t y = y0; y <= y1; ++y) {
    const size_t rowStart = static_cast<size_t>(y) * w;
    Slots& cur = slots[(y - y0) & 1];
    const Slots& abv = slots[(y - y0 + 1) & 1];
    fill(image.pixels.data() + rowStart, cur);
    for (int c = c0; c < c1; ++c) {
      for (int l0 = 0; l0 < L; l0 += step) {
        VI s[10], t[4];
        for (int e = 0; e < 10; ++e) s[e] = hn::Load(di, S[c][e] + l0);
        for (int e = 0; e < 4; ++e) t[e] = hn::Load(di, T[c][e] + l0);
        for (int i = 0; i < kStripWidth; ++i) {
          LaneSums& b = before[i][c];
          for (int e = 0; e < 10; ++e) hn::Store(hn::ShiftRight<4>(s[e]), di, b.s[e] + l0);
          for (int e = 0; e < 4; ++e) hn::Store(hn::ShiftRight<4>(t[e]), di, b.t[e] + l0);
          // The sums after the pixel, each decayed by a sixteenth.
          const VI v[4] = {hn::Load(di, cur[c][i] + l0), hn::Load(di, abv[c][i] + l0),
                           hn::Load(di, abv[c][i + 1] + l0), hn::Load(di, abv[c][i + 2] + l0)};
          const VI value = hn::Load(di, cur[c][i + 1] + l0);
          // Lanes past the end keep their sums (the remaining columns of a
          // partial strip follow on the next row).
          const auto active = hn::Lt(hn::Add(laneColumn, hn::Set(di, static_cast<int32_t>(kStripWidth * l0 + i))), endColumn);
          auto keep = [&](VI updated, VI old) { return kPartial ? hn::IfThenElse(active, updated, old) : updated; };
          for (int a = 0; a < 4; ++a) {
            t[a] = keep(hn::Add(hn::Sub(t[a], hn::ShiftRight<4>(t[a])), hn::Mul(v[a], value)), t[a]);
            for (int bb = a; bb < 4; ++bb) {
              VI& e = s[kTri[a][bb]];
              e = keep(hn::Add(hn::Sub(e, hn::ShiftRight<4>(e)), hn::Mul(v[a], v[bb])), e);
            }
          }
        }
        for (int e = 0; e < 10; ++e) hn::Store(s[e], di, S[c][e] + l0);
        for (int e = 0; e < 4; ++e) hn::Store(t[e], di, T[c][e] + l0);
      }
    }
    // The row's solves, three at a time (12 columns times 1 to 3 channels).
    SolveJob jobs[kStripWidth * 3];
    int count = 0;
    for (int i = 0; i < kStripWidth; ++i)
      for (int c = c0; c < c1; ++c)
        jobs[count++] = SolveJob{&before[i][c], cur[c][i], abv[c][i], abv[c][i + 1], abv[c][i + 2], p[i][c]};
    for (int q = 0; q < count; q += 3) SolveLanes<3>(jobs + q);
    for (int c = c0; c < c1; ++c) {
      const ChannelRange& range = ranges[c];
      const VI low = hn::Set(di, range.low), high = hn::Set(di, range.high), modulus = hn::Set(di, range.modulus);
      for (int i = 0; i < kStripWidth; ++i) {
        HWY_ALIGN int32_t r[L];
        for (int l0 = 0; l0 < L; l0 += step) {
          VI v = hn::Sub(hn::Load(di, cur[c][i + 1] + l0), hn::Load(di, p[i][c] + l0));
          v = hn::IfThenElse(hn::Lt(v, low), hn::Add(v, modulus), v);
          v = hn::IfThenElse(hn::Gt(v, high), hn::Sub(v, modulus), v);
          hn::Store(v, di, r + l0);
        }
        for (int l = 0; l < L; ++l) residuals[c][i + kStripWidth * l] = static_cast<uint8_t>(r[l]);
      }
    }
    for (int c = c0; c < c1; ++c)
      std::memcpy(planes[c] + rowStart + static_cast<size_t>(xs), residuals[c], static_cast<size_t>(end - xs));
  }
  for (int c = c0; c < c1; ++c)
    for (int l = 0; l < count; ++l) {
      for (int e = 0; e < 10; ++e) strips[l].s[c][e] = S[c][e][l];
      for (int e = 0; e < 4; ++e) strips[l].t[c][e] = T[c][e][l];
    }
}

void CodeStripGroupKernel(const Image& image, const ChannelRange* ranges, int c0, int c1, StripAccumulators* strips,
                          int32_t first, int32_t count, int32_t y0, int32_t y1, uint8_t* const* planes) {
  if (count == L && 1 + (first + L) * kStripWidth <= image.width) {
    CodeStripGroupRows<false>(image, ranges, c0, c1, strips, first, count, y0, y1, planes);
  } else {
    CodeStripGroupRows<true>(image, ranges, c0, c1, strips, first, count, y0, y1, planes);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace rwc_simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace rwc_simd {
// The copies of the kernel, one per compiled target.
const SimdCopy<decltype(HWY_STATIC_DISPATCH(CodeStripGroupKernel))> kCodeStripGroupKernelCopies[] = RWC_SIMD_COPIES(CodeStripGroupKernel);
}  // namespace rwc_simd

void CodeStripGroup(const Image& image, const ChannelRange ranges[3], int c0, int c1, StripAccumulators* strips,
                    int32_t first, int32_t count, int32_t y0, int32_t y1, uint8_t* const planes[3]) {
  ChooseSimdCopy(rwc_simd::kCodeStripGroupKernelCopies)(image, ranges, c0, c1, strips, first, count, y0, y1, planes);
}
#endif  // HWY_ONCE
