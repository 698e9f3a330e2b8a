// unrwc: the decoder program. Turns ".rwc" files back into images; every
// failure is one line on stderr naming the file, and the other files are
// still processed.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "rwc/codec.h"
#include "app/decoder_cli.h"
#include "codec/decode.h"
#include "image/file_pieces.h"
#include "image/image_io.h"
#include "image/image_writers.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"
#include "platform/console_platform.h"
#include "platform/file.h"
#include "platform/safe_output.h"

#ifndef RWC_VERSION
#define RWC_VERSION "unknown"
#endif

namespace {

// Compressed files are at most this long: ten streams of 32-bit sizes.
constexpr uint64_t kMaxInputBytes = UINT64_C(11) << 32;

void Fail(const std::string& name, const std::string& what) {
  std::fprintf(stderr, "unrwc: %s: %s\n", name.c_str(), what.c_str());
}

// Writes bytes to a temporary file beside path and renames it into place.
bool WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes, std::string& why) {
  int error = 0;
  if (!WriteFileSafely(path, bytes, error)) {
    why = std::string("cannot write ") + path + ": " + std::strerror(error);
    return false;
  }
  return true;
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The sizes the header announces; false when the head is too short to hold
// them or they are not positive.
bool HeadSizes(const uint8_t* p, size_t n, int32_t& width, int32_t& height) {
  if (n < 4) return false;
  const size_t id = p[3];
  if (n < 16 + id) return false;
  width = static_cast<int32_t>(Le32(p + 8 + id));
  height = static_cast<int32_t>(Le32(p + 12 + id));
  return width > 0 && height > 0;
}

// Refuses, from the header alone, a file that announces more pixels or more
// working memory than the limits, before the file is read whole.
bool WithinLimits(const std::string& name, const uint8_t* p, size_t n, int64_t fileBytes, const DecoderOptions& options) {
  int32_t width = 0, height = 0;
  if (!HeadSizes(p, n, width, height)) return true;
  char text[240];
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > options.maxPixels) {
    std::snprintf(text, sizeof text,
                  "the image of %dx%d pixels is larger than the limit of %llu pixels (--max-pixels=N sets it)", width,
                  height, static_cast<unsigned long long>(options.maxPixels));
    Fail(name, text);
    return false;
  }
  // As the decoder counts it: the image's working memory and one copy of the
  // file's streams.
  const int64_t memory = DecodeMemoryEstimate(width, height) + std::max<int64_t>(fileBytes, 0);
  if (static_cast<uint64_t>(memory) > options.maxMemory) {
    std::snprintf(text, sizeof text,
                  "the image of %dx%d pixels needs about %lld bytes, more than the limit of %llu bytes "
                  "(--max-memory=BYTES sets it)",
                  width, height, static_cast<long long>(memory), static_cast<unsigned long long>(options.maxMemory));
    Fail(name, text);
    return false;
  }
  return true;
}

bool DecodeOne(const DecoderOptions& options, const std::string& name) {
  File in;
  if (!in.Open(name, File::Mode::kRead)) {
    Fail(name, in.Error() != EINVAL ? std::string("cannot open: ") + std::strerror(in.Error())
                                    : std::string("not a regular file"));
    return false;
  }
  uint8_t head[512];
  const size_t headLength = in.Read(head, sizeof head);
  if (headLength >= 2 && (head[0] | head[1] << 8) != kRawMagic) {
    Fail(name, DecodeStatusText(DecodeStatus::kBadMagic));  // refused before the file is read whole
    return false;
  }
  if (!WithinLimits(name, head, headLength, in.Length(), options)) return false;

  DecodedImage decoded;
  DecodeOptions decodeOptions;
  decodeOptions.maxPixels = static_cast<int64_t>(options.maxPixels);
  decodeOptions.maxAllocationBytes = static_cast<int64_t>(options.maxMemory);
  // Worker threads: --threads=N, else RWC_THREADS when set, else every core
  // the process may use.
  decodeOptions.threads =
      options.threads > 0 ? options.threads : ThreadCountFrom(options.threadsSet ? nullptr : std::getenv("RWC_THREADS"));
  // As many threads as the decoder would take for the size the header
  // claims, kept here: they read a large file in pieces, then decode it, and
  // end on a thread of their own while the image is written (joining them
  // took 0.5 to 0.8 ms on 15 threads).
  std::unique_ptr<ThreadPool> pool;
  if (int32_t width = 0, height = 0; HeadSizes(head, headLength, width, height)) {
    if (const int threads = DecoderThreads(decodeOptions.threads, static_cast<int64_t>(width) * height); threads > 1)
      pool = std::make_unique<ThreadPool>(threads);
  }
  decodeOptions.pool = pool.get();

  std::vector<uint8_t> bytes;
  const int64_t length = in.Length();
  int error = 0;
  if (pool && length >= kPieceReadMin && static_cast<uint64_t>(length) <= kMaxInputBytes) {
    bytes.resize(static_cast<size_t>(length));
    if (!ReadPieces(in, length, bytes.data(), pool.get(), error)) bytes.clear();
  }
  // Small files, and any file whose pieces did not read as they should (the
  // plain read then gives the reason).
  if (bytes.empty() && (!in.Seek(0) || !ReadRemaining(in, bytes, kMaxInputBytes))) {
    Fail(name, in.Error() ? std::string("cannot read the file: ") + std::strerror(in.Error())
                          : std::string("cannot read the file"));
    return false;
  }
  in.Close();
  // The decoder frees the file's bytes once its streams are read.
  const DecodeStatus status = DecodeImage(std::move(bytes), decodeOptions, decoded);
  std::jthread poolEnder;
  // Closes the older output the rename replaced (see below) while the image
  // is freed; declared before the image, so it is joined after.
  std::jthread olderCloser;
  if (pool) {
    try {
      poolEnder = std::jthread([ending = std::move(pool)]() mutable { ending.reset(); });
    } catch (const std::system_error&) {
      // No thread: the pool went with the lambda, ended here.
    }
  }
  if (status != DecodeStatus::kOk) {
    Fail(name, DecodeStatusText(status));
    return false;
  }
  const std::unique_ptr<Image> image = std::move(decoded.image);
  const uint8_t flags = decoded.flags;
  if (options.testOnly) {
    std::printf("%s: ok, %dx%d %s\n", name.c_str(), image->width, image->height, image->colour ? "colour" : "grey");
    return true;
  }

  const std::string output =
      options.outputName.empty() ? DefaultDecodedName(name, flags, image->colour) : options.outputName;
  if (!options.force && FileExists(output)) {
    Fail(name, output + " exists (use -f to overwrite)");
    return false;
  }
  const OutputFormat format = FormatOfName(output);
  if (format == OutputFormat::kPgm && image->colour) {
    Fail(name, "a colour image cannot be stored as PGM (use .ppm)");
    return false;
  }
  ImageWriteOptions writeOptions;
  OutputOptions(flags, format, writeOptions);
  ImageFormat imageFormat = ImageFormat::kRaw;
  switch (format) {
    case OutputFormat::kRaw: imageFormat = ImageFormat::kRaw; break;
    case OutputFormat::kBitmap: imageFormat = ImageFormat::kBitmap; break;
    case OutputFormat::kPng: imageFormat = ImageFormat::kPng; break;
    case OutputFormat::kPpm: imageFormat = ImageFormat::kPpm; break;
    case OutputFormat::kPgm: imageFormat = ImageFormat::kPgm; break;
    case OutputFormat::kNone: break;
  }
  std::string why;
  const bool pnm = imageFormat == ImageFormat::kPpm || imageFormat == ImageFormat::kPgm;
  if ((imageFormat == ImageFormat::kRaw || pnm) && format != OutputFormat::kNone) {
    // Straight from the image to the file: no copy of the output in memory.
    SafeOutput out;
    if (!out.Create(output)) {
      Fail(name, "cannot write " + output + ": " + std::strerror(out.Error()));
      return false;
    }
    // Held open, an older output is only unlinked by the rename; its blocks
    // and cached pages are freed when it is closed, on a thread of its own
    // beside the freeing of the image (each took 1 to 2 ms for an image of
    // 9 MB).
    out.HoldOlderTarget();
    // A decoded image is always storable (a colour image was refused as PGM
    // above): a failure is the file's.
    const bool written = pnm ? WritePnm(*image, imageFormat == ImageFormat::kPgm, out.file())
                             : WriteRawImage(*image, out.file()) == 1;
    if (!written) {
      const int error = out.file().Error() ? out.file().Error() : EIO;
      out.Abandon();
      Fail(name, "cannot write " + output + ": " + std::strerror(error));
      return false;
    }
    if (!out.Commit()) {
      Fail(name, "cannot write " + output + ": " + std::strerror(out.Error() ? out.Error() : EIO));
      return false;
    }
    if (const int older = out.TakeOlderTarget(); older >= 0) {
      try {
        olderCloser = std::jthread([older] { ::close(older); });
      } catch (const std::system_error&) {
        ::close(older);
      }
    }
    return true;
  }
  std::vector<uint8_t> encoded;
  if (format == OutputFormat::kNone ||
      WriteImageToMemory(*image, imageFormat, writeOptions, encoded) != ImageStatus::kOk) {
    Fail(name, "the image cannot be stored in the format of " + output);
    return false;
  }
  if (!WriteWhole(output, encoded, why)) {
    Fail(name, why);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Buffers of a quarter megabyte and more come straight from the system and
  // go back to it when freed. Otherwise the allocator raises that threshold
  // after the first large free and keeps the freed planes and streams of
  // every thread's heap, so the peak would hold them beside the image.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  InstallInterruptCleanup();
  std::vector<std::string> args(argv + 1, argv + argc);
  DecoderOptions options;
  std::string error;
  if (!ParseDecoderArguments(args, options, error)) {
    std::fprintf(stderr, "unrwc: %s\n%s", error.c_str(), kDecoderUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(kDecoderUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("unrwc %s\n", RWC_VERSION);
    return 0;
  }
  bool allOk = true;
  for (const std::string& name : options.inputs) {
    // A file may announce an image larger than this machine can hold; that
    // file fails, the others are still decoded.
    bool ok = false;
    try {
      ok = DecodeOne(options, name);
    } catch (const std::bad_alloc&) {
      Fail(name, DecodeStatusText(DecodeStatus::kOutOfMemory));
    }
    allOk = ok && allOk;
  }
  return allOk ? 0 : 1;
}
