#include "platform/safe_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Longest file name the file systems in use accept.
constexpr size_t kMaxLeafLength = 255;

// Temporary files not yet committed, for removal on a signal. Paths are
// copied into fixed buffers so that the handler needs no allocation. A batch
// coding files at once keeps one pending output per file it holds; the
// threads claim slots with an atomic exchange (lock-free, so the handler may
// read the flags).
constexpr int kPendingSlots = 256;
constexpr size_t kPendingPathSize = 4096;
char g_pendingPath[kPendingSlots][kPendingPathSize];
// 0 free, 1 claimed while its path is copied, 2 pending.
std::atomic<int> g_pendingState[kPendingSlots];
static_assert(std::atomic<int>::is_always_lock_free);

int RegisterPending(const std::string& path) {
  if (path.size() >= kPendingPathSize) return -1;
  for (int i = 0; i < kPendingSlots; ++i) {
    int expected = 0;
    if (!g_pendingState[i].compare_exchange_strong(expected, 1)) continue;
    std::memcpy(g_pendingPath[i], path.c_str(), path.size() + 1);
    g_pendingState[i].store(2, std::memory_order_release);
    return i;
  }
  return -1;
}

void ReleasePending(int slot) {
  if (slot >= 0) g_pendingState[slot].store(0, std::memory_order_release);
}

// Older targets held open at once: a batch of many threads holds one per
// file in flight; past this many, no more are held (each is a descriptor).
constexpr int kMaxHeldOlder = 64;
std::atomic<int> g_heldOlder{0};

mode_t CreationMode() {
  static const mode_t mode = [] {
    // The mask can only be read by setting it, so it is put back at once; 022 gives mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

void RemovePendingTemporaryFiles() {
  for (int i = 0; i < kPendingSlots; ++i) {
    int expected = 2;
    if (g_pendingState[i].compare_exchange_strong(expected, 0, std::memory_order_acquire)) ::unlink(g_pendingPath[i]);
  }
}

SafeOutput::~SafeOutput() {
  Abandon();
  if (older_ >= 0) {
    ::close(older_);
    g_heldOlder.fetch_sub(1, std::memory_order_relaxed);
  }
}

void SafeOutput::HoldOlderTarget() {
  if (older_ >= 0 || target_.empty()) return;
  if (g_heldOlder.fetch_add(1, std::memory_order_relaxed) >= kMaxHeldOlder) {
    g_heldOlder.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  auto none = [] { g_heldOlder.fetch_sub(1, std::memory_order_relaxed); };
  // Only a regular file, looked at without following a symlink and checked
  // again once open: a device or a FIFO at the target is never opened.
  struct stat before;
  if (::lstat(target_.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return none();
  const int fd = ::open(target_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return none();
  struct stat after;
  if (::fstat(fd, &after) != 0 || !S_ISREG(after.st_mode) || after.st_ino != before.st_ino ||
      after.st_dev != before.st_dev) {
    ::close(fd);
    return none();
  }
  older_ = fd;
}

int SafeOutput::TakeOlderTarget() {
  const int fd = older_;
  if (fd >= 0) g_heldOlder.fetch_sub(1, std::memory_order_relaxed);
  older_ = -1;
  return fd;
}

bool SafeOutput::Create(const std::string& target) {
  Abandon();
  error_ = 0;
  target_ = target;
  const std::string leaf = LeafPart(target);
  // The suffix adds 12 characters: a leaf of 243 just fits in 255, one of 244 is replaced by .rwc.
  const std::string stem = leaf.size() + 12 <= kMaxLeafLength ? leaf : std::string(".rwc");
  std::string pattern = DirectoryPart(target) + stem + ".part.XXXXXX";
  // mkstemp creates with O_CREAT | O_EXCL: an existing name, a symlink
  // (dangling or not) included, is never opened; it then tries another name.
  const mode_t mode = CreationMode();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  temp_ = pattern;
  slot_ = RegisterPending(temp_);
  // mkostemp creates the file with mode 0600, hence the explicit change.
  if (::fchmod(fd, mode) != 0) {
    error_ = errno;
    ::close(fd);
    Abandon();
    return false;
  }
  file_.Adopt(fd);
  return true;
}

bool SafeOutput::Flush() {
  if (temp_.empty()) return false;
  if (!file_.IsOpen()) return true;
  bool ok = file_.Sync();
  ok = file_.Close() && ok;
  if (!ok) {
    error_ = file_.Error();
    Abandon();
    return false;
  }
  return true;
}

bool SafeOutput::Commit() {
  if (!Flush()) return false;
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    error_ = errno;
    Abandon();
    return false;
  }
  ReleasePending(slot_);
  slot_ = -1;
  temp_.clear();
  return true;
}

void SafeOutput::Abandon() {
  file_.Close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  ReleasePending(slot_);
  slot_ = -1;
  temp_.clear();
}

bool WriteFileSafely(const std::string& target, std::span<const uint8_t> bytes, int& error) {
  SafeOutput out;
  if (!out.Create(target)) {
    error = out.Error();
    return false;
  }
  if (out.file().Write(bytes.data(), bytes.size()) != bytes.size()) {
    // A short write without an error number still reports a nonzero code.
    error = out.file().Error() ? out.file().Error() : EIO;
    out.Abandon();
    return false;
  }
  if (!out.Commit()) {
    error = out.Error() ? out.Error() : EIO;
    return false;
  }
  error = 0;
  return true;
}

