#include "container/container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decorrelation/channel_range.h"
#include "entropy/entropy_coder.h"
#include "image/image.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"
#include "platform/file.h"
#include "platform/recording_platform.h"
#include "support/test_images.h"
#include "support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Slots fill from 0 and count ends as the number of streams, empty ones included, since an empty
// stream still takes a size field in the frame.
StreamSet MakeSet(std::initializer_list<Bytes> streams) {
  StreamSet set;
  for (const Bytes& s : streams) set[set.count++] = s;
  return set;
}

// The checksum rule: 0 when every byte and the seed are 0, else the sum
// reduced into 1..255.
uint8_t ModuloRule(const Bytes& bytes, uint8_t seed) {
  // The 64-bit sum cannot wrap at these lengths, so the reduction is done once at the end and
  // serves as a plain reference for SumBytes.
  uint64_t sum = seed;
  for (const uint8_t b : bytes) sum += b;
  // Taking 1 off before the modulo and adding it after maps multiples of 255 to 255 instead of 0:
  // a sum of 255 gives 254 % 255 + 1 = 255, and 256 gives 1.
  return sum == 0 ? 0 : static_cast<uint8_t>((sum - 1) % 255 + 1);
}

TEST(SumBytes, AbcExample) {
  const Bytes abc = {'a', 'b', 'c'};
  // 97 + 98 + 99 = 294, and 293 % 255 + 1 = 39.
  EXPECT_EQ(SumBytes(abc.data(), 3, 0), 39);  // 294 alone; the frame adds 1 + 3
  const StreamSet set = MakeSet({abc});
  Bytes framed;
  AppendStreamSet(set, framed);
  // The frame is the stream count, a four-byte size with the low byte first, the stream's bytes
  // and the checksum. The sum is 294 + 1 + 3 = 298, which reduces to 43, or 0x2B.
  EXPECT_EQ(framed, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x2B}));
  EXPECT_EQ(StreamSetChecksum(set, 0), 0x2B);
}

TEST(SumBytes, EqualsTheModulo255RuleForEveryLength) {
  std::mt19937 rng(1);
  // Running through all lengths from 0 to 70 covers the empty input, whole words and each possible
  // leftover tail after them.
  for (size_t length = 0; length <= 70; ++length) {
    for (int fill = 0; fill < 5; ++fill) {
      Bytes b(length);
      for (auto& x : b) {
        switch (fill) {
          case 0: x = 0; break;
          case 1: x = 0xFF; break;  // carries out of every word
          case 2: x = static_cast<uint8_t>(rng()); break;
          case 3: x = static_cast<uint8_t>(0xF0 | (rng() & 15)); break;
          default: x = rng() % 8 == 0 ? static_cast<uint8_t>(rng()) : 0; break;
        }
      }
      // The seeds reach both ends of the rule: with all-zero bytes, seed 0 must give 0 while seed
      // 0xFF must give 255, although both are multiples of 255.
      for (const uint8_t seed : {0, 1, 0x7F, 0xFE, 0xFF}) {
        ASSERT_EQ(SumBytes(b.data(), b.size(), seed), ModuloRule(b, seed)) << length << " " << fill << " " << int{seed};
      }
    }
  }
}

// In pieces of kSumPiece bytes on 1, 2, 3 and 7 threads: lengths around
// multiples of the piece, all zeros, all 0xFF (carries out of every word),
// random bytes and a zero first piece before non-zero ones, every seed kind.
TEST(SumBytes, PiecesOnAPoolEqualTheWholeSum) {
  std::mt19937 rng(3);
  constexpr size_t kPiece = kSumPiece;
  for (const size_t length : {size_t{0}, size_t{3}, kPiece - 1, kPiece, kPiece + 1, kPiece + 3, 3 * kPiece + 5}) {
    for (int fill = 0; fill < 4; ++fill) {
      Bytes b(length);
      for (size_t i = 0; i < length; ++i)
        b[i] = fill == 0 ? 0 : fill == 1 ? 0xFF : fill == 2 ? static_cast<uint8_t>(rng()) : i < kPiece ? 0 : 0xFF;
      for (const uint8_t seed : {0, 1, 0xFF}) {
        const uint8_t whole = SumBytes(b.data(), b.size(), seed);
        ASSERT_EQ(whole, ModuloRule(b, seed)) << length << " " << fill;
        for (int threads : {1, 2, 3, 7}) {
          ThreadPool pool(threads);
          ASSERT_EQ(SumBytes(b.data(), b.size(), seed, &pool), whole)
              << length << " " << fill << " " << int{seed} << " threads " << threads;
        }
      }
    }
  }
}

TEST(StreamSetChecksum, CoversCountSizesAndEveryStream) {
  std::mt19937 rng(2);
  for (int trial = 0; trial < 50; ++trial) {
    StreamSet set;
    // Counts run from 0 to 10, the largest set the reader accepts, and the sizes below from 0 to
    // 12, so empty sets and empty streams turn up too.
    set.count = static_cast<int>(rng() % 11);
    for (int i = 0; i < set.count; ++i) {
      set[i].resize(rng() % 13);
      for (auto& x : set[i]) x = static_cast<uint8_t>(rng());
    }
    Bytes framed;
    AppendStreamSet(set, framed);
    const uint8_t seed = static_cast<uint8_t>(rng());
    // The last framed byte is the checksum itself and must stay out of the sum it is compared
    // with.
    const Bytes body(framed.begin(), framed.end() - 1);
    // StreamSetChecksum works from the set, not from framed bytes, so it has to count the stream
    // count and size fields exactly as AppendStreamSet writes them. The seed enters the sum like
    // one more byte; the stored checksum uses seed 0.
    EXPECT_EQ(StreamSetChecksum(set, seed), ModuloRule(body, seed));
    EXPECT_EQ(framed.back(), ModuloRule(body, 0));
  }
}

TEST(AppendStreamSet, EmptySetAndEmptyStreams) {
  Bytes framed;
  AppendStreamSet(StreamSet{}, framed);
  // With no streams there are no size fields: just count 0 and checksum 0.
  EXPECT_EQ(framed, (Bytes{0x00, 0x00}));
  framed.clear();
  AppendStreamSet(MakeSet({Bytes{}, Bytes{5}}), framed);
  // All sizes come before the first stream's bytes: count 2, size 0, size 1, then the byte 5. The
  // checksum is 2 + 1 + 5 = 8.
  EXPECT_EQ(framed, (Bytes{2, 0, 0, 0, 0, 1, 0, 0, 0, 5, 8}));
}

// What the writer stores, the reader gives back field for field; the header
// and range bytes come first, then exactly the framed set.
TEST(WriteCompressedFile, ReadsBackFieldForField) {
  struct Case {
    uint8_t flags;
    int32_t width, height;
    Bytes range;
    std::vector<Bytes> streams;
  };
  // The cases cover both range layouts, two bytes and six, a set without streams, an empty stream
  // between full ones, and a height of 70000 that does not fit in 16 bits.
  const Case cases[] = {
      {0, 1, 1, {7, 7}, {}},
      {kFlagFromBitmap, 640, 3, {0, 255}, {Bytes{'a', 'b', 'c'}}},
      {kFlagFromBitmap | kFlagAuxiliaryGrew, 5, 70000, {1, 2, 3, 200, 201, 202},
       {Bytes(1000, 7), Bytes{}, Bytes{1, 2, 3, 4, 5}, Bytes(17, 0xFF), Bytes{9}}},
  };
  for (const Case& c : cases) {
    CompressedFile file;
    file.flags = c.flags;
    file.width = c.width;
    file.height = c.height;
    file.rangeBytes = c.range;
    file.coded.count = static_cast<int>(c.streams.size());
    for (size_t i = 0; i < c.streams.size(); ++i) file.coded[static_cast<int>(i)] = c.streams[i];
    Bytes out = {0xAA};  // the writer appends
    const size_t headerLength = WriteCompressedFile(file, out);
    // The returned length counts the header and range bytes, but not the 0xAA that was already in
    // the buffer.
    EXPECT_EQ(headerLength, kHeaderSize + c.range.size());
    Bytes framed;
    AppendStreamSet(file.coded, framed);
    // None of these cases sets kFlagFileCheck, so nothing may follow the framed set.
    ASSERT_EQ(out.size(), 1 + headerLength + framed.size());
    EXPECT_TRUE(std::equal(framed.begin(), framed.end(), out.begin() + 1 + static_cast<std::ptrdiff_t>(headerLength)));

    CompressedFile back;
    // The reader expects the file to start at the first byte it is given, so the leading 0xAA is
    // cut off.
    ASSERT_EQ(ReadCompressedFile(std::span<const uint8_t>(out).subspan(1), back), DecodeStatus::kOk);
    EXPECT_EQ(back.flags, c.flags);
    EXPECT_EQ(back.width, c.width);
    EXPECT_EQ(back.height, c.height);
    EXPECT_EQ(back.rangeBytes, c.range);
    ASSERT_EQ(back.coded.count, file.coded.count);
    for (int i = 0; i < back.coded.count; ++i) EXPECT_EQ(back.coded[i], file.coded[i]) << i;
  }
}

// A small compressed file: header, range bytes, framed set.
Bytes SmallFile(uint8_t rangeLength = 6) {
  // Other tests change this file at fixed offsets. With six range bytes they lie at 22 to 27, the
  // stream count at 28, the five sizes at 29 to 48 and the 18 stream bytes after that.
  Bytes out;
  AppendFileHeader(out, kFlagFromBitmap, 5, 3, kCompressedType, rangeLength);
  for (int i = 0; i < rangeLength; ++i) out.push_back(static_cast<uint8_t>(10 * i));
  AppendStreamSet(MakeSet({Bytes{1, 2, 3}, Bytes{}, Bytes{0}, Bytes(9, 0x44), Bytes{4, 5, 6, 7, 8}}), out);
  return out;
}

TEST(ReadCompressedFile, ReadsWhatWasWritten) {
  for (const uint8_t r : {2, 6}) {
    const Bytes file = SmallFile(r);
    // 24 is the 22-byte header plus the count and checksum bytes; five sizes take 4 bytes each and
    // the streams hold 3 + 0 + 1 + 9 + 5 = 18 bytes.
    EXPECT_EQ(file.size(), static_cast<size_t>(24 + 4 * 5 + 18 + r));
    CompressedFile parsed;
    ASSERT_EQ(ReadCompressedFile(file, parsed), DecodeStatus::kOk);
    EXPECT_EQ(parsed.flags, kFlagFromBitmap);
    EXPECT_EQ(parsed.width, 5);
    EXPECT_EQ(parsed.height, 3);
    EXPECT_EQ(parsed.rangeBytes.size(), r);
    EXPECT_EQ(parsed.rangeBytes[1], 10);
    ASSERT_EQ(parsed.coded.count, 5);
    EXPECT_EQ(parsed.coded[0], (Bytes{1, 2, 3}));
    EXPECT_TRUE(parsed.coded[1].empty());
    EXPECT_EQ(parsed.coded[3], Bytes(9, 0x44));
    EXPECT_EQ(parsed.coded[4], (Bytes{4, 5, 6, 7, 8}));
  }
}

// A file of a few megabytes read on 1, 2, 3 and 7 threads (checksum in
// pieces, each stream copied on a thread): the streams of one thread, and a
// changed byte is refused alike.
TEST(ReadCompressedFile, ReadsLargeStreamsOnAPool) {
  std::mt19937 rng(4);
  StreamSet set;
  for (const size_t n : {size_t{1300001}, size_t{0}, size_t{700003}, size_t{1000000}, size_t{45}}) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    set[set.count++] = b;
  }
  Bytes file;
  AppendFileHeader(file, 0, 2048, 1536, kCompressedType, 6);
  for (int i = 0; i < 6; ++i) file.push_back(static_cast<uint8_t>(i));
  AppendStreamSet(set, file);
  Bytes changed = file;
  changed[file.size() / 2] ^= 0x10;
  for (int threads : {1, 2, 3, 7}) {
    ThreadPool pool(threads);
    CompressedFile parsed;
    ASSERT_EQ(ReadCompressedFile(file, parsed, &pool), DecodeStatus::kOk) << threads;
    ASSERT_EQ(parsed.coded.count, set.count) << threads;
    for (int k = 0; k < set.count; ++k) ASSERT_EQ(parsed.coded[k], set[k]) << threads << " " << k;
    EXPECT_EQ(ReadCompressedFile(changed, parsed, &pool), ReadCompressedFile(changed, parsed)) << threads;
    EXPECT_NE(ReadCompressedFile(changed, parsed, &pool), DecodeStatus::kOk) << threads;
    // In place: the same streams, where they lie in the file's bytes; a
    // refused file leaves the views as they were.
    StreamSpans spans;
    CompressedFile header;
    ASSERT_EQ(ReadCompressedFile(file, header, &pool, &spans), DecodeStatus::kOk) << threads;
    EXPECT_EQ(header.width, 2048);
    EXPECT_EQ(header.rangeBytes, parsed.rangeBytes);
    EXPECT_EQ(header.coded.count, set.count);
    ASSERT_EQ(spans.count, set.count) << threads;
    for (int k = 0; k < set.count; ++k) {
      EXPECT_TRUE(std::ranges::equal(spans[k], set[k])) << threads << " " << k;
      EXPECT_TRUE(spans[k].empty() || (spans[k].data() >= file.data() && spans[k].data() < file.data() + file.size()))
          << threads << " " << k;
    }
    EXPECT_NE(ReadCompressedFile(changed, header, &pool, &spans), DecodeStatus::kOk) << threads;
    EXPECT_EQ(spans.count, set.count) << threads;
    EXPECT_TRUE(std::ranges::equal(spans[0], set[0])) << threads;
  }
}

TEST(ReadCompressedFile, SkipsIdBytesAndAcceptsAnyCountUpToTen) {
  // The fourth byte is the length of the id, and the id bytes follow it directly, before the rest
  // of the header. These seven bytes replace the first four of a normal header, which is why the
  // copy below starts at offset 4.
  Bytes file = {0xCD, 0x07, 0, 3, 'x', 'y', 'z'};
  const Bytes rest = [] {
    Bytes b;
    AppendFileHeader(b, 0, 1, 1, kCompressedType, 2);
    return Bytes(b.begin() + 4, b.end());
  }();
  file.insert(file.end(), rest.begin(), rest.end());
  file.insert(file.end(), {0, 255});
  StreamSet ten;
  // Stream i holds i bytes of value i, so a stream read from the wrong place shows up in its
  // length or its contents.
  for (int i = 0; i < 10; ++i) ten[ten.count++] = Bytes(static_cast<size_t>(i), static_cast<uint8_t>(i));
  AppendStreamSet(ten, file);
  CompressedFile parsed;
  ASSERT_EQ(ReadCompressedFile(file, parsed), DecodeStatus::kOk);
  EXPECT_EQ(parsed.coded.count, 10);
  EXPECT_EQ(parsed.coded[9], Bytes(9, 9));
  EXPECT_EQ(parsed.rangeBytes, (Bytes{0, 255}));
}

TEST(ReadCompressedFile, RefusesEveryTruncation) {
  const Bytes file = SmallFile();
  // The cuts start with an empty input and end one byte short of the whole file, so a missing
  // checksum byte is covered as well.
  for (size_t cut = 0; cut < file.size(); ++cut) {
    CompressedFile parsed;
    const Bytes part(file.begin(), file.begin() + static_cast<long>(cut));
    EXPECT_NE(ReadCompressedFile(part, parsed), DecodeStatus::kOk) << cut;
    // A refused file must not leave a count behind that points a caller at streams which were not
    // read.
    EXPECT_EQ(parsed.coded.count, 0);
  }
}

// Flags bits 0 and 1, width, height and the range bytes may take other valid
// values; every other byte is checked by the header rules or the checksum.
TEST(ReadCompressedFile, RefusesAChangedByteOfTheFixedFieldsOrTheFramedSet) {
  const Bytes file = SmallFile();
  for (size_t i = 0; i < file.size(); ++i) {
    if (i == 2 || (i >= 8 && i < 16) || (i >= 22 && i < 28)) continue;
    // Each mask flips one bit, which moves a byte by 1, 16 or 128. None of these is a multiple of
    // 255, so a changed stream byte also changes the checksum.
    for (const uint8_t x : {0x01, 0x10, 0x80}) {
      Bytes changed = file;
      changed[i] ^= x;
      CompressedFile parsed;
      EXPECT_NE(ReadCompressedFile(changed, parsed), DecodeStatus::kOk) << i << " " << int{x};
    }
  }
}

TEST(ReadCompressedFile, NamesTheCause) {
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
    DecodeStatus status;
  };
  // The 22 header bytes and 6 range bytes of SmallFile put the stream count at offset 28.
  const size_t frame = 28;
  // Each row overwrites one byte of a good file. Numbers are stored low byte first, so 0x80 at
  // offset 15 sets the sign of the height, and 0x10 at frame + 4 turns the first size from 3 into
  // 0x10000003.
  const Case cases[] = {
      {"magic", 0, 0xCE, DecodeStatus::kBadMagic},
      {"type", 20, 1, DecodeStatus::kBadType},
      {"flag bit 6", 2, 0x41, DecodeStatus::kBadHeader},
      {"width 0", 8, 0, DecodeStatus::kBadHeader},
      {"negative height", 15, 0x80, DecodeStatus::kBadHeader},
      {"range length 4", 21, 4, DecodeStatus::kBadHeader},
      {"reserved", 4, 1, DecodeStatus::kBadHeader},
      {"count 11", frame, 11, DecodeStatus::kBadStreamCount},
      {"size beyond the file", frame + 4, 0x10, DecodeStatus::kBadStreamSize},
      {"checksum", 0, 0, DecodeStatus::kBadChecksum},  // offset replaced below
  };
  for (const Case& c : cases) {
    Bytes file = SmallFile();
    // The checksum is found from the end of the file, so this row's offset and value go unused.
    // Writing 0 at offset 0 would test the magic instead.
    if (std::string(c.name) == "checksum")
      file.back() ^= 1;
    else
      file[c.offset] = c.value;
    // The width takes bytes 8 to 11, and all four must be 0 for the field to be 0.
    if (std::string(c.name) == "width 0") file[9] = file[10] = file[11] = 0;
    CompressedFile parsed;
    EXPECT_EQ(ReadCompressedFile(file, parsed), c.status) << c.name;
  }
  Bytes longer = SmallFile();
  longer.push_back(0);
  CompressedFile parsed;
  EXPECT_EQ(ReadCompressedFile(longer, parsed), DecodeStatus::kTrailingData);
  Bytes hugeSizes = SmallFile();
  for (size_t i = frame + 1; i < frame + 21; ++i) hugeSizes[i] = 0xFF;  // sizes add up past 32 bits
  // Five sizes of 4294967295 add up to 21474836475, so the total has to be compared with the
  // file's length in more than 32 bits.
  EXPECT_EQ(ReadCompressedFile(hugeSizes, parsed), DecodeStatus::kBadStreamSize);
}

// Entropy coder and container together: coded, framed, read back, decoded.
TEST(CompressedFileRoundTrip, EntropyCodedSetThroughTheContainer) {
  RecordingPlatform platform;
  ScopedPlatform scoped(platform);
  std::mt19937 rng(6);
  StreamSet set;
  set.count = 4;
  for (int k = 0; k < 4; ++k) {
    set[k].resize(3000 + 1000 * static_cast<size_t>(k));
    // About three bytes in four are 0, and the others stay below 40, 80, 120 and 160 in turn, so
    // the four streams differ in length and in statistics.
    for (auto& x : set[k]) x = rng() % 4 == 0 ? static_cast<uint8_t>(rng() % (40 * (k + 1))) : 0;
  }
  // Copied before the encoder is given the set, so the comparison at the end does not depend on
  // what encoding does to its input.
  std::array<Bytes, 4> original;
  for (int k = 0; k < 4; ++k) original[static_cast<size_t>(k)] = set[k];
  const auto coded = EntropyEncode(set, SilentObserver());
  ASSERT_NE(coded, nullptr);
  Bytes file;
  AppendFileHeader(file, kFlagAuxiliaryGrew, 60, 50, kCompressedType, 6);
  file.insert(file.end(), {1, 2, 3, 200, 201, 202});
  AppendStreamSet(*coded, file);
  CompressedFile parsed;
  ASSERT_EQ(ReadCompressedFile(file, parsed), DecodeStatus::kOk);
  EXPECT_EQ(parsed.flags, kFlagAuxiliaryGrew);
  StreamSet decoded;
  // The decoder gets the streams as parsed from the file, not the encoder's own result, so a
  // framing error would show up here too.
  ASSERT_EQ(EntropyDecode(parsed.coded, decoded), DecodeStatus::kOk);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(decoded[k], original[static_cast<size_t>(k)]) << k;
}


namespace filecheck {

TEST(Crc32, KnownValuesAndContinuation) {
  const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // This is the standard check value of CRC-32 for the text 123456789.
  EXPECT_EQ(Crc32(digits.data(), digits.size()), 0xCBF43926u);
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
  // The third argument takes the CRC of the preceding bytes, so summing 4 digits and then 5 must
  // equal one pass over all 9.
  EXPECT_EQ(Crc32(digits.data() + 4, 5, Crc32(digits.data(), 4)), 0xCBF43926u);
}

// A small file written as the encoder writes one of levels 1 to 9.
Bytes CheckedFile() {
  CompressedFile f;
  f.flags = kFlagFromBitmap | kFlagFileCheck;
  f.width = 5;
  f.height = 3;
  f.rangeBytes = {0, 10, 20, 30, 40, 50};
  f.coded = MakeSet({Bytes{1, 2, 3}, Bytes{}, Bytes{0}, Bytes(9, 0x44), Bytes{4, 5, 6, 7, 8}});
  Bytes out = {0xAA};  // the file is appended after what the buffer holds
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns Bytes.
  EXPECT_EQ(WriteCompressedFile(f, out), 28u);
  return Bytes(out.begin() + 1, out.end());
}

TEST(WriteCompressedFile, AppendsTheCrcOfEverythingBeforeItWhenFlagged) {
  const Bytes file = CheckedFile();
  // 28 bytes of header and ranges, 2 for count and checksum, 20 for sizes, 18 of streams and 4 of
  // CRC make 72.
  ASSERT_EQ(file.size(), 28 + 2 + 4 * 5 + 18 + kFileCheckSize);
  const size_t end = file.size() - kFileCheckSize;
  // The CRC takes in the header, the range bytes and the frame with its checksum. It starts at the
  // file's own first byte, so the 0xAA that stood before it in the buffer must not count.
  const uint32_t crc = Crc32(file.data(), end);
  EXPECT_EQ(Bytes(file.begin() + static_cast<long>(end), file.end()),
            (Bytes{static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                   static_cast<uint8_t>(crc >> 24)}));
  CompressedFile parsed;
  ASSERT_EQ(ReadCompressedFile(file, parsed), DecodeStatus::kOk);
  EXPECT_EQ(parsed.flags, kFlagFromBitmap | kFlagFileCheck);
  EXPECT_EQ(parsed.coded[4], (Bytes{4, 5, 6, 7, 8}));
  // Without the flag the file ends with the checksum, as at level 0.
  CompressedFile plain;
  plain.flags = kFlagFromBitmap;
  plain.width = 5;
  plain.height = 3;
  plain.rangeBytes = parsed.rangeBytes;
  plain.coded = MakeSet({Bytes{1, 2, 3}, Bytes{}, Bytes{0}, Bytes(9, 0x44), Bytes{4, 5, 6, 7, 8}});
  Bytes unchecked;
  EXPECT_EQ(WriteCompressedFile(plain, unchecked), 28u);
  Bytes expected(file.begin(), file.begin() + static_cast<long>(end));
  // Apart from the CRC, the flag byte is the sole difference. The frame's checksum stays the same
  // because it does not cover the header.
  expected[2] = kFlagFromBitmap;
  EXPECT_EQ(unchecked, expected);
}

// The file in pieces holds the bytes of the file in one buffer, with and
// without the CRC, on one thread and on pools: streams empty, of lengths
// that are no multiple of 4, and longer than a checksum piece.
TEST(ComposeCompressedFile, PiecesHoldTheWrittenFile) {
  std::mt19937 rng(5);
  const std::vector<std::vector<size_t>> sets = {
      {}, {0}, {1, 0, 3}, {kSumPiece + 3, 5, 2 * kSumPiece, kSumPiece - 1, 9}, {7, 3 * kSumPiece + 1, 0, 0, 4}};
  for (const std::vector<size_t>& lengths : sets) {
    for (const uint8_t flags : {uint8_t{0}, kFlagFileCheck}) {
      CompressedFile file;
      file.flags = flags;
      file.width = 640;
      file.height = 3;
      file.rangeBytes = {1, 2, 3, 200, 201, 202};
      file.coded.count = static_cast<int>(lengths.size());
      for (size_t i = 0; i < lengths.size(); ++i) {
        Bytes& stream = file.coded[static_cast<int>(i)];
        stream.resize(lengths[i]);
        for (auto& x : stream) x = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
      }
      Bytes whole;
      const size_t headerLength = WriteCompressedFile(file, whole);
      for (const int threads : {0, 2, 7}) {
        CompressedFile copy;
        copy.flags = file.flags;
        copy.width = file.width;
        copy.height = file.height;
        copy.rangeBytes = file.rangeBytes;
        copy.coded.count = file.coded.count;
        for (int i = 0; i < file.coded.count; ++i) copy.coded[i] = file.coded[i];
        std::unique_ptr<ThreadPool> pool = threads ? std::make_unique<ThreadPool>(threads) : nullptr;
        CompressedFileParts parts;
        ComposeCompressedFile(std::move(copy), parts, pool.get());
        EXPECT_EQ(parts.headerLength, headerLength);
        EXPECT_EQ(parts.Size(), whole.size());
        Bytes joined = {0xAA};  // appended
        parts.AppendTo(joined);
        ASSERT_EQ(joined.size(), whole.size() + 1) << lengths.size() << " threads " << threads;
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), joined.begin() + 1))
            << lengths.size() << " flags " << int{flags} << " threads " << threads;
        if (pool) EXPECT_EQ(StreamSetChecksum(file.coded, 77, pool.get()), StreamSetChecksum(file.coded, 77));
      }
    }
  }
}

// Every bit of a checked file matters: each single-bit flip, and every cut,
// is refused.
TEST(ReadCompressedFile, TheFileCheckRefusesEveryFlipAndEveryCut) {
  const Bytes file = CheckedFile();
  // No offset is skipped here, unlike in the test without the CRC: a changed width, height or
  // range byte may still be a valid value, but it no longer matches the CRC.
  for (size_t at = 0; at < file.size(); ++at)
    for (int bit = 0; bit < 8; ++bit) {
      Bytes b = file;
      b[at] ^= static_cast<uint8_t>(1u << bit);
      CompressedFile parsed;
      EXPECT_NE(ReadCompressedFile(b, parsed), DecodeStatus::kOk) << at << "." << bit;
    }
  for (size_t cut = 0; cut < file.size(); ++cut) {
    CompressedFile parsed;
    EXPECT_NE(ReadCompressedFile(Bytes(file.begin(), file.begin() + static_cast<long>(cut)), parsed), DecodeStatus::kOk);
  }
  Bytes wrong = file;
  // Damaging the stored CRC leaves all the fields and the checksum valid, so the reader gets as
  // far as the file check and must name that as the cause.
  wrong.back() ^= 0x80;
  CompressedFile parsed;
  EXPECT_EQ(ReadCompressedFile(wrong, parsed), DecodeStatus::kBadFileCheck);
}

TEST(CheckWrittenHeader, RefusesIdBytesAndFlagsTheEncoderNeverSets) {
  CompressedFile f;
  // A default CompressedFile has no id and no flags that this check refuses; its missing size and
  // streams do not matter here.
  EXPECT_EQ(CheckWrittenHeader(f), DecodeStatus::kOk);
  f.flags = kFlagFromBitmap | kFlagAuxiliaryGrew | kFlagFileCheck;
  EXPECT_EQ(CheckWrittenHeader(f), DecodeStatus::kOk);
  f.idLength = 1;
  EXPECT_EQ(CheckWrittenHeader(f), DecodeStatus::kBadHeader);
  f.idLength = 0;
  f.flags = 0x40;
  EXPECT_EQ(CheckWrittenHeader(f), DecodeStatus::kBadHeader);
  // Source bits: one source format or none.
  for (const uint8_t bits : {0x00, 0x01, 0x04, 0x14, 0x08, 0x0C}) {
    // kFlagAuxiliaryGrew is added to show that it does not affect which source bits are allowed.
    f.flags = static_cast<uint8_t>(bits | kFlagAuxiliaryGrew);
    EXPECT_EQ(CheckWrittenHeader(f), DecodeStatus::kOk) << int{bits};
  }
  // 0x10 passes together with 0x04, as 0x14 above, but not alone or with the other source bits.
  // 0x01 cannot be combined with any of them, while 0x0C is accepted as a value of its own.
  for (const uint8_t bits : {0x10, 0x05, 0x09, 0x11, 0x18, 0x1C, 0x0D}) {
    f.flags = bits;
    EXPECT_EQ(CheckWrittenHeader(f), DecodeStatus::kBadHeader) << int{bits};
  }
}

TEST(CheckRangeBytes, TheExtremesOfTheCodedChannels) {
  std::unique_ptr<Image> image = CreateImage(3, 2, 1);
  // Channel 0 runs from 5 to 8, channel 1 from 9 to 200 and channel 2 from 0 to 255.
  const Pixel pixels[6] = {{{5, 9, 0}}, {{7, 9, 3}}, {{6, 200, 1}}, {{5, 10, 255}}, {{8, 11, 2}}, {{6, 9, 0}}};
  for (int i = 0; i < 6; ++i) image->pixels[static_cast<size_t>(i)] = pixels[i];
  const struct {
    Bytes range;
    DecodeStatus expected;
  } cases[] = {
      {{5, 9, 0, 8, 200, 255}, DecodeStatus::kOk},
      {{5, 8}, DecodeStatus::kOk},                 // channel 0 only
      {{4, 9, 0, 8, 200, 255}, DecodeStatus::kBadRanges},
      {{5, 9, 0, 8, 200, 254}, DecodeStatus::kBadRanges},
      {{5, 9, 1, 8, 200, 255}, DecodeStatus::kBadRanges},
      {{5, 9}, DecodeStatus::kBadRanges},
      {{5, 9, 0, 8}, DecodeStatus::kBadRanges},    // no such layout
  };
  // The stored range must be exact, not merely wide enough: a minimum of 4 is refused although all
  // pixels lie above it. Two bytes are read as minimum and maximum of channel 0, so {5, 9} fails
  // because the maximum is 8.
  for (const auto& c : cases) EXPECT_EQ(CheckRangeBytes(*image, c.range), c.expected);
}

// On a pool the image is checked in pieces of 2^18 pixels: an extreme in any
// piece, the last short one included, is found.
TEST(CheckRangeBytes, PiecesOnAPoolFindEveryExtreme) {
  std::unique_ptr<Image> image = CreateImage(700, 800, 1);  // two whole pieces and a short one
  for (Pixel& p : image->pixels) p = Pixel{{100, 100, 100}};
  const size_t n = image->pixels.size();
  ThreadPool pool(3);
  for (const size_t at : {size_t{0}, (size_t{1} << 18) - 1, size_t{1} << 18, n - 1}) {
    for (int c = 0; c < 3; ++c) {
      image->pixels[at].c[c] = 7;
      Bytes range = {100, 100, 100, 100, 100, 100};
      range[static_cast<size_t>(c)] = 7;
      for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
        EXPECT_EQ(CheckRangeBytes(*image, range, p), DecodeStatus::kOk) << at << " " << c;
        range[static_cast<size_t>(c)] = 8;
        EXPECT_EQ(CheckRangeBytes(*image, range, p), DecodeStatus::kBadRanges) << at << " " << c;
        range[static_cast<size_t>(c)] = 7;
      }
      image->pixels[at].c[c] = 100;
    }
  }
}

// The writer's range bytes are what the reader's check expects of the same
// image, for one channel and for three.
TEST(MakeRangeBytes, MinimaThenMaximaAsTheCheckReadsThem) {
  std::unique_ptr<Image> image = CreateImage(2, 2, 1);
  const Pixel pixels[4] = {{{5, 9, 0}}, {{7, 9, 3}}, {{6, 200, 1}}, {{5, 10, 255}}};
  for (int i = 0; i < 4; ++i) image->pixels[static_cast<size_t>(i)] = pixels[i];
  // Worked out by hand from the four pixels above, so the expected bytes do not rest on the code
  // that finds the extremes.
  const uint8_t minima[3] = {5, 9, 0}, maxima[3] = {7, 200, 255};
  // With the single flag set, channels 1 and 2 are left out even though they vary in this image.
  EXPECT_EQ(MakeRangeBytes(minima, maxima, true), (Bytes{5, 7}));
  EXPECT_EQ(MakeRangeBytes(minima, maxima, false), (Bytes{5, 9, 0, 7, 200, 255}));
  for (const bool single : {true, false}) {
    const Bytes range = MakeRangeBytes(minima, maxima, single);
    EXPECT_TRUE(IsRangeByteCount(range.size()));
    EXPECT_EQ(CheckRangeBytes(*image, range), DecodeStatus::kOk);
  }
  // Of the counts tried in this test, 2 and 6 are valid: a minimum and a maximum for one channel
  // or for three.
  for (const size_t count : {0, 1, 3, 4, 7}) EXPECT_FALSE(IsRangeByteCount(count)) << count;
}

}  // namespace filecheck

}  // namespace
