#include "image/pnm.h"

#include <cctype>
#include <cstring>

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips whitespace and comments before a header number.
void SkipSeparators(std::span<const uint8_t> bytes, size_t& i) {
  while (i < bytes.size()) {
    if (IsSpace(bytes[i])) {
      ++i;
    } else if (bytes[i] == '#') {
      while (i < bytes.size() && bytes[i] != '\n' && bytes[i] != '\r') ++i;
    } else {
      break;
    }
  }
}

// A decimal number of at most INT32_MAX; false when absent or larger.
bool ReadNumber(std::span<const uint8_t> bytes, size_t& i, int64_t& value) {
  SkipSeparators(bytes, i);
  if (i >= bytes.size() || !std::isdigit(bytes[i])) return false;
  value = 0;
  while (i < bytes.size() && std::isdigit(bytes[i])) {
    value = value * 10 + (bytes[i] - '0');
    if (value > INT32_MAX) return false;
    ++i;
  }
  return true;
}

}  // namespace

std::unique_ptr<Image> DecodePnm(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) return nullptr;
  const bool grey = bytes[1] == '5';
  size_t i = 2;
  int64_t width = 0, height = 0, maxval = 0;
  if (!ReadNumber(bytes, i, width) || !ReadNumber(bytes, i, height) || !ReadNumber(bytes, i, maxval)) return nullptr;
  if (width < 1 || height < 1 || maxval != 255) return nullptr;
  if (i >= bytes.size() || !IsSpace(bytes[i])) return nullptr;
  ++i;
  const uint64_t channels = grey ? 1 : 3;
  const uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (count * channels > bytes.size() - i) return nullptr;

  std::unique_ptr<Image> image =
      CreateImage(static_cast<int32_t>(width), static_cast<int32_t>(height), grey ? 0 : 1);
  if (!IsValidImage(image.get())) return nullptr;
  const uint8_t* data = bytes.data() + i;
  for (size_t p = 0; p < image->pixels.size(); ++p) {
    Pixel& px = image->pixels[p];
    if (grey) {
      px.c[0] = px.c[1] = px.c[2] = data[p];
    } else {
      std::memcpy(px.c, data + 3 * p, 3);
    }
  }
  return image;
}
