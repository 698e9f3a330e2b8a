// The encoding side of the fast coding: residuals, contexts and tokens in
// one pass over the rows, then the static tables and the rANS words.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "alternative/alternative_model.h"
#include "alternative/alternative_stream.h"
#include "alternative/fast_codec.h"
#include "entropy/entropy_coder.h"
#include "decorrelation/palette.h"
#include "entropy/symbol_mapping.h"
#include "image/raw_image.h"
#include "hwy/detect_targets.h"
#include "decorrelation/simd_dispatch.h"

using namespace fast_codec;

// The row kernels are inlined into each compiled copy of the token pass.
#define RWC_FAST_INLINE __attribute__((always_inline)) inline

namespace {

constexpr int kMaxPlanes = 3;
constexpr int kIndexCount = kMaxPlanes * kClasses * kTokens;

// Bits least significant first into a buffer sized for the worst case.
struct BitWriter {
  uint8_t* out;
  uint64_t buffer = 0;
  int count = 0;

  void Put(uint32_t value, int bits) {
    buffer |= static_cast<uint64_t>(value) << count;
    count += bits;
    if (count >= 32) {
      out[0] = static_cast<uint8_t>(buffer);
      out[1] = static_cast<uint8_t>(buffer >> 8);
      out[2] = static_cast<uint8_t>(buffer >> 16);
      out[3] = static_cast<uint8_t>(buffer >> 24);
      out += 4;
      buffer >>= 32;
      count -= 32;
    }
  }
  // Writes the bits left; returns the end.
  uint8_t* Finish() {
    while (count > 0) {
      *out++ = static_cast<uint8_t>(buffer);
      buffer >>= 8;
      count -= 8;
    }
    count = 0;
    return out;
  }
};

// Frequencies of a histogram scaled to kScale, every counted token at least 1.
void Normalise(const uint32_t* counts, FreqTable& table) {
  uint64_t total = 0;
  for (int t = 0; t < kTokens; ++t) total += counts[t];
  int largest = 0;
  int64_t sum = 0;
  for (int t = 0; t < kTokens; ++t) {
    uint32_t f = 0;
    if (counts[t] != 0) f = std::max<uint32_t>(1, static_cast<uint32_t>((uint64_t{counts[t]} * kScale + total / 2) / total));
    table.freq[t] = static_cast<uint16_t>(f);
    sum += f;
    if (counts[t] > counts[largest]) largest = t;
  }
  // The rounding's surplus or shortfall goes to the largest count; with at
  // most 24 tokens it keeps more than it gives.
  int64_t fix = static_cast<int64_t>(kScale) - sum;
  while (fix != 0) {
    int64_t room = static_cast<int64_t>(table.freq[largest]) - 1;
    if (fix > 0 || room >= -fix) {
      table.freq[largest] = static_cast<uint16_t>(table.freq[largest] + fix);
      break;
    }
    // Not enough in the largest alone: take one from every other frequency above 1.
    for (int t = 0; t < kTokens && fix < 0; ++t)
      if (table.freq[t] > 1) {
        --table.freq[t];
        ++fix;
      }
  }
  // No token is certain: a frequency of kScale would need a 33-bit
  // renormalisation limit. A token that never occurs takes 1 of it.
  if (table.freq[largest] == kScale) {
    table.freq[largest] = static_cast<uint16_t>(kScale - 1);
    table.freq[largest == 0 ? 1 : 0] = 1;
  }
}

int BitLength(uint32_t v) {
  int k = 0;
  while (v >> k) ++k;
  return k;
}

// Bits of one table in the layout of ReadTables.
int64_t TableBits(const FreqTable& table, bool used) {
  if (!used) return 1;
  int n = kTokens;
  while (table.freq[n - 1] == 0) --n;
  int64_t bits = 6;
  for (int t = 0; t < n; ++t) bits += 4 + std::max(0, BitLength(table.freq[t]) - 1);
  return bits;
}

void WriteTable(BitWriter& w, const FreqTable& table, bool used) {
  if (!used) {
    w.Put(0, 1);
    return;
  }
  int n = kTokens;
  while (table.freq[n - 1] == 0) --n;
  w.Put(1, 1);
  w.Put(static_cast<uint32_t>(n - 1), 5);
  for (int t = 0; t < n; ++t) {
    const int k = BitLength(table.freq[t]);
    w.Put(static_cast<uint32_t>(k), 4);
    if (k >= 2) w.Put(table.freq[t] & ((1u << (k - 1)) - 1), k - 1);
  }
}

// Estimated bits of the symbols with a table of these counts: the counts'
// entropy.
double CountBits(const uint32_t* counts) {
  uint64_t total = 0;
  for (int t = 0; t < kTokens; ++t) total += counts[t];
  if (total == 0) return 0;
  double bits = 0;
  for (int t = 0; t < kTokens; ++t)
    if (counts[t]) bits -= static_cast<double>(counts[t]) * std::log2(static_cast<double>(counts[t]) / static_cast<double>(total));
  return bits;
}

__extension__ typedef unsigned __int128 Uint128;

// x / freq = (2x * reciprocal) >> 64 for every 32-bit x, with reciprocal =
// ceil(2^63 / freq) (exact since 2^63 >= 2^32 * freq).
struct EncSymbol {
  uint64_t reciprocal;
  uint32_t limit;  // renormalise when the state reaches it
  uint16_t freq;
  uint16_t cum;
};

constexpr int kContextChoices[] = {1, 2, 4, 6, 8, 12, 16};

// Paletted images of at most this many pixels also try the plain coding.
constexpr int64_t kPlainTrialPixels = int64_t{1} << 14;

// The samples a coding reads: width x height pixels of stride bytes, the
// channels at bytes 0, 1, 2 of a pixel (only byte 0 for one plane).
struct Samples {
  const uint8_t* data;
  size_t stride;
  int32_t width;
  int32_t height;
};

inline void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Row buffers of the token pass: the values of the row above and of this
// row per channel, the folded residuals of both rows per plane (one zero on
// either side) and the context classes of this row.
struct Rows {
  std::vector<uint8_t> bytes;
  uint8_t* value[2][3];
  uint8_t* folded[2][kMaxPlanes];
  uint8_t* cls[kMaxPlanes];
  uint8_t* extraCount[kMaxPlanes];
  uint8_t* extraValue[kMaxPlanes];
  std::vector<uint16_t> indexBytes;
  uint16_t* index[kMaxPlanes];

  bool Allocate(int32_t width) {
    const size_t stride = static_cast<size_t>(width) + 32;
    try {
      bytes.assign(stride * (6 + 2 * kMaxPlanes + 3 * kMaxPlanes), 0);
      indexBytes.assign(stride * kMaxPlanes, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (int p = 0; p < kMaxPlanes; ++p) index[p] = indexBytes.data() + static_cast<size_t>(p) * stride;
    uint8_t* at = bytes.data() + 16;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c, at += stride) value[r][c] = at;
    for (int r = 0; r < 2; ++r)
      for (int p = 0; p < kMaxPlanes; ++p, at += stride) folded[r][p] = at;
    for (int p = 0; p < kMaxPlanes; ++p, at += stride) cls[p] = at;
    for (int p = 0; p < kMaxPlanes; ++p, at += stride) extraCount[p] = at;
    for (int p = 0; p < kMaxPlanes; ++p, at += stride) extraValue[p] = at;
    return true;
  }
};

// Residuals of one channel's row: the median edge detector inside, the left
// neighbour in row 0, the neighbour above in column 0.
RWC_FAST_INLINE void ResidualRow(const uint8_t* __restrict v, const uint8_t* __restrict up, int32_t width, bool first,
                 uint8_t* __restrict e) {
  if (first) {
    e[0] = v[0];
    for (int32_t x = 1; x < width; ++x) e[x] = static_cast<uint8_t>(v[x] - v[x - 1]);
    return;
  }
  e[0] = static_cast<uint8_t>(v[0] - up[0]);
  for (int32_t x = 1; x < width; ++x) {
    const uint8_t w = v[x - 1];
    const uint8_t n = up[x];
    const uint8_t nw = up[x - 1];
    const uint8_t lo = w < n ? w : n;
    const uint8_t hi = w < n ? n : w;
    const auto gradient = static_cast<uint8_t>(w + n - nw);
    const uint8_t prediction = nw >= hi ? lo : (nw <= lo ? hi : gradient);
    e[x] = static_cast<uint8_t>(v[x] - prediction);
  }
}

RWC_FAST_INLINE uint8_t FoldByte(uint8_t r) { return static_cast<uint8_t>((r << 1) ^ static_cast<uint8_t>(static_cast<int8_t>(r) >> 7)); }

// Context classes of one plane's row from the folded residuals of this row
// and the row above (zeros outside), plus twice the first plane's at the
// same pixel for the other planes.
// The number of class bounds at or below a, as straight-line code.
template <size_t... kJ>
__attribute__((always_inline)) inline uint8_t ClassOf(uint16_t a, std::index_sequence<kJ...>) {
  return static_cast<uint8_t>((static_cast<int>(a >= kClassBounds[kJ]) + ...));
}

template <bool kCross>
RWC_FAST_INLINE void ClassRow(const uint8_t* __restrict here, const uint8_t* __restrict above, const uint8_t* __restrict cross,
              int32_t width, uint8_t* __restrict cls) {
  for (int32_t x = 0; x < width; ++x) {
    auto a = static_cast<uint16_t>(2 * here[x - 1] + 2 * above[x] + above[x - 1] + above[x + 1]);
    if constexpr (kCross) a = static_cast<uint16_t>(a + 2 * cross[x]);
    cls[x] = ClassOf(a, std::make_index_sequence<kClasses - 1>());
  }
}

RWC_FAST_INLINE void FoldColourRow(const uint8_t* __restrict e0, const uint8_t* __restrict e1, const uint8_t* __restrict e2, int32_t width,
                   uint8_t* __restrict u0, uint8_t* __restrict u1, uint8_t* __restrict u2) {
  for (int32_t x = 0; x < width; ++x) {
    const uint8_t g = e1[x];
    u0[x] = FoldByte(g);
    u1[x] = FoldByte(static_cast<uint8_t>(e0[x] - g));
    u2[x] = FoldByte(static_cast<uint8_t>(e2[x] - g));
  }
}

// Tokens of one plane's row, in the form of TokenOf: the table index
// base + class * 24 + token, the count of extra bits and their value.
RWC_FAST_INLINE void TokenRow(const uint8_t* __restrict u, const uint8_t* __restrict cls, int base, int32_t width,
              uint16_t* __restrict index, uint8_t* __restrict count, uint8_t* __restrict value) {
  for (int32_t x = 0; x < width; ++x) {
    const uint8_t v = u[x];
    // All-ones masks of v >= 16, 32, 64, 128; bit operations only, so that
    // the loop runs in vectors.
    const auto m16 = static_cast<uint8_t>(-static_cast<int>(v >= 16));
    const auto m32 = static_cast<uint8_t>(-static_cast<int>(v >= 32));
    const auto m64 = static_cast<uint8_t>(-static_cast<int>(v >= 64));
    const auto m128 = static_cast<uint8_t>(-static_cast<int>(v >= 128));
    const auto e4 = static_cast<uint8_t>((m32 & 1) + (m64 & 1) + (m128 & 1));  // bit length - 5
    const auto next = static_cast<uint8_t>((((v >> 6) & m128) | ((v >> 5) & m64 & ~m128) | ((v >> 4) & m32 & ~m64) |
                                            ((v >> 3) & ~m32)) & 1);
    const auto token = static_cast<uint8_t>((v & ~m16) | ((kDirectTokens + 2 * e4 + next) & m16));
    const auto mask = static_cast<uint8_t>((7 & m16) | (8 & m32) | (16 & m64) | (32 & m128));
    index[x] = static_cast<uint16_t>(base + cls[x] * kTokens + token);
    count[x] = static_cast<uint8_t>((3 + e4) & m16);
    value[x] = static_cast<uint8_t>(v & mask);
  }
}

// The first pass: every symbol's table index ((plane * 16 + class) * 24 +
// token) into index, its extra bits into extra, the counts of every index,
// and the extremes of each coded channel; with kFolded, also every folded
// residual into folded. False when memory runs out.
template <bool kFolded>
RWC_FAST_INLINE bool TokenPassBody(const Samples& image, int planes, uint16_t* index, uint8_t* extra,
                                   uint32_t* histogram, size_t& extraLength, uint8_t lo[3], uint8_t hi[3],
                                   uint8_t* folded) {
  const int32_t width = image.width;
  const int32_t height = image.height;
  Rows rows;
  if (!rows.Allocate(width)) return false;
  const bool colour = planes == 3;
  uint8_t low[3] = {255, 255, 255};
  uint8_t high[3] = {0, 0, 0};
  uint8_t* bits = extra;
  uint64_t buffer = 0;
  int count = 0;
  uint8_t* e[3] = {rows.cls[0], rows.cls[1], rows.cls[2]};  // residuals before they are folded
  std::vector<uint8_t> residual;
  try {
    residual.assign(3 * (static_cast<size_t>(width) + 16), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int c = 0; c < 3; ++c) e[c] = residual.data() + static_cast<size_t>(c) * (static_cast<size_t>(width) + 16);
  for (int32_t y = 0; y < height; ++y) {
    const int r = y & 1;
    const uint8_t* row = image.data + static_cast<size_t>(y) * static_cast<size_t>(width) * image.stride;
    uint8_t* const* v = rows.value[r];
    uint8_t* const* up = rows.value[r ^ 1];
    if (colour) {
      for (int32_t x = 0; x < width; ++x) {
        v[0][x] = row[3 * x];
        v[1][x] = row[3 * x + 1];
        v[2][x] = row[3 * x + 2];
      }
    } else {
      if (image.stride == 1) std::memcpy(v[0], row, static_cast<size_t>(width));
      else for (int32_t x = 0; x < width; ++x) v[0][x] = row[static_cast<size_t>(x) * image.stride];
    }
    for (int c = 0; c < planes; ++c) {
      uint8_t l = low[c];
      uint8_t h = high[c];
      for (int32_t x = 0; x < width; ++x) {
        l = std::min(l, v[c][x]);
        h = std::max(h, v[c][x]);
      }
      low[c] = l;
      high[c] = h;
      ResidualRow(v[c], up[c], width, y == 0, e[c]);
    }
    uint8_t* const* u = rows.folded[r];
    uint8_t* const* uAbove = rows.folded[r ^ 1];
    if (colour) {
      FoldColourRow(e[0], e[1], e[2], width, u[0], u[1], u[2]);
    } else {
      for (int32_t x = 0; x < width; ++x) u[0][x] = FoldByte(e[0][x]);
    }
    ClassRow<false>(u[0], uAbove[0], nullptr, width, rows.cls[0]);
    for (int p = 1; p < planes; ++p) ClassRow<true>(u[p], uAbove[p], u[0], width, rows.cls[p]);

    for (int p = 0; p < planes; ++p)
      TokenRow(u[p], rows.cls[p], p * kClasses * kTokens, width, rows.index[p], rows.extraCount[p], rows.extraValue[p]);

    // A symbol's index and count; its extra bits join those of its pixel.
    auto code = [&](int p, int32_t x, uint32_t& value, int& length) {
      if constexpr (kFolded) *folded++ = u[p][x];
      const uint16_t i = rows.index[p][x];
      ++histogram[i];
      *index++ = i;
      value |= static_cast<uint32_t>(rows.extraValue[p][x]) << length;
      length += rows.extraCount[p][x];
    };
    auto put = [&](uint32_t value, int length) {
      buffer |= static_cast<uint64_t>(value) << count;
      count += length;
      StoreLe64(bits, buffer);
      bits += count >> 3;
      buffer >>= count & ~7;
      count &= 7;
    };
    if (colour) {
      for (int32_t x = 0; x < width; ++x) {
        uint32_t value = 0;
        int length = 0;
        code(0, x, value, length);
        code(1, x, value, length);
        code(2, x, value, length);
        put(value, length);
      }
    } else {
      for (int32_t x = 0; x < width; ++x) {
        uint32_t value = 0;
        int length = 0;
        code(0, x, value, length);
        put(value, length);
      }
    }
  }
  if (count > 0) *bits++ = static_cast<uint8_t>(buffer);
  extraLength = static_cast<size_t>(bits - extra);
  for (int c = 0; c < 3; ++c) {
    lo[c] = low[c];
    hi[c] = high[c];
  }
  return true;
}

// The pass compiled twice: for any x86-64 and for AVX2 (chosen at run time;
// integer code, so both give the same bytes).
template <bool kFolded>
__attribute__((noinline)) bool TokenPassBase(const Samples& image, int planes, uint16_t* index, uint8_t* extra,
                                             uint32_t* histogram, size_t& extraLength, uint8_t lo[3], uint8_t hi[3],
                                             uint8_t* folded) {
  return TokenPassBody<kFolded>(image, planes, index, extra, histogram, extraLength, lo, hi, folded);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
template <bool kFolded>
__attribute__((noinline, target("avx2"))) bool TokenPassAvx2(const Samples& image, int planes, uint16_t* index,
                                                              uint8_t* extra, uint32_t* histogram, size_t& extraLength,
                                                              uint8_t lo[3], uint8_t hi[3], uint8_t* folded) {
  return TokenPassBody<kFolded>(image, planes, index, extra, histogram, extraLength, lo, hi, folded);
}
#endif

template <bool kFolded>
bool TokenPass(const Samples& image, int planes, uint16_t* index, uint8_t* extra, uint32_t* histogram,
               size_t& extraLength, uint8_t lo[3], uint8_t hi[3], uint8_t* folded = nullptr) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if ((SimdTargetsAllowed() & HWY_AVX2) != 0)
    return TokenPassAvx2<kFolded>(image, planes, index, extra, histogram, extraLength, lo, hi, folded);
#endif
  return TokenPassBase<kFolded>(image, planes, index, extra, histogram, extraLength, lo, hi, folded);
}

// Codes the pixels of image (three planes, or channel 0 alone when grey)
// into payloadBytes after room bytes left for the record; lo and hi receive
// every channel's extremes. False when memory runs out.
bool CodePayload(const Samples& image, bool grey, size_t room, std::vector<uint8_t>& payloadBytes, uint8_t lo[3],
                 uint8_t hi[3]) {
  const int32_t width = image.width;
  const int32_t height = image.height;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  const bool colour = !grey;
  const int planes = colour ? 3 : 1;
  const size_t symbols = pixels * static_cast<size_t>(planes);

  // Buffers written before they are read: left uninitialised, so that only
  // the pages in use are ever touched.
  // The rANS words later take the place of the indices they have consumed.
  const std::unique_ptr<uint16_t[]> index(new (std::nothrow) uint16_t[symbols + 1]);
  // At most 6 extra bits per symbol, stored 8 bytes at a time.
  const std::unique_ptr<uint8_t[]> extra(new (std::nothrow) uint8_t[symbols * 6 / 8 + 16]);
  if (!index || !extra) return false;
  uint32_t histogram[kIndexCount] = {};
  size_t extraLength = 0;
  if (!TokenPass<false>(image, planes, index.get(), extra.get(), histogram, extraLength, lo, hi)) return false;
  if (!colour) {
    lo[1] = lo[2] = lo[0];
    hi[1] = hi[2] = hi[0];
  }

  // The context count: the classes merged into K contexts per plane, K the
  // one of the smallest estimate (entropy of the merged counts and table bits).
  int contexts = 1;
  double bestBits = 0;
  for (const int k : kContextChoices) {
    double bits = 0;
    for (int p = 0; p < planes; ++p)
      for (int m = 0; m < k; ++m) {
        uint32_t merged[kTokens] = {};
        for (int c = 0; c < kClasses; ++c)
          if (c * k / kClasses == m)
            for (int t = 0; t < kTokens; ++t) merged[t] += histogram[(p * kClasses + c) * kTokens + t];
        int used = 0;
        for (int t = 0; t < kTokens; ++t) used += merged[t] != 0;
        bits += CountBits(merged) + (used ? 6 + 10 * used : 1);
      }
    if (k == kContextChoices[0] || bits < bestBits) {
      bestBits = bits;
      contexts = k;
    }
  }

  std::vector<FreqTable> tables(static_cast<size_t>(planes * contexts));
  std::vector<uint8_t> tableUsed(tables.size(), 0);
  EncSymbol encode[kIndexCount] = {};
  for (int p = 0; p < planes; ++p)
    for (int m = 0; m < contexts; ++m) {
      uint32_t merged[kTokens] = {};
      for (int c = 0; c < kClasses; ++c)
        if (c * contexts / kClasses == m)
          for (int t = 0; t < kTokens; ++t) merged[t] += histogram[(p * kClasses + c) * kTokens + t];
      FreqTable& table = tables[static_cast<size_t>(p * contexts + m)];
      bool used = false;
      for (int t = 0; t < kTokens; ++t) used = used || merged[t] != 0;
      tableUsed[static_cast<size_t>(p * contexts + m)] = used;
      if (used) Normalise(merged, table);
      else std::fill(std::begin(table.freq), std::end(table.freq), 0);
      uint32_t cum = 0;
      for (int t = 0; t < kTokens; ++t) {
        const uint32_t f = table.freq[t];
        for (int c = 0; c < kClasses; ++c)
          if (c * contexts / kClasses == m) {
            EncSymbol& s = encode[(p * kClasses + c) * kTokens + t];
            s.freq = static_cast<uint16_t>(f);
            s.cum = static_cast<uint16_t>(cum);
            s.limit = f << (32 - kScaleBits);
            s.reciprocal = f ? ((uint64_t{1} << 63) + f - 1) / f : 0;
          }
        cum += f;
      }
    }

  int64_t tableBits = 0;
  for (size_t t = 0; t < tables.size(); ++t) tableBits += TableBits(tables[t], tableUsed[t] != 0);

  // rANS, last symbol first; words come out last first too.
  // Before symbol j is coded at most n - 1 - j words are out, so w >= j + 2
  // and the words (and the scratch store below w) only overwrite indices
  // already read.
  uint16_t* const wordsEnd = index.get() + symbols + 1;
  uint16_t* w = wordsEnd;
  uint32_t state[kStates] = {kStateLow, kStateLow, kStateLow, kStateLow};
  // Branch-free: the word is always stored below w, which moves down over it
  // only when the state renormalises.
  auto put = [&](uint32_t& x, const EncSymbol& s) {
    const uint32_t shift = x >= s.limit ? 1u : 0u;
    w[-1] = static_cast<uint16_t>(x);
    w -= shift;
    x >>= shift << 4;
    const auto q = static_cast<uint32_t>((static_cast<Uint128>(uint64_t{x} << 1) * s.reciprocal) >> 64);
    x = x + q * (kScale - s.freq) + s.cum;
  };
  size_t i = symbols;
  while (i % kStates != 0) {
    --i;
    put(state[i % kStates], encode[index[i]]);
  }
  while (i > 0) {
    i -= kStates;
    put(state[3], encode[index[i + 3]]);
    put(state[2], encode[index[i + 2]]);
    put(state[1], encode[index[i + 1]]);
    put(state[0], encode[index[i + 0]]);
  }
  const size_t wordCount = static_cast<size_t>(wordsEnd - w);

  const size_t tableBytes = static_cast<size_t>((tableBits + 7) / 8);
  const size_t ransLength = 2 + tableBytes + 4 + extraLength + 4 * kStates + 2 * wordCount;
  const size_t rawLength = 1 + symbols;
  const bool raw = rawLength <= ransLength;
  const size_t payloadLength = raw ? rawLength : ransLength;

  try {
    payloadBytes.resize(room + payloadLength);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint8_t* payload = payloadBytes.data() + room;
  if (raw) {
    payload[0] = kModeRaw;
    // The folded residuals again (the words took the indices' place).
    std::fill(std::begin(histogram), std::end(histogram), 0u);
    uint8_t unusedLo[3];
    uint8_t unusedHi[3];
    if (!TokenPass<true>(image, planes, index.get(), extra.get(), histogram, extraLength, unusedLo, unusedHi, payload + 1))
      return false;
  } else {
    payload[0] = kModeRans;
    payload[1] = static_cast<uint8_t>(contexts);
    // The table bits go through a scratch buffer: the writer stores 32 bits at a time.
    std::vector<uint8_t> scratch(tableBytes + 8, 0);
    BitWriter tableWriter{scratch.data()};
    for (size_t t = 0; t < tables.size(); ++t) WriteTable(tableWriter, tables[t], tableUsed[t] != 0);
    tableWriter.Finish();
    std::memcpy(payload + 2, scratch.data(), tableBytes);
    uint8_t* at = payload + 2 + tableBytes;
    StoreLe32(at, static_cast<uint32_t>(extraLength));
    std::memcpy(at + 4, extra.get(), extraLength);
    at += 4 + extraLength;
    for (int s = 0; s < kStates; ++s) StoreLe32(at + 4 * s, state[s]);
    at += 4 * kStates;
    for (size_t k = 0; k < wordCount; ++k) {
      at[2 * k] = static_cast<uint8_t>(w[k]);
      at[2 * k + 1] = static_cast<uint8_t>(w[k] >> 8);
    }
  }
  return true;
}

}  // namespace

namespace {

// The palette index of every pixel (the palette holds every colour of the
// image): a table of 1024 slots keyed by the colour, the last colour first.
bool IndexColours(const Image& image, const Palette& palette, std::vector<uint8_t>& indices) {
  try {
    indices.resize(image.pixels.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  constexpr uint32_t kSlots = 1024;
  constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  uint32_t keys[kSlots];
  uint8_t values[kSlots];
  std::fill(std::begin(keys), std::end(keys), kEmpty);
  auto slotOf = [&](uint32_t key) {
    uint32_t slot = (key * 2654435761u) >> 22;
    while (keys[slot] != kEmpty && keys[slot] != key) slot = (slot + 1) & (kSlots - 1);
    return slot;
  };
  for (int i = 0; i < palette.count; ++i) {
    const uint32_t key = palette.entries[i][0] | (palette.entries[i][1] << 8) | (palette.entries[i][2] << 16);
    const uint32_t slot = slotOf(key);
    keys[slot] = key;
    values[slot] = static_cast<uint8_t>(i);
  }
  uint32_t last = kEmpty;
  uint8_t lastIndex = 0;
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const Pixel& p = image.pixels[i];
    const uint32_t key = p.c[0] | (p.c[1] << 8) | (p.c[2] << 16);
    if (key != last) {
      last = key;
      lastIndex = values[slotOf(key)];
    }
    indices[i] = lastIndex;
  }
  return true;
}

// Stream 3 of the fast coding of image; the image leaves as coded (palette
// indices when they won) with its extremes set. False when memory runs out.
bool FastStream3(Image& image, int level, std::vector<uint8_t>& aux) {
  // A colour image of at most 256 colours is also coded as the indices of
  // its palette, one plane. Small images keep the smaller of both codings;
  // on larger ones the indices were always smaller on the shared images,
  // and the plain coding is skipped.
  Palette palette;
  const bool paletted = image.colour && CollectPalette(image, palette, nullptr);
  const bool plain = !paletted || int64_t{image.width} * image.height <= kPlainTrialPixels;
  const Samples pixels{image.pixels.data()->c, sizeof(Pixel), image.width, image.height};
  static_assert(sizeof(Pixel) == 3);
  // The plain coding is written in place behind its two header bytes and the
  // record.
  size_t paramsAt = 2;
  uint8_t lo[3];
  uint8_t hi[3];
  if (plain) {
    if (!CodePayload(pixels, image.colour == 0, paramsAt + kRecordBytes, aux, lo, hi)) return false;
    aux[1] = kRangePlain;
  }
  if (paletted) {
    std::vector<uint8_t> indices;
    if (!IndexColours(image, palette, indices)) return false;
    const size_t headerLength = PaletteHeaderLength(palette.count);
    std::vector<uint8_t> indexed3;
    uint8_t indexLo[3];
    uint8_t indexHi[3];
    const Samples plane{indices.data(), 1, image.width, image.height};
    if (!CodePayload(plane, true, headerLength + kRecordBytes, indexed3, indexLo, indexHi)) return false;
    if (!plain || indexed3.size() < aux.size()) {
      WritePaletteHeader(palette, indexed3);
      aux = std::move(indexed3);
      paramsAt = headerLength;
      // The image leaves as coded: its index in every channel.
      for (size_t i = 0; i < indices.size(); ++i) image.pixels[i] = Pixel{{indices[i], indices[i], indices[i]}};
      std::copy_n(indexLo, 3, lo);
      std::copy_n(indexHi, 3, hi);
    }
  }
  // The file's range bytes are the extremes of the coded values.
  for (int c = 0; c < 3; ++c) {
    image.minRGB[c] = lo[c];
    image.maxRGB[c] = hi[c];
  }
  image.stats.reset();
  image.statsValid = 1;

  aux[0] = static_cast<uint8_t>(level);
  uint8_t* record = aux.data() + paramsAt;
  std::fill(record, record + kRecordBytes, uint8_t{0});
  record[alt_stream::kParamFlags] =
      static_cast<uint8_t>(alt_stream::kFlagRevision | alt_stream::kFlagCoded | (image.colour ? alt_stream::kFlagColour : 0));
  record[alt_stream::kParamOrder] = kOrderByte;
  record[alt_stream::kParamKind] = static_cast<uint8_t>(kKind);
  StoreLe32(record + alt_stream::kParamBytes, static_cast<uint32_t>(aux.size() - paramsAt - kRecordBytes));
  return true;
}

}  // namespace

std::unique_ptr<StreamSet> FastEncode(Image& image, int level) {
  auto coded = std::make_unique<StreamSet>();
  coded->count = kCodedStreamCount;
  std::vector<uint8_t>& aux = (*coded)[3];
  if (!FastStream3(image, level, aux)) return nullptr;
  const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  // Planes of fillers are constant streams; stream 3 is stored as it is.
  uint8_t zigzag[256];
  BuildZigzagTable(zigzag);
  for (int k = 0; k < 3; ++k) (*coded)[k].assign(1, zigzag[kAltFillerByte]);
  std::vector<uint8_t>& parameters = (*coded)[kParameterStream];
  parameters.assign(kParameterHeaderSize, 0);
  for (int k = 0; k < 3; ++k) StoreLe32(parameters.data() + 1 + 4 * k, static_cast<uint32_t>(pixels));
  StoreLe32(parameters.data() + 1 + 4 * 3, static_cast<uint32_t>(aux.size()));
  return coded;
}

std::unique_ptr<StreamSet> FastDecorrelate(Image& image, int level) {
  auto set = std::make_unique<StreamSet>();
  set->count = 4;
  const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  try {
    for (int k = 0; k < 3; ++k) (*set)[k].assign(pixels, kAltFillerByte);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!FastStream3(image, level, (*set)[3])) return nullptr;
  return set;
}
