// Reading raw images (.rw).
#include "image/raw_image.h"

#include <algorithm>
#include <cstring>

#include "image/bitmap.h"
#include "image/image_io.h"
#include "platform/file.h"

bool ReadRawHead(ByteSource& source, uint64_t fileLength, RawHead& head) {
  FileHeader& header = head.header;
  if (!ReadFileHeader(source, header)) return false;
  if (header.type > kTypeColour || header.width <= 0 || header.height <= 0) return false;
  // The file must hold the range bytes and the whole pixel section before any
  // pixel memory is taken (both sizes are below 2^31, so the product fits).
  const uint64_t channels = header.type == kTypeGrey ? 1 : 3;
  const uint64_t pixelCount = static_cast<uint64_t>(header.width) * static_cast<uint64_t>(header.height);
  const uint64_t remaining = fileLength > source.position ? fileLength - source.position : 0;
  if (header.extraLength > remaining || pixelCount * channels > remaining - header.extraLength) return false;
  if (source.Read(head.ranges, header.extraLength) != header.extraLength) return false;
  head.pixelBytes = pixelCount * channels;
  return true;
}

void SetRawImage(Image& image, const RawHead& head, PixelBuffer&& pixels) {
  const FileHeader& header = head.header;
  const uint8_t* ranges = head.ranges;
  image.stats.reset();
  image.colour = header.type;
  image.width = header.width;
  image.height = header.height;
  image.source = kSourceRaw;
  std::fill(std::begin(image.minRGB), std::end(image.minRGB), 0);
  std::fill(std::begin(image.maxRGB), std::end(image.maxRGB), 0);
  image.statsValid = 0;
  if (header.type == kTypeGrey && header.extraLength >= kGreyRangeLength) {
    std::fill(std::begin(image.minRGB), std::end(image.minRGB), ranges[0]);
    std::fill(std::begin(image.maxRGB), std::end(image.maxRGB), ranges[1]);
    image.lumaMin = ranges[0];
    image.lumaMax = ranges[1];
    image.statsValid = 1;
  } else if (header.type == kTypeColour && header.extraLength >= kColourRangeLength) {
    std::copy(ranges, ranges + 3, image.minRGB);
    std::copy(ranges + 3, ranges + 6, image.maxRGB);
    image.lumaMin = ranges[6];
    image.lumaMax = ranges[7];
    image.statsValid = 1;
  }
  image.pixels = std::move(pixels);
}

void ReadRawImage(Image& image, ByteSource& source) {
  image.pixels.clear();
  image.stats.reset();
  std::fill(std::begin(image.minRGB), std::end(image.minRGB), 0);
  std::fill(std::begin(image.maxRGB), std::end(image.maxRGB), 0);
  image.statsValid = 0;
  image.source = kSourceRaw;

  // A header read but refused still gives the image its fields.
  const size_t start = source.position;
  FileHeader header;
  if (!ReadFileHeader(source, header)) return;
  image.colour = header.type;
  image.width = header.width;
  image.height = header.height;
  source.position = start;
  RawHead head;
  if (!ReadRawHead(source, source.bytes.size(), head)) return;

  // Every pixel is filled from the samples below.
  std::unique_ptr<Image> fresh = CreateUnsetImage(header.width, header.height, header.type);
  if (!fresh) return;
  PixelBuffer pixels = std::move(fresh->pixels);
  const uint8_t* data = source.bytes.data() + source.position;
  source.position += static_cast<size_t>(head.pixelBytes);
  if (header.type == kTypeGrey) {
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i].c[0] = pixels[i].c[1] = pixels[i].c[2] = data[i];
  } else {
    for (size_t i = 0; i < pixels.size(); ++i) std::memcpy(pixels[i].c, data + 3 * i, 3);
  }
  SetRawImage(image, head, std::move(pixels));
}

std::unique_ptr<Image> ReadImage(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return nullptr;
  const uint16_t magic = LoadLe16(bytes.data());
  ByteSource source{bytes, 0};
  if (magic == kRawMagic) {
    auto image = std::make_unique<Image>();
    ReadRawImage(*image, source);
    return image;
  }
  std::unique_ptr<Image> image;
  ImageSourceInfo info;
  if (ReadImageFromMemory(bytes, image, info) != ImageStatus::kOk) return nullptr;
  return image;
}

std::unique_ptr<Image> ReadImage(File& file) {
  if (!file.Seek(0)) return nullptr;
  std::vector<uint8_t> bytes;
  if (!ReadRemaining(file, bytes)) return nullptr;
  return ReadImage(std::span<const uint8_t>(bytes));
}
