/*
 * Encodes an image into the bytes of a chosen format, stores such bytes at a path, and translates
 * status codes into words and a flags byte into an output format. The path version builds the
 * whole file in memory through the memory version before it touches the disk. The format and
 * options derived from a flags byte are in the form both writing functions take.
 */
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
  // The switch has no default, so a compiler can warn about an enumerator without words; this line
  // serves values outside the enum.
  return "unknown image status";
}

ImageStatus WriteImageToMemory(const Image& image, ImageFormat format, const ImageWriteOptions& options,
                                std::vector<uint8_t>& out) {
  // Cleared here because a colour image asked for as PGM never reaches an encoder, and old bytes
  // would otherwise stay in out.
  out.clear();
  bool ok = false;
  switch (format) {
    case ImageFormat::kRaw: ok = EncodeRawImage(image, out); break;
    case ImageFormat::kBitmap: ok = EncodeBitmap(image, out, options.paletted); break;
    case ImageFormat::kPng: return EncodePng(image, options, out);
    // With its grey argument set, EncodePnm stores channel 0 alone, so a colour image is refused
    // first instead of losing two channels.
    case ImageFormat::kPgm: ok = image.colour == 0 && EncodePnm(image, true, out); break;
    case ImageFormat::kPpm: ok = EncodePnm(image, false, out); break;
  }
  return ok ? ImageStatus::kOk : ImageStatus::kCannotEncode;
}

ImageStatus WriteImageToPath(const Image& image, ImageFormat format, const ImageWriteOptions& options,
                             const std::string& path) {
  std::vector<uint8_t> bytes;
  // Encoding comes before the file is opened, so an image that cannot be encoded leaves a file
  // already at path as it was.
  if (ImageStatus s = WriteImageToMemory(image, format, options, bytes); s != ImageStatus::kOk) return s;
  File file;
  if (!file.Open(path, File::Mode::kCreateWrite)) return ImageStatus::kCannotWrite;
  const bool written = file.Write(bytes.data(), bytes.size()) == bytes.size();
  // A statement of its own, so that a short write does not skip the close; a failing close counts
  // as a failed write.
  const bool closed = file.Close();
  return written && closed ? ImageStatus::kOk : ImageStatus::kCannotWrite;
}

ImageFormat SourceFormatOfFlags(uint8_t flags, ImageWriteOptions& options) {
  // A palette request left from an earlier call must not carry over into the result.
  options = ImageWriteOptions{};
  switch (flags & kFlagSourceMask) {
    case kFlagSourcePng:
      options.paletted = (flags & kFlagSourcePaletted) != 0;
      return ImageFormat::kPng;
    case kFlagSourcePgm: return ImageFormat::kPgm;
    case kFlagSourcePpm: return ImageFormat::kPpm;
    default: break;
  }
  // Reached only when the source bits name none of the three formats above, so those take
  // precedence over the bitmap flag.
  if (flags & kFlagFromBitmap) {
    // A bitmap file does not record whether it had a palette: a picture of at
    // most 256 colours goes back as an 8-bit paletted bitmap.
    options.paletted = true;
    return ImageFormat::kBitmap;
  }
  return ImageFormat::kRaw;
}
