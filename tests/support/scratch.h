// Test helpers: scratch folders and the corpus location.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Creates a fresh empty folder under the system's temporary folder, makes it
// the current directory (debug images land there, not beside other tests) and
// on destruction goes back and removes it with its content.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  // Absolute path of name inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

// Folder of the sample images, or "" when it is absent.
std::string CorpusDir();

// Whole content of a file; empty when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// Writes bytes to a file; false on failure.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
