// Reading images from memory, files and paths, in every format the encoder accepts.
#include "image/image_io.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "container/container.h"
#include "image/bitmap.h"
#include "image/file_pieces.h"
#include "image/pnm.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"
#include "platform/file.h"

// Leaves format untouched when it returns false. The two-byte magics need only the size check at
// the top; the PNG test looks at bytes 0 to 3 and therefore asks for four bytes itself.
bool DetectImageFormat(std::span<const uint8_t> bytes, ImageFormat& format) {
  if (bytes.size() < 2) return false;
  const uint16_t magic = LoadLe16(bytes.data());
  if (magic == kRawMagic) {
    format = ImageFormat::kRaw;
  } else if (magic == kBitmapMagic) {
    format = ImageFormat::kBitmap;
  } else if (bytes.size() >= 4 && bytes[0] == 0x89 && std::memcmp(bytes.data() + 1, "PNG", 3) == 0) {
    format = ImageFormat::kPng;
  } else if (bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6') {
    format = (bytes[1] == '3' || bytes[1] == '6') ? ImageFormat::kPpm : ImageFormat::kPgm;
  } else {
    return false;
  }
  return true;
}

ImageStatus ReadRawImageBytes(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out, ImageSourceInfo& info) {
  out.reset();
  info = ImageSourceInfo{};
  // Tested again because this reader can also be called directly, without format detection.
  if (bytes.size() < 2 || LoadLe16(bytes.data()) != kRawMagic) return ImageStatus::kUnknownFormat;
  auto image = std::make_unique<Image>();
  ByteSource source{bytes, 0};
  ReadRawImage(*image, source);
  // The image starts without pixels, so a read that fills in none is caught here. Since out is
  // assigned only after this check, it stays null on failure.
  if (!IsValidImage(image.get())) return ImageStatus::kBadRawFile;
  out = std::move(image);
  return ImageStatus::kOk;
}

ImageStatus ReadImageFromMemory(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out, ImageSourceInfo& info,
                                ThreadPool* pool) {
  out.reset();
  info = ImageSourceInfo{};
  ImageFormat format = ImageFormat::kRaw;
  if (!DetectImageFormat(bytes, format)) return ImageStatus::kUnknownFormat;
  switch (format) {
    case ImageFormat::kRaw: return ReadRawImageBytes(bytes, out, info);
    case ImageFormat::kBitmap: return ReadBitmapBytes(bytes, out, info, pool);
    case ImageFormat::kPng: return ReadPngBytes(bytes, out, info);
    case ImageFormat::kPgm:
    case ImageFormat::kPpm: return ReadPnmBytes(bytes, out, info, pool);
  }
  return ImageStatus::kUnknownFormat;
}

namespace {

// A binary colour PNM file read straight into the image's pixels, which
// hold its samples as they are stored. False (out empty) when the file is
// not one, its header is longer than the first bytes, or a piece fails: the
// caller then reads it the general way.
bool ReadPpmIntoPixels(const File& file, int64_t length, std::unique_ptr<Image>& out, ImageSourceInfo& info,
                       ThreadPool* pool) {
  uint8_t head[4096];
  int error = 0;
  const size_t headLength = file.ReadAt(head, sizeof head, 0, &error);
  PnmHeader header;
  if (error || ReadPnmHeader(std::span<const uint8_t>(head, headLength), header) != ImageStatus::kOk ||
      header.kind != 6)
    return false;
  const uint64_t count = static_cast<uint64_t>(header.width) * static_cast<uint64_t>(header.height);
  if (count > static_cast<uint64_t>(INT32_MAX) || 3 * count > static_cast<uint64_t>(length) - header.dataOffset)
    return false;
  std::unique_ptr<Image> image =
      CreateUnsetImage(static_cast<int32_t>(header.width), static_cast<int32_t>(header.height), 1);
  if (!IsValidImage(image.get())) return false;
  static_assert(sizeof(Pixel) == 3);
  if (!ReadInPieces(file, static_cast<int64_t>(header.dataOffset), static_cast<int64_t>(3 * count),
                    reinterpret_cast<uint8_t*>(image->pixels.data()), pool, error))
    return false;
  image->source = kSourcePpm;
  info.format = ImageFormat::kPpm;
  out = std::move(image);
  return true;
}

// A raw file read straight into the image's pixels, in pieces on the pool: a
// colour file's samples are stored as the pixels hold them; a grey file's
// are read into a buffer per worker and spread. Nothing (out empty) when the file is not one that
// reads, or a piece fails: the caller then reads it the general way, which
// gives the refusal. When the pixels cannot be had, the refusal of a raw
// file without them, as the general way would give with more memory.
std::optional<ImageStatus> ReadRawIntoPixels(const File& file, int64_t length, std::unique_ptr<Image>& out,
                                             ThreadPool* pool) {
  // The header (with an id of up to 255 bytes) and the ranges.
  uint8_t first[kPreambleSize + 255 + kImageHeaderSize + 255];
  int error = 0;
  const size_t firstLength = file.ReadAt(first, sizeof first, 0, &error);
  ByteSource source{std::span<const uint8_t>(first, firstLength)};
  RawHead head;
  if (error || !ReadRawHead(source, static_cast<uint64_t>(length), head)) return std::nullopt;
  auto image = std::make_unique<Image>();
  std::unique_ptr<Image> fresh = CreateUnsetImage(head.header.width, head.header.height, head.header.type);
  if (!fresh) return ImageStatus::kBadRawFile;
  PixelBuffer pixels = std::move(fresh->pixels);
  static_assert(sizeof(Pixel) == 3);
  const auto bytes = static_cast<int64_t>(head.pixelBytes);
  const auto offset = static_cast<int64_t>(source.position);
  auto spreadGrey = [&](int64_t begin, const uint8_t* samples, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      Pixel& p = pixels[static_cast<size_t>(begin) + i];
      p.c[0] = p.c[1] = p.c[2] = samples[i];
    }
  };
  const bool whole = head.header.type == kTypeGrey
                         ? ReadInPieces(file, offset, bytes, nullptr, pool, error, spreadGrey)
                         : ReadInPieces(file, offset, bytes, reinterpret_cast<uint8_t*>(pixels.data()), pool, error);
  if (!whole) return std::nullopt;
  SetRawImage(*image, head, std::move(pixels));
  out = std::move(image);
  return ImageStatus::kOk;
}

}  // namespace

ImageStatus ReadImageFromFile(File& file, std::unique_ptr<Image>& out, ImageSourceInfo& info, ThreadPool* pool) {
  out.reset();
  info = ImageSourceInfo{};
  // A large raw file is read into its pixels on any number of threads.
  if (const int64_t whole = file.Length(); whole >= kPieceReadMin)
    if (const std::optional<ImageStatus> raw = ReadRawIntoPixels(file, whole, out, pool)) return *raw;
  const int64_t length = pool && pool->Size() > 1 ? file.Length() : -1;
  if (length >= kPieceReadMin && ReadPpmIntoPixels(file, length, out, info, pool)) return ImageStatus::kOk;
  if (length >= kPieceReadMin) {
    // Uninitialised room: its pages are first touched by the threads reading
    // into them.
    const std::unique_ptr<uint8_t[]> room(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
    int error = 0;
    if (room && ReadPieces(file, length, room.get(), pool, error))
      return ReadImageFromMemory(std::span<const uint8_t>(room.get(), static_cast<size_t>(length)), out, info, pool);
    if (error) return ImageStatus::kCannotRead;
  }
  std::vector<uint8_t> bytes;
  if (!file.Seek(0) || !ReadRemaining(file, bytes)) return ImageStatus::kCannotRead;
  return ReadImageFromMemory(bytes, out, info, pool);
}

ImageStatus ReadImageFromPath(const std::string& path, std::unique_ptr<Image>& out, ImageSourceInfo& info) {
  // Cleared here too, since a failed open returns before the next reader could drop an image left
  // in out.
  out.reset();
  info = ImageSourceInfo{};
  File file;
  if (!file.Open(path, File::Mode::kRead)) return ImageStatus::kCannotRead;
  return ReadImageFromFile(file, out, info);
}
