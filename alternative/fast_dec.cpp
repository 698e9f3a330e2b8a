// The decoding side of the fast coding: tokens, residuals and pixels in one
// pass over the rows.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "alternative/alternative_model.h"
#include "alternative/alternative_stream.h"
#include "alternative/fast_codec.h"
#include "image/raw_image.h"

using namespace fast_codec;

namespace {

constexpr int kMaxPlanes = 3;

struct DecTable {
  uint16_t freq[kTokens];
  uint16_t cum[kTokens];
  uint8_t token[kScale];
};

// Bits least significant first; past the end they read as 0. loaded counts
// the bytes taken into the buffer, those past the end included, so that the
// bits used are 8 * loaded - count.
struct ExtraReader {
  const uint8_t* begin;
  size_t length;
  size_t loaded = 0;
  uint64_t buffer = 0;
  int count = 0;

  uint32_t Get(int bits) {
    if (count < bits) {
      while (count <= 56) {
        const uint64_t byte = loaded < length ? begin[loaded] : 0;
        ++loaded;
        buffer |= byte << count;
        count += 8;
      }
    }
    const auto v = static_cast<uint32_t>(buffer & ((uint64_t{1} << bits) - 1));
    buffer >>= bits;
    count -= bits;
    return v;
  }
};

// The decoding walk: next(plane, activity) gives the folded residual of the
// next symbol.
template <bool kColour, typename Next>
void Walk(Image& image, uint8_t* const above[kMaxPlanes], uint8_t* const here[kMaxPlanes], Next next) {
  const int32_t width = image.width;
  const int32_t height = image.height;
  uint8_t* rowsAbove[kMaxPlanes] = {above[0], above[1], above[2]};
  uint8_t* rowsHere[kMaxPlanes] = {here[0], here[1], here[2]};
  constexpr int planes = kColour ? 3 : 1;
  for (int32_t y = 0; y < height; ++y) {
    Pixel* row = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
    const Pixel* up = y > 0 ? row - width : nullptr;
    // The residuals of pixel x added to the predictions of its channels.
    auto pixel = [&](int32_t x, const uint8_t prediction[3]) {
      uint8_t u[3];
      for (int p = 0; p < planes; ++p) {
        const uint8_t* a = rowsAbove[p] + x;
        int activity = 2 * rowsHere[p][x - 1] + 2 * a[0] + a[-1] + a[1];
        if (p > 0) activity += 2 * u[0];
        u[p] = next(p, activity);
        rowsHere[p][x] = u[p];
      }
      if constexpr (kColour) {
        const uint8_t g = Unfold(u[0]);
        row[x].c[0] = static_cast<uint8_t>(prediction[0] + Unfold(u[1]) + g);
        row[x].c[1] = static_cast<uint8_t>(prediction[1] + g);
        row[x].c[2] = static_cast<uint8_t>(prediction[2] + Unfold(u[2]) + g);
      } else {
        const auto v = static_cast<uint8_t>(prediction[0] + Unfold(u[0]));
        row[x].c[0] = row[x].c[1] = row[x].c[2] = v;
      }
    };
    uint8_t prediction[3] = {0, 0, 0};
    if (up) {
      for (int c = 0; c < 3; ++c) prediction[c] = up[0].c[c];
    }
    pixel(0, prediction);
    if (!up) {
      for (int32_t x = 1; x < width; ++x) {
        for (int c = 0; c < 3; ++c) prediction[c] = row[x - 1].c[c];
        pixel(x, prediction);
      }
    } else {
      for (int32_t x = 1; x < width; ++x) {
        for (int c = 0; c < 3; ++c) prediction[c] = Med(row[x - 1].c[c], up[x].c[c], up[x - 1].c[c]);
        pixel(x, prediction);
      }
    }
    for (int p = 0; p < planes; ++p) std::swap(rowsAbove[p], rowsHere[p]);
  }
}

// The rANS decoder fused with the walk: everything the loop touches is a
// local, the folded residuals of both rows interleaved by plane (one pointer
// each). Returns false when the words ran out.
struct RansInput {
  const DecTable* tables;
  const uint8_t (*tableOf)[kMaxActivity + 1];
  uint32_t state[kStates];
  const uint8_t* word;
  const uint8_t* wordEnd;
  ExtraReader extra;
};

template <bool kColour>
bool RansWalk(Image& image, RansInput& in, std::vector<uint8_t>& folded) {
  constexpr int planes = kColour ? 3 : 1;
  const int32_t width = image.width;
  const int32_t height = image.height;
  const size_t stride = (static_cast<size_t>(width) + 2) * planes;
  uint8_t* above = folded.data() + planes;
  uint8_t* here = folded.data() + stride + planes;
  uint32_t s0 = in.state[0];
  uint32_t s1 = in.state[1];
  uint32_t s2 = in.state[2];
  uint32_t s3 = in.state[3];
  const uint8_t* word = in.word;
  const uint8_t* const wordEnd = in.wordEnd;
  ExtraReader extra = in.extra;
  bool overrun = false;
  const DecTable* const tables = in.tables;
  const uint8_t(*const tableOf)[kMaxActivity + 1] = in.tableOf;
  auto decode = [&](int p, int activity) -> uint8_t {
    const DecTable& table = tables[tableOf[p][activity]];
    uint32_t x = s0;
    const uint32_t slot = x & (kScale - 1);
    const int token = table.token[slot];
    x = table.freq[token] * (x >> kScaleBits) + slot - table.cum[token];
    if (x < kStateLow) {
      uint32_t w = 0;
      if (word < wordEnd) {
        w = static_cast<uint32_t>(word[0] | (word[1] << 8));
        word += 2;
      } else {
        overrun = true;
      }
      x = (x << 16) | w;
    }
    s0 = s1;
    s1 = s2;
    s2 = s3;
    s3 = x;
    if (token < kDirectTokens) return static_cast<uint8_t>(token);
    return static_cast<uint8_t>(TokenBase(token) + extra.Get(TokenExtraBits(token)));
  };
  for (int32_t y = 0; y < height; ++y) {
    Pixel* row = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
    const Pixel* up = y > 0 ? row - width : nullptr;
    for (int32_t x = 0; x < width; ++x) {
      uint8_t prediction[3];
      for (int c = 0; c < planes; ++c) {
        if (!up) prediction[c] = x > 0 ? row[x - 1].c[c] : 0;
        else if (x == 0) prediction[c] = up[0].c[c];
        else prediction[c] = Med(row[x - 1].c[c], up[x].c[c], up[x - 1].c[c]);
      }
      const uint8_t* a = above + planes * x;
      uint8_t* h = here + planes * x;
      const uint8_t u0 = decode(0, 2 * h[-planes] + 2 * a[0] + a[-planes] + a[planes]);
      h[0] = u0;
      if constexpr (kColour) {
        const uint8_t u1 = decode(1, 2 * h[1 - planes] + 2 * a[1] + a[1 - planes] + a[1 + planes] + 2 * u0);
        h[1] = u1;
        const uint8_t u2 = decode(2, 2 * h[2 - planes] + 2 * a[2] + a[2 - planes] + a[2 + planes] + 2 * u0);
        h[2] = u2;
        const uint8_t g = Unfold(u0);
        row[x].c[0] = static_cast<uint8_t>(prediction[0] + Unfold(u1) + g);
        row[x].c[1] = static_cast<uint8_t>(prediction[1] + g);
        row[x].c[2] = static_cast<uint8_t>(prediction[2] + Unfold(u2) + g);
      } else {
        const auto v = static_cast<uint8_t>(prediction[0] + Unfold(u0));
        row[x].c[0] = row[x].c[1] = row[x].c[2] = v;
      }
    }
    std::swap(above, here);
  }
  in.state[0] = s0;
  in.state[1] = s1;
  in.state[2] = s2;
  in.state[3] = s3;
  in.word = word;
  in.extra = extra;
  return !overrun;
}

}  // namespace

DecodeStatus FastReconstruct(const StreamSet& set, int32_t width, int32_t height, size_t paramsAt, bool paletted,
                             std::unique_ptr<Image>& out, StreamSet* owned) {
  out.reset();
  constexpr DecodeStatus kBad = DecodeStatus::kBadAuxiliary;
  const std::vector<uint8_t>& aux = set[3];
  const size_t payloadAt = paramsAt + kRecordBytes;
  if (aux.size() < payloadAt + 1 || (aux[1] != kRangePlain && !paletted)) return kBad;
  const uint8_t flags = aux[paramsAt + alt_stream::kParamFlags];
  constexpr uint8_t kRequired = alt_stream::kFlagRevision | alt_stream::kFlagCoded;
  if ((flags & ~(kRequired | alt_stream::kFlagColour)) != 0 || (flags & kRequired) != kRequired) return kBad;
  if (aux[paramsAt + alt_stream::kParamOrder] != kOrderByte) return kBad;
  for (size_t i = alt_stream::kParamTileShift; i < alt_stream::kParamBytes; ++i)
    if (aux[paramsAt + i] != 0) return kBad;
  const uint32_t payloadLength = LoadLe32(aux.data() + paramsAt + alt_stream::kParamBytes);
  if (aux.size() - payloadAt != payloadLength) return kBad;
  for (int c = 0; c < 3; ++c)
    if (std::any_of(set[c].begin(), set[c].end(), [](uint8_t b) { return b != kAltFillerByte; })) return kBad;
  if (owned)
    for (int c = 0; c < 3; ++c) std::vector<uint8_t>().swap((*owned)[c]);

  const bool colourFlag = (flags & alt_stream::kFlagColour) != 0;
  // Palette indices are coded as one grey plane of a colour image.
  if (paletted && !colourFlag) return kBad;
  const bool colour = colourFlag && !paletted;
  const int planes = colour ? 3 : 1;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t symbols = pixels * static_cast<size_t>(planes);
  const uint8_t* payload = aux.data() + payloadAt;
  const uint8_t* const payloadEnd = payload + payloadLength;

  std::unique_ptr<Image> image = CreateImage(width, height, colourFlag ? 1 : 0);
  if (!image) return DecodeStatus::kOutOfMemory;
  std::vector<uint8_t> rows;
  try {
    rows.assign(2 * kMaxPlanes * (static_cast<size_t>(width) + 2), 0);
  } catch (const std::bad_alloc&) {
    return DecodeStatus::kOutOfMemory;
  }
  const size_t stride = static_cast<size_t>(width) + 2;
  uint8_t* above[kMaxPlanes];
  uint8_t* here[kMaxPlanes];
  for (int p = 0; p < kMaxPlanes; ++p) {
    above[p] = rows.data() + static_cast<size_t>(p) * stride + 1;
    here[p] = rows.data() + static_cast<size_t>(kMaxPlanes + p) * stride + 1;
  }

  if (payload[0] == kModeRaw) {
    if (payloadLength != 1 + symbols) return kBad;
    const uint8_t* next = payload + 1;
    auto raw = [&](int, int) { return *next++; };
    if (colour) Walk<true>(*image, above, here, raw);
    else Walk<false>(*image, above, here, raw);
    out = std::move(image);
    return DecodeStatus::kOk;
  }
  if (payload[0] != kModeRans || payloadLength < 2) return kBad;
  const int contexts = payload[1];
  if (contexts < 1 || contexts > kClasses) return kBad;

  const int tableCount = planes * contexts;
  std::vector<FreqTable> freqs(static_cast<size_t>(tableCount));
  size_t tableBytes = 0;
  if (!ReadTables(std::span<const uint8_t>(payload + 2, payloadEnd), tableCount, freqs.data(), tableBytes)) return kBad;
  std::vector<DecTable> tables;
  try {
    tables.resize(static_cast<size_t>(tableCount));
  } catch (const std::bad_alloc&) {
    return DecodeStatus::kOutOfMemory;
  }
  for (int t = 0; t < tableCount; ++t) {
    DecTable& table = tables[static_cast<size_t>(t)];
    uint32_t cum = 0;
    for (int k = 0; k < kTokens; ++k) {
      const uint32_t f = freqs[static_cast<size_t>(t)].freq[k];
      table.freq[k] = static_cast<uint16_t>(f);
      table.cum[k] = static_cast<uint16_t>(cum);
      std::memset(table.token + cum, k, f);
      cum += f;
    }
  }
  // The table of each plane and activity.
  uint8_t tableOf[kMaxPlanes][kMaxActivity + 1];
  for (int p = 0; p < planes; ++p)
    for (int a = 0; a <= kMaxActivity; ++a)
      tableOf[p][a] = static_cast<uint8_t>(p * contexts + kClassOf.of[a] * contexts / kClasses);

  const uint8_t* at = payload + 2 + tableBytes;
  if (payloadEnd - at < 4) return kBad;
  const uint32_t extraLength = LoadLe32(at);
  at += 4;
  if (static_cast<size_t>(payloadEnd - at) < size_t{extraLength} + 4 * kStates) return kBad;
  ExtraReader extra{at, extraLength};
  at += extraLength;
  // Symbol i uses state i mod 4: the four states rotate after every symbol.
  uint32_t state[kStates];
  for (int s = 0; s < kStates; ++s) {
    state[s] = LoadLe32(at + 4 * s);
    if (state[s] < kStateLow) return kBad;
  }
  at += 4 * kStates;
  if ((payloadEnd - at) % 2 != 0) return kBad;
  RansInput in{tables.data(), tableOf, {state[0], state[1], state[2], state[3]}, at, payloadEnd, extra};
  std::vector<uint8_t> folded;
  try {
    folded.assign(2 * (static_cast<size_t>(width) + 2) * static_cast<size_t>(planes), 0);
  } catch (const std::bad_alloc&) {
    return DecodeStatus::kOutOfMemory;
  }
  const bool whole = colour ? RansWalk<true>(*image, in, folded) : RansWalk<false>(*image, in, folded);
  // A whole stream ends where the encoder began: every state at its start
  // value, every word read, and the extra bits used fill exactly the extra
  // bytes, the last one's unused bits 0 (the buffer holds nothing else).
  const uint64_t extraBitsUsed = 8 * uint64_t{in.extra.loaded} - static_cast<uint64_t>(in.extra.count);
  if (!whole || in.word != payloadEnd || (extraBitsUsed + 7) / 8 != extraLength || in.extra.buffer != 0) return kBad;
  for (uint32_t s : in.state)
    if (s != kStateLow) return kBad;
  out = std::move(image);
  return DecodeStatus::kOk;
}
