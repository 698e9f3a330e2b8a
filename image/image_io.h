// Reading and writing images in the formats people have them: the raw format
// (".rw"), Windows bitmaps, PNG and PNM. Input is recognised by its first
// bytes, never by a file name. Every reader parses bytes held in memory and
// has the same signature (ImageReader); sizes read from a file are checked
// before any memory is taken for them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image/image.h"

class File;
class ThreadPool;

// Why an image could not be read or written. ImageStatusText gives the words.
enum class [[nodiscard]] ImageStatus {
  kOk,
  kUnknownFormat,          // none of the formats read here
  kTruncated,              // the file ends before the data its header announces
  kBadHeader,              // header fields that no valid file has
  kBadRawFile,             // a raw-format file that does not read
  kTooLarge,               // more pixels than the codec takes, or than memory holds
  kUnsupportedHeader,      // a bitmap info header of a size not read here
  kUnsupportedDepth,       // a bit depth not read here
  kUnsupportedCompression, // a compression not read here
  kEmbeddedJpegPng,        // a bitmap holding a JPEG or PNG stream
  kWideSamples,            // samples of more than 8 bits
  kBadMasks,               // channel masks that are empty, not contiguous or outside the pixel
  kBadDataOffset,          // a bitmap data offset inside the headers or past the end
  kTransparency,           // an alpha channel or transparent colour that is used
  kUnsupportedMaxval,      // a PNM maxval other than 255
  kBadPnmData,             // PNM pixel data that is not numbers in range
  kBadPngData,             // a PNG stream the PNG library refuses (damaged or incomplete)
  kCannotRead,             // the file could not be read
  kCannotWrite,            // the file could not be written
  kCannotEncode,           // the image cannot be stored in the format asked for
};

// One line (no newline, no file name) saying what the status means.
const char* ImageStatusText(ImageStatus status);

// The formats read and written here.
enum class ImageFormat : uint8_t { kRaw, kBitmap, kPng, kPgm, kPpm };

// What a reader found out about its input beyond the pixels.
struct ImageSourceInfo {
  ImageFormat format = ImageFormat::kRaw;  // kPgm for P1, P2, P4, P5; kPpm for P3, P6
  bool paletted = false;                   // the pixels were stored as palette indices
  // The image's source field says the same (kSourcePng and so on).
  std::vector<std::string> warnings;       // one line each: what was read but not kept
};

// The signature every reader has: fills out (null on failure) and info.
using ImageReader = ImageStatus (*)(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out,
                                    ImageSourceInfo& info);

// The readers of the separate formats (info.format is set by each).
ImageStatus ReadRawImageBytes(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out, ImageSourceInfo& info);
// With a pool, an uncompressed bitmap's rows are decoded in pieces on it.
ImageStatus ReadBitmapBytes(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out, ImageSourceInfo& info,
                            ThreadPool* pool = nullptr);
ImageStatus ReadPngBytes(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out, ImageSourceInfo& info);
// With a pool, the samples of binary PNM files are unpacked in pieces on it.
ImageStatus ReadPnmBytes(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out, ImageSourceInfo& info,
                         ThreadPool* pool = nullptr);

// The format the first bytes announce, or false for none read here.
bool DetectImageFormat(std::span<const uint8_t> bytes, ImageFormat& format);

// Reads an image of any format read here, recognised by its first bytes.
ImageStatus ReadImageFromMemory(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out, ImageSourceInfo& info,
                                ThreadPool* pool = nullptr);
// The same over an open file, read from its start, or over a file named by path.
// With a pool, a large file is read in pieces on it (each thread faults in and
// fills its own part of the buffer) and PNM samples are unpacked there too;
// the image is the same either way.
ImageStatus ReadImageFromFile(File& file, std::unique_ptr<Image>& out, ImageSourceInfo& info,
                              ThreadPool* pool = nullptr);
ImageStatus ReadImageFromPath(const std::string& path, std::unique_ptr<Image>& out, ImageSourceInfo& info);

// How to write: paletted asks for an 8-bit palette (bitmap or PNG) when the
// picture has at most 256 colours; otherwise grey images are written with one
// channel (8-bit identity grey palette for bitmaps) and colour ones with three.
struct ImageWriteOptions {
  bool paletted = false;
};

// Replaces out with the file of image in format. PGM takes grey images only.
ImageStatus WriteImageToMemory(const Image& image, ImageFormat format, const ImageWriteOptions& options,
                                std::vector<uint8_t>& out);
// Writes that file to path (created or replaced).
ImageStatus WriteImageToPath(const Image& image, ImageFormat format, const ImageWriteOptions& options,
                             const std::string& path);

// The PNG file of image (8 bits per sample: grey, RGB, or a palette when
// options ask for one and the picture has at most 256 colours).
ImageStatus EncodePng(const Image& image, const ImageWriteOptions& options, std::vector<uint8_t>& out);

// The colours of image in ascending order of (red, green, blue) when there
// are at most 256 of them; false otherwise.
bool CollectPalette(const Image& image, std::vector<Pixel>& palette);

// The format a decoded file goes back to by default, and whether a palette is
// asked for, from a compressed file's flags byte (SourceFormatFlags in
// container/container.h makes those bits from Image::source).
ImageFormat SourceFormatOfFlags(uint8_t flags, ImageWriteOptions& options);
