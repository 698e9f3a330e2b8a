#pragma once
// The context walk of the residual coder, shared by its encoder and decoder.

#include "alternative/alternative_coder.h"

#include <algorithm>
#include <array>
#include <new>

namespace alt_coder {

// An adaptive probability that the next bit is 0, in 16 bits: the mean of a
// fast and a slow estimate, which follow recent and longer histories.
struct BitModel {
  uint16_t fast = 32768;
  uint16_t slow = 32768;
  uint32_t P0() const { return (uint32_t{fast} + slow) >> 1; }
  void Update(int bit) {
    if (bit == 0) {
      fast = static_cast<uint16_t>(fast + ((65536 - fast) >> 5));
      slow = static_cast<uint16_t>(slow + ((65536 - slow) >> 7));
    } else {
      fast = static_cast<uint16_t>(fast - (fast >> 5));
      slow = static_cast<uint16_t>(slow - (slow >> 7));
    }
  }
};

// The same estimates warmed up by a count of the bits seen (the coder of
// flag kFlagWarmCoder): after n bits (counted up to 255) both move by
// 2^-a of the distance, a = the bit length of n + 1, at most 6 for the fast
// and 9 for the slow one. A context learns from its first bits at once and
// settles on a longer memory than BitModel's.
struct WarmShifts {
  uint8_t fast[256];
  uint8_t slow[256];
  constexpr WarmShifts() : fast(), slow() {
    for (int n = 0; n < 256; ++n) {
      int a = 1;
      while ((n + 1) >> a) ++a;
      fast[n] = static_cast<uint8_t>(a < kAltWarmFastShift ? a : kAltWarmFastShift);
      slow[n] = static_cast<uint8_t>(a < kAltWarmSlowShift ? a : kAltWarmSlowShift);
    }
  }
};
inline constexpr WarmShifts kWarmShifts;

struct WarmBitModel {
  uint16_t fast = 32768;
  uint16_t slow = 32768;
  uint8_t seen = 0;
  uint32_t P0() const { return (uint32_t{fast} + slow) >> 1; }
  void Update(int bit) {
    const int sf = kWarmShifts.fast[seen];
    const int ss = kWarmShifts.slow[seen];
    if (seen < 255) ++seen;
    if (bit == 0) {
      fast = static_cast<uint16_t>(fast + ((65535 - fast) >> sf));
      slow = static_cast<uint16_t>(slow + ((65535 - slow) >> ss));
    } else {
      fast = static_cast<uint16_t>(fast - (fast >> sf));
      slow = static_cast<uint16_t>(slow - (slow >> ss));
    }
  }
};

constexpr uint32_t kTop = uint32_t{1} << 24;

// Range coder: low in 64 bits for the carry, bytes held back while they may
// still change.
class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}
  template <class Model>
  void Code(Model& m, int bit) {
    const uint32_t bound = (range_ >> 16) * m.P0();
    if (bit == 0) {
      range_ = bound;
    } else {
      low_ += bound;
      range_ -= bound;
    }
    m.Update(bit);
    while (range_ < kTop) {
      range_ <<= 8;
      ShiftLow();
    }
  }
  void Finish() {
    for (int i = 0; i < 5; ++i) ShiftLow();
  }

 private:
  void ShiftLow() {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      const auto carry = static_cast<uint8_t>(low_ >> 32);
      uint8_t held = cache_;
      do {
        out_.push_back(static_cast<uint8_t>(held + carry));
        held = 0xFF;
      } while (--pending_ != 0);
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++pending_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }

  std::vector<uint8_t>& out_;
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t pending_ = 1;
};

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in) : in_(in) {
    for (int i = 0; i < 5; ++i) code_ = (code_ << 8) | Next();
  }
  template <class Model>
  int Code(Model& m) {
    const uint32_t bound = (range_ >> 16) * m.P0();
    int bit;
    if (code_ < bound) {
      range_ = bound;
      bit = 0;
    } else {
      code_ -= bound;
      range_ -= bound;
      bit = 1;
    }
    m.Update(bit);
    while (range_ < kTop) {
      range_ <<= 8;
      code_ = (code_ << 8) | Next();
    }
    return bit;
  }

 private:
  uint32_t Next() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  uint32_t code_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
};

// Activity classes: the activity (see Activity) cut at these bounds.
constexpr int kClasses = 20;
constexpr int kClassBounds[kClasses - 1] = {1, 2, 3, 4, 6, 8, 11, 15, 20, 27, 36, 48, 64, 88, 120, 160, 220, 300, 420};
// 8 magnitudes of the channel and 2 of the channels before, each at most 128.
constexpr int kMaxActivity = 8 * 128 + 2 * 2 * 128;

constexpr std::array<uint8_t, kMaxActivity + 1> MakeClassTable() {
  std::array<uint8_t, kMaxActivity + 1> t{};
  int c = 0;
  for (int a = 0; a <= kMaxActivity; ++a) {
    while (c < kClasses - 1 && a >= kClassBounds[c]) ++c;
    t[static_cast<size_t>(a)] = static_cast<uint8_t>(c);
  }
  return t;
}
constexpr std::array<uint8_t, kMaxActivity + 1> kClassOf = MakeClassTable();

// Magnitudes up to 128 have an exponent of 0 to 7.
constexpr int kExponents = 8;

// Classes of the magnitude of the channels coded before in the same pixel.
constexpr int kCrossClasses = 4;
constexpr int CrossClass(int a) { return a == 0 ? 0 : a <= 2 ? 1 : a <= 8 ? 2 : 3; }
constexpr int kContexts = kClasses * kCrossClasses;

// The models of one coding position.
template <class Model>
struct PositionModels {
  Model zero[kContexts];
  Model sign[9];                            // by the signs of the W and N residuals
  Model exponent[kContexts][kExponents - 1];  // bit i: exponent > i
  Model firstMantissa[kClasses][kExponents];
  Model mantissa[kExponents][kExponents];   // by exponent and bit position
};

// The contexts' reach: two columns to each side (padding of the magnitude
// rows) and two rows up.
constexpr int32_t kPad = 2;

inline int Sign3(int8_t r) { return r < 0 ? 0 : r == 0 ? 1 : 2; }

// Walks the residuals in the layout's order; Step codes or decodes one
// residual given its models and context and returns it. Channel c's residual
// of pixel i is planes[c][i * kPitch] (kPitch 3: the residuals interleaved
// as an image's pixels). The contexts reach two rows up, so the magnitudes
// are kept for three rows, reused in turn.
template <class Model, int kPitch = 1, typename Step>
bool Walk(const AlternativeParams& params, int32_t width, int32_t height, uint8_t* const planes[3], Step step) {
  const int positions = params.grey ? 1 : 3;
  const size_t stride = static_cast<size_t>(width) + 2 * kPad;
  constexpr size_t kRows = kPad + 1;
  std::vector<uint8_t> magnitude;
  std::vector<PositionModels<Model>> models;
  try {
    magnitude.assign(3 * kRows * stride, 0);
    models.resize(static_cast<size_t>(positions));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const size_t planeSize = kRows * stride;
  const size_t pitch = kPitch;
  for (int32_t y = 0; y < height; ++y) {
    // Rows y, y - 1 and y - 2 of the magnitudes (the rows above the image
    // are the zeros never written).
    const size_t here = static_cast<size_t>(y) % kRows * stride + kPad;
    const size_t up = static_cast<size_t>(y + 2) % kRows * stride + kPad;
    const size_t up2 = static_cast<size_t>(y + 1) % kRows * stride + kPad;
    for (int32_t x = 0; x < width; ++x) {
      const size_t at = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
      const auto col = static_cast<size_t>(x);
      int cross = 0;
      for (int k = 0; k < positions; ++k) {
        const int c = params.order[k];
        uint8_t* mag = magnitude.data() + static_cast<size_t>(c) * planeSize;
        const uint8_t* row0 = mag + here + col;
        const uint8_t* row1 = mag + up + col;
        const int activity = 2 * (row0[-1] + row1[0]) + row1[-1] + row1[1] + row0[-2] + mag[up2 + col] + cross;
        const int spatial = kClassOf[static_cast<size_t>(activity)];
        const int cls = spatial * kCrossClasses + CrossClass(cross);
        const auto* row = reinterpret_cast<const int8_t*>(planes[c]);
        const int8_t w = x > 0 ? row[(at - 1) * pitch] : 0;
        const int8_t n = y > 0 ? row[(at - static_cast<size_t>(width)) * pitch] : 0;
        const int8_t r = step(models[static_cast<size_t>(k)], cls, spatial, 3 * Sign3(w) + Sign3(n), planes[c][at * pitch]);
        planes[c][at * pitch] = static_cast<uint8_t>(r);
        const int a = r < 0 ? -r : r;
        mag[here + col] = static_cast<uint8_t>(a);
        cross += 2 * a;
      }
    }
  }
  return true;
}

}  // namespace alt_coder
