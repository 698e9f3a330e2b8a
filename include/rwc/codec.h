// The rwc codec as a library: an Image becomes the bytes of a ".rwc" file and
// back. Both directions are plain functions of their arguments; nothing is
// kept between calls, so several images may be coded at once on different
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "container/decode_status.h"
#include "image/image.h"
#include "rwc/observer.h"

class ThreadPool;

// Version of the library, "major.minor.patch".
const char* CodecVersion();

struct EncodeOptions {
  int level = 0;                       // 0: multi-prediction coder; 1 to 9: the alternative path
  int threads = 1;                     // worker threads a run may use (below 1: every core)
  EncodeObserver* observer = nullptr;  // null: silent
  // Frees the image's pixels once the decorrelation has read them (the image
  // keeps its sizes and colour flag): the later stages then run in 3 bytes
  // per pixel less.
  bool releasePixels = false;
  // Threads to run on, kept by the caller (one call at a time), instead of
  // threads of its own started for the call and ended before it returns;
  // threads is then not used. Null: threads of its own.
  ThreadPool* pool = nullptr;
};

enum class [[nodiscard]] EncodeStatus {
  kOk,
  kInvalidImage,         // no pixels, or sizes or colour flag out of range
  kInvalidLevel,         // level outside 0 .. 9
  kDecorrelationFailed,  // the decorrelator gave up (the observer was told why)
  kEntropyCodingFailed,  // a stream too long for the format
  kOutOfMemory,
};

const char* EncodeStatusText(EncodeStatus status);

struct EncodedFile {
  std::vector<uint8_t> bytes;  // the whole ".rwc" file
  size_t headerLength = 0;     // bytes of the header and the range bytes; the framed streams follow
};

// Encodes image into out. The image is used as working storage: its pixels may
// be rewritten (palette indices, compacted values) and its statistics are
// those of what was coded. out is only written on success.
EncodeStatus EncodeImage(Image& image, const EncodeOptions& options, EncodedFile& out);

struct DecodeOptions {
  int threads = 1;                       // worker threads a run may use (below 1: every core)
  int64_t maxPixels = int64_t{1} << 28;  // largest width * height accepted
  // Largest working memory the decoder may take for one file, as estimated
  // from its header (DecodeMemoryEstimate) before anything is allocated.
  int64_t maxAllocationBytes = int64_t{1} << 34;
  // Threads to run on, kept by the caller (one call at a time), instead of
  // threads of its own started for the call and ended before it returns;
  // threads is then not used. Null: threads of its own.
  ThreadPool* pool = nullptr;
};

// Bytes the decoder needs for an image of width x height pixels: its planes,
// the decoded streams, a copy of the file's streams and the image itself.
int64_t DecodeMemoryEstimate(int32_t width, int32_t height);

struct DecodedImage {
  std::unique_ptr<Image> image;
  uint8_t flags = 0;  // the file's flags byte (bit 0: the image came from a bitmap)
};

// Decodes a whole ".rwc" file. Sizes are checked against the limits before
// anything is allocated (kLimitExceeded); running out of memory gives
// kOutOfMemory. out is only written on success. DecodeStatusText names every
// status.
DecodeStatus DecodeImage(std::span<const uint8_t> bytes, const DecodeOptions& options, DecodedImage& out);
// The same taking the file's bytes, which are freed as soon as its streams
// are read (less memory at the peak).
DecodeStatus DecodeImage(std::vector<uint8_t>&& bytes, const DecodeOptions& options, DecodedImage& out);
