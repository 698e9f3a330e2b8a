#include "fuzz/fuzz_support.h"

#include "rwc/codec.h"

bool EncodeImageToMemory(Image& image, std::vector<uint8_t>& out, int level) {
  out.clear();
  EncodeOptions options;
  options.level = level;
  EncodedFile encoded;
  if (EncodeImage(image, options, encoded) != EncodeStatus::kOk) return false;
  out = std::move(encoded.bytes);
  return true;
}
