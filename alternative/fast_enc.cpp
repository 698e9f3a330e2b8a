// The encoding side of the fast coding: residuals, contexts and tokens in
// one pass over the rows, then the static tables and the rANS words.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "alternative/alternative_model.h"
#include "alternative/alternative_stream.h"
#include "alternative/fast_codec.h"
#include "entropy/entropy_coder.h"
#include "decorrelation/palette.h"
#include "entropy/symbol_mapping.h"
#include "image/raw_image.h"

using namespace fast_codec;

namespace {

constexpr int kMaxPlanes = 3;
constexpr int kIndexCount = kMaxPlanes * kClasses * kTokens;

struct TokenTable {
  TokenCode of[256];
};
constexpr TokenTable MakeTokenTable() {
  TokenTable t{};
  for (int u = 0; u < 256; ++u) t.of[u] = TokenOf(u);
  return t;
}
constexpr TokenTable kTokenOf = MakeTokenTable();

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

struct EncSymbol {
  uint64_t limit;  // renormalise when the state reaches it (never for a certain token)
  uint16_t freq;
  uint16_t cum;
};

constexpr int kContextChoices[] = {1, 2, 4, 6, 8, 12, 16};

// Codes the pixels of image (three planes, or channel 0 alone when grey)
// into payload; lo and hi receive every channel's extremes. False when memory
// runs out.
bool CodePayload(const Image& image, bool grey, std::vector<uint8_t>& payloadBytes, uint8_t lo[3], uint8_t hi[3]) {
  const int32_t width = image.width;
  const int32_t height = image.height;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  const bool colour = !grey;
  const int planes = colour ? 3 : 1;
  const size_t symbols = pixels * static_cast<size_t>(planes);

  std::vector<uint16_t> index;
  std::vector<uint8_t> extra;
  std::vector<uint8_t> rows;
  try {
    index.resize(symbols);
    // At most 6 extra bits per symbol, written 32 at a time.
    extra.resize(symbols * 6 / 8 + 16);
    rows.assign(2 * kMaxPlanes * (static_cast<size_t>(width) + 2), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }

  // Folded residuals of the row above and of this row, per plane, with a
  // zero on either side.
  const size_t stride = static_cast<size_t>(width) + 2;
  uint8_t* above[kMaxPlanes];
  uint8_t* here[kMaxPlanes];
  for (int p = 0; p < kMaxPlanes; ++p) {
    above[p] = rows.data() + static_cast<size_t>(p) * stride + 1;
    here[p] = rows.data() + static_cast<size_t>(kMaxPlanes + p) * stride + 1;
  }

  uint32_t histogram[kIndexCount] = {};
  BitWriter extraBits{extra.data()};
  for (int c = 0; c < 3; ++c) {
    lo[c] = 255;
    hi[c] = 0;
  }
  uint16_t* out = index.data();
  const Pixel* pixel = image.pixels.data();
  for (int32_t y = 0; y < height; ++y) {
    const Pixel* row = pixel + static_cast<size_t>(y) * static_cast<size_t>(width);
    const Pixel* up = y > 0 ? row - width : nullptr;
    for (int32_t x = 0; x < width; ++x) {
      uint8_t e[3];
      for (int c = 0; c < planes; ++c) {
        const uint8_t v = row[x].c[c];
        lo[c] = std::min(lo[c], v);
        hi[c] = std::max(hi[c], v);
        uint8_t prediction;
        if (!up) prediction = x > 0 ? row[x - 1].c[c] : 0;
        else if (x == 0) prediction = up[0].c[c];
        else prediction = Med(row[x - 1].c[c], up[x].c[c], up[x - 1].c[c]);
        e[c] = static_cast<uint8_t>(v - prediction);
      }
      uint8_t u[3];
      if (colour) {
        u[0] = Fold(e[1]);
        u[1] = Fold(static_cast<uint8_t>(e[0] - e[1]));
        u[2] = Fold(static_cast<uint8_t>(e[2] - e[1]));
      } else {
        u[0] = Fold(e[0]);
      }
      for (int p = 0; p < planes; ++p) {
        const uint8_t* a = above[p] + x;
        int activity = 2 * here[p][x - 1] + 2 * a[0] + a[-1] + a[1];
        if (p > 0) activity += 2 * u[0];
        const TokenCode code = kTokenOf.of[u[p]];
        const int i = (p * kClasses + kClassOf.of[activity]) * kTokens + code.token;
        ++histogram[i];
        *out++ = static_cast<uint16_t>(i);
        extraBits.Put(u[p] & ((1u << code.extraBits) - 1), code.extraBits);
        here[p][x] = u[p];
      }
    }
    for (int p = 0; p < planes; ++p) std::swap(above[p], here[p]);
  }
  const size_t extraLength = static_cast<size_t>(extraBits.Finish() - extra.data());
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
            s.limit = uint64_t{f} << (32 - kScaleBits);
          }
        cum += f;
      }
    }

  int64_t tableBits = 0;
  for (size_t t = 0; t < tables.size(); ++t) tableBits += TableBits(tables[t], tableUsed[t] != 0);

  // rANS, last symbol first; words come out last first too.
  std::vector<uint16_t> words;
  try {
    words.resize(symbols + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint16_t* const wordsEnd = words.data() + words.size();
  uint16_t* w = wordsEnd;
  uint32_t state[kStates] = {kStateLow, kStateLow, kStateLow, kStateLow};
  auto put = [&](uint32_t& x, const EncSymbol& s) {
    if (x >= s.limit) {
      *--w = static_cast<uint16_t>(x);
      x >>= 16;
    }
    const uint32_t q = x / s.freq;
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
    payloadBytes.assign(payloadLength, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint8_t* payload = payloadBytes.data();
  if (raw) {
    payload[0] = kModeRaw;
    // The folded residuals again, from the indices and the extra bits.
    size_t bit = 0;
    for (size_t s = 0; s < symbols; ++s) {
      const int token = index[s] % kTokens;
      const int n = TokenExtraBits(token);
      uint32_t low = 0;
      for (int b = 0; b < n; ++b, ++bit) low |= static_cast<uint32_t>((extra[bit >> 3] >> (bit & 7)) & 1) << b;
      payload[1 + s] = static_cast<uint8_t>(TokenBase(token) + low);
    }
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
    std::memcpy(at + 4, extra.data(), extraLength);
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

// Stream 3 of the fast coding of image; the image leaves as coded (palette
// indices when they won) with its extremes set. False when memory runs out.
bool FastStream3(Image& image, int level, std::vector<uint8_t>& aux) {
  std::vector<uint8_t> payload;
  std::vector<uint8_t> header(2, 0);
  header[1] = kRangePlain;
  uint8_t lo[3];
  uint8_t hi[3];
  if (!CodePayload(image, image.colour == 0, payload, lo, hi)) return false;
  // A colour image of at most 256 colours is also coded as the indices of
  // its palette, one plane; the smaller coding wins.
  Palette palette;
  Image indexed;
  try {
    if (image.colour && CollectPalette(image, palette, nullptr)) {
      indexed.width = image.width;
      indexed.height = image.height;
      indexed.colour = image.colour;
      indexed.pixels = image.pixels;
      IndexPixels(indexed, palette, true);
      std::vector<uint8_t> indexPayload;
      std::vector<uint8_t> paletteHeader(PaletteHeaderLength(palette.count), 0);
      WritePaletteHeader(palette, paletteHeader);
      uint8_t indexLo[3];
      uint8_t indexHi[3];
      if (!CodePayload(indexed, true, indexPayload, indexLo, indexHi)) return false;
      if (indexPayload.size() + paletteHeader.size() < payload.size() + header.size()) {
        payload = std::move(indexPayload);
        header = std::move(paletteHeader);
        image.pixels = std::move(indexed.pixels);
        std::copy_n(indexLo, 3, lo);
        std::copy_n(indexHi, 3, hi);
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The file's range bytes are the extremes of the coded values.
  for (int c = 0; c < 3; ++c) {
    image.minRGB[c] = lo[c];
    image.maxRGB[c] = hi[c];
  }
  image.stats.reset();
  image.statsValid = 1;

  const size_t paramsAt = header.size();
  try {
    aux.assign(paramsAt + kRecordBytes + payload.size(), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::copy(header.begin(), header.end(), aux.begin());
  aux[0] = static_cast<uint8_t>(level);
  aux[paramsAt + alt_stream::kParamFlags] =
      static_cast<uint8_t>(alt_stream::kFlagRevision | alt_stream::kFlagCoded | (image.colour ? alt_stream::kFlagColour : 0));
  aux[paramsAt + alt_stream::kParamOrder] = kOrderByte;
  aux[paramsAt + alt_stream::kParamKind] = static_cast<uint8_t>(kKind);
  StoreLe32(aux.data() + paramsAt + alt_stream::kParamBytes, static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), aux.begin() + static_cast<std::ptrdiff_t>(paramsAt + kRecordBytes));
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
