#include "app/encoder_app.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/command_line.h"
#include "app/console_observer.h"
#include "image/image.h"
#include "image/image_io.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "rwc/codec.h"

namespace {

constexpr const char* kReadErrorText = "Error of reading file or file is incomatible format";
constexpr const char* kWriteErrorText = "Write error";

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(out.data(), out.size(), format, args);
  va_end(args);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Longest file name the file systems in use accept.
constexpr size_t kMaxFileNameLength = 255;

// A name in the current directory that no file holds yet, for writing before
// the rename: target + ".part" (plus a number when taken), or a short name
// when that would be longer than a file name may be, so that every output
// name that can be created can also be written this way.
std::string TemporaryNameFor(const std::string& target) {
  const std::string base = target.size() + 8 <= kMaxFileNameLength ? target + ".part" : std::string(".rwc.part");
  std::string name = base;
  for (int i = 1; FileExists(name); ++i) name = base + std::to_string(i);
  return name;
}

// State of one batch.
struct Batch {
  SwitchSettings settings;
  ProgressWindow progress;
  int32_t filesEncoded = 0;
  uint32_t inputBytesSum = 0;   // the sums wrap as 32-bit counters
  uint32_t outputBytesSum = 0;
  double ratioSum = 0;
  double bppSum = 0;
  int64_t batchStart = 0;
  int64_t lastMark = 0;
  std::string report;
  int threads = 1;  // worker threads of the codec stages
};

// Worker threads for the codec stages: RWC_THREADS when set (until the
// command line has its own switch), else every core the process may use.
int ThreadsFromEnvironment() { return ThreadCountFrom(std::getenv("RWC_THREADS")); }

// Seconds since the last mark, which moves to now.
double Lap(Batch& b) {
  const int64_t now = ClockMs();
  const double seconds = static_cast<double>(now - b.lastMark) * 0.001;
  b.lastMark = now;
  return seconds;
}

enum class FileResult { kEncoded, kStop };

FileResult Stop(const char* message) {
  if (message) AfxMessageBox(message, kMbOk);
  return FileResult::kStop;
}

FileResult EncodeOneFile(Batch& b, const std::string& name) {
  const bool first = b.filesEncoded == 0;

  File file;
  if (!file.Open(name, File::Mode::kRead)) {
    AfxMessageBox("File " + name + " not found", kMbOk);
    return FileResult::kStop;
  }
  b.progress.SetPos(0);
  std::unique_ptr<Image> image;
  ImageSourceInfo source;
  if (const ImageStatus read = ReadImageFromFile(file, image, source); read != ImageStatus::kOk) {
    // A raw file that does not read keeps the message it always had; every
    // other refusal names the file and its reason.
    if (read == ImageStatus::kBadRawFile) return Stop(kReadErrorText);
    AfxMessageBox(std::string(kReadErrorText) + ": " + name + ": " + ImageStatusText(read), kMbOk | kMbIconHand);
    return FileResult::kStop;
  }
  file.Close();
  for (const std::string& warning : source.warnings) AfxMessageBox(name + ": " + warning, kMbOk | kMbIconHand);

  b.progress.SetPos(100);
  if (first) b.report = "Encoding file " + name + "\nelapsed time=" + Format("%.1f", Lap(b));

  // The first file's report shows the time of every stage.
  ConsoleObserver observer(b.progress);
  if (first) observer.onStageFinished = [&b](EncodeStage) { b.report += Format("+%.1f", Lap(b)); };
  EncodeOptions options;
  options.level = b.settings.level;
  options.threads = b.threads;
  options.observer = &observer;
  EncodedFile encoded;
  const EncodeStatus status = EncodeImage(*image, options, encoded);
  if (status == EncodeStatus::kEntropyCodingFailed) return Stop(kWriteErrorText);
  if (status != EncodeStatus::kOk) return Stop(nullptr);

  // The file is written under a temporary name and renamed when complete, so a
  // failed run never leaves a truncated ".rwc" nor destroys an older one.
  const std::string outName = CompressedFileName(name);
  const std::string tempName = TemporaryNameFor(outName);
  if (!file.Open(tempName, File::Mode::kCreateWrite)) return Stop(kOutputOpenErrorText);

  const size_t headLength = encoded.headerLength;
  if (file.Write(encoded.bytes.data(), headLength) != headLength) {
    file.Close();
    RemoveFile(tempName);
    return Stop(kWriteErrorText);
  }
  uint32_t outputBytes = static_cast<uint32_t>(headLength);
  const size_t framedLength = encoded.bytes.size() - headLength;
  const bool written = file.Write(encoded.bytes.data() + headLength, framedLength) == framedLength;
  const uint32_t framed = written ? static_cast<uint32_t>(framedLength) : 0;
  const bool synced = framed != 0 && file.Sync();
  const bool closed = file.Close();
  encoded = EncodedFile{};
  if (framed == 0 || !synced || !closed) {
    // The set could not be stored whole: the file counts with its header
    // bytes only and the batch goes on, leaving any older output in place.
    RemoveFile(tempName);
    AfxMessageBox(kWriteErrorText, kMbOk);
  } else if (!RenameFile(tempName, outName)) {
    RemoveFile(tempName);
    return Stop(kOutputOpenErrorText);
  } else {
    outputBytes += framed;
  }

  const int32_t channels = image->colour == 0 ? 1 : 3;
  const uint32_t inputBytes =
      static_cast<uint32_t>(image->width) * static_cast<uint32_t>(image->height) * static_cast<uint32_t>(channels);
  b.outputBytesSum += outputBytes;
  b.inputBytesSum += inputBytes;
  const double ratio = static_cast<double>(static_cast<int32_t>(inputBytes)) / static_cast<double>(outputBytes);
  const double bpp = static_cast<double>(outputBytes) * 8.0 /
                     (static_cast<double>(image->width) * static_cast<double>(image->height));
  if (first) {
    b.report += Format("+%.1f=", Lap(b));
    b.report += Format("%.0f sec\n", static_cast<double>(b.lastMark - b.batchStart) * 0.001);
    b.report += Format("%dx%dx%d/%d=%.3f (%.2f%%) or %.3f bpp", image->width, image->height, channels * 8,
                       static_cast<int32_t>(outputBytes), ratio, 100.0 / ratio, bpp);
    b.ratioSum = ratio;
    b.bppSum = bpp;
  } else {
    b.ratioSum += ratio;
    b.bppSum += bpp;
  }
  image.reset();
  ++b.filesEncoded;
  return FileResult::kEncoded;
}

}  // namespace

std::string CompressedFileName(const std::string& inputName) {
  const size_t dot = inputName.find('.');
  return (dot == std::string::npos ? inputName : inputName.substr(0, dot)) + ".rwc";
}

int RunEncoderBatch(const std::string& commandLine) {
  Batch b;
  b.batchStart = ClockMs();
  b.lastMark = b.batchStart;
  bool showUI = true;

  SwitchScanner switches;
  for (;;) {
    const std::string& token = NextSwitch(switches, commandLine);
    if (token.empty()) break;
    InterpretSwitch(token, b.settings);
  }
  if (b.settings.silent) showUI = false;
  b.threads = ThreadsFromEnvironment();

  if (showUI) b.progress.Create();

  FileNameScanner names;
  for (;;) {
    const std::string& name = NextFileName(names, commandLine);
    if (name.empty()) break;
    if (EncodeOneFile(b, name) == FileResult::kStop) {
      b.progress.Destroy();
      return 1;
    }
  }

  if (b.filesEncoded == 0) {
    b.report = "0 files processed";
  } else if (b.filesEncoded >= 2) {
    const int64_t elapsedMs = ClockMs() - b.batchStart;
    b.report = Format("Files encoded: %d\n%d-->%d\nEncoding time: %d sec", b.filesEncoded,
                      static_cast<int32_t>(b.inputBytesSum), static_cast<int32_t>(b.outputBytesSum),
                      static_cast<int32_t>(elapsedMs / 1000));
    b.report += Format("\nMean ratio: %.3f (%.2f bpp)", b.ratioSum / b.filesEncoded, b.bppSum / b.filesEncoded);
  }
  b.progress.Destroy();
  if (showUI) AfxMessageBox(b.report, kMbOk);
  CurrentPlatform().BroadcastWindowMessage("RefreshImages");
  return 0;
}
