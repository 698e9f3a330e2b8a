// The raw image format (".rw") and the entry that tells input formats apart.
//
// Layout, little-endian: magic 1997 (2 bytes), flags (1), id length L (1),
// L id bytes, reserved (4), width (4, signed), height (4, signed), reserved
// (4), type (1: 0 grey, 1 colour), extra length E (1), E range bytes, then the
// pixels row by row from the top: one byte per pixel (grey) or three, channel
// 0, 1, 2 (colour). Range bytes: grey with E >= 2: minimum, maximum; colour
// with E >= 8: three minima, three maxima, luma minimum, luma maximum. Shorter
// range sections carry nothing. The compressed format shares the first 22
// bytes, with type 3.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image/image.h"

class File;

inline constexpr uint16_t kRawMagic = 1997;
inline constexpr uint16_t kBitmapMagic = 0x4D42;  // "BM" in file order

// The 22-byte file header shared by raw and compressed files (id length 0).
inline constexpr size_t kFileHeaderSize = 22;
inline constexpr size_t kPreambleSize = 4;      // magic, flags, id length
inline constexpr size_t kImageHeaderSize = 18;  // reserved, width, height, reserved, type, extra length
inline constexpr size_t kOffsetMagic = 0;
inline constexpr size_t kOffsetFlags = 2;
inline constexpr size_t kOffsetIdLength = 3;
// The offsets below hold for an id length of 0; an id moves them by its length.
inline constexpr size_t kOffsetWidth = 8;
inline constexpr size_t kOffsetHeight = 12;
inline constexpr size_t kOffsetType = 20;
inline constexpr size_t kOffsetExtraLength = 21;

// Values of the type byte.
inline constexpr uint8_t kTypeGrey = 0;
inline constexpr uint8_t kTypeColour = 1;
inline constexpr uint8_t kTypeCompressed = 3;

// Range bytes the raw writer stores when the ranges are current.
inline constexpr uint8_t kGreyRangeLength = 2;
inline constexpr uint8_t kColourRangeLength = 8;

// Little-endian helpers for every file number of the system.
inline void AppendLe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void AppendLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Appends the 22-byte header: magic 1997, flags, id length 0, reserved 0,
// width, height, reserved 0, type, extra length.
void AppendFileHeader(std::vector<uint8_t>& out, uint8_t flags, int32_t width, int32_t height, uint8_t type,
                      uint8_t extraLength);

// Reads input bytes the way the format readers consume a file: sequential
// reads that report how many bytes they delivered, and a seek back to 0.
struct ByteSource {
  std::span<const uint8_t> bytes;
  size_t position = 0;

  // Copies up to count bytes into out; returns how many were copied.
  size_t Read(void* out, size_t count);
  // Bytes left after the position.
  size_t Remaining() const { return bytes.size() - position; }
};

// Reads an image from the start of the bytes: the raw format (magic 1997) or
// any other format ReadImageFromMemory (image/image_io.h) reads. Returns null
// for fewer than 2 bytes, another magic or a refused file. A raw file that
// fails to read gives an image without pixels, which IsValidImage rejects.
std::unique_ptr<Image> ReadImage(std::span<const uint8_t> bytes);
// The same over an open file, read from its start.
std::unique_ptr<Image> ReadImage(File& file);

// The header fields as a reader sees them; the id bytes are skipped.
struct FileHeader {
  uint8_t flags = 0;
  uint8_t idLength = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint8_t type = 0;
  uint8_t extraLength = 0;
};

// Reads the preamble, skips the id and reads the image header. False when the
// magic is not 1997 or a read comes up short; nothing is checked beyond that.
bool ReadFileHeader(ByteSource& source, FileHeader& header);

// Fills a fresh image from raw-format bytes; on failure leaves it without
// pixels. A header whose pixel section the remaining bytes cannot hold is
// refused before any pixel memory is taken.
void ReadRawImage(Image& image, ByteSource& source);

// What precedes a raw file's pixels: its header and range bytes, and the
// bytes of its pixel section (one or three per pixel).
struct RawHead {
  FileHeader header;
  uint8_t ranges[255] = {};
  uint64_t pixelBytes = 0;
};
// Reads the head from source, whose bytes are the first of a file of
// fileLength bytes. False when the header cannot be read or is refused (a
// type above colour, a side not positive), or when the file cannot hold the
// ranges and the pixel section; afterwards source is at the pixels.
bool ReadRawHead(ByteSource& source, uint64_t fileLength, RawHead& head);
// The image a raw file with this head and these pixels (filled from its
// pixel section) reads to.
void SetRawImage(Image& image, const RawHead& head, PixelBuffer&& pixels);

// The raw-format bytes of an image (E = 2 or 8 when the ranges are current,
// else 0). Returns false without output when the colour flag is above 1 or
// the pixel array does not hold width x height pixels.
bool EncodeRawImage(const Image& image, std::vector<uint8_t>& out);
// Writes the raw format to an open file. Returns 1 on success, 0 when
// EncodeRawImage refuses the image or any write does not complete.
int WriteRawImage(const Image& image, File& file);


// The message shown when an output file cannot be created.
inline constexpr const char* kOutputOpenErrorText = "Ошибка открытия выходного файла";
