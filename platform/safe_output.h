// The programs' outputs are written through SafeOutput: a fresh file with a
// unique name in the target's folder, created so that no existing file or
// symlink is ever opened, and renamed onto the target only when complete.
// The table of pending temporary files (for removal on a signal) is process
// state of the programs, so this lives beside the console, not in the codec.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/file.h"

// A file written under a temporary name beside its target. Create makes a
// new file named after the target plus ".part." and six random characters
// (created exclusively and without following symlinks, mode 0666 less the
// umask); Commit flushes, closes and renames it onto the target, so a symlink
// at the target is replaced, never followed; anything else (Abandon, the
// destructor, a failed Commit, SIGINT or SIGTERM through
// RemovePendingTemporaryFiles) removes the temporary file.
class SafeOutput {
 public:
  SafeOutput() = default;
  ~SafeOutput();
  SafeOutput(const SafeOutput&) = delete;
  SafeOutput& operator=(const SafeOutput&) = delete;

  // False with Error() set when the temporary file cannot be created.
  bool Create(const std::string& target);
  File& file() { return file_; }
  // Flushes the file to the device and closes it, the name still temporary
  // (a batch writes its files at once and renames them in order). False
  // with Error() set on failure; the temporary file is then removed.
  bool Flush();
  // Flush, unless done, then the rename onto the target. False with Error()
  // set when one fails; the temporary file is then removed and the target
  // left as it was.
  bool Commit();
  // True when a signal removes the temporary file (the table of pending
  // files has room for 256 at once).
  bool RemovedOnSignal() const { return slot_ >= 0; }
  // Opens the older file at the target, when it is a regular file, and keeps
  // it open: the rename then only unlinks it, and the file's blocks are
  // freed when TakeOlderTarget's descriptor is closed (freeing the blocks of
  // a large file takes a good part of a millisecond, which a batch does off
  // its ordered path). Nothing happens when it cannot be opened, or when 64
  // are held already.
  void HoldOlderTarget();
  // After Commit: the descriptor of the older file, to be closed by the
  // caller (-1 when none was held). The destructor closes one not taken.
  int TakeOlderTarget();
  void Abandon();

  int Error() const { return error_; }
  const std::string& TemporaryPath() const { return temp_; }

 private:
  File file_;
  std::string target_;
  std::string temp_;
  int slot_ = -1;  // entry in the table of pending temporary files
  int older_ = -1;  // the older target, held open
  int error_ = 0;
};

// Writes bytes to target through a SafeOutput. False with the system's error
// number in error on failure.
bool WriteFileSafely(const std::string& target, std::span<const uint8_t> bytes, int& error);

// Removes every temporary file of a SafeOutput not yet committed. Safe to
// call from a signal handler.
void RemovePendingTemporaryFiles();
