#include "entropy/prefix_code.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include "parallel/thread_pool.h"

// The decoder loads eight bytes at a time as one little-endian word.
static_assert(std::endian::native == std::endian::little);

namespace {

struct RankRange {
  int lo;
  int hi;
};

}  // namespace

PrefixCode BuildPrefixCode(const int32_t weights[256]) {
  // Ranks: symbols by non-increasing weight, equal weights in symbol order.
  std::array<int, 256> sym;
  std::iota(sym.begin(), sym.end(), 0);
  std::stable_sort(sym.begin(), sym.end(), [weights](int a, int b) { return weights[a] > weights[b]; });
  int64_t s[256];
  for (int r = 0; r < 256; ++r) s[r] = weights[sym[static_cast<size_t>(r)]];

  uint8_t length[256];
  uint16_t code[256];
  std::fill(length, length + 256, static_cast<uint8_t>(kMaxCodeLength));
  std::fill(code, code + 256, static_cast<uint16_t>(0));

  std::vector<RankRange> current = {{0, 255}};
  std::vector<RankRange> next;
  for (int level = 1; level <= kMaxCodeLength && !current.empty(); ++level) {
    next.clear();
    const int cap = 1 << (kMaxCodeLength - level);
    for (const RankRange range : current) {
      const int lo = range.lo;
      const int hi = range.hi;
      if (lo == hi) {
        length[lo] = static_cast<uint8_t>(level - 1);
        continue;
      }
      // d: weight of the right part minus that of the left part. The left
      // part grows upward from lo, the right part downward from hi; the last
      // rank goes to the lighter side, to the right on a tie.
      int64_t d = -s[lo];
      int l = lo + 1;
      int h = hi;
      while (h != l) {
        if (d > 0) {
          d -= s[l];
          ++l;
        } else {
          d += s[h];
          --h;
        }
      }
      const int m = h;
      RankRange left = d > 0 ? RankRange{lo, m} : RankRange{lo, m - 1};
      RankRange right = d > 0 ? RankRange{m + 1, hi} : RankRange{m, hi};
      if (left.hi - left.lo + 1 > cap) {
        left = {lo, lo + cap - 1};
        right = {lo + cap, hi};
      }
      if (right.hi - right.lo + 1 > cap) {
        right = {hi - cap + 1, hi};
        left = {lo, hi - cap};
      }
      next.push_back(left);
      next.push_back(right);
    }
    for (size_t i = 1; i < next.size(); i += 2)
      for (int r = next[i].lo; r <= next[i].hi; ++r) code[r] = static_cast<uint16_t>(code[r] | (1u << (level - 1)));
    std::swap(current, next);
  }

  // One smoothing pass from the end: a longer code before a shorter one swaps.
  for (int r = 255; r >= 1; --r) {
    if (length[r - 1] > length[r]) {
      std::swap(length[r - 1], length[r]);
      std::swap(code[r - 1], code[r]);
    }
  }

  PrefixCode result;
  for (int r = 0; r < 256; ++r) {
    const auto symbol = static_cast<size_t>(sym[static_cast<size_t>(r)]);
    result.length[symbol] = length[r];
    result.code[symbol] = code[r];
  }
  return result;
}

int32_t ModelScale(int n) {
  if (n <= 3) return n + 1;
  int32_t v = 6;
  for (int i = 0; i < n - 4; ++i) v = (v * 10) / 7;
  return v;
}

void ModelWeights(int model, int32_t weights[256]) {
  if (model >= kFirstGeometricModel && model <= kLastGeometricModel) {
    const int64_t c = ModelScale(model);
    const int64_t b = (256 * c) / 3;
    int64_t w = 30000;
    weights[0] = static_cast<int32_t>(w);
    for (int i = 1; i < 256; ++i) {
      w = (w * b) / (b + 256);
      weights[i] = static_cast<int32_t>(w);
    }
    return;
  }
  const int32_t c = ModelScale(model - kFirstFlatModel);
  for (int i = 0; i < 256; ++i) weights[i] = i < c - 1 ? 256 - c : 0;
}

const PrefixCode& ModelCode(int model) {
  // Each model's code is built the first time it is asked for: building all
  // 31 at once took a quarter of a millisecond, which the threads coding
  // the four streams all waited for (a stream tries three models).
  struct Codes {
    std::array<PrefixCode, kLastFlatModel + 1> code{};
    std::array<std::once_flag, kLastFlatModel + 1> built;
  };
  static Codes codes;
  const auto a = static_cast<size_t>(std::clamp(model, kFirstGeometricModel, kLastFlatModel));
  std::call_once(codes.built[a], [a] {
    int32_t weights[256];
    ModelWeights(static_cast<int>(a), weights);
    codes.code[a] = BuildPrefixCode(weights);
  });
  return codes.code[a];
}

bool BuildDecodeTable(const PrefixCode& code, PrefixDecodeTable& table) {
  table.entries.assign(size_t{1} << kMaxCodeLength, 0);
  int64_t filled = 0;
  for (int s = 0; s < 256; ++s) {
    const int length = code.length[static_cast<size_t>(s)];
    const uint32_t word = code.code[static_cast<size_t>(s)];
    if (length < 1 || length > kMaxCodeLength || word >> length != 0) return false;
    const auto entry = static_cast<uint16_t>((length << 8) | s);
    const uint32_t step = 1u << length;
    for (uint32_t index = word; index < (1u << kMaxCodeLength); index += step) {
      if (table.entries[index] != 0) return false;  // two codes share a prefix
      table.entries[index] = entry;
      ++filled;
    }
  }
  return filled == (int64_t{1} << kMaxCodeLength);
}

namespace {

// The decoder's tables in cache-sized form. shortEntries: the entries of the
// codes of up to kShortBits bits, indexed by the low kShortBits bits (small
// enough to stay in the first-level cache); every other index (a longer
// code, or none) holds a length above kShortBits and is looked up in the
// whole table. pairs: the same index read as one short code and, when the
// next code also ends inside the kShortBits bits, that one too: symbols in
// bits 0-7 and 8-15, the bits of both in 16-23, the count of symbols (1 or 2)
// in 24-31; 0 when the first code is longer (or none).
constexpr int kShortBits = 11;

}  // namespace

struct PrefixFastTables {
  const uint16_t* entries = nullptr;
  uint16_t shortEntries[size_t{1} << kShortBits];
  uint32_t pairs[size_t{1} << kShortBits];
};

namespace {

void BuildFastTables(const PrefixDecodeTable& table, PrefixFastTables& t) {
  constexpr uint16_t kLookFurther = uint16_t{0xFF} << 8;
  t.entries = table.entries.data();
  for (size_t i = 0; i < (size_t{1} << kShortBits); ++i) {
    const int length = t.entries[i] >> 8;
    t.shortEntries[i] = length >= 1 && length <= kShortBits ? t.entries[i] : kLookFurther;
  }
  for (uint32_t i = 0; i < (uint32_t{1} << kShortBits); ++i) {
    const uint16_t first = t.shortEntries[i];
    const uint32_t length = first >> 8;
    if (length > kShortBits) {
      t.pairs[i] = 0;
      continue;
    }
    // The bits after the first code, those past the index read as 0: a
    // second code that ends within the known bits does not depend on them.
    const uint16_t second = t.shortEntries[i >> length];
    const uint32_t both = length + (second >> 8);
    if ((second >> 8) <= kShortBits && both <= kShortBits)
      t.pairs[i] = (first & 0xFFu) | (uint32_t{second & 0xFFu} << 8) | (both << 16) | (2u << 24);
    else
      t.pairs[i] = (first & 0xFFu) | (length << 16) | (1u << 24);
  }
}

}  // namespace

DecodeStatus DecodePrefixCodes(std::span<const uint8_t> payload, int64_t count, const PrefixDecodeTable& table,
                               uint8_t* out) {
  if (table.entries.size() != (size_t{1} << kMaxCodeLength)) return DecodeStatus::kBadCodedStream;
  const uint8_t* data = payload.data();
  const size_t size = payload.size();
  PrefixFastTables fast;
  BuildFastTables(table, fast);
  const uint16_t* entries = fast.entries;
  const uint16_t* shortEntries = fast.shortEntries;
  const uint32_t* pairs = fast.pairs;
  size_t position = 0;      // next byte to load
  uint64_t accumulator = 0;  // unread bits, next bit at bit 0
  int bits = 0;              // real (loaded) bits in the accumulator
  int64_t i = 0;
  // While eight bytes can be loaded and six symbols are left: a refill to at
  // least 56 real bits, then three lookups of at most 16 bits each (one or
  // two symbols each), with no test for the end. A hole in the table stops
  // at the same symbol as below.
  while (i + 6 <= count && position + 8 <= size) {
    uint64_t word;
    std::memcpy(&word, data + position, 8);
    const int take = (63 - bits) >> 3;
    accumulator |= (word & ((uint64_t{1} << (8 * take)) - 1)) << bits;
    position += static_cast<size_t>(take);
    bits += 8 * take;
    for (int step = 0; step < 3; ++step) {
      const uint32_t pair = pairs[accumulator & ((1u << kShortBits) - 1)];
      if (pair != 0) {
        const int length = static_cast<int>((pair >> 16) & 0xFF);
        out[i] = static_cast<uint8_t>(pair);
        out[i + 1] = static_cast<uint8_t>(pair >> 8);
        i += pair >> 24;
        accumulator >>= length;
        bits -= length;
      } else {
        const uint16_t entry = entries[accumulator & 0xFFFFu];
        const int length = entry >> 8;
        if (length == 0) return DecodeStatus::kBadCodedStream;
        out[i++] = static_cast<uint8_t>(entry);
        accumulator >>= length;
        bits -= length;
      }
    }
  }
  for (; i < count; ++i) {
    if (bits < kMaxCodeLength) {
      if (position + 8 <= size) {
        uint64_t word;
        std::memcpy(&word, data + position, 8);
        const int take = (63 - bits) >> 3;  // 6 or 7 whole bytes fit
        accumulator |= (word & ((uint64_t{1} << (8 * take)) - 1)) << bits;
        position += static_cast<size_t>(take);
        bits += 8 * take;
      } else {
        while (bits <= 56 && position < size) {
          accumulator |= static_cast<uint64_t>(data[position++]) << bits;
          bits += 8;
        }
      }
    }
    // Missing bits past the end read as 0; a code that needs them is cut off.
    uint16_t entry = shortEntries[accumulator & ((1u << kShortBits) - 1)];
    if ((entry >> 8) > kShortBits) entry = entries[accumulator & 0xFFFFu];
    const int length = entry >> 8;
    if (length == 0) return DecodeStatus::kBadCodedStream;
    if (length > bits) return DecodeStatus::kTruncated;
    out[i] = static_cast<uint8_t>(entry);
    accumulator >>= length;
    bits -= length;
  }
  // What is left must be the padding of the last byte: fewer than 8 bits, all 1.
  if (position != size || bits >= 8) return DecodeStatus::kBadCodedStream;
  if (bits > 0 && accumulator != (uint64_t{1} << bits) - 1) return DecodeStatus::kBadCodedStream;
  return DecodeStatus::kOk;
}

namespace {

// Reading state of a piece: the next byte to load, the unread bits (next bit
// at bit 0) and how many of them are real.
struct BitCursor {
  size_t position = 0;
  uint64_t accumulator = 0;
  int bits = 0;
};

int64_t BitOf(const BitCursor& c) { return 8 * static_cast<int64_t>(c.position) - c.bits; }

// At least kMaxCodeLength real bits when the data has them; bits past the
// end read as 0.
inline void Refill(const uint8_t* data, size_t size, BitCursor& c) {
  if (c.position + 8 <= size) {
    uint64_t word;
    std::memcpy(&word, data + c.position, 8);
    const int take = (63 - c.bits) >> 3;
    c.accumulator |= (word & ((uint64_t{1} << (8 * take)) - 1)) << c.bits;
    c.position += static_cast<size_t>(take);
    c.bits += 8 * take;
  } else {
    while (c.bits <= 56 && c.position < size) {
      c.accumulator |= static_cast<uint64_t>(data[c.position++]) << c.bits;
      c.bits += 8;
    }
  }
}

BitCursor CursorAt(const uint8_t* data, size_t size, int64_t bit) {
  BitCursor c;
  c.position = static_cast<size_t>(bit >> 3);
  Refill(data, size, c);
  const int skip = static_cast<int>(bit & 7);
  c.accumulator >>= skip;
  c.bits -= skip;
  return c;
}

// One symbol with the checks of DecodePrefixCodes' last symbols: false on a
// pattern that starts no code or a code cut off by the end.
inline bool Step(const PrefixFastTables& t, const uint8_t* data, size_t size, BitCursor& c, uint8_t& symbol) {
  if (c.bits < kMaxCodeLength) Refill(data, size, c);
  uint16_t entry = t.shortEntries[c.accumulator & ((1u << kShortBits) - 1)];
  if ((entry >> 8) > kShortBits) entry = t.entries[c.accumulator & 0xFFFFu];
  const int length = entry >> 8;
  if (length == 0 || length > c.bits) return false;
  symbol = static_cast<uint8_t>(entry);
  c.accumulator >>= length;
  c.bits -= length;
  return true;
}

// Up to count symbols (into out, or counted only when out is null) in the
// bulk loop of DecodePrefixCodes, which stops early where fewer than six
// symbols are left, at the data's last eight bytes, or where the next three
// lookups could pass stopBit; how many, or -1 on a pattern that starts no
// code.
int64_t Bulk(const PrefixFastTables& t, const uint8_t* data, size_t size, BitCursor& c, int64_t count, int64_t stopBit,
             uint8_t* out) {
  uint8_t scratch[2];
  int64_t i = 0;
  while (i + 6 <= count && c.position + 8 <= size && BitOf(c) + 3 * kMaxCodeLength <= stopBit) {
    Refill(data, size, c);
    for (int step = 0; step < 3; ++step) {
      const uint32_t pair = t.pairs[c.accumulator & ((1u << kShortBits) - 1)];
      uint8_t* at = out ? out + i : scratch;
      if (pair != 0) {
        const int length = static_cast<int>((pair >> 16) & 0xFF);
        at[0] = static_cast<uint8_t>(pair);
        at[1] = static_cast<uint8_t>(pair >> 8);
        i += pair >> 24;
        c.accumulator >>= length;
        c.bits -= length;
      } else {
        const uint16_t entry = t.entries[c.accumulator & 0xFFFFu];
        const int length = entry >> 8;
        if (length == 0) return -1;
        at[0] = static_cast<uint8_t>(entry);
        ++i;
        c.accumulator >>= length;
        c.bits -= length;
      }
    }
  }
  return i;
}

}  // namespace

bool PlanPrefixPieces(std::span<const uint8_t> payload, int64_t count, const PrefixDecodeTable& table, int maxPieces,
                      PrefixPieces& plan, int64_t pieceBytes) {
  if (table.entries.size() != (size_t{1} << kMaxCodeLength) || pieceBytes < 1) return false;
  const auto size = static_cast<int64_t>(payload.size());
  const int64_t pieces = std::min<int64_t>(maxPieces, size / pieceBytes);
  if (pieces < 2) return false;
  plan = PrefixPieces{};
  plan.payload = payload;
  plan.count = count;
  auto tables = std::make_shared<PrefixFastTables>();
  BuildFastTables(table, *tables);
  plan.tables = tables;
  plan.pieces = pieces;
  const auto n = static_cast<size_t>(pieces);
  plan.boundary.resize(n);
  plan.counted.assign(n, 0);
  plan.joinedAt.assign(n, 0);
  plan.start.assign(n, 0);
  plan.symbols.assign(n, 0);
  plan.offset.assign(n + 1, 0);
  plan.failed.assign(n, 0);
  // Piece k > 0 starts at a guessed bit and records the boundaries of its
  // first symbols (the first boundary is the guess).
  const uint8_t* data = payload.data();
  for (int64_t k = 1; k < pieces; ++k) {
    auto& b = plan.boundary[static_cast<size_t>(k)];
    BitCursor c = CursorAt(data, payload.size(), 8 * (size * k / pieces));
    b[0] = BitOf(c);
    for (int m = 1; m <= kPrefixJoinSymbols; ++m) {
      uint8_t symbol;
      if (!Step(*tables, data, payload.size(), c, symbol)) return false;
      b[static_cast<size_t>(m)] = BitOf(c);
    }
  }
  return true;
}

void ScanPrefixPiece(PrefixPieces& plan, int64_t k) {
  const PrefixFastTables& t = *plan.tables;
  const uint8_t* data = plan.payload.data();
  const size_t size = plan.payload.size();
  const auto i = static_cast<size_t>(k);
  const auto& next = plan.boundary[i + 1];
  // The first piece from bit 0; the others from their last recorded
  // boundary, which is on the true path once the piece has joined it.
  const int64_t from = k == 0 ? 0 : plan.boundary[i][kPrefixJoinSymbols];
  if (from > next[0]) {
    plan.failed[i] = 1;
    return;
  }
  BitCursor c = CursorAt(data, size, from);
  int64_t n = Bulk(t, data, size, c, INT64_MAX, next[0], nullptr);
  if (n < 0) {
    plan.failed[i] = 1;
    return;
  }
  int m = 0;
  for (;;) {
    const int64_t at = BitOf(c);
    while (m <= kPrefixJoinSymbols && next[static_cast<size_t>(m)] < at) ++m;
    if (m > kPrefixJoinSymbols) {
      plan.failed[i] = 1;
      return;
    }
    if (next[static_cast<size_t>(m)] == at) break;
    uint8_t symbol;
    if (!Step(t, data, size, c, symbol)) {
      plan.failed[i] = 1;
      return;
    }
    ++n;
  }
  plan.counted[i] = n;
  plan.joinedAt[i + 1] = m;
}

bool JoinPrefixPieces(PrefixPieces& plan) {
  for (const uint8_t f : plan.failed)
    if (f) return false;
  for (int64_t k = 0; k < plan.pieces; ++k) {
    const auto i = static_cast<size_t>(k);
    plan.start[i] = k == 0 ? 0 : plan.boundary[i][static_cast<size_t>(plan.joinedAt[i])];
    plan.symbols[i] = k + 1 == plan.pieces ? plan.count - plan.offset[i]
                                           : (k == 0 ? 0 : kPrefixJoinSymbols - plan.joinedAt[i]) + plan.counted[i];
    if (plan.symbols[i] < 0) return false;
    plan.offset[i + 1] = plan.offset[i] + plan.symbols[i];
  }
  return true;
}

void DecodePrefixPiece(PrefixPieces& plan, int64_t k, uint8_t* out) {
  const PrefixFastTables& t = *plan.tables;
  const uint8_t* data = plan.payload.data();
  const size_t size = plan.payload.size();
  const auto i = static_cast<size_t>(k);
  BitCursor c = CursorAt(data, size, plan.start[i]);
  uint8_t* to = out + plan.offset[i];
  const int64_t count = plan.symbols[i];
  int64_t done = 0;
  while (done < count) {
    const int64_t bulk = Bulk(t, data, size, c, count - done, INT64_MAX, to + done);
    if (bulk < 0) {
      plan.failed[i] = 1;
      return;
    }
    done += bulk;
    if (done == count) break;
    if (!Step(t, data, size, c, to[done])) {
      plan.failed[i] = 1;
      return;
    }
    ++done;
  }
  // Each piece ends where the next starts; the last within the last byte,
  // whose unused high bits are 1.
  const int64_t end = BitOf(c);
  if (k + 1 < plan.pieces) {
    if (end != plan.start[i + 1]) plan.failed[i] = 1;
    return;
  }
  const int64_t rest = 8 * static_cast<int64_t>(size) - end;
  if (rest < 0 || rest >= 8 || (rest > 0 && static_cast<unsigned>(data[size - 1] >> (8 - rest)) != (1u << rest) - 1u)) plan.failed[i] = 1;
}

bool PrefixPiecesDecoded(const PrefixPieces& plan) {
  for (const uint8_t f : plan.failed)
    if (f) return false;
  return true;
}

DecodeStatus DecodePrefixCodesOnPool(std::span<const uint8_t> payload, int64_t count, const PrefixDecodeTable& table,
                                     uint8_t* out, ThreadPool* pool, int64_t pieceBytes) {
  PrefixPieces plan;
  if (!pool || !PlanPrefixPieces(payload, count, table, pool->Size(), plan, pieceBytes))
    return DecodePrefixCodes(payload, count, table, out);
  ParallelFor(pool, plan.pieces - 1, [&](int64_t k, int) { ScanPrefixPiece(plan, k); });
  if (JoinPrefixPieces(plan)) {
    ParallelFor(pool, plan.pieces, [&](int64_t k, int) { DecodePrefixPiece(plan, k, out); });
    if (PrefixPiecesDecoded(plan)) return DecodeStatus::kOk;
  }
  return DecodePrefixCodes(payload, count, table, out);
}
