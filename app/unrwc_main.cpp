// unrwc: the decoder program. Turns ".rwc" files back into images; every
// failure is one line on stderr naming the file, and the other files are
// still processed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "rwc/codec.h"
#include "app/decoder_cli.h"
#include "image/image_io.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"
#include "platform/file.h"

#ifndef RWC_VERSION
#define RWC_VERSION "unknown"
#endif

namespace {

// Compressed files are at most this long: ten streams of 32-bit sizes.
constexpr uint64_t kMaxInputBytes = UINT64_C(11) << 32;

void Fail(const std::string& name, const std::string& what) {
  std::fprintf(stderr, "unrwc: %s: %s\n", name.c_str(), what.c_str());
}

std::string TemporaryNameFor(const std::string& target) {
  std::string name = target + ".part";
  for (int i = 1; FileExists(name); ++i) name = target + ".part" + std::to_string(i);
  return name;
}

// Writes bytes to a temporary file beside path and renames it into place.
bool WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes, std::string& why) {
  const std::string temp = TemporaryNameFor(path);
  File out;
  if (!out.Open(temp, File::Mode::kCreateWrite)) {
    why = std::string("cannot create ") + temp + ": " + std::strerror(errno);
    return false;
  }
  const bool written = out.Write(bytes.data(), bytes.size()) == bytes.size() && out.Sync();
  const bool closed = out.Close();
  if (!written || !closed) {
    RemoveFile(temp);
    why = "cannot write " + path;
    return false;
  }
  if (!RenameFile(temp, path)) {
    why = std::string("cannot create ") + path + ": " + std::strerror(errno);
    RemoveFile(temp);
    return false;
  }
  return true;
}

bool DecodeOne(const DecoderOptions& options, const std::string& name) {
  File in;
  errno = 0;
  if (!in.Open(name, File::Mode::kRead)) {
    Fail(name, errno != 0 ? std::string("cannot open: ") + std::strerror(errno) : std::string("not a regular file"));
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!ReadRemaining(in, bytes, kMaxInputBytes)) {
    Fail(name, "cannot read the file");
    return false;
  }
  in.Close();

  DecodedImage decoded;
  DecodeOptions decodeOptions;
  // Worker threads: RWC_THREADS when set (until the command line has its own
  // switch), else every core the process may use.
  decodeOptions.threads = ThreadCountFrom(std::getenv("RWC_THREADS"));
  if (DecodeStatus s = DecodeImage(bytes, decodeOptions, decoded); s != DecodeStatus::kOk) {
    Fail(name, DecodeStatusText(s));
    return false;
  }
  const std::unique_ptr<Image> image = std::move(decoded.image);
  const uint8_t flags = decoded.flags;
  bytes = {};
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
  std::vector<uint8_t> encoded;
  if (format == OutputFormat::kNone ||
      WriteImageToMemory(*image, imageFormat, writeOptions, encoded) != ImageStatus::kOk) {
    Fail(name, "the image cannot be stored in the format of " + output);
    return false;
  }
  std::string why;
  if (!WriteWhole(output, encoded, why)) {
    Fail(name, why);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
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
