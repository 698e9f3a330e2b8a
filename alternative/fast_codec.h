// The fast coding of level 1 (kind 6 of the alternative path): the median
// edge detector on every channel, green's residual subtracted from red's and
// blue's, and the residuals coded straight into stream 3 by a static rANS
// coder with a few activity contexts per channel, in one pass over the rows.
// The planes carry kAltFillerByte only; the encoder writes the coded set
// itself, without the zero-zone stage and the entropy coder. The layout is
// described in docs/alternative-path.md ("The fast coding").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "container/decode_status.h"
#include "container/stream_set.h"
#include "image/image.h"

namespace fast_codec {

inline constexpr int kKind = 6;  // the kind byte of stream 3

// Stream 3: level, range mode 0 (plain) or 3 (palette) with the palette,
// then the eight parameter bytes of the path (flags, order, kind, five
// zeros), the payload length (32 bits) and the payload.
inline constexpr size_t kRecordBytes = 8 + 4;
inline constexpr uint8_t kOrderByte = 0x21;  // green first, then red, then blue

// Payload byte 0.
inline constexpr uint8_t kModeRaw = 0;   // one byte per symbol follows
inline constexpr uint8_t kModeRans = 1;  // context count, tables, extra bits, rANS words

// Tokens: a folded residual u (0 to 255) below 16 is its own token; above,
// the token names its bit length and next bit, and the bits below those
// follow raw in the extra-bit stream.
inline constexpr int kTokens = 24;
inline constexpr int kDirectTokens = 16;

struct TokenCode {
  uint8_t token;
  uint8_t extraBits;  // how many raw bits follow
};

constexpr TokenCode TokenOf(int u) {
  if (u < kDirectTokens) return {static_cast<uint8_t>(u), 0};
  int e = 4;
  while ((u >> (e + 1)) != 0) ++e;
  return {static_cast<uint8_t>(kDirectTokens + 2 * (e - 4) + ((u >> (e - 1)) & 1)), static_cast<uint8_t>(e - 1)};
}

// The first u of a token and its count of extra bits.
constexpr int TokenBase(int token) {
  if (token < kDirectTokens) return token;
  const int e = 4 + (token - kDirectTokens) / 2;
  return (1 << e) | (((token - kDirectTokens) & 1) << (e - 1));
}
constexpr int TokenExtraBits(int token) { return token < kDirectTokens ? 0 : 4 + (token - kDirectTokens) / 2 - 1; }

// Contexts: activity a = 2 u(W) + 2 u(N) + u(NW) + u(NE) of the symbol's own
// channel (0 outside the image), plus 2 u of green at the same pixel for red
// and blue; a falls into one of 16 classes by these bounds, and the classes
// are merged into the payload's context count K as class * K / 16.
inline constexpr int kClasses = 16;
inline constexpr int kClassBounds[kClasses - 1] = {1, 3, 5, 7, 10, 14, 19, 26, 35, 48, 66, 90, 124, 170, 240};
inline constexpr int kMaxActivity = 8 * 255;

struct ClassTable {
  uint8_t of[kMaxActivity + 1];
};
constexpr ClassTable MakeClassTable() {
  ClassTable t{};
  for (int a = 0; a <= kMaxActivity; ++a) {
    int c = 0;
    while (c < kClasses - 1 && a >= kClassBounds[c]) ++c;
    t.of[a] = static_cast<uint8_t>(c);
  }
  return t;
}
inline constexpr ClassTable kClassOf = MakeClassTable();

// rANS: 32-bit states in [2^16, 2^32), 16-bit words, probabilities in 1/1024 (small decoding tables).
inline constexpr int kScaleBits = 10;
inline constexpr uint32_t kScale = 1u << kScaleBits;
inline constexpr uint32_t kStateLow = 1u << 16;
inline constexpr int kStates = 4;  // symbol i uses state i mod 4

// Folding of a residual byte (read as signed) to 0 .. 255 and back.
constexpr uint8_t Fold(uint8_t r) {
  return static_cast<uint8_t>(r < 128 ? 2 * r : 2 * (256 - r) - 1);
}
constexpr uint8_t Unfold(uint8_t u) { return static_cast<uint8_t>((u & 1) ? 256 - ((u + 1) >> 1) : u >> 1); }

// The median edge detector on bytes.
inline uint8_t Med(uint8_t w, uint8_t n, uint8_t nw) {
  const uint8_t lo = w < n ? w : n;
  const uint8_t hi = w < n ? n : w;
  if (nw >= hi) return lo;
  if (nw <= lo) return hi;
  return static_cast<uint8_t>(w + n - nw);
}

// One frequency table of a context: frequencies summing to kScale.
struct FreqTable {
  uint16_t freq[kTokens];
};

// Table bits: 1 bit "used"; when used, 5 bits n - 1 (n tokens follow, the
// last non-zero), then per token 4 bits k, the bit length of its frequency
// (0 to 11), and its k - 1 bits below the leading one.
// Reads the tables of planes * contexts contexts; false when the bits run
// out or a used table does not sum to kScale. An unused table decodes as
// token 0 with every slot.
bool ReadTables(std::span<const uint8_t> bytes, int tables, FreqTable* out, size_t& used);

}  // namespace fast_codec

// The fast coding of image as the coded five-stream set the container
// writes (planes as constants of kAltFillerByte, stream 3 stored raw, the
// parameter stream), with stream 3's byte 0 = level. Sets the image's
// minima and maxima. Null when memory runs out.
std::unique_ptr<StreamSet> FastEncode(Image& image, int level);

// The same coding as a decorrelated set for the later stages: planes of
// width * height bytes of kAltFillerByte and stream 3 (the trials of the
// higher levels measure level 1's coding this way).
std::unique_ptr<StreamSet> FastDecorrelate(Image& image, int level);

// Rebuilds the image from a stream 3 of kind 6 whose parameter bytes start
// at paramsAt (planes already checked to be one byte per pixel); a paletted
// one holds the indices in all three channels. kBadAuxiliary for any
// inconsistency. With owned (the same set, writable) the planes are freed
// once checked, before the image is made.
DecodeStatus FastReconstruct(const StreamSet& set, int32_t width, int32_t height, size_t paramsAt, bool paletted,
                             std::unique_ptr<Image>& out, StreamSet* owned = nullptr);
