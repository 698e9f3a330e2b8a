#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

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

void FuzzFail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

void CheckLosslessRoundTrip(const char* target, Image& image) {
  const PixelBuffer original = image.pixels;
  std::vector<uint8_t> file;
  if (!EncodeImageToMemory(image, file)) return;
  DecodedImage result;
  if (DecodeImage(file, DecodeOptions{}, result) != DecodeStatus::kOk) FuzzFail(target, "the encoder's file does not decode");
  if (result.image->pixels != original) FuzzFail(target, "decoded pixels differ");
}

void CheckWrittenBack(const char* target, const Image& image, ImageFormat format, ImageWriteOptions options) {
  std::vector<uint8_t> bytes;
  if (WriteImageToMemory(image, format, options, bytes) != ImageStatus::kOk) FuzzFail(target, "the image does not write");
  std::unique_ptr<Image> back;
  ImageSourceInfo info;
  if (ReadImageFromMemory(bytes, back, info) != ImageStatus::kOk) FuzzFail(target, "the written file does not read");
  // The reader goes by content, so this catches a file recognised as another format even when the
  // pixels agree.
  if (info.format != format)
    FuzzFail(target, "the written file reads as another format");
  if (back->pixels != image.pixels) FuzzFail(target, "the written file holds other pixels");
}
