// PNG writing through libspng.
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

// Turns an image into a whole PNG file in memory. The pixels are flattened to one byte each
// (palette index or grey) or three, libspng encodes those rows under a header that names the same
// layout, and its buffer is copied into out. The out vector is emptied first and filled last, so a
// refusal returns it empty.
ImageStatus EncodePng(const Image& image, const ImageWriteOptions& options, std::vector<uint8_t>& out) {
  out.clear();
  if (!IsValidImage(&image) ||
      image.pixels.size() != static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height))
    return ImageStatus::kCannotEncode;
  std::vector<Pixel> palette;
  // The palette is tried first: a grey image becomes a grey PNG only when no palette was asked for
  // or CollectPalette returned false.
  const bool indexed = options.paletted && CollectPalette(image, palette);
  const bool grey = !indexed && image.colour == 0;

  const size_t channels = indexed || grey ? 1 : 3;
  std::vector<uint8_t> rows;
  if (!Allocate(rows, image.pixels.size() * channels)) return ImageStatus::kCannotEncode;
  if (indexed) {
    for (size_t p = 0; p < image.pixels.size(); ++p) {
      rows[p] = PaletteIndex(palette, image.pixels[p]);
    }
  } else if (grey) {
    for (size_t p = 0; p < image.pixels.size(); ++p) rows[p] = image.pixels[p].c[0];
  } else {
    for (size_t p = 0; p < image.pixels.size(); ++p) std::memcpy(rows.data() + 3 * p, image.pixels[p].c, 3);
  }

  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return ImageStatus::kCannotEncode;
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(image.width);
  ihdr.height = static_cast<uint32_t>(image.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = indexed ? SPNG_COLOR_TYPE_INDEXED : grey ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_TRUECOLOR;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return ImageStatus::kCannotEncode;
  // An index k in rows means palette[k], so the entries keep the palette's order; they must be set
  // before encoding starts.
  if (indexed) {
    spng_plte plte{};
    plte.n_entries = static_cast<uint32_t>(palette.size());
    for (size_t k = 0; k < palette.size(); ++k) {
      plte.entries[k].red = palette[k].c[0];
      plte.entries[k].green = palette[k].c[1];
      plte.entries[k].blue = palette[k].c[2];
    }
    if (spng_set_plte(ctx.get(), &plte) != 0) return ImageStatus::kCannotEncode;
  }
  // SPNG_FMT_PNG says the rows already have the header's layout; finalizing adds the end chunk.
  if (spng_encode_image(ctx.get(), rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
    return ImageStatus::kCannotEncode;
  size_t length = 0;
  int error = 0;
  // The caller owns this buffer, hence the free on both paths.
  void* buffer = spng_get_png_buffer(ctx.get(), &length, &error);
  if (!buffer || error != 0) {
    std::free(buffer);
    return ImageStatus::kCannotEncode;
  }
  const uint8_t* begin = static_cast<const uint8_t*>(buffer);
  out.assign(begin, begin + length);
  std::free(buffer);
  return ImageStatus::kOk;
}
