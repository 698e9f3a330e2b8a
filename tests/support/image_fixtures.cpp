/*
 * Builds BMP, PNG and PNM files in memory from descriptions, as input for image readers. The
 * bitmap and PNM writers assemble the bytes by hand, which lets them produce header variants and
 * odd values, while the PNG writer packs the samples and leaves the encoding to libspng. The
 * bitmap writer takes its pixel data ready packed, for which PackBitmapRows can be used; the other
 * two take plain sample values, row by row. A PNG that libspng refuses to encode comes back as an
 * empty vector.
 */
#include "support/image_fixtures.h"

#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "image/raw_image.h"

namespace {

// Little-endian fields as the image formats store them (16-bit values cut to
// their low bits, as a writer of a broken file may give them).
void Put16(std::vector<uint8_t>& out, uint32_t v) { AppendLe16(out, static_cast<uint16_t>(v)); }
void Put32(std::vector<uint8_t>& out, uint32_t v) { AppendLe32(out, v); }

}  // namespace

std::vector<uint8_t> BuildBitmapFile(const BitmapFile& desc) {
  std::vector<uint8_t> info;
  Put32(info, desc.headerSize);
  // The 12-byte header stores width and height in 16 bits, the longer ones in 32.
  if (desc.headerSize == 12) {
    Put16(info, static_cast<uint32_t>(desc.width));
    Put16(info, static_cast<uint32_t>(desc.height));
    Put16(info, 1);
    Put16(info, desc.bitsPerPixel);
  } else {
    Put32(info, static_cast<uint32_t>(desc.width));
    Put32(info, static_cast<uint32_t>(desc.height));
    Put16(info, 1);
    Put16(info, desc.bitsPerPixel);
  }
  // A 16-byte header ends after the bit depth: 4 + 4 + 4 + 2 + 2.
  if (desc.headerSize > 16) {
    Put32(info, desc.compression);
    Put32(info, desc.imageSize.value_or(static_cast<uint32_t>(desc.data.size())));
    Put32(info, 2835);
    Put32(info, 2835);
    Put32(info, desc.coloursUsed);
    Put32(info, 0);
    // From 52 bytes on the masks are part of the header, with a fourth for alpha from 56. The
    // 64-byte OS/2 header has other fields in that place.
    if (desc.headerSize >= 52 && desc.headerSize != 64) {
      for (int k = 0; k < (desc.headerSize >= 56 ? 4 : 3); ++k) Put32(info, desc.masks[static_cast<size_t>(k)]);
    }
    info.resize(desc.headerSize, 0);  // colour space fields of 108 and 124 bytes, OS/2 2.x fields
  }
  std::vector<uint8_t> tables;
  // For headers too short to hold masks they follow as a table, ahead of the palette. Compression
  // 6 brings the alpha mask as well.
  if (desc.masksAfterHeader) {
    for (int k = 0; k < (desc.compression == 6 ? 4 : 3); ++k) Put32(tables, desc.masks[static_cast<size_t>(k)]);
  }
  for (const Pixel& p : desc.palette) {
    tables.insert(tables.end(), {p.c[2], p.c[1], p.c[0]});
    // Palette entries are three bytes after the 12-byte header and four after the others.
    if (desc.headerSize != 12) tables.push_back(0);
  }
  // With a 40-byte header, two palette entries and no gap this is 14 + 40 + 8 = 62.
  const size_t offset = 14 + info.size() + tables.size() + desc.gap;
  std::vector<uint8_t> out = {'B', 'M'};
  Put32(out, static_cast<uint32_t>(offset + desc.data.size()));
  Put32(out, 0);
  Put32(out, static_cast<uint32_t>(offset));
  out.insert(out.end(), info.begin(), info.end());
  out.insert(out.end(), tables.begin(), tables.end());
  // Nonzero filler, so a reader that ignores the stored offset picks up wrong pixels instead of
  // harmless zeros.
  out.insert(out.end(), desc.gap, 0xEE);
  out.insert(out.end(), desc.data.begin(), desc.data.end());
  return out;
}

std::vector<uint8_t> PackBitmapRows(const std::vector<uint32_t>& values, int32_t width, int32_t height,
                                    uint16_t bitsPerPixel, bool bottomUp) {
  const size_t w = static_cast<size_t>(width);
  // Rounds up to whole 32-bit words: 9 pixels of 4 bits are 36 bits, so two words or 8 bytes.
  const size_t stride = (w * bitsPerPixel + 31) / 32 * 4;
  std::vector<uint8_t> out(stride * static_cast<size_t>(height), 0);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = out.data() + static_cast<size_t>(bottomUp ? height - 1 - y : y) * stride;
    for (size_t x = 0; x < w; ++x) {
      const uint32_t v = values[static_cast<size_t>(y) * w + x];
      if (bitsPerPixel < 8) {
        const size_t bit = x * bitsPerPixel;
        // Pixels fill a byte from the high end. At 2 bits, x = 1 starts at bit 2 and is shifted
        // left by 8 - 2 - 2 = 4.
        row[bit / 8] |= static_cast<uint8_t>((v & ((1u << bitsPerPixel) - 1)) << (8 - bitsPerPixel - bit % 8));
      } else {
        for (int b = 0; b < bitsPerPixel / 8; ++b) row[x * (bitsPerPixel / 8) + static_cast<size_t>(b)] = static_cast<uint8_t>(v >> (8 * b));
      }
    }
  }
  return out;
}

std::vector<uint8_t> BuildPngFile(const PngFile& desc) {
  // Lets the unique_ptr free the context on each of the early returns.
  struct Free {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
  };
  std::unique_ptr<spng_ctx, Free> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  // Makes libspng collect the file in memory, from where spng_get_png_buffer fetches it at the
  // end.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = desc.width;
  ihdr.height = desc.height;
  ihdr.bit_depth = desc.bitDepth;
  ihdr.color_type = desc.colourType;
  ihdr.interlace_method = desc.interlaced ? 1 : 0;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return {};
  if (!desc.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<uint32_t>(desc.palette.size());
    for (size_t k = 0; k < desc.palette.size(); ++k) {
      plte.entries[k].red = desc.palette[k].c[0];
      plte.entries[k].green = desc.palette[k].c[1];
      plte.entries[k].blue = desc.palette[k].c[2];
    }
    if (spng_set_plte(ctx.get(), &plte) != 0) return {};
  }
  // One structure serves palette, grey and colour transparency; the colour type decides which of
  // its fields count.
  if (!desc.paletteAlpha.empty() || desc.transparentGrey || desc.transparentColour) {
    spng_trns trns{};
    trns.n_type3_entries = static_cast<uint32_t>(desc.paletteAlpha.size());
    for (size_t k = 0; k < desc.paletteAlpha.size(); ++k) trns.type3_alpha[k] = desc.paletteAlpha[k];
    if (desc.transparentGrey) trns.gray = *desc.transparentGrey;
    if (desc.transparentColour) {
      trns.red = (*desc.transparentColour)[0];
      trns.green = (*desc.transparentColour)[1];
      trns.blue = (*desc.transparentColour)[2];
    }
    if (spng_set_trns(ctx.get(), &trns) != 0) return {};
  }
  if (desc.gama) spng_set_gama(ctx.get(), 0.45455);
  if (desc.srgb) spng_set_srgb(ctx.get(), 0);
  if (desc.chrm) {
    // The order is white point, red, green, blue, each as x and y.
    spng_chrm chrm{0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06};
    spng_set_chrm(ctx.get(), &chrm);
  }
  // Declared outside the branch because the context is given a pointer to these bytes, and the
  // chunk is written only when the image is encoded.
  std::vector<uint8_t> profile(64, 7);
  if (desc.iccp) {
    spng_iccp iccp{};
    std::snprintf(iccp.profile_name, sizeof iccp.profile_name, "test");
    iccp.profile_len = profile.size();
    iccp.profile = reinterpret_cast<char*>(profile.data());
    spng_set_iccp(ctx.get(), &iccp);
  }
  // Samples packed as the file stores them (16-bit ones in host order).
  const uint32_t channels = desc.colourType == 2 ? 3 : desc.colourType == 4 ? 2 : desc.colourType == 6 ? 4 : 1;
  const size_t rowBits = static_cast<size_t>(desc.width) * channels * desc.bitDepth;
  // Each row starts on a new byte but is not padded further: 5 grey samples of 2 bits take 10
  // bits, so 2 bytes.
  const size_t stride = (rowBits + 7) / 8;
  std::vector<uint8_t> rows(stride * desc.height, 0);
  for (uint32_t y = 0; y < desc.height; ++y) {
    uint8_t* row = rows.data() + y * stride;
    for (size_t i = 0; i < static_cast<size_t>(desc.width) * channels; ++i) {
      const uint32_t v = desc.samples[y * static_cast<size_t>(desc.width) * channels + i];
      if (desc.bitDepth < 8) {
        const size_t bit = i * desc.bitDepth;
        // The value is not masked here, so a sample has to fit into bitDepth bits or it would
        // spill into its neighbour.
        row[bit / 8] |= static_cast<uint8_t>(v << (8 - desc.bitDepth - bit % 8));
      } else if (desc.bitDepth == 8) {
        row[i] = static_cast<uint8_t>(v);
      } else {
        const uint16_t s = static_cast<uint16_t>(v);
        // libspng expects 16-bit samples in host order for this format and swaps them itself where
        // needed.
        std::memcpy(row + 2 * i, &s, 2);
      }
    }
  }
  if (spng_encode_image(ctx.get(), rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) return {};
  size_t length = 0;
  int error = 0;
  // The buffer now belongs to the caller, so it is copied into the vector and then released with
  // free.
  void* buffer = spng_get_png_buffer(ctx.get(), &length, &error);
  if (!buffer) return {};
  std::vector<uint8_t> out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
  std::free(buffer);
  return out;
}

std::vector<uint8_t> BuildPnmFile(int kind, int32_t width, int32_t height, int maxval,
                                  const std::vector<uint32_t>& samples) {
  std::string header = "P";
  header += std::to_string(kind);
  header += '\n';
  header += std::to_string(width);
  header += ' ';
  header += std::to_string(height);
  header += '\n';
  // Kinds 1 and 4 are bitmaps and have no maximum value in the header.
  if (kind != 1 && kind != 4) {
    header += std::to_string(maxval);
    header += '\n';
  }
  std::vector<uint8_t> out(header.begin(), header.end());
  if (kind == 4) {
    // Each row is padded to a whole byte: 9 pixels take 2 bytes, with the ninth in the top bit of
    // the second.
    const size_t rowBytes = (static_cast<size_t>(width) + 7) / 8;
    for (int32_t y = 0; y < height; ++y) {
      std::vector<uint8_t> row(rowBytes, 0);
      for (int32_t x = 0; x < width; ++x)
        if (samples[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)])
          row[static_cast<size_t>(x) / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      out.insert(out.end(), row.begin(), row.end());
    }
  } else if (kind >= 5) {
    for (uint32_t s : samples) {
      // Above 255 a sample takes two bytes, the high one first.
      if (maxval > 255) out.push_back(static_cast<uint8_t>(s >> 8));
      out.push_back(static_cast<uint8_t>(s));
    }
  } else {
    std::string text;
    // Plain kinds write the samples as decimal text, with a line break after every twelfth and a
    // space after the others.
    for (size_t i = 0; i < samples.size(); ++i) text += std::to_string(samples[i]) + ((i + 1) % 12 ? " " : "\n");
    out.insert(out.end(), text.begin(), text.end());
  }
  return out;
}
