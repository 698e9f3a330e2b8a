#include "image/image_io.h"

#include <cstring>

#include "container/container.h"
#include "image/image_writers.h"
#include "image/raw_image.h"
#include "platform/file.h"

const char* ImageStatusText(ImageStatus status) {
  switch (status) {
    case ImageStatus::kOk: return "ok";
    case ImageStatus::kUnknownFormat: return "not a raw, bitmap, PNG or PNM image";
    case ImageStatus::kTruncated: return "the file ends before the image it announces";
    case ImageStatus::kBadHeader: return "the header holds values no valid file has";
    case ImageStatus::kBadRawFile: return "the raw image does not read";
    case ImageStatus::kTooLarge: return "the image is too large";
    case ImageStatus::kUnsupportedHeader: return "a bitmap header of this size is not read";
    case ImageStatus::kUnsupportedDepth: return "this number of bits per pixel is not read";
    case ImageStatus::kUnsupportedCompression: return "this bitmap compression is not read";
    case ImageStatus::kEmbeddedJpegPng: return "the bitmap holds a JPEG or PNG stream, which is not read";
    case ImageStatus::kWideSamples: return "has samples of more than 8 bits, which are not kept";
    case ImageStatus::kBadMasks: return "the bitmap's channel masks are empty, broken or outside the pixel";
    case ImageStatus::kBadDataOffset: return "the bitmap's pixel data offset points into its headers";
    case ImageStatus::kTransparency: return "has transparency, which is not kept";
    case ImageStatus::kUnsupportedMaxval: return "a PNM maxval other than 255 is not read";
    case ImageStatus::kBadPnmData: return "the PNM pixel data holds a value that is not a sample";
    case ImageStatus::kBadPngData: return "the PNG data is damaged";
    case ImageStatus::kCannotRead: return "cannot read the file";
    case ImageStatus::kCannotWrite: return "cannot write the file";
    case ImageStatus::kCannotEncode: return "the image cannot be stored in this format";
  }
  return "unknown image status";
}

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
  if (bytes.size() < 2 || LoadLe16(bytes.data()) != kRawMagic) return ImageStatus::kUnknownFormat;
  auto image = std::make_unique<Image>();
  ByteSource source{bytes, 0};
  ReadRawImage(*image, source);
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
  return ImageStatus::kUnknownFormat;
}

ImageStatus ReadImageFromFile(File& file, std::unique_ptr<Image>& out, ImageSourceInfo& info) {
  out.reset();
  info = ImageSourceInfo{};
  std::vector<uint8_t> bytes;
  if (!file.Seek(0) || !ReadRemaining(file, bytes)) return ImageStatus::kCannotRead;
  return ReadImageFromMemory(bytes, out, info);
}

ImageStatus ReadImageFromPath(const std::string& path, std::unique_ptr<Image>& out, ImageSourceInfo& info) {
  out.reset();
  info = ImageSourceInfo{};
  File file;
  if (!file.Open(path, File::Mode::kRead)) return ImageStatus::kCannotRead;
  return ReadImageFromFile(file, out, info);
}

ImageStatus WriteImageToMemory(const Image& image, ImageFormat format, const ImageWriteOptions& options,
                                std::vector<uint8_t>& out) {
  out.clear();
  bool ok = false;
  switch (format) {
    case ImageFormat::kRaw: ok = EncodeRawImage(image, out); break;
    case ImageFormat::kBitmap: ok = EncodeBitmap(image, out, options.paletted); break;
    case ImageFormat::kPng: return EncodePng(image, options, out);
    case ImageFormat::kPgm: ok = image.colour == 0 && EncodePnm(image, true, out); break;
    case ImageFormat::kPpm: ok = EncodePnm(image, false, out); break;
  }
  return ok ? ImageStatus::kOk : ImageStatus::kCannotEncode;
}

ImageStatus WriteImageToPath(const Image& image, ImageFormat format, const ImageWriteOptions& options,
                             const std::string& path) {
  std::vector<uint8_t> bytes;
  if (ImageStatus s = WriteImageToMemory(image, format, options, bytes); s != ImageStatus::kOk) return s;
  File file;
  if (!file.Open(path, File::Mode::kCreateWrite)) return ImageStatus::kCannotWrite;
  const bool written = file.Write(bytes.data(), bytes.size()) == bytes.size();
  const bool closed = file.Close();
  return written && closed ? ImageStatus::kOk : ImageStatus::kCannotWrite;
}

ImageFormat SourceFormatOfFlags(uint8_t flags, ImageWriteOptions& options) {
  options = ImageWriteOptions{};
  switch (flags & kFlagSourceMask) {
    case kFlagSourcePng:
      options.paletted = (flags & kFlagSourcePaletted) != 0;
      return ImageFormat::kPng;
    case kFlagSourcePgm: return ImageFormat::kPgm;
    case kFlagSourcePpm: return ImageFormat::kPpm;
    default: break;
  }
  if (flags & kFlagFromBitmap) {
    // A bitmap file does not record whether it had a palette: a picture of at
    // most 256 colours goes back as an 8-bit paletted bitmap.
    options.paletted = true;
    return ImageFormat::kBitmap;
  }
  return ImageFormat::kRaw;
}
