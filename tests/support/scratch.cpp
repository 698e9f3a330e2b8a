/*
 * Ties the process-wide current directory to one object's lifetime, and moves whole files as raw
 * bytes, with failed opens showing in the return value.
 */
#include "support/scratch.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rwc-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, hence the writable string; if it fails, path_ stays empty
  // and the directory is not changed.
  if (char* made = ::mkdtemp(pattern.data())) path_ = made;
  previous_ = std::filesystem::current_path().string();
  if (!path_.empty()) std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Leaves the folder before deleting it; the error_code overloads keep a failure from throwing
  // out of the destructor.
  std::filesystem::current_path(previous_, ignored);
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string CorpusDir() {
  std::string dir = RWC_CORPUS_DIR;
  if (const char* env = std::getenv("RWC_CORPUS")) dir = env;
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec) ? dir : std::string();
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}
