// Writes the generated seed inputs of the fuzz targets into a folder:
//   rwc_fuzz_seeds OUT   makes OUT/read_image, OUT/read_png, OUT/read_pnm,
//                        OUT/container, OUT/decoder and OUT/round_trip
// Seeds are small and cover every reader branch and every coding mode, so the
// fuzzer starts from inputs that reach deep.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "image/raw_image.h"
#include "support/bmp_fixture.h"
#include "support/image_fixtures.h"

namespace {

namespace fs = std::filesystem;

// Replaces a file of the same name, so names must be unique within a folder. Binary mode keeps a
// byte of 10 from being widened to two on Windows.
void Save(const fs::path& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Test pictures: gradients, noise, flat areas, few colours.
std::unique_ptr<Image> Picture(int kind, int32_t w, int32_t h, bool colour, uint32_t seed) {
  std::unique_ptr<Image> image = CreateImage(w, h, colour ? 1 : 0);
  // The standard fixes this generator's output for a given seed, so the same arguments give the
  // same noise on every platform.
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      Pixel& p = image->At(x, y);
      for (int k = 0; k < 3; ++k) {
        uint32_t v = 0;
        switch (kind) {
          case 0: v = static_cast<uint32_t>(x * 4 + y * 2 + k * 30); break;             // gradient
          case 1: v = rng() & 0xFF; break;                                                // noise
          case 2: v = (x > w / 2 && y > h / 2) ? static_cast<uint32_t>(100 + k) : 7; break;  // flat areas
          // Blocks of 3 x 3 pixels share one of four levels: at x = 5, y = 4, (1 + 1) % 4 = 2
          // gives 120, and the channels become 120, 125 and 130.
          case 3: v = ((x / 3 + y / 3) % 4) * 60u + static_cast<uint32_t>(k) * 5; break;   // few colours
          default: v = static_cast<uint32_t>(x ^ y) + (rng() & 3); break;                 // texture
        }
        p.c[k] = static_cast<uint8_t>(v);
      }
      if (!colour) p.c[1] = p.c[2] = p.c[0];
    }
  return image;
}

std::vector<uint8_t> Raw(const Image& image) {
  std::vector<uint8_t> out;
  EncodeRawImage(image, out);
  return out;
}

void ReaderSeeds(const fs::path& dir) {
  Save(dir, "raw_grey_5x4.rw", Raw(*Picture(0, 5, 4, false, 1)));
  Save(dir, "raw_colour_6x3.rw", Raw(*Picture(1, 6, 3, true, 2)));
  {
    // An id of 3 bytes and a range section of 2 bytes on a grey picture.
    std::vector<uint8_t> f = {0xCD, 0x07, 0, 3, 'a', 'b', 'c'};
    AppendLe32(f, 0);
    AppendLe32(f, 2);
    AppendLe32(f, 2);
    AppendLe32(f, 0);
    f.push_back(0);
    f.push_back(2);
    // 10 and 40 are the range bytes, the lowest and highest of the four samples after them.
    f.insert(f.end(), {10, 40, 10, 20, 30, 40});
    Save(dir, "raw_id_ranges.rw", f);
  }
  {
    std::unique_ptr<Image> c = Picture(3, 4, 4, true, 3);
    GetMinRGB(*c);
    Save(dir, "raw_colour_ranges.rw", Raw(*c));
  }
  const int32_t w = 7, h = 5;
  std::vector<uint32_t> idx(static_cast<size_t>(w * h));
  // Indices from 0 to 12 (0, 7, 1, 8, 2, ...), all inside the 16 entries used at 4 and 8 bits.
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<uint32_t>(i * 7 % 13);
  for (int bits : {1, 4, 8}) {
    BmpFixture s;
    s.width = w;
    // A negative height means the top row is stored first, so the 4-bit file takes the reader's
    // other row order. The last argument of PackRows below follows the same sign.
    s.height = bits == 4 ? -h : h;
    s.bitsPerPixel = static_cast<uint16_t>(bits);
    // At 8 bits this gives a palette shorter than 256 entries, which the reader sizes from the
    // data offset.
    const int entries = bits == 1 ? 2 : 16;
    for (int i = 0; i < entries; ++i)
      s.palette.push_back(Pixel{{static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 9), static_cast<uint8_t>(i * 3)}});
    s.data = PackRows(idx, w, h, static_cast<uint16_t>(bits), s.height > 0);
    Save(dir, "bmp" + std::to_string(bits) + ".bmp", BuildBmp(s));
    if (bits == 8) {
      // The indices stay and only the palette changes: when every entry is grey the reader marks
      // the image grey, while entry 0 above, (0, 255, 0), kept it in colour.
      s.palette = GreyPalette(256);
      Save(dir, "bmp8_grey.bmp", BuildBmp(s));
    }
  }
  {
    std::vector<uint32_t> v(static_cast<size_t>(w * h));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint32_t>(i * 2654435761u);
    BmpFixture s;
    s.width = w;
    s.height = h;
    s.bitsPerPixel = 24;
    s.data = PackRows(v, w, h, 24, true);
    Save(dir, "bmp24.bmp", BuildBmp(s));
    s.bitsPerPixel = 16;
    // Five, six and five bits, where the reader assumes 5-5-5 without masks. A green of 32 out of
    // 63 reads as (32 * 255 + 31) / 63 = 130.
    s.masks = {0xF800, 0x07E0, 0x001F};
    s.compression = 3;
    s.data = PackRows(v, w, h, 16, true);
    Save(dir, "bmp16.bmp", BuildBmp(s));
    s.bitsPerPixel = 32;
    s.masks = {0xFF0000, 0xFF00, 0xFF};
    // Compression 3 is still set from the 16-bit file, so the masks count here too. These rows are
    // packed top first, which is why the height turns negative before the file is built.
    s.data = PackRows(v, w, h, 32, false);
    s.height = -h;
    Save(dir, "bmp32.bmp", BuildBmp(s));
  }
  {
    // Run-length data with every code: runs, end of line, delta, absolute
    // runs of odd and even length, end of bitmap.
    BmpFixture s;
    s.width = 9;
    s.height = 6;
    s.bitsPerPixel = 8;
    s.compression = 1;
    s.palette = GreyPalette(16);
    // Starting at row 5, the bottom: three pixels of 5, then 1, 2, 3 with a padding byte, since
    // codes stay at even offsets. Row 4 takes four literal pixels without padding. From row 3 the
    // delta moves to x = 3, row 2, where the run of 20 paints columns 3 to 8 and drops 14 pixels.
    // Row 1 gets five pixels of 9.
    s.data = {3, 5, 0, 3, 1, 2, 3, 0, 0, 0, 0, 4, 7, 8, 9, 10, 0, 0, 0, 2, 3, 1, 20, 4, 0, 0, 5, 9, 0, 1};
    Save(dir, "rle8.bmp", BuildBmp(s));
    s.bitsPerPixel = 4;
    s.compression = 2;
    // Each byte holds two pixels, high half first: the run 5, 0x12 paints 1, 2, 1, 2, 1. The
    // literal run of five pixels needs three bytes and so one of padding.
    s.data = {5, 0x12, 0, 0, 0, 5, 0x34, 0x56, 0x70, 0, 0, 2, 2, 1, 9, 0xAB, 0, 0, 0, 4, 0x12, 0x34, 0, 1};
    Save(dir, "rle4.bmp", BuildBmp(s));
  }
}

void CompressedSeeds(const fs::path& container, const fs::path& decoder) {
  struct Case {
    const char* name;
    int kind;
    int32_t w, h;
    bool colour;
  };
  const Case cases[] = {
      {"grey_gradient", 0, 9, 7, false}, {"grey_noise", 1, 12, 5, false}, {"grey_flat", 2, 40, 40, false},
      {"colour_gradient", 0, 8, 8, true}, {"colour_noise", 1, 6, 9, true}, {"colour_flat", 2, 40, 40, true},
      {"colour_few", 3, 16, 16, true},    {"colour_texture", 4, 37, 38, true}, {"one_pixel", 1, 1, 1, true},
      {"grey_texture", 4, 20, 3, false},
  };
  uint32_t seed = 100;
  for (const Case& c : cases) {
    std::unique_ptr<Image> image = Picture(c.kind, c.w, c.h, c.colour, seed++);
    std::vector<uint8_t> file;
    if (!EncodeImageToMemory(*image, file)) {
      std::fprintf(stderr, "cannot encode seed %s\n", c.name);
      continue;
    }
    // No ".rwc" extension: the repository ignores compressed files by name.
    Save(container, c.name, file);
    Save(decoder, c.name, file);
  }
  // The alternative path at a few levels.
  for (int level : {1, 3, 5, 7, 9}) {
    std::unique_ptr<Image> image = Picture(level % 2 ? 4 : 0, 21, 13, level != 3, seed++);
    std::vector<uint8_t> file;
    if (!EncodeImageToMemory(*image, file, level)) {
      std::fprintf(stderr, "cannot encode seed at level %d\n", level);
      continue;
    }
    Save(container, "level" + std::to_string(level), file);
    Save(decoder, "level" + std::to_string(level), file);
  }
  // Level 1's fast coding on grey (rANS), on colour noise (raw residuals) and
  // on few colours (palette indices).
  const Case fast[] = {
      {"level1_grey", 0, 19, 11, false}, {"level1_noise", 1, 9, 8, true}, {"level1_few", 3, 16, 16, true}};
  for (const Case& c : fast) {
    std::unique_ptr<Image> image = Picture(c.kind, c.w, c.h, c.colour, seed++);
    std::vector<uint8_t> file;
    if (!EncodeImageToMemory(*image, file, 1)) {
      std::fprintf(stderr, "cannot encode seed %s\n", c.name);
      continue;
    }
    Save(container, c.name, file);
    Save(decoder, c.name, file);
  }
}

void RoundTripSeeds(const fs::path& dir) {
  // One generator feeds every body in turn, so adding a seed or changing a length alters the bytes
  // of all later ones.
  std::mt19937 rng(7);
  auto bytes = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  for (uint8_t kind = 0; kind < 32; kind += 1) {
    // The size bytes stay below 64, which leaves their top two bits clear and selects level 0.
    // Kind 31 gives 25 and 27, a picture of 26 x 28.
    std::vector<uint8_t> s = {static_cast<uint8_t>(kind * 7 % 64), static_cast<uint8_t>(kind * 5 % 64), kind};
    // The short bodies run out early: kind 12 is grey, 21 x 61, and repeats its 40 bytes, while
    // kind 24 lacks the repeat bit and stays black after 40 pixels.
    const std::vector<uint8_t> body = bytes(kind % 3 == 0 ? 40 : 600);
    s.insert(s.end(), body.begin(), body.end());
    Save(dir, "kind" + std::to_string(kind), s);
  }
  // Every level of the alternative path on noise and on a few colours.
  for (int level = 1; level <= 9; ++level) {
    for (uint8_t kind : {uint8_t{1}, uint8_t{0}, uint8_t{7}}) {
      // Splits the level as the target joins it: the upper part goes to the top of byte 0, the low
      // two bits to the top of byte 1. Level 9 gives 168 and 94, read back as 1 | (2 << 2) = 9,
      // with a size of 41 x 31.
      std::vector<uint8_t> s = {static_cast<uint8_t>(((level >> 2) << 6) | 40), static_cast<uint8_t>(((level & 3) << 6) | 30), kind};
      // Kind 7 spends one byte on the palette size and at most 48 on its colours, so 60 bytes
      // leave at least 11 indices to repeat.
      const std::vector<uint8_t> body = bytes(kind == 7 ? 60 : 900);
      s.insert(s.end(), body.begin(), body.end());
      Save(dir, "level" + std::to_string(level) + "_kind" + std::to_string(kind), s);
    }
  }
  // A smooth colour gradient of 48 x 40.
  std::vector<uint8_t> g = {47, 39, 1};
  // Row by row with three bytes a pixel, the order the target reads, and exactly enough to fill
  // the picture.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 48; ++x)
      for (int k = 0; k < 3; ++k) g.push_back(static_cast<uint8_t>(x * 3 + y * 2 + k * 20));
  Save(dir, "gradient", g);
}

// PNG of every colour type and depth, interlaced, with transparency and
// colour-space chunks.
void PngSeeds(const fs::path& dir) {
  std::mt19937 rng(41);
  struct Kind {
    uint8_t type, depth;
    bool interlaced;
  };
  const Kind kinds[] = {{0, 1, false}, {0, 2, true}, {0, 4, false}, {0, 8, true}, {0, 16, false}, {2, 8, false},
                        {2, 8, true},  {3, 1, false}, {3, 4, true},  {3, 8, false}, {4, 8, false}, {6, 8, true}};
  for (const Kind& k : kinds) {
    PngFile desc;
    desc.width = 5 + rng() % 9;
    desc.height = 3 + rng() % 5;
    desc.colourType = k.type;
    desc.bitDepth = k.depth;
    desc.interlaced = k.interlaced;
    const uint32_t channels = k.type == 2 ? 3 : k.type == 4 ? 2 : k.type == 6 ? 4 : 1;
    // The largest sample at this depth, and also the last palette index: depth 4 gives 15 and so
    // 16 entries, which leaves no random index without a colour.
    const uint32_t top = (1u << k.depth) - 1;
    if (k.type == 3)
      for (uint32_t i = 0; i <= top; ++i)
        desc.palette.push_back(Pixel{{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())}});
    for (uint32_t i = 0; i < desc.width * desc.height * channels; ++i) {
      // Alpha is the second sample of each pair in type 4 and the last of four in type 6; it stays
      // at the top value, fully opaque.
      const bool alpha = (k.type == 4 && i % 2 == 1) || (k.type == 6 && i % 4 == 3);
      desc.samples.push_back(alpha ? top : static_cast<uint32_t>(rng()) & top);
    }
    desc.gama = k.type == 2;
    desc.srgb = k.type == 0 && k.depth == 8;
    std::string name = "png_t";
    name += std::to_string(k.type);
    name += "_d";
    name += std::to_string(k.depth);
    if (k.interlaced) name += "_i";
    Save(dir, name + ".png", BuildPngFile(desc));
    if (k.type == 3) {
      // Entry 0 is opaque and entry 1 fully transparent; PNG treats entries beyond the list as
      // opaque.
      desc.paletteAlpha = {255, 0};
      Save(dir, name + "_trns.png", BuildPngFile(desc));
    }
  }
}

void PnmSeeds(const fs::path& dir) {
  std::mt19937 rng(43);
  for (int kind = 1; kind <= 6; ++kind) {
    const bool bitmap = kind == 1 || kind == 4, colour = kind == 3 || kind == 6;
    // A width of 7 leaves one unused bit at the end of each row in the packed bitmap, kind 4.
    std::vector<uint32_t> samples(7 * 4 * (colour ? 3 : 1));
    for (uint32_t& v : samples) v = bitmap ? rng() & 1 : rng() & 255;
    std::string name = "p";
    name += std::to_string(kind);
    name += ".pnm";
    Save(dir, name, BuildPnmFile(kind, 7, 4, 255, samples));
  }
  // A maximum above 255 makes each sample two bytes, high byte first: 300 is stored as 1, 44.
  Save(dir, "p5_maxval_65535.pnm", BuildPnmFile(5, 2, 2, 65535, {1, 2, 300, 40000}));
  const std::string comments = "P2\n# a comment\n3 1 # more\n255\n0 128\n255\n";
  Save(dir, "p2_comments.pnm", std::vector<uint8_t>(comments.begin(), comments.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rwc_fuzz_seeds OUT\n");
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  // Each of these functions uses its own fixed seeds, so their order does not affect the files.
  ReaderSeeds(out / "read_image");
  PngSeeds(out / "read_png");
  PnmSeeds(out / "read_pnm");
  CompressedSeeds(out / "container", out / "decoder");
  RoundTripSeeds(out / "round_trip");
  return 0;
}
