// Colour test and palette detection: decides whether a colour image is coded
// as one channel (all pixels grey, or at most 256 distinct colours turned into
// palette indices) or as three channels, and writes the palette header of the
// auxiliary stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "image/image.h"
#include "rwc/observer.h"

inline constexpr int kMaxPaletteColours = 256;

// The colours of a paletted image, entry i = bytes 0, 1, 2 of colour i.
struct Palette {
  int count = 0;
  uint8_t entries[kMaxPaletteColours][3] = {};
};

// Brightness key by which palette entries are sorted (ascending, stable).
constexpr int32_t PaletteKey(uint8_t c0, uint8_t c1, uint8_t c2) { return 2 * c0 + 4 * c1 + c2; }

// Scans the pixels row by row and returns true at the first pixel whose three
// bytes are not all equal (rows after it are not examined), false when every
// pixel is grey. Progress: range 0 .. 2H, caption "Test pallette", position y
// before every examined row y.
bool ColourTest(const Image& image, EncodeObserver& observer);

// For a colour image with a non-grey pixel: collects the distinct colours in
// order of first appearance (position H, then H + y before each row). With at
// most 256 colours the palette is sorted by PaletteKey (stable), byte 0 of
// every pixel is replaced by its colour's index, the report
// "Paletted image!\nNumColors=<n>" goes to observer and true is returned. With
// 257 or more colours the image is left unchanged and false is returned
// (palette count 0). The image statistics are invalidated when pixels change.
bool DetectPalette(Image& image, Palette& palette, EncodeObserver& observer);

// The colour collection of DetectPalette without its message: true with the
// sorted palette when the image has at most 256 colours. progress, when not
// null, receives the positions H, then H + y before each row.
bool CollectPalette(const Image& image, Palette& palette, EncodeObserver* progress);

// Replaces byte 0 of every pixel (all three bytes when allChannels) by the
// index of its colour in palette, which must hold every colour of the image.
// Invalidates the statistics.
void IndexPixels(Image& image, const Palette& palette, bool allChannels);

// Length of the palette header of the auxiliary stream: 3 + 3 n bytes.
constexpr size_t PaletteHeaderLength(int count) { return 3 + 3 * static_cast<size_t>(count); }

// Writes the palette header at the start of aux: 0, range mode 3, n - 1, then
// the n colours. Bytes that would lie past the end of aux are not written.
// Returns PaletteHeaderLength(palette.count).
size_t WritePaletteHeader(const Palette& palette, std::span<uint8_t> aux);
