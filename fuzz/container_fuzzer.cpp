// Fuzz target: the compressed file's container reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "container/container.h"
#include "fuzz/fuzz_support.h"
#include "image/raw_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CompressedFile file;
  if (ReadCompressedFile(std::span<const uint8_t>(data, size), file) != DecodeStatus::kOk) return 0;
  // What was accepted frames back to the same bytes after the range bytes.
  std::vector<uint8_t> framed;
  AppendStreamSet(file.coded, framed);
  // A file check follows the frame when the flags announce it, and matches.
  const size_t check = (file.flags & kFlagFileCheck) ? kFileCheckSize : 0;
  if (framed.size() + check > size) std::abort();
  const size_t head = size - check - framed.size();
  if (head < 22 + file.rangeBytes.size()) std::abort();
  for (size_t i = 0; i < framed.size(); ++i)
    if (framed[i] != data[head + i]) std::abort();
  if (check != 0 && Crc32(data, size - check) != LoadLe32(data + size - check)) std::abort();
  return 0;
}
