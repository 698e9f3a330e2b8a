// Binary file access in the manner of the framework's file object: open for
// reading or create for writing, reads and writes that report how many bytes
// they moved, seek, length, position, close. No buffering of its own. Every
// failure keeps the system's error number, so messages can give the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class File {
 public:
  enum class Mode { kRead, kCreateWrite };

  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // Opens path. kRead needs an existing regular file: it is opened without
  // blocking (a FIFO or a device never hangs the open) and anything else, a
  // directory included, fails before a byte is read. kCreateWrite creates the
  // file or empties an existing one, never through a symlink. Returns false
  // on failure, leaving the object closed and Error() set.
  bool Open(const std::string& path, Mode mode);
  // Takes over an open descriptor.
  void Adopt(int fd);
  bool IsOpen() const { return fd_ >= 0; }

  // Reads up to count bytes; returns how many were read (0 at the end or on error).
  size_t Read(void* buffer, size_t count);
  // Reads up to count bytes at offset, the file's position unchanged;
  // returns how many were read (fewer at the end). Several threads may read
  // pieces at once; a failure's error number goes to *error, Error() is
  // unchanged.
  size_t ReadAt(void* buffer, size_t count, int64_t offset, int* error) const;
  // Writes count bytes; returns how many were written.
  size_t Write(const void* buffer, size_t count);
  // Moves to an absolute offset; returns false on failure.
  bool Seek(int64_t offset);
  // Length of the file in bytes, or -1 on error.
  int64_t Length() const;
  // Current offset, or -1 on error.
  int64_t Position() const;
  // Flushes written data to the device; returns false when that fails.
  bool Sync();
  // Closes the file; returns false when the system reports an error on close.
  bool Close();

  // The system's error number of the latest failure (0 when there was none).
  int Error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Reads a whole open file from its current position into bytes. Fails (false)
// on a read error; a file longer than limit bytes is also refused.
bool ReadRemaining(File& file, std::vector<uint8_t>& bytes, uint64_t limit = UINT64_MAX);

// The folder part of a path including its last '/', or "" when it has none.
std::string DirectoryPart(const std::string& path);
// The part after the last '/'.
std::string LeafPart(const std::string& path);

// Helpers over paths for the programs. FileExists looks at the name itself:
// a symlink exists even when it dangles.
bool FileExists(const std::string& path);
bool RemoveFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);
