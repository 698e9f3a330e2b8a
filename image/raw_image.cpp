#include "image/raw_image.h"

#include <algorithm>
#include <cstring>

#include "image/bitmap.h"
#include "image/image_io.h"
#include "platform/file.h"

size_t ByteSource::Read(void* out, size_t count) {
  // A request past the end is cut short, not refused, so callers compare the returned count with
  // what they asked for. Skipping the copy for n = 0 avoids passing memcpy a null pointer from an
  // empty span.
  const size_t n = std::min(count, Remaining());
  if (n > 0) std::memcpy(out, bytes.data() + position, n);
  position += n;
  return n;
}

void AppendFileHeader(std::vector<uint8_t>& out, uint8_t flags, int32_t width, int32_t height, uint8_t type,
                      uint8_t extraLength) {
  AppendLe16(out, kRawMagic);
  out.push_back(flags);
  out.push_back(0);  // id length
  AppendLe32(out, 0);
  AppendLe32(out, static_cast<uint32_t>(width));
  AppendLe32(out, static_cast<uint32_t>(height));
  AppendLe32(out, 0);
  out.push_back(type);
  out.push_back(extraLength);
}

bool ReadFileHeader(ByteSource& source, FileHeader& header) {
  uint8_t preamble[kPreambleSize];
  if (source.Read(preamble, sizeof preamble) != sizeof preamble) return false;
  if (LoadLe16(preamble + kOffsetMagic) != kRawMagic) return false;
  header.flags = preamble[kOffsetFlags];
  header.idLength = preamble[kOffsetIdLength];
  // The length is a single byte, so 255 holds the longest id; reading it moves the source on to
  // the image header.
  uint8_t id[255];
  if (source.Read(id, header.idLength) != header.idLength) return false;
  uint8_t fields[kImageHeaderSize];
  if (source.Read(fields, sizeof fields) != sizeof fields) return false;
  // Offsets within the image header are the file offsets less the preamble.
  header.width = static_cast<int32_t>(LoadLe32(fields + kOffsetWidth - kPreambleSize));
  // Offset 12 less the 4 preamble bytes gives 8, just after the reserved field and the width.
  header.height = static_cast<int32_t>(LoadLe32(fields + kOffsetHeight - kPreambleSize));
  header.type = fields[kOffsetType - kPreambleSize];
  header.extraLength = fields[kOffsetExtraLength - kPreambleSize];
  return true;
}

namespace {

// False when the colour flag is above 1 or the pixel array does not hold
// width x height pixels: an image with nothing sound to store.
bool Storable(const Image& image) {
  return image.colour <= kTypeColour && image.width >= 0 && image.height >= 0 &&
         image.pixels.size() == static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
}

// Appends the header and the ranges (when current) that precede the pixels.
void AppendRawHead(const Image& image, std::vector<uint8_t>& out) {
  const bool grey = image.colour == kTypeGrey;
  const uint8_t extra = image.statsValid ? (grey ? kGreyRangeLength : kColourRangeLength) : 0;
  AppendFileHeader(out, 0, image.width, image.height, image.colour, extra);
  if (!extra) return;
  if (!grey) {
    out.insert(out.end(), image.minRGB, image.minRGB + 3);
    out.insert(out.end(), image.maxRGB, image.maxRGB + 3);
  }
  out.push_back(image.lumaMin);
  out.push_back(image.lumaMax);
}

}  // namespace

bool EncodeRawImage(const Image& image, std::vector<uint8_t>& out) {
  if (!Storable(image)) return false;
  const bool grey = image.colour == kTypeGrey;
  out.clear();
  out.reserve(kFileHeaderSize + kColourRangeLength + image.pixels.size() * (grey ? 1 : 3));
  AppendRawHead(image, out);
  if (grey) {
    for (const Pixel& p : image.pixels) out.push_back(p.c[0]);
  } else {
    // The pixels are their three bytes each, in order: one copy.
    static_assert(sizeof(Pixel) == 3);
    const auto* bytes = reinterpret_cast<const uint8_t*>(image.pixels.data());
    out.insert(out.end(), bytes, bytes + 3 * image.pixels.size());
  }
  return true;
}

int WriteRawImage(const Image& image, File& file) {
  std::vector<uint8_t> bytes;
  if (image.colour != kTypeColour) {
    if (!EncodeRawImage(image, bytes)) return 0;
    return file.Write(bytes.data(), bytes.size()) == bytes.size() ? 1 : 0;
  }
  // A colour image's pixels go to the file straight from the image, after
  // the head: no copy of the whole file in memory.
  if (!Storable(image)) return 0;
  AppendRawHead(image, bytes);
  const size_t pixelBytes = 3 * image.pixels.size();
  return file.Write(bytes.data(), bytes.size()) == bytes.size() &&
                 file.Write(image.pixels.data(), pixelBytes) == pixelBytes
             ? 1
             : 0;
}
