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
// a Windows bitmap ("BM"). Returns null for fewer than 2 bytes or another
// magic. A raw file that fails to read gives an image without pixels, which
// IsValidImage rejects.
std::unique_ptr<Image> ReadImage(std::span<const uint8_t> bytes);
// The same over an open file, read from its start.
std::unique_ptr<Image> ReadImage(File& file);

// Fills a fresh image from raw-format bytes; on failure leaves it without pixels.
void ReadRawImage(Image& image, ByteSource& source);

// The raw-format bytes of an image (E = 2 or 8 when the ranges are current,
// else 0). Returns false without output when the colour flag is above 1.
bool EncodeRawImage(const Image& image, std::vector<uint8_t>& out);
// Writes the raw format to an open file. Returns 1 on success, 0 when the
// colour flag is above 1 or any write does not complete.
int WriteRawImage(const Image& image, File& file);

// Writes a debug picture into name in the current directory, replacing an
// older file. When the file cannot be created the message
// "Ошибка открытия выходного файла" is shown and the caller goes on; the
// result of the write itself is not looked at.
void WriteDebugImage(const Image& image, const std::string& name);

// The message shown when an output file cannot be created.
inline constexpr const char* kOutputOpenErrorText = "Ошибка открытия выходного файла";
