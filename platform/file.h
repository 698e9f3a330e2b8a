// Binary file access in the manner of the framework's file object: open for
// reading or create for writing, reads and writes that report how many bytes
// they moved, seek, length, position, close. No buffering of its own.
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

  // Opens path. kRead needs an existing regular file (a directory fails);
  // kCreateWrite creates the file or empties an existing one. Returns false on
  // failure, leaving the object closed.
  bool Open(const std::string& path, Mode mode);
  bool IsOpen() const { return fd_ >= 0; }

  // Reads up to count bytes; returns how many were read (0 at the end or on error).
  size_t Read(void* buffer, size_t count);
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

 private:
  int fd_ = -1;
};

// Reads a whole open file from its current position into bytes. Fails (false)
// on a read error; a file longer than limit bytes is also refused.
bool ReadRemaining(File& file, std::vector<uint8_t>& bytes, uint64_t limit = UINT64_MAX);

// Helpers over paths for the programs.
bool FileExists(const std::string& path);
bool RemoveFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);
