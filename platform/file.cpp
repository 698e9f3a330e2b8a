#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

File::~File() { Close(); }

// The source gives up the descriptor, otherwise both destructors would close it.
File::File(File&& other) noexcept : fd_(other.fd_), error_(other.error_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
}

bool File::Open(const std::string& path, Mode mode) {
  Close();
  error_ = 0;
  int fd;
  if (mode == Mode::kRead) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      error_ = errno;
      return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      // Saved before the close, which may change errno.
      error_ = errno;
      ::close(fd);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      error_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      ::close(fd);
      return false;
    }
    // Non-blocking mode was wanted for the open only, so it is switched off again before reading.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  } else {
    // O_NOFOLLOW guards only the last part of the path; symlinks among its folders are still
    // followed.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      error_ = errno;
      return false;
    }
  }
  fd_ = fd;
  return true;
}

void File::Adopt(int fd) {
  Close();
  error_ = 0;
  fd_ = fd;
}

// Short reads are continued, so a result below count means the end of the file or an error, and
// Error() tells which. A read broken off by a signal is repeated.
size_t File::Read(void* buffer, size_t count) {
  if (fd_ < 0) return 0;
  size_t done = 0;
  auto* p = static_cast<unsigned char*>(buffer);
  while (done < count) {
    ssize_t n = ::read(fd_, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = errno;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t File::ReadAt(void* buffer, size_t count, int64_t offset, int* error) const {
  if (fd_ < 0) return 0;
  size_t done = 0;
  auto* p = static_cast<unsigned char*>(buffer);
  while (done < count) {
    ssize_t n = ::pread(fd_, p + done, count - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && error) *error = errno;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t File::Write(const void* buffer, size_t count) {
  if (fd_ < 0) return 0;
  size_t done = 0;
  const auto* p = static_cast<const unsigned char*>(buffer);
  while (done < count) {
    ssize_t n = ::write(fd_, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = errno;
    // A write that moves nothing sets no errno, so a full device is recorded as the reason;
    // leaving the loop also keeps it from spinning.
    if (n == 0) error_ = ENOSPC;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool File::Seek(int64_t offset) { return fd_ >= 0 && ::lseek(fd_, offset, SEEK_SET) == offset; }

int64_t File::Length() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

int64_t File::Position() const { return fd_ < 0 ? -1 : ::lseek(fd_, 0, SEEK_CUR); }

bool File::Sync() {
  if (fd_ < 0) return false;
  if (::fsync(fd_) == 0) return true;
  // Pipes and some special files cannot be synced; that is no write failure.
  if (errno == EINVAL || errno == EROFS) return true;
  error_ = errno;
  return false;
}

bool File::Close() {
  if (fd_ < 0) return true;
  const bool ok = ::close(fd_) == 0;
  if (!ok) error_ = errno;
  // The descriptor is dropped even when close fails: Linux has already released the number, and
  // closing it again could hit a file opened since by another thread.
  fd_ = -1;
  return ok;
}

bool ReadRemaining(File& file, std::vector<uint8_t>& bytes, uint64_t limit) {
  bytes.clear();
  const int64_t length = file.Length();
  const int64_t position = file.Position();
  // When length and position are known, an oversized file is refused before anything is read. At
  // position 40 of 100 bytes, 60 are expected.
  if (length >= 0 && position >= 0 && length >= position) {
    const uint64_t expected = static_cast<uint64_t>(length - position);
    if (expected > limit) return false;
    bytes.reserve(static_cast<size_t>(expected));
  }
  uint8_t chunk[1 << 16];
  for (;;) {
    size_t n = file.Read(chunk, sizeof chunk);
    if (n == 0) break;
    // Checked again for each chunk because the file may grow or its length be unknown. After this
    // refusal bytes keeps the part already read.
    if (bytes.size() + n > limit) return false;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  // An error left from an earlier call on the same open file also makes this false.
  return file.Error() == 0;
}

// Joined with LeafPart this gives the path back: "a/b.rw" splits into "a/" and "b.rw".
std::string DirectoryPart(const std::string& path) {
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string LeafPart(const std::string& path) {
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// An existing file at the new name is replaced.
bool RenameFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }
