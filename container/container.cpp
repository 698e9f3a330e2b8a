#include "container/container.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "image/image.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"

namespace {

// Adds with the carry out of bit 7 brought back into bit 0.
uint32_t AddEndAround8(uint32_t a, uint32_t b) {
  uint32_t sum = a + b;
  // Subtracting 255 drops the 256 and adds the carry in one step: 200 + 100 = 300 becomes 45. For
  // inputs up to 255 the result stays in a byte, and is 0 only when both are 0.
  if (sum > 255) sum -= 255;
  return sum;
}

// Table k gives the CRC of a byte followed by k zero bytes, so that eight
// bytes are folded in at once (slicing by eight; the same value as bytewise).
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrcTables() {
  std::array<std::array<uint32_t, 256>, 8> tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
  return tables;
}

constexpr std::array<std::array<uint32_t, 256>, 8> kCrcTables = MakeCrcTables();
constexpr const std::array<uint32_t, 256>& kCrcTable = kCrcTables[0];

}  // namespace

std::vector<uint8_t> FrameHeader(const StreamSet& set) {
  std::vector<uint8_t> header(1 + 4 * static_cast<size_t>(set.count));
  header[0] = static_cast<uint8_t>(set.count);
  for (int i = 0; i < set.count; ++i) StoreLe32(header.data() + 1 + 4 * i, set.Size(i));
  return header;
}


uint32_t Crc32(const uint8_t* buffer, size_t length, uint32_t previous) {
  uint32_t c = ~previous;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const uint32_t low = c ^ LoadLe32(buffer + i);
    const uint32_t high = LoadLe32(buffer + i + 4);
    c = kCrcTables[7][low & 0xFF] ^ kCrcTables[6][(low >> 8) & 0xFF] ^ kCrcTables[5][(low >> 16) & 0xFF] ^
        kCrcTables[4][low >> 24] ^ kCrcTables[3][high & 0xFF] ^ kCrcTables[2][(high >> 8) & 0xFF] ^
        kCrcTables[1][(high >> 16) & 0xFF] ^ kCrcTables[0][high >> 24];
  }
  for (; i < length; ++i) c = kCrcTable[(c ^ buffer[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

namespace {

// The end-around-carry sum of words 32-bit words from accumulator: 0 only
// when accumulator and every word are 0, else the value from 1 to 2^32 - 1
// congruent to their sum modulo 2^32 - 1, whatever the order or grouping of
// the additions (so pieces summed apart and added give the same value).
uint32_t AddWords(const uint8_t* buffer, size_t words, uint32_t accumulator) {
  for (size_t i = 0; i < words; ++i) {
    const uint64_t sum = static_cast<uint64_t>(accumulator) + LoadLe32(buffer + 4 * i);
    accumulator = static_cast<uint32_t>(sum) + static_cast<uint32_t>(sum >> 32);
  }
  return accumulator;
}

// The last one to three bytes into the low byte, folded to 8 bits.
uint8_t FinishSum(const uint8_t* buffer, size_t length, uint32_t accumulator) {
  const size_t words = length / 4;
  for (size_t i = 4 * words; i < length; ++i) {
    const uint32_t low = AddEndAround8(accumulator & 0xFF, buffer[i]);
    accumulator = (accumulator & 0xFFFFFF00u) | low;
  }
  uint32_t folded = accumulator & 0xFF;
  for (int b = 1; b < 4; ++b) folded = AddEndAround8(folded, (accumulator >> (8 * b)) & 0xFF);
  return static_cast<uint8_t>(folded);
}

}  // namespace

uint8_t SumBytes(const uint8_t* buffer, size_t length, uint8_t seed) {
  return FinishSum(buffer, length, AddWords(buffer, length / 4, seed));
}

uint8_t SumBytes(const uint8_t* buffer, size_t length, uint8_t seed, ThreadPool* pool) {
  const size_t words = length / 4;
  constexpr size_t kPieceWords = kSumPiece / 4;
  const size_t pieces = (words + kPieceWords - 1) / kPieceWords;
  if (!pool || pool->Size() < 2 || pieces < 2) return SumBytes(buffer, length, seed);
  std::vector<uint32_t> sums(pieces, 0);
  ParallelFor(pool, static_cast<int64_t>(pieces), [&](int64_t p, int) {
    const size_t first = static_cast<size_t>(p) * kPieceWords;
    sums[static_cast<size_t>(p)] = AddWords(buffer + 4 * first, std::min(kPieceWords, words - first), 0);
  });
  uint32_t accumulator = seed;
  for (const uint32_t piece : sums) {
    const uint64_t sum = static_cast<uint64_t>(accumulator) + piece;
    accumulator = static_cast<uint32_t>(sum) + static_cast<uint32_t>(sum >> 32);
  }
  return FinishSum(buffer, length, accumulator);
}

uint8_t StreamSetChecksum(const StreamSet& set, uint8_t seed) { return StreamSetChecksum(set, seed, nullptr); }

uint8_t StreamSetChecksum(const StreamSet& set, uint8_t seed, ThreadPool* pool) {
  const std::vector<uint8_t> header = FrameHeader(set);
  uint8_t r = SumBytes(header.data(), 1, seed);
  r = SumBytes(header.data() + 1, header.size() - 1, r);
  if (!pool || pool->Size() < 2) {
    for (int i = 0; i < set.count; ++i) r = SumBytes(set[i].data(), set[i].size(), r);
    return r;
  }
  // The words of every stream summed in pieces, all streams in one pass on
  // the pool; then each stream continues from the one before, as above.
  constexpr size_t kPieceWords = kSumPiece / 4;
  struct Piece {
    int stream;
    size_t first, words;
    uint32_t sum = 0;
  };
  std::vector<Piece> pieces;
  for (int i = 0; i < set.count; ++i) {
    const size_t words = set[i].size() / 4;
    for (size_t first = 0; first < words; first += kPieceWords)
      pieces.push_back({i, first, std::min(kPieceWords, words - first)});
  }
  ParallelFor(pool, static_cast<int64_t>(pieces.size()), [&](int64_t item, int) {
    Piece& p = pieces[static_cast<size_t>(item)];
    p.sum = AddWords(set[p.stream].data() + 4 * p.first, p.words, 0);
  });
  size_t next = 0;
  for (int i = 0; i < set.count; ++i) {
    uint32_t accumulator = r;
    for (; next < pieces.size() && pieces[next].stream == i; ++next) {
      const uint64_t sum = static_cast<uint64_t>(accumulator) + pieces[next].sum;
      accumulator = static_cast<uint32_t>(sum) + static_cast<uint32_t>(sum >> 32);
    }
    r = FinishSum(set[i].data(), set[i].size(), accumulator);
  }
  return r;
}

DecodeStatus ReadCompressedFile(std::span<const uint8_t> bytes, CompressedFile& out) {
  return ReadCompressedFile(bytes, out, nullptr);
}

DecodeStatus ReadCompressedFile(std::span<const uint8_t> bytes, CompressedFile& out, ThreadPool* pool,
                                StreamSpans* inPlace) {
  size_t size = bytes.size();
  const uint8_t* p = bytes.data();
  if (size < 2) return DecodeStatus::kTruncated;
  if (LoadLe16(p + kOffsetMagic) != kRawMagic) return DecodeStatus::kBadMagic;
  if (size < 4) return DecodeStatus::kTruncated;
  const uint8_t flags = p[2];
  const size_t idLength = p[3];
  size_t pos = 4 + idLength;
  // reserved (4), width (4), height (4), reserved (4), type, range length
  if (size < pos + 18) return DecodeStatus::kTruncated;
  const uint32_t reserved1 = LoadLe32(p + pos);
  const auto width = static_cast<int32_t>(LoadLe32(p + pos + 4));
  const auto height = static_cast<int32_t>(LoadLe32(p + pos + 8));
  const uint32_t reserved2 = LoadLe32(p + pos + 12);
  const uint8_t type = p[pos + 16];
  const uint8_t rangeLength = p[pos + 17];
  pos += 18;
  if (type != kCompressedType) return DecodeStatus::kBadType;
  if (reserved1 != 0 || reserved2 != 0 ||
      (flags & ~(kFlagFromBitmap | kFlagAuxiliaryGrew | kFlagsOfSource | kFlagFileCheck)) != 0 || width <= 0 ||
      height <= 0 || !IsRangeByteCount(rangeLength))
    return DecodeStatus::kBadHeader;
  if (flags & kFlagFileCheck) {
    // The check covers every byte before it; the frame ends where it starts.
    if (size - pos < kFileCheckSize) return DecodeStatus::kTruncated;
    size -= kFileCheckSize;
    if (Crc32(p, size) != LoadLe32(p + size)) return DecodeStatus::kBadFileCheck;
  }
  if (size - pos < rangeLength) return DecodeStatus::kTruncated;
  const size_t rangeStart = pos;
  pos += rangeLength;

  const size_t frameStart = pos;
  if (size - pos < 1) return DecodeStatus::kTruncated;
  const int count = p[pos++];
  if (count > kMaxStreams) return DecodeStatus::kBadStreamCount;
  if (size - pos < 4 * static_cast<size_t>(count)) return DecodeStatus::kTruncated;
  uint32_t sizes[kMaxStreams] = {};
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    sizes[i] = LoadLe32(p + pos + 4 * static_cast<size_t>(i));
    total += sizes[i];
  }
  pos += 4 * static_cast<size_t>(count);
  const size_t left = size - pos;
  if (total + 1 > left) {
    // A size beyond the whole file cannot come from cutting it short.
    for (int i = 0; i < count; ++i)
      if (sizes[i] > size) return DecodeStatus::kBadStreamSize;
    return DecodeStatus::kTruncated;
  }
  if (total + 1 < left) return DecodeStatus::kTrailingData;

  const uint8_t checksum = p[size - 1];
  if (SumBytes(p + frameStart, size - 1 - frameStart, 0, pool) != checksum) return DecodeStatus::kBadChecksum;

  CompressedFile result;
  result.flags = flags;
  result.idLength = static_cast<uint8_t>(idLength);
  result.width = width;
  result.height = height;
  result.rangeBytes.assign(p + rangeStart, p + rangeStart + rangeLength);
  result.coded.count = count;
  // Each stream copied on a thread of its own when there is a megabyte or
  // more (below that the threads' start would cost more).
  size_t starts[kMaxStreams] = {};
  for (int i = 0; i < count; ++i) {
    starts[i] = pos;
    pos += sizes[i];
  }
  if (inPlace) {
    *inPlace = StreamSpans{};
    inPlace->count = count;
    for (int i = 0; i < count; ++i) inPlace->streams[static_cast<size_t>(i)] = bytes.subspan(starts[i], sizes[i]);
    out = std::move(result);
    return DecodeStatus::kOk;
  }
  std::atomic<bool> outOfMemory{false};
  ParallelFor(total >= (uint64_t{1} << 20) ? pool : nullptr, count, [&](int64_t i, int) {
    try {
      result.coded[i].assign(p + starts[i], p + starts[i] + sizes[i]);
    } catch (const std::bad_alloc&) {
      outOfMemory.store(true, std::memory_order_relaxed);
    }
  });
  if (outOfMemory.load(std::memory_order_relaxed)) return DecodeStatus::kOutOfMemory;
  out = std::move(result);
  return DecodeStatus::kOk;
}

DecodeStatus CheckWrittenHeader(const CompressedFile& file) {
  if (file.idLength != 0) return DecodeStatus::kBadHeader;
  if ((file.flags & ~(kFlagFromBitmap | kFlagAuxiliaryGrew | kFlagsOfSource | kFlagFileCheck)) != 0)
    return DecodeStatus::kBadHeader;
  // The source bits hold what SourceFormatFlags gives for some source.
  const uint8_t source = file.flags & (kFlagFromBitmap | kFlagsOfSource);
  // Catches combinations whose bits are each permitted: 0x14 is a paletted PNG, but 0x10 alone or
  // 0x05 matches no source.
  for (const int32_t s : {kSourceRaw, kSourceTrueColourBitmap, kSourcePalettedBitmap, kSourcePng, kSourcePalettedPng,
                          kSourcePgm, kSourcePpm})
    if (SourceFormatFlags(s) == source) return DecodeStatus::kOk;
  return DecodeStatus::kBadHeader;
}

DecodeStatus CheckRangeBytes(const Image& image, std::span<const uint8_t> rangeBytes) {
  return CheckRangeBytes(image, rangeBytes, nullptr);
}

DecodeStatus CheckRangeBytes(const Image& image, std::span<const uint8_t> rangeBytes, ThreadPool* pool) {
  if (!IsRangeByteCount(rangeBytes.size())) return DecodeStatus::kBadRanges;
  const size_t channels = rangeBytes.size() / 2;
  // The extremes of pieces of the pixels, then of the pieces.
  constexpr size_t kPiece = size_t{1} << 18;
  const size_t count = image.pixels.size();
  const size_t pieces = std::max<size_t>(1, (count + kPiece - 1) / kPiece);
  struct Extremes {
    uint8_t lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
  };
  std::vector<Extremes> found(pieces);
  ParallelFor(pool, static_cast<int64_t>(pieces), [&](int64_t piece, int) {
    const Pixel* p = image.pixels.data();
    const size_t end = std::min(count, (static_cast<size_t>(piece) + 1) * kPiece);
    // In locals: a store through a byte pointer could change the pixels.
    uint8_t lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    for (size_t i = static_cast<size_t>(piece) * kPiece; i < end; ++i)
      for (int c = 0; c < 3; ++c) {
        lo[c] = std::min(lo[c], p[i].c[c]);
        hi[c] = std::max(hi[c], p[i].c[c]);
      }
    Extremes& e = found[static_cast<size_t>(piece)];
    for (int c = 0; c < 3; ++c) {
      e.lo[c] = lo[c];
      e.hi[c] = hi[c];
    }
  });
  Extremes all;
  for (const Extremes& e : found)
    for (size_t c = 0; c < channels; ++c) {
      all.lo[c] = std::min(all.lo[c], e.lo[c]);
      all.hi[c] = std::max(all.hi[c], e.hi[c]);
    }
  for (size_t c = 0; c < channels; ++c)
    if (all.lo[c] != rangeBytes[c] || all.hi[c] != rangeBytes[channels + c]) return DecodeStatus::kBadRanges;
  return DecodeStatus::kOk;
}
