// The compressed file: the 22-byte header shared with the raw image format
// (type 3), the range bytes (2 for a single-channel image: minimum and maximum
// of channel 0; else 6: three minima, three maxima), then the framed stream
// set: the count byte, the sizes as unsigned 32-bit little-endian, the
// streams' bytes in order, and a one-byte checksum of everything framed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "container/decode_status.h"
#include "container/stream_set.h"
#include "image/image.h"
#include "image/raw_image.h"

class ThreadPool;

// The header's magic, layout and type values are those of the raw format.
inline constexpr uint8_t kCompressedType = kTypeCompressed;
inline constexpr int kHeaderSize = static_cast<int>(kFileHeaderSize);
inline constexpr uint8_t kFlagFromBitmap = 1;       // the image was read from a bitmap
inline constexpr uint8_t kFlagAuxiliaryGrew = 2;    // the zero-zone stage lengthened stream 3
// A CRC-32 of every byte before it follows the framed set's checksum. Set by
// levels 1 to 9; files of level 0 never carry it.
inline constexpr uint8_t kFlagFileCheck = 0x20;
inline constexpr size_t kFileCheckSize = 4;
// Bits 2 and 3: the source's format when it was neither raw nor a bitmap (so
// raw and bitmap inputs keep them clear); bit 4: that source held a palette.
inline constexpr uint8_t kFlagSourceMask = 0x0C;
inline constexpr uint8_t kFlagSourcePng = 0x04;
inline constexpr uint8_t kFlagSourcePgm = 0x08;
inline constexpr uint8_t kFlagSourcePpm = 0x0C;
inline constexpr uint8_t kFlagSourcePaletted = 0x10;
// Every source-format bit a decoder accepts.
inline constexpr uint8_t kFlagsOfSource = kFlagSourceMask | kFlagSourcePaletted;

// The flags-byte bits of an image's source (Image::source): bit 0 for a
// bitmap, bits 2 to 4 for PNG and PNM, none for a raw file.
constexpr uint8_t SourceFormatFlags(int32_t source) {
  switch (source) {
    case kSourceTrueColourBitmap:
    case kSourcePalettedBitmap: return kFlagFromBitmap;
    case kSourcePng: return kFlagSourcePng;
    case kSourcePalettedPng: return kFlagSourcePng | kFlagSourcePaletted;
    case kSourcePgm: return kFlagSourcePgm;
    case kSourcePpm: return kFlagSourcePpm;
    default: return 0;
  }
}

// Checksum of length bytes, continuing from seed: the end-around-carry sum of
// the 32-bit little-endian words, then of the last one to three bytes into the
// low byte, folded to 8 bits. Equals the bytes' sum plus the seed in
// ones'-complement arithmetic modulo 255: 0 only when all are 0, else 1 to 255.
uint8_t SumBytes(const uint8_t* buffer, size_t length, uint8_t seed);
// The same in pieces of kSumPiece bytes on pool (null: the calling thread).
inline constexpr size_t kSumPiece = size_t{1} << 18;  // a multiple of 4
uint8_t SumBytes(const uint8_t* buffer, size_t length, uint8_t seed, ThreadPool* pool);

// The frame of a set: the count byte, then each stream's size (32 bits, little
// endian).
std::vector<uint8_t> FrameHeader(const StreamSet& set);

// Checksum of a framed set: the count byte, the sizes, then every stream.
uint8_t StreamSetChecksum(const StreamSet& set, uint8_t seed);
// The same with the streams summed in pieces on pool (null: this thread).
uint8_t StreamSetChecksum(const StreamSet& set, uint8_t seed, ThreadPool* pool);

// CRC-32 (reflected, polynomial 0xEDB88320, initial and final inversion) of
// length bytes, continuing a previous result (0 to start).
uint32_t Crc32(const uint8_t* buffer, size_t length, uint32_t previous = 0);

// Appends the framed set with its checksum (2 + 4n + sum of sizes bytes).
void AppendStreamSet(const StreamSet& set, std::vector<uint8_t>& out);

// A compressed file as read back.
struct CompressedFile {
  uint8_t flags = 0;
  uint8_t idLength = 0;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rangeBytes;
  StreamSet coded;
};

// Appends the whole file: the header (no id bytes), the range bytes, the
// framed set and, when the flags carry kFlagFileCheck, the CRC-32 of all of
// them. Returns the length of the header and range bytes.
size_t WriteCompressedFile(const CompressedFile& file, std::vector<uint8_t>& out);

// The same file as the pieces it is written from, in order: head (the header,
// the range bytes and the frame of the set), the coded streams, then tail
// (the set's checksum and, with kFlagFileCheck, the CRC-32). A program writes
// them one after another without first copying the streams into one buffer.
struct CompressedFileParts {
  std::vector<uint8_t> head;
  size_t headerLength = 0;  // the header and range bytes at the front of head
  StreamSet coded;
  std::vector<uint8_t> tail;

  size_t Size() const;
  // Appends the whole file to out (the bytes of WriteCompressedFile).
  void AppendTo(std::vector<uint8_t>& out) const;
};

// Makes the parts of file, taking its streams; the checksums are computed on
// pool (null: this thread).
void ComposeCompressedFile(CompressedFile&& file, CompressedFileParts& parts, ThreadPool* pool);

// Parses a whole compressed file: magic 1997, the id bytes skipped, zero
// reserved fields, type 3, positive width and height, 2 or 6 range bytes, a
// framed set of 0 to 10 streams whose sizes the file holds, a matching
// checksum, the file check when the flags announce it, and nothing after it.
// Every size is checked against the bytes
// present before anything is copied. out is only written on success.
DecodeStatus ReadCompressedFile(std::span<const uint8_t> bytes, CompressedFile& out);
// The same with the checksum and the copies of the streams on pool. With
// inPlace the streams are not copied: inPlace gets them where they lie in
// bytes (out.coded is left empty but for its count), valid while bytes is.
DecodeStatus ReadCompressedFile(std::span<const uint8_t> bytes, CompressedFile& out, ThreadPool* pool,
                                StreamSpans* inPlace = nullptr);

// Checks what the encoder always writes and the reader tolerates: no id
// bytes, only the flags bits this encoder sets, and source bits that name
// one source format.
DecodeStatus CheckWrittenHeader(const CompressedFile& file);

// The range bytes after the header: the minimum of each coded channel, then
// the maximum of each; 2 bytes for one channel, 6 for three.
inline constexpr size_t kSingleChannelRangeBytes = 2;
inline constexpr size_t kColourRangeBytes = 6;
constexpr bool IsRangeByteCount(size_t count) {
  return count == kSingleChannelRangeBytes || count == kColourRangeBytes;
}

// The range bytes of channel 0's extremes, or of all three channels'.
std::vector<uint8_t> MakeRangeBytes(const uint8_t minima[3], const uint8_t maxima[3], bool singleChannel);

// For files whose ranges are plain (not compacted or paletted): the range
// bytes must be the smallest and largest value of each coded channel of the
// decoded image (channel 0 only with two range bytes).
DecodeStatus CheckRangeBytes(const Image& image, std::span<const uint8_t> rangeBytes);
// The same with pieces of the image on pool (null: one thread).
DecodeStatus CheckRangeBytes(const Image& image, std::span<const uint8_t> rangeBytes, ThreadPool* pool);
