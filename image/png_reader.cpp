// PNG reading through libspng: it works on memory buffers,
// reports failures as return codes (no longjmp across C++ frames), checks
// chunk CRCs and sizes, applies a transparent colour and removes the
// interlacing, and can cap the image and chunk sizes it accepts.
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "image/image_io.h"
#include "image/image_writers.h"
#include "image/spng_support.h"

using namespace spng_support;

namespace {

// Deflate expands at most about 1032 times; a stream that claims more
// decoded bytes than this many per byte of file cannot be whole.
constexpr uint64_t kMaxExpansion = 1100;
// Largest ancillary chunk and chunk cache libspng may hold for one file.
constexpr size_t kChunkLimit = size_t{64} << 20;

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// A decoding failure of libspng: the stream ends early or is damaged.
ImageStatus FromSpng(int error) {
  if (error == SPNG_EOF) return ImageStatus::kTruncated;
  if (error == SPNG_EMEM) return ImageStatus::kTooLarge;
  if (error == SPNG_EWIDTH || error == SPNG_EHEIGHT || error == SPNG_EUSER_WIDTH || error == SPNG_EUSER_HEIGHT)
    return ImageStatus::kBadHeader;
  return ImageStatus::kBadPngData;
}

}  // namespace

ImageStatus ReadPngBytes(std::span<const uint8_t> bytes, std::unique_ptr<Image>& out, ImageSourceInfo& info) {
  out.reset();
  info = ImageSourceInfo{};
  info.format = ImageFormat::kPng;
  if (bytes.size() < sizeof kPngSignature || std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) != 0)
    return ImageStatus::kUnknownFormat;
  Context ctx(spng_ctx_new(0));
  if (!ctx) return ImageStatus::kTooLarge;
  spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkLimit);
  // A damaged ancillary chunk is dropped; damage to a critical one refuses the file.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
  spng_set_image_limits(ctx.get(), INT32_MAX, INT32_MAX);
  if (int e = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()); e != 0) return FromSpng(e);
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(ctx.get(), &ihdr); e != 0) return FromSpng(e);
  if (ihdr.bit_depth > 8) return ImageStatus::kWideSamples;

  const uint64_t width = ihdr.width, height = ihdr.height;
  const uint64_t pixels = width * height;
  if (pixels > static_cast<uint64_t>(INT32_MAX)) return ImageStatus::kTooLarge;
  // The filtered rows deflate must produce for this header.
  const uint64_t samples = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR ? 3
                           : ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                           : ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                                  : 1;
  const uint64_t filtered = height * (1 + (width * samples * ihdr.bit_depth + 7) / 8);
  if (filtered / kMaxExpansion > bytes.size()) return ImageStatus::kTruncated;

  // Alpha is decoded only when the file can have some (an alpha channel or
  // a transparent colour): three bytes a pixel otherwise.
  spng_trns trns{};
  const bool hasTrns = spng_get_trns(ctx.get(), &trns) == 0;
  const bool withAlpha = hasTrns || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                         ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  const int fmt = withAlpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  const size_t stride = withAlpha ? 4 : 3;
  size_t decodedSize = 0;
  if (int e = spng_decoded_image_size(ctx.get(), fmt, &decodedSize); e != 0) return FromSpng(e);
  if (decodedSize != pixels * stride) return ImageStatus::kBadPngData;
  const bool grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  std::unique_ptr<Image> image =
      CreateUnsetImage(static_cast<int32_t>(width), static_cast<int32_t>(height), grey ? 0 : 1);
  if (!IsValidImage(image.get())) return ImageStatus::kTooLarge;
  // Three bytes a pixel, as the image holds them, are decoded straight into
  // its pixels; four (with alpha) into a buffer first.
  static_assert(sizeof(Pixel) == 3);
  std::vector<uint8_t> rgba;
  if (withAlpha && !Allocate(rgba, decodedSize)) return ImageStatus::kTooLarge;
  void* target = withAlpha ? static_cast<void*>(rgba.data()) : static_cast<void*>(image->pixels.data());
  if (int e = spng_decode_image(ctx.get(), target, decodedSize, fmt, SPNG_DECODE_TRNS); e != 0) return FromSpng(e);
  // The file must run whole to its end chunk: one cut after the image data
  // has lost its checksum, and with it the proof that the data is sound.
  if (int e = spng_decode_chunks(ctx.get()); e != 0) return FromSpng(e);
  if (withAlpha) {
    for (size_t p = 3; p < rgba.size(); p += 4)
      if (rgba[p] != 255) return ImageStatus::kTransparency;
    for (size_t p = 0; p < image->pixels.size(); ++p) std::memcpy(image->pixels[p].c, rgba.data() + 4 * p, 3);
  }
  image->source = kSourcePng;
  if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
    info.paletted = true;
    image->source = kSourcePalettedPng;
    // As for bitmaps: a palette of greys gives a grey image.
    spng_plte plte{};
    if (spng_get_plte(ctx.get(), &plte) == 0) {
      bool greyPalette = true;
      for (uint32_t k = 0; k < plte.n_entries; ++k)
        greyPalette = greyPalette && plte.entries[k].red == plte.entries[k].green &&
                      plte.entries[k].green == plte.entries[k].blue;
      const bool allGrey = std::all_of(image->pixels.begin(), image->pixels.end(), [](const Pixel& p) {
        return p.c[0] == p.c[1] && p.c[1] == p.c[2];
      });
      if (greyPalette && allGrey) image->colour = 0;
    }
  }

  // Colour-space chunks describe how to show the stored values; the values
  // are kept as they are and the chunks are not.
  std::string dropped;
  auto note = [&](bool present, const char* name) {
    if (!present) return;
    dropped += dropped.empty() ? "" : ", ";
    dropped += name;
  };
  spng_iccp iccp{};
  uint8_t srgb = 0;
  double gamma = 0;
  spng_chrm chrm{};
  note(spng_get_iccp(ctx.get(), &iccp) == 0, "iCCP");
  note(spng_get_srgb(ctx.get(), &srgb) == 0, "sRGB");
  note(spng_get_gama(ctx.get(), &gamma) == 0, "gAMA");
  note(spng_get_chrm(ctx.get(), &chrm) == 0, "cHRM");
  if (!dropped.empty()) info.warnings.push_back("colour-space chunks dropped (" + dropped + "); the pixel values are kept");

  out = std::move(image);
  return ImageStatus::kOk;
}
