#include "app/encoder_app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "app/command_line.h"
#include "app/console_observer.h"
#include "codec/encode.h"
#include "image/image.h"
#include "image/image_io.h"
#include "image/pnm.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"
#include "platform/file.h"
#include "platform/safe_output.h"
#include "platform/platform.h"
#include "rwc/codec.h"

namespace {

constexpr const char* kReadErrorText = "Error of reading file or file is incomatible format";
constexpr const char* kWriteErrorText = "Write error";

#ifndef RWC_VERSION
#define RWC_VERSION "unknown"
#endif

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
  // The threads that read and code the files one after another (more than
  // one thread): started once for the batch, not once for the reading and
  // once for the coding of every file.
  std::unique_ptr<ThreadPool> pool;
  // Ends the pool after the last file is coded, while its output is written.
  std::jthread poolEnder;
};

// Worker threads for the codec stages: the t switch when given (0: every
// core), else RWC_THREADS when set, else every core the process may use.
int WorkerThreads(const SwitchSettings& s) {
  if (s.threadsSet) return s.threads > 0 ? s.threads : ThreadCountFrom(nullptr);
  return ThreadCountFrom(std::getenv("RWC_THREADS"));
}

// Seconds since the last mark, which moves to now.
double Lap(Batch& b) {
  const int64_t now = ClockMs();
  const double seconds = static_cast<double>(now - b.lastMark) * 0.001;
  b.lastMark = now;
  return seconds;
}

enum class FileResult { kEncoded, kStop };

FileResult Stop(const std::string& message, unsigned flags = kMbOk) {
  AfxMessageBox(message, flags);
  return FileResult::kStop;
}

// "text: reason" with the system's text for an error number.
std::string WithReason(const std::string& text, int error) {
  return error != 0 ? text + ": " + std::strerror(error) : text;
}

// Forwards everything to the platform installed before it and counts the
// messages, so the driver can tell whether a stage that failed said why.
class CountingPlatform final : public Platform {
 public:
  explicit CountingPlatform(Platform& next) : next_(next) {}
  void MessageBox(std::string_view text, unsigned flags) override {
    ++messages;
    next_.MessageBox(text, flags);
  }
  bool CreateProgressWindow() override { return next_.CreateProgressWindow(); }
  void SetProgressCaption(std::string_view caption) override { next_.SetProgressCaption(caption); }
  void SendProgressMessage(unsigned message, uint32_t wParam, uint32_t lParam) override {
    next_.SendProgressMessage(message, wParam, lParam);
  }
  void DestroyProgressWindow() override { next_.DestroyProgressWindow(); }
  void BroadcastWindowMessage(std::string_view name) override { next_.BroadcastWindowMessage(name); }
  int64_t ClockMs() override { return next_.ClockMs(); }
  void SetCurrentFile(std::string_view name, int number, int count) override {
    next_.SetCurrentFile(name, number, count);
  }
  int messages = 0;

 private:
  Platform& next_;
};

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The size the first bytes of an input announce: raw files, bitmaps and
// PNG say it in fixed places; -1 when the head does not tell.
struct InputHead {
  int64_t width = -1;
  int64_t height = -1;
};

InputHead InspectHead(const uint8_t* p, size_t n) {
  InputHead h;
  if (n >= 2 && p[0] == (kRawMagic & 0xFF) && p[1] == (kRawMagic >> 8)) {
    const size_t id = n >= 4 ? p[3] : 0;  // identification bytes before the sizes
    if (n >= 16 + id) {
      h.width = static_cast<int32_t>(Le32(p + 8 + id));
      h.height = static_cast<int32_t>(Le32(p + 12 + id));
    }
  } else if (n >= 26 && p[0] == 'B' && p[1] == 'M') {
    if (Le32(p + 14) == 12) {
      h.width = static_cast<int64_t>(p[18] | p[19] << 8);
      h.height = static_cast<int64_t>(p[20] | p[21] << 8);
    } else {
      h.width = static_cast<int32_t>(Le32(p + 18));
      const int64_t height = static_cast<int32_t>(Le32(p + 22));
      h.height = height < 0 ? -height : height;
    }
  } else if (n >= 24 && std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0) {
    h.width = (static_cast<int64_t>(p[16]) << 24) | (p[17] << 16) | (p[18] << 8) | p[19];
    h.height = (static_cast<int64_t>(p[20]) << 24) | (p[21] << 16) | (p[22] << 8) | p[23];
  }
  return h;
}

// The pixels the first bytes of an input claim, PNM headers included, and
// whether they are grey (PNM only); 0 when they do not tell.
int64_t ClaimedPixels(const uint8_t* p, size_t n, bool& grey) {
  InputHead h = InspectHead(p, n);
  grey = false;
  PnmHeader pnm;
  if (n >= 2 && p[0] == 'P' && ReadPnmHeader(std::span<const uint8_t>(p, n), pnm) == ImageStatus::kOk) {
    h.width = pnm.width;
    h.height = pnm.height;
    grey = pnm.kind != 3 && pnm.kind != 6;
  }
  if (h.width <= 0 || h.height <= 0 || h.width > INT32_MAX || h.height > INT32_MAX) return 0;
  return h.width * h.height;
}

// The work of coding a file, for the order in which a batch starts its files
// (the longest first): three units per pixel of a colour image, two of a grey
// one (what level 0 takes per pixel, about), from the sizes its first bytes
// give; else its length.
int64_t EstimatedWork(const std::string& name) {
  File file;
  if (!file.Open(name, File::Mode::kRead)) return 0;
  uint8_t head[512];
  const size_t n = file.Read(head, sizeof head);
  bool grey = false;
  const int64_t pixels = ClaimedPixels(head, n, grey);
  if (pixels == 0) return file.Length();
  return pixels * (grey ? 2 : 3);
}

std::string LimitMessage(int64_t width, int64_t height, uint64_t limit) {
  return Format("The image of %lldx%lld pixels is larger than the limit of %llu pixels (--max-pixels=N sets it)",
                static_cast<long long>(width), static_cast<long long>(height), static_cast<unsigned long long>(limit));
}

bool OverLimit(int64_t width, int64_t height, uint64_t limit) {
  return width > 0 && height > 0 &&
         static_cast<unsigned __int128>(width) * static_cast<unsigned __int128>(height) > limit;
}

// True when the pixels of an image of the announced size cannot be had: the
// reason a reader refuses an image it could otherwise have read. A file too
// short for its pixels even at one bit each is malformed, not too large.
bool PixelsOutOfReach(int64_t width, int64_t height, int64_t fileLength) {
  if (width <= 0 || height <= 0 || fileLength < 0) return false;
  if (static_cast<unsigned __int128>(fileLength) * 8 < static_cast<unsigned __int128>(width) * static_cast<uint64_t>(height))
    return false;
  // The reader holds the whole file and the pixels at once. The allocation
  // functions are called directly: an optimiser may drop a new-expression (or
  // a vector's reserve) whose memory is never used, and then nothing is tried.
  const unsigned __int128 pixelBytes =
      static_cast<unsigned __int128>(width) * static_cast<uint64_t>(height) * sizeof(Pixel);
  if (pixelBytes > SIZE_MAX || static_cast<uint64_t>(fileLength) > SIZE_MAX) return true;
  void* file = ::operator new(static_cast<size_t>(fileLength), std::nothrow);
  void* pixels = file ? ::operator new(static_cast<size_t>(pixelBytes), std::nothrow) : nullptr;
  const bool outOfReach = file == nullptr || pixels == nullptr;
  ::operator delete(pixels);
  ::operator delete(file);
  return outOfReach;
}

// A file read and coded in memory, before its output is written.
struct PreparedFile {
  FileResult result = FileResult::kStop;
  std::unique_ptr<Image> image;
  CompressedFileParts encoded;
  // The output written under its temporary name (StageFile), to be renamed
  // onto the target in the batch's order.
  std::unique_ptr<SafeOutput> output;
  // After CommitFile, the older output it replaced when StageFile held it
  // open (-1: none): the caller closes it.
  int olderTarget = -1;
};

// Reads and codes one file. messages counts the messages shown so far through
// the current platform; keepDebugImage, when set, receives the debug images.
// Only the first file of a batch touches the batch's report and clock.
PreparedFile PrepareFile(Batch& b, const int& messages, const std::string& name, bool first, int threads,
                         std::unique_ptr<ThreadPool>* poolSlot,
                         const std::function<void(std::string_view, std::vector<uint8_t>&&)>& keepDebugImage) {
  PreparedFile prepared;
  auto Stop = [&prepared](const std::string& message, unsigned flags = kMbOk) {
    ::Stop(message, flags);
    return std::move(prepared);
  };

  File file;
  if (!file.Open(name, File::Mode::kRead)) {
    const int error = file.Error();
    return Stop(error == EINVAL ? "File " + name + " not found: not a regular file"
                                : WithReason("File " + name + " not found", error));
  }
  b.progress.SetPos(0);
  // The first bytes tell whether this is an image and how large it claims to
  // be, before the whole file is read.
  uint8_t headBytes[512];
  const size_t headLength = file.Read(headBytes, sizeof headBytes);
  ImageFormat format;
  if (!DetectImageFormat(std::span<const uint8_t>(headBytes, headLength), format))
    return Stop(file.Error() ? WithReason(kReadErrorText, file.Error())
                             : std::string(kReadErrorText) + ": " + ImageStatusText(ImageStatus::kUnknownFormat),
                kMbIconHand);
  const InputHead head = InspectHead(headBytes, headLength);
  if (OverLimit(head.width, head.height, b.settings.maxPixels))
    return Stop(LimitMessage(head.width, head.height, b.settings.maxPixels), kMbIconHand);
  // As many threads as an image of the size the file claims gains from; with
  // a slot, the batch's threads, made for the first file that needs them.
  bool grey = false;
  threads = EncoderThreads(threads, ClaimedPixels(headBytes, headLength, grey));
  ThreadPool* shared = nullptr;
  if (poolSlot && threads > 1) {
    if (!*poolSlot) *poolSlot = std::make_unique<ThreadPool>(threads);
    shared = poolSlot->get();
  }
  std::unique_ptr<Image> image;
  ImageSourceInfo source;
  // Large files are read in pieces on the batch's threads (shared), else on
  // threads of their own, which end before the coding starts its own; PNM,
  // raw and bitmap pixels are unpacked there too.
  ImageStatus read = ImageStatus::kOk;
  {
    std::unique_ptr<ThreadPool> readers;
    ThreadPool* readPool = shared;
    if (!readPool && threads > 1) {
      readers = std::make_unique<ThreadPool>(threads);
      readPool = readers.get();
    }
    read = ReadImageFromFile(file, image, source, readPool);
  }
  if (read != ImageStatus::kOk) {
    if (PixelsOutOfReach(head.width, head.height, file.Length()))
      return Stop(Format("Out of memory: an image of %lldx%lld pixels does not fit", static_cast<long long>(head.width),
                         static_cast<long long>(head.height)),
                  kMbIconHand);
    // A raw file that does not read keeps the message it always had; every
    // other refusal gives its reason.
    if (read == ImageStatus::kBadRawFile) return Stop(WithReason(kReadErrorText, file.Error()));
    return Stop(std::string(kReadErrorText) + ": " + ImageStatusText(read), kMbIconHand);
  }
  file.Close();
  for (const std::string& warning : source.warnings) AfxMessageBox(warning, kMbIconHand);
  if (OverLimit(image->width, image->height, b.settings.maxPixels))
    return Stop(LimitMessage(image->width, image->height, b.settings.maxPixels), kMbIconHand);

  b.progress.SetPos(100);
  if (first) b.report = "Encoding file " + name + "\nelapsed time=" + Format("%.1f", Lap(b));

  // The first file's report shows the time of every stage.
  ConsoleObserver observer(b.progress);
  observer.writeDebugImages = b.settings.debugImages;
  observer.keepDebugImage = keepDebugImage;
  if (first) observer.onStageFinished = [&b](EncodeStage) { b.report += Format("+%.1f", Lap(b)); };
  EncodeOptions options;
  options.level = b.settings.level;
  options.threads = threads;
  options.pool = shared;
  options.releasePixels = true;  // only the sizes are used afterwards
  options.observer = &observer;
  CompressedFileParts& encoded = prepared.encoded;
  const int messagesBefore = messages;
  const EncodeStatus status = EncodeImageParts(*image, options, encoded);
  if (status == EncodeStatus::kEntropyCodingFailed)
    return Stop(std::string(kWriteErrorText) + ": " + EncodeStatusText(status));
  // The decorrelators say why they give up, except when memory runs out.
  if (status == EncodeStatus::kOutOfMemory ||
      (status == EncodeStatus::kDecorrelationFailed && messages == messagesBefore))
    return Stop("Out of memory while coding the image", kMbIconHand);
  if (status == EncodeStatus::kDecorrelationFailed) return prepared;
  if (status != EncodeStatus::kOk) return Stop(EncodeStatusText(status), kMbIconHand);
  prepared.image = std::move(image);
  prepared.result = FileResult::kEncoded;
  return prepared;
}

// Writes a coded file under a temporary name in the output's folder, flushed
// to the device; the rename onto the target follows (CommitFile), so a
// failed run never leaves a truncated ".rwc" nor destroys an older one.
// Returns "" when written (prepared.output holds it), else the message that
// stops the batch (nothing is left on the disk). ahead: a batch's worker
// writes the file before its turn; then a file the table of pending outputs
// has no room for is not written ("", no output: it is written at its turn),
// and the older output is held open for the caller.
std::string StageFile(PreparedFile& prepared, const std::string& outName, bool ahead = false) {
  const CompressedFileParts& encoded = prepared.encoded;
  struct stat st;
  if (::stat(outName.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return WithReason(std::string(kOutputOpenErrorText) + ": " + outName, EISDIR);
  auto output = std::make_unique<SafeOutput>();
  if (!output->Create(outName)) return WithReason(std::string(kOutputOpenErrorText) + ": " + outName, output->Error());
  if (ahead && !output->RemovedOnSignal()) return "";
  // Held open, the older output is only unlinked by the rename in order, its
  // blocks freed when CommitFile's caller closes it on another thread. A
  // single file gains nothing from it (measured).
  if (ahead) output->HoldOlderTarget();
  File& out = output->file();
  const std::string writeError = std::string(kWriteErrorText) + ": " + outName;

  // The header, then the framed set from its pieces: the frame, the streams
  // and the checksums.
  const size_t headerLength = encoded.headerLength;
  if (out.Write(encoded.head.data(), headerLength) != headerLength) return WithReason(writeError, out.Error());
  std::vector<std::span<const uint8_t>> framed;
  framed.emplace_back(encoded.head.data() + headerLength, encoded.head.size() - headerLength);
  for (int i = 0; i < encoded.coded.count; ++i) framed.emplace_back(encoded.coded[i]);
  framed.emplace_back(encoded.tail);
  // Any failed write stops the batch; the older output, if any, stays as it was.
  for (const std::span<const uint8_t> piece : framed)
    if (out.Write(piece.data(), piece.size()) != piece.size())
      return WithReason(writeError, out.Error() ? out.Error() : EIO);
  if (!output->Flush()) return WithReason(writeError, output->Error());
  prepared.output = std::move(output);
  return "";
}

// Renames a staged file onto its target and counts it in the batch's sums.
FileResult CommitFile(Batch& b, PreparedFile& prepared, const std::string& outName, bool first) {
  std::unique_ptr<Image>& image = prepared.image;
  if (!prepared.output->Commit())
    return Stop(WithReason(std::string(kWriteErrorText) + ": " + outName, prepared.output->Error()));
  prepared.olderTarget = prepared.output->TakeOlderTarget();
  prepared.output.reset();
  const auto outputBytes = static_cast<uint32_t>(prepared.encoded.Size());
  prepared.encoded = CompressedFileParts{};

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

// Writes a coded file and counts it in the batch's sums.
FileResult FinishFile(Batch& b, PreparedFile& prepared, const std::string& outName, bool first) {
  if (!prepared.output) {
    const std::string failure = StageFile(prepared, outName);
    if (!failure.empty()) return Stop(failure);
  }
  return CommitFile(b, prepared, outName, first);
}

FileResult EncodeOneFile(Batch& b, CountingPlatform& counter, const std::string& name, const std::string& outName,
                         bool last) {
  const bool first = b.filesEncoded == 0;
  PreparedFile prepared = PrepareFile(b, counter.messages, name, first, b.threads, &b.pool, nullptr);
  if (last && b.pool) {
    try {
      b.poolEnder = std::jthread([pool = std::move(b.pool)]() mutable { pool.reset(); });
    } catch (const std::system_error&) {
      // No thread: the pool went with the lambda, ended here.
    }
  }
  if (prepared.result != FileResult::kEncoded) return prepared.result;
  return FinishFile(b, prepared, outName, first);
}

// Keeps what one file's coding shows, in order, to be shown later in the
// order of the files. Only the clock reads through to the real platform.
class FilePlatform final : public Platform {
 public:
  FilePlatform(Platform& real, std::mutex& realMutex) : real_(real), realMutex_(realMutex) {}
  void MessageBox(std::string_view text, unsigned flags) override {
    ++messages;
    events_.push_back({Kind::kMessage, std::string(text), flags, 0, 0, {}});
  }
  bool CreateProgressWindow() override {
    events_.push_back({Kind::kCreateWindow, {}, 0, 0, 0, {}});
    return true;
  }
  void SetProgressCaption(std::string_view caption) override {
    events_.push_back({Kind::kCaption, std::string(caption), 0, 0, 0, {}});
  }
  void SendProgressMessage(unsigned message, uint32_t wParam, uint32_t lParam) override {
    events_.push_back({Kind::kProgress, {}, message, wParam, lParam, {}});
  }
  void DestroyProgressWindow() override { events_.push_back({Kind::kDestroyWindow, {}, 0, 0, 0, {}}); }
  void BroadcastWindowMessage(std::string_view name) override {
    events_.push_back({Kind::kBroadcast, std::string(name), 0, 0, 0, {}});
  }
  int64_t ClockMs() override {
    std::lock_guard<std::mutex> lock(realMutex_);
    return real_.ClockMs();
  }
  void SetCurrentFile(std::string_view name, int number, int count) override {
    events_.push_back({Kind::kCurrentFile, std::string(name), 0, static_cast<uint32_t>(number),
                       static_cast<uint32_t>(count), {}});
  }
  void KeepDebugImage(std::string_view name, std::vector<uint8_t>&& bytes) {
    events_.push_back({Kind::kDebugImage, std::string(name), 0, 0, 0, std::move(bytes)});
  }
  // Shows and writes everything kept, in order, through the current platform.
  void Release() {
    for (Event& e : events_) {
      switch (e.kind) {
        case Kind::kMessage: AfxMessageBox(e.text, e.flags); break;
        case Kind::kCreateWindow: CurrentPlatform().CreateProgressWindow(); break;
        case Kind::kCaption: CurrentPlatform().SetProgressCaption(e.text); break;
        case Kind::kProgress: CurrentPlatform().SendProgressMessage(e.flags, e.wParam, e.lParam); break;
        case Kind::kDestroyWindow: CurrentPlatform().DestroyProgressWindow(); break;
        case Kind::kBroadcast: CurrentPlatform().BroadcastWindowMessage(e.text); break;
        case Kind::kCurrentFile:
          CurrentPlatform().SetCurrentFile(e.text, static_cast<int>(e.wParam), static_cast<int>(e.lParam));
          break;
        case Kind::kDebugImage: WriteDebugImageFile(e.text, e.bytes); break;
      }
      e.bytes = {};
    }
    events_.clear();
  }
  int messages = 0;

 private:
  enum class Kind { kMessage, kCreateWindow, kCaption, kProgress, kDestroyWindow, kBroadcast, kCurrentFile, kDebugImage };
  struct Event {
    Kind kind;
    std::string text;
    unsigned flags;
    uint32_t wParam, lParam;
    std::vector<uint8_t> bytes;
  };
  Platform& real_;
  std::mutex& realMutex_;
  std::vector<Event> events_;
};

// One file of a batch coded on a worker: what it showed and its result.
struct FileJob {
  std::unique_ptr<FilePlatform> platform;
  PreparedFile prepared;
  bool done = false;
};

// Closes descriptors on a thread of its own, in the order given; the
// destructor closes what is left and ends the thread. The last close of a
// file already unlinked frees its blocks (a quarter to half a millisecond
// for a large one), which the thread that hands it over need not wait for.
class DescriptorCloser {
 public:
  DescriptorCloser() {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // No thread: Close closes at once.
    }
  }
  ~DescriptorCloser() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = false;
    }
    wake_.notify_one();
    thread_.join();
  }
  DescriptorCloser(const DescriptorCloser&) = delete;
  DescriptorCloser& operator=(const DescriptorCloser&) = delete;

  void Close(int fd) {
    if (fd < 0) return;
    if (!thread_.joinable()) {
      ::close(fd);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(fd);
    wake_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !pending_.empty() || !open_; });
      if (pending_.empty()) return;
      std::vector<int> fds;
      fds.swap(pending_);
      lock.unlock();
      for (const int fd : fds) ::close(fd);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int> pending_;
  bool open_ = true;
  std::thread thread_;
};

// Codes the files jobs[0 ...] on `workers` threads at once, `threads` stage
// threads each, and releases each file's messages, debug images and output in
// the order of the files, as one thread would. A file is started only while
// it is fewer than 2 x workers files ahead of the one being released; of the
// files inside that window the largest starts first, so that the largest
// files do not end the batch alone. When first is set, the first file coded
// keeps the batch's report and clock (as the first file of a one-thread run
// does). Each worker writes its file's output under a temporary name and
// flushes it; the releasing thread renames it onto the target. When a file
// fails, its messages are shown and the batch stops: no later file is
// started, and the files already being coded are finished and dropped, their
// temporary outputs removed, so nothing of theirs is shown or written.
enum class BatchRun { kDone, kStopped, kNotStarted /* no worker thread could be started */ };
BatchRun CodeFilesAtOnce(Batch& b, const std::vector<int>& order, const std::vector<std::string>& names,
                     const std::vector<std::string>& outNames, const std::vector<std::string>& refusals,
                     int workers, int threads, bool first) {
  std::mutex realMutex;  // the real platform, used by the releasing thread and the workers' clocks
  Platform& real = CurrentPlatform();
  std::vector<int> jobsOf;  // the files workers code, in order
  for (int i : order)
    if (refusals[static_cast<size_t>(i)].empty()) jobsOf.push_back(i);
  std::vector<FileJob> jobs(jobsOf.size());
  // The work of every file, for the order in which they start.
  std::vector<int64_t> sizes(jobs.size(), 0);
  for (size_t j = 0; j < jobs.size(); ++j) sizes[j] = EstimatedWork(names[static_cast<size_t>(jobsOf[j])]);
  std::vector<bool> started(jobs.size(), false);
  std::mutex mutex;
  std::condition_variable changed;
  size_t firstUnstarted = 0, released = 0;
  bool stop = false;
  const size_t window = static_cast<size_t>(workers) * 2;
  // Workers write outputs while staging is on (shared); the releasing thread
  // turns it off (exclusive, so no worker is still writing) when an output
  // could not be written ahead: from then on every file is written at its
  // turn, after the later files' outputs were removed, so that a full disk
  // stops the batch at the file a one-thread run stops at.
  std::shared_mutex staging;
  bool stagingOn = true;
  // The older outputs the renames replace, held open by the workers.
  DescriptorCloser closer;
  auto Work = [&]() {
    for (;;) {
      size_t j;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] {
          return stop || firstUnstarted >= jobs.size() || firstUnstarted < released + window;
        });
        if (stop || firstUnstarted >= jobs.size()) return;
        j = firstUnstarted;
        const size_t end = std::min(jobs.size(), released + window);
        for (size_t k = firstUnstarted + 1; k < end; ++k)
          if (!started[k] && sizes[k] > sizes[j]) j = k;
        started[j] = true;
        while (firstUnstarted < jobs.size() && started[firstUnstarted]) ++firstUnstarted;
      }
      auto platform = std::make_unique<FilePlatform>(real, realMutex);
      PreparedFile prepared;
      // Held from the output's writing until the job is handed over, so that
      // once staging is off every output written ahead is among the jobs.
      std::shared_lock<std::shared_mutex> writing(staging, std::defer_lock);
      {
        ScopedThreadPlatform scoped(*platform);
        FilePlatform* p = platform.get();
        try {
          prepared = PrepareFile(b, p->messages, names[static_cast<size_t>(jobsOf[j])], first && j == 0, threads, nullptr,
                                 [p](std::string_view name, std::vector<uint8_t>&& bytes) {
                                   p->KeepDebugImage(name, std::move(bytes));
                                 });
          // The output is written and flushed here, on the worker; the
          // releasing thread renames it in the order of the files. A
          // failure leaves nothing: the file is written at its turn.
          if (prepared.result == FileResult::kEncoded) {
            writing.lock();
            if (stagingOn) StageFile(prepared, outNames[static_cast<size_t>(jobsOf[j])], true);
          }
        } catch (const std::bad_alloc&) {
          prepared = PreparedFile{};
          Stop("Out of memory", kMbIconHand);
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      jobs[j].platform = std::move(platform);
      jobs[j].prepared = std::move(prepared);
      jobs[j].done = true;
      changed.notify_all();
      if (writing.owns_lock()) writing.unlock();
    }
  };
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    try {
      pool.emplace_back(Work);
    } catch (const std::system_error&) {
      break;  // fewer workers
    }
  }
  if (pool.empty()) return BatchRun::kNotStarted;
  bool ok = true;
  size_t j = 0;
  const int count = static_cast<int>(names.size());
  for (int i : order) {
    std::unique_lock<std::mutex> realLock(realMutex, std::defer_lock);
    if (!refusals[static_cast<size_t>(i)].empty()) {
      realLock.lock();
      CurrentPlatform().SetCurrentFile(names[static_cast<size_t>(i)], i + 1, count);
      AfxMessageBox(refusals[static_cast<size_t>(i)], kMbIconHand);
      continue;
    }
    FileJob job;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return jobs[j].done; });
      job = std::move(jobs[j]);
    }
    if (job.prepared.result == FileResult::kEncoded && !job.prepared.output) {
      // Not written ahead: the later files' outputs go, then this one is
      // written here, as one thread would.
      {
        std::unique_lock<std::shared_mutex> writing(staging);
        stagingOn = false;
      }
      std::lock_guard<std::mutex> lock(mutex);
      for (size_t k = j + 1; k < jobs.size(); ++k)
        if (jobs[k].done) jobs[k].prepared.output.reset();
    }
    realLock.lock();
    CurrentPlatform().SetCurrentFile(names[static_cast<size_t>(i)], i + 1, count);
    job.platform->Release();
    FileResult result = job.prepared.result;
    if (result == FileResult::kEncoded) {
      try {
        result = FinishFile(b, job.prepared, outNames[static_cast<size_t>(i)], first && j == 0);
        closer.Close(std::exchange(job.prepared.olderTarget, -1));
      } catch (const std::bad_alloc&) {
        result = Stop("Out of memory", kMbIconHand);
      }
    }
    realLock.unlock();
    std::lock_guard<std::mutex> lock(mutex);
    ++j;
    released = j;
    changed.notify_all();
    if (result == FileResult::kStop) {
      ok = false;
      stop = true;
      break;
    }
  }
  for (std::thread& t : pool) t.join();
  return ok ? BatchRun::kDone : BatchRun::kStopped;
}

// Identifies an output file: the real path of its folder and its last part,
// so that "a.rwc", "./a.rwc" and "../here/a.rwc" are one output.
std::string OutputKey(const std::string& outName) {
  const std::string folder = DirectoryPart(outName);
  char resolved[PATH_MAX];
  if (::realpath(folder.empty() ? "." : folder.c_str(), resolved) == nullptr) return outName;
  return std::string(resolved) + "/" + LeafPart(outName);
}

std::string WithoutTrailingNewline(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

int RunBatch(const std::vector<std::string>& args, CountingPlatform& counter) {
  Batch b;
  b.batchStart = ClockMs();
  b.lastMark = b.batchStart;
  bool showUI = true;

  const std::vector<std::string> errors = ParseEncoderArguments(args, b.settings);
  for (const std::string& e : errors) AfxMessageBox(e, e.rfind("Unknown swith:", 0) == 0 ? kMbOk : kMbIconHand);
  if (!errors.empty()) {
    AfxMessageBox(kEncoderUsageHint, kMbIconHand);
    return kExitUsage;
  }
  if (b.settings.help) {
    AfxMessageBox(WithoutTrailingNewline(kEncoderUsage), kMbOk);
    return 0;
  }
  if (b.settings.version) {
    AfxMessageBox(std::string("rwc ") + RWC_VERSION, kMbOk);
    return 0;
  }
  if (!b.settings.outputDir.empty()) {
    struct stat st;
    const int error = ::stat(b.settings.outputDir.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (error != 0) {
      AfxMessageBox(WithReason(b.settings.outputDir + ": the output folder cannot be used", error), kMbIconHand);
      AfxMessageBox(kEncoderUsageHint, kMbIconHand);
      return kExitUsage;
    }
  }
  if (b.settings.silent) showUI = false;
  b.threads = WorkerThreads(b.settings);

  // Every name and pattern is expanded before the first file is written, so
  // that the outputs of this run never join a later pattern's matches.
  std::vector<std::string> names;
  for (const std::string& n : b.settings.names)
    for (std::string& m : ExpandName(n)) names.push_back(std::move(m));

  if (showUI) b.progress.Create();

  // A file whose output an earlier file of this run writes is refused (the
  // batch stops at the first failure, so every earlier file not refused
  // writes its output).
  bool refused = false;
  const int count = static_cast<int>(names.size());
  std::vector<std::string> outNames(names.size()), refusals(names.size());
  {
    std::map<std::string, std::string> written;  // output key -> input that writes it
    for (size_t i = 0; i < names.size(); ++i) {
      outNames[i] = CompressedFileName(names[i], b.settings.outputDir);
      const std::string key = OutputKey(outNames[i]);
      if (const auto it = written.find(key); it != written.end()) {
        refusals[i] = outNames[i] + " was already written from " + it->second + " in this run: " + names[i] +
                      " is not compressed";
        refused = true;
      } else {
        written.emplace(key, names[i]);
      }
    }
  }
  auto StopBatch = [&b] {
    b.progress.Destroy();
    CurrentPlatform().SetCurrentFile("", 0, 0);
    return kExitFailure;
  };
  // Codes file k on this thread, in batch order; true when the batch stops.
  auto codeInOrder = [&](int k) {
    const std::string& name = names[static_cast<size_t>(k)];
    CurrentPlatform().SetCurrentFile(name, k + 1, count);
    if (!refusals[static_cast<size_t>(k)].empty()) {
      AfxMessageBox(refusals[static_cast<size_t>(k)], kMbIconHand);
      return false;
    }
    FileResult result;
    try {
      result = EncodeOneFile(b, counter, name, outNames[static_cast<size_t>(k)], k == count - 1);
    } catch (const std::bad_alloc&) {
      result = Stop("Out of memory", kMbIconHand);
    }
    return result == FileResult::kStop;
  };
  // With more than one file and more than one thread, the files are coded
  // several at once, the threads shared between them; else one after
  // another with every thread.
  BatchRun run = BatchRun::kNotStarted;
  if (b.threads > 1 && count > 1) {
    std::vector<int> all;
    int toCode = 0;
    for (int k = 0; k < count; ++k) {
      all.push_back(k);
      if (refusals[static_cast<size_t>(k)].empty()) ++toCode;
    }
    const int workers = std::max(1, std::min(b.threads, toCode));
    const int threadsEach = std::max(1, b.threads / workers);
    if (workers > 1) run = CodeFilesAtOnce(b, all, names, outNames, refusals, workers, threadsEach, true);
    if (run == BatchRun::kStopped) return StopBatch();
  }
  if (run == BatchRun::kNotStarted) {
    for (int i = 0; i < count; ++i) {
      if (codeInOrder(i)) return StopBatch();
    }
  }
  CurrentPlatform().SetCurrentFile("", 0, 0);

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
  if (b.settings.names.empty()) AfxMessageBox(kEncoderUsageHint, kMbIconHand);
  CurrentPlatform().BroadcastWindowMessage("RefreshImages");
  return refused ? kExitFailure : 0;
}

}  // namespace

int RunEncoderBatch(const std::vector<std::string>& args) {
  CountingPlatform counter(CurrentPlatform());
  ScopedPlatform scoped(counter);
  return RunBatch(args, counter);
}
