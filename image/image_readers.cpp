// Reading images from memory, files and paths, in every format the encoder accepts.
#include "image/image_io.h"

#include <cstring>

#include "container/container.h"
#include "image/bitmap.h"
#include "image/pnm.h"
#include "image/raw_image.h"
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

ImageStatus ReadImageFromMemory(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out, ImageSourceInfo& info) {
  out.reset();
  info = ImageSourceInfo{};
  ImageFormat format = ImageFormat::kRaw;
  if (!DetectImageFormat(bytes, format)) return ImageStatus::kUnknownFormat;
  switch (format) {
    case ImageFormat::kRaw: return ReadRawImageBytes(bytes, out, info);
    case ImageFormat::kBitmap: return ReadBitmapBytes(bytes, out, info);
    case ImageFormat::kPng: return ReadPngBytes(bytes, out, info);
    case ImageFormat::kPgm:
    case ImageFormat::kPpm: return ReadPnmBytes(bytes, out, info);
  }
  // DetectImageFormat sets only formats that have a case above, so this is just a fallback.
  return ImageStatus::kUnknownFormat;
}

ImageStatus ReadImageFromFile(File& file, std::unique_ptr<Image>& out, ImageSourceInfo& info) {
  out.reset();
  info = ImageSourceInfo{};
  std::vector<uint8_t> bytes;
  // Rewinding first makes the result independent of how far the caller has already read.
  if (!file.Seek(0) || !ReadRemaining(file, bytes)) return ImageStatus::kCannotRead;
  return ReadImageFromMemory(bytes, out, info);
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
