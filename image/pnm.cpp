#include "image/pnm.h"

#include <algorithm>
#include <cstring>

#include "image/image_io.h"
#include "parallel/thread_pool.h"

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Skips whitespace and comments before a number.
void SkipSeparators(std::span<const uint8_t> bytes, size_t& i) {
  // Loops because spaces and comments may alternate. The line end that closes a comment is left
  // for the next turn, which skips it as whitespace.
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

// kMissing covers both the end of the input and a byte that is no digit; callers tell them apart
// by whether the cursor has reached the end.
enum class NumberRead { kOk, kMissing, kTooLarge };

// A decimal number of at most limit.
NumberRead ReadNumber(std::span<const uint8_t> bytes, size_t& i, int64_t limit, int64_t& value) {
  SkipSeparators(bytes, i);
  if (i >= bytes.size() || !IsDigit(bytes[i])) return NumberRead::kMissing;
  value = 0;
  while (i < bytes.size() && IsDigit(bytes[i])) {
    value = value * 10 + (bytes[i] - '0');
    // Testing after each digit stops long digit runs before value can overflow. With limit 255,
    // "300" goes 3, 30, 300 and is refused at the third digit.
    if (value > limit) return NumberRead::kTooLarge;
    ++i;
  }
  return NumberRead::kOk;
}

}  // namespace

ImageStatus ReadPnmHeader(std::span<const uint8_t> bytes, PnmHeader& header) {
  header = PnmHeader{};
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '6') return ImageStatus::kUnknownFormat;
  const int kind = bytes[1] - '0';
  const bool bitmap = kind == 1 || kind == 4;
  size_t i = 2;
  int64_t width = 0, height = 0, maxval = 1;
  for (int64_t* field : {&width, &height}) {
    switch (ReadNumber(bytes, i, INT32_MAX, *field)) {
      case NumberRead::kOk: break;
      case NumberRead::kMissing: return i >= bytes.size() ? ImageStatus::kTruncated : ImageStatus::kBadHeader;
      case NumberRead::kTooLarge: return ImageStatus::kTooLarge;
    }
  }
  if (!bitmap) {
    switch (ReadNumber(bytes, i, 65535, maxval)) {
      case NumberRead::kOk: break;
      case NumberRead::kMissing: return i >= bytes.size() ? ImageStatus::kTruncated : ImageStatus::kBadHeader;
      case NumberRead::kTooLarge: return ImageStatus::kBadHeader;
    }
    if (maxval < 1) return ImageStatus::kBadHeader;
    if (maxval > 255) return ImageStatus::kWideSamples;
    if (maxval != 255) return ImageStatus::kUnsupportedMaxval;
  }
  if (width < 1 || height < 1) return ImageStatus::kBadHeader;
  if (i >= bytes.size()) return ImageStatus::kTruncated;
  if (!IsSpace(bytes[i])) return ImageStatus::kBadHeader;
  ++i;  // the single whitespace byte before binary data (any whitespace for text)
  header = PnmHeader{kind, width, height, maxval, i};
  return ImageStatus::kOk;
}

ImageStatus ReadPnmBytes(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out, ImageSourceInfo& info,
                         ThreadPool* pool) {
  out.reset();
  info = ImageSourceInfo{};
  PnmHeader header;
  const ImageStatus headerStatus = ReadPnmHeader(bytes, header);
  if (headerStatus == ImageStatus::kUnknownFormat) return headerStatus;
  const int kind = bytes[1] - '0';
  const bool colour = kind == 3 || kind == 6;
  info.format = colour ? ImageFormat::kPpm : ImageFormat::kPgm;
  if (headerStatus != ImageStatus::kOk) return headerStatus;
  const int64_t width = header.width, height = header.height, maxval = header.maxval;
  size_t i = header.dataOffset;

  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t count = w * static_cast<uint64_t>(height);
  if (count > static_cast<uint64_t>(INT32_MAX)) return ImageStatus::kTooLarge;
  const uint64_t channels = colour ? 3 : 1;
  const uint64_t left = bytes.size() - i;
  // Every sample takes at least one byte of text (bitmaps: one digit), or
  // its share of a byte in binary form; the file must hold them all before
  // the pixels are allocated.
  const uint64_t needed = kind == 4 ? (w + 7) / 8 * static_cast<uint64_t>(height) : count * channels;
  if (needed > left) return ImageStatus::kTruncated;

  // Binary samples fill every pixel below (their length was checked above).
  std::unique_ptr<Image> image =
      kind >= 4 ? CreateUnsetImage(static_cast<int32_t>(width), static_cast<int32_t>(height), colour ? 1 : 0)
                : CreateImage(static_cast<int32_t>(width), static_cast<int32_t>(height), colour ? 1 : 0);
  if (!IsValidImage(image.get())) return ImageStatus::kTooLarge;
  const uint8_t* data = bytes.data() + i;
  PixelBuffer& px = image->pixels;
  auto grey = [](Pixel& p, uint8_t v) { p.c[0] = p.c[1] = p.c[2] = v; };
  // Binary samples are unpacked in pieces on the pool.
  static_assert(sizeof(Pixel) == 3);
  const auto pixelCount = static_cast<int64_t>(px.size());
  constexpr int64_t kPiece = int64_t{1} << 18;
  const int64_t pieces = (pixelCount + kPiece - 1) / kPiece;
  switch (kind) {
    case 5:
      ParallelFor(pool, pieces, [&](int64_t piece, int) {
        const int64_t end = std::min(pixelCount, (piece + 1) * kPiece);
        for (int64_t p = piece * kPiece; p < end; ++p) grey(px[static_cast<size_t>(p)], data[p]);
      });
      break;
    case 6:
      ParallelFor(pool, pieces, [&](int64_t piece, int) {
        const int64_t begin = piece * kPiece;
        const int64_t n = std::min(pixelCount, begin + kPiece) - begin;
        std::memcpy(px[static_cast<size_t>(begin)].c, data + 3 * begin, static_cast<size_t>(3 * n));
      });
      break;
    case 4: {
      const size_t rowBytes = static_cast<size_t>((w + 7) / 8);
      for (size_t y = 0; y < static_cast<size_t>(height); ++y)
        for (size_t x = 0; x < w; ++x)
          grey(px[y * w + x], ((data[y * rowBytes + x / 8] >> (7 - x % 8)) & 1) ? 0 : 255);
      break;
    }
    case 1:
      for (Pixel& p : px) {
        SkipSeparators(bytes, i);
        if (i >= bytes.size()) return ImageStatus::kTruncated;
        if (bytes[i] != '0' && bytes[i] != '1') return ImageStatus::kBadPnmData;
        grey(p, bytes[i++] == '1' ? 0 : 255);
      }
      break;
    default:  // 2, 3: decimal samples
      for (Pixel& p : px) {
        for (uint64_t k = 0; k < channels; ++k) {
          int64_t v = 0;
          switch (ReadNumber(bytes, i, maxval, v)) {
            case NumberRead::kOk: break;
            case NumberRead::kMissing:
              return i >= bytes.size() ? ImageStatus::kTruncated : ImageStatus::kBadPnmData;
            case NumberRead::kTooLarge: return ImageStatus::kBadPnmData;
          }
          p.c[k] = static_cast<uint8_t>(v);
        }
        if (!colour) p.c[1] = p.c[2] = p.c[0];
      }
      break;
  }
  image->source = colour ? kSourcePpm : kSourcePgm;
  out = std::move(image);
  return ImageStatus::kOk;
}

std::unique_ptr<Image> DecodePnm(std::span<const uint8_t> bytes) {
  std::unique_ptr<Image> image;
  ImageSourceInfo info;
  if (ReadPnmBytes(bytes, image, info) != ImageStatus::kOk) return nullptr;
  return image;
}
