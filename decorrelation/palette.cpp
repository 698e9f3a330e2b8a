#include "decorrelation/palette.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>


namespace {

inline uint32_t ColourValue(const Pixel& p) {
  return static_cast<uint32_t>(p.c[0]) | (static_cast<uint32_t>(p.c[1]) << 8) | (static_cast<uint32_t>(p.c[2]) << 16);
}

}  // namespace

bool ColourTest(const Image& image, EncodeObserver& observer) {
  // The range spans two passes: this scan reports rows from 0, and CollectPalette continues from
  // H.
  observer.ProgressRange(0, 2 * image.height);
  observer.ProgressCaption("Test pallette");
  const Pixel* row = image.pixels.data();
  for (int32_t y = 0; y < image.height; ++y, row += image.width) {
    observer.ProgressPosition(y);
    for (int32_t x = 0; x < image.width; ++x) {
      const Pixel& p = row[x];
      if (p.c[0] != p.c[1] || p.c[2] != p.c[0]) return true;
    }
  }
  return false;
}

bool CollectPalette(const Image& image, Palette& palette, EncodeObserver* progress) {
  palette = Palette{};
  // The colours seen so far, in an open-addressing table of twice the most
  // colours a palette holds; empty slots hold a value no colour has.
  constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  // With 514 slots and at most 256 stored colours, a probe always reaches the colour or an empty
  // slot, so the search loop ends.
  constexpr size_t kSlots = 2 * (kMaxPaletteColours + 1);
  std::array<uint32_t, kSlots> seen;
  seen.fill(kEmpty);
  int n = 0;
  if (progress) progress->ProgressPosition(image.height);
  const Pixel* row = image.pixels.data();
  uint32_t last = kEmpty;
  for (int32_t y = 0; y < image.height && n <= kMaxPaletteColours; ++y, row += image.width) {
    if (progress) progress->ProgressPosition(image.height + y);
    for (int32_t x = 0; x < image.width; ++x) {
      const uint32_t v = ColourValue(row[x]);
      // Runs of one colour skip the table altogether.
      if (v == last) continue;
      last = v;
      size_t slot = (v * 2654435761u) % kSlots;
      while (seen[slot] != kEmpty && seen[slot] != v) slot = slot + 1 == kSlots ? 0 : slot + 1;
      if (seen[slot] == v) continue;
      ++n;
      // Leaving before the store keeps the 257th colour out of the 256 entries; the count above
      // the limit then also stops the row loop.
      if (n > kMaxPaletteColours) break;
      seen[slot] = v;
      palette.entries[n - 1][0] = row[x].c[0];
      palette.entries[n - 1][1] = row[x].c[1];
      palette.entries[n - 1][2] = row[x].c[2];
    }
  }
  if (n > kMaxPaletteColours) {
    palette = Palette{};
    return false;
  }

  // Stable sort by brightness key: equal keys keep their order of appearance.
  std::array<int, kMaxPaletteColours> order{};
  std::array<int32_t, kMaxPaletteColours> keys{};
  for (int i = 0; i < n; ++i) {
    order[i] = i;
    keys[i] = PaletteKey(palette.entries[i][0], palette.entries[i][1], palette.entries[i][2]);
  }
  // Different colours can share a key: (2, 0, 0) and (0, 1, 0) both give 4, and the one met first
  // gets the lower index.
  std::stable_sort(order.begin(), order.begin() + n, [&](int a, int b) { return keys[a] < keys[b]; });
  Palette sorted;
  sorted.count = n;
  for (int i = 0; i < n; ++i) std::copy_n(palette.entries[order[i]], 3, sorted.entries[i]);
  palette = sorted;
  return true;
}

void IndexPixels(Image& image, const Palette& palette, bool allChannels) {
  // Index lookup: colour values in ascending order with their palette index.
  const int n = palette.count;
  std::array<std::pair<uint32_t, uint8_t>, kMaxPaletteColours> lookup{};
  for (int i = 0; i < n; ++i) {
    const Pixel p{{palette.entries[i][0], palette.entries[i][1], palette.entries[i][2]}};
    lookup[i] = {ColourValue(p), static_cast<uint8_t>(i)};
  }
  std::sort(lookup.begin(), lookup.begin() + n);
  // The same pairs in an open-addressing table (twice the most colours, as
  // in CollectPalette): one probe or a few per colour change instead of a
  // binary search. A value not in the palette takes the search's answer.
  constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  constexpr size_t kSlots = 2 * (kMaxPaletteColours + 1);
  std::array<uint32_t, kSlots> keys;
  std::array<uint8_t, kSlots> indices{};
  keys.fill(kEmpty);
  auto slotOf = [&](uint32_t v) {
    size_t slot = (v * 2654435761u) % kSlots;
    while (keys[slot] != kEmpty && keys[slot] != v) slot = slot + 1 == kSlots ? 0 : slot + 1;
    return slot;
  };
  for (int i = 0; i < n; ++i) {
    const size_t slot = slotOf(lookup[i].first);
    keys[slot] = lookup[i].first;
    indices[slot] = lookup[i].second;
  }
  uint32_t lastValue = 0xFFFFFFFFu;
  uint8_t lastIndex = 0;
  for (Pixel& p : image.pixels) {
    const uint32_t v = ColourValue(p);
    if (v != lastValue) {
      const size_t slot = slotOf(v);
      if (keys[slot] == v) {
        lastIndex = indices[slot];
      } else {
        const auto it = std::lower_bound(lookup.begin(), lookup.begin() + n, std::pair<uint32_t, uint8_t>{v, 0});
        lastIndex = it->second;
      }
      lastValue = v;
    }
    p.c[0] = lastIndex;
    if (allChannels) p.c[1] = p.c[2] = lastIndex;
  }
  // The pixels changed: statistics are computed afresh when next requested.
  image.stats.reset();
  image.statsValid = 0;
}

bool DetectPalette(Image& image, Palette& palette, EncodeObserver& observer) {
  if (!CollectPalette(image, palette, &observer)) return false;
  IndexPixels(image, palette, false);
  char text[64];
  std::snprintf(text, sizeof text, "Paletted image!\nNumColors=%d", palette.count);
  observer.Message(text, false);
  return true;
}

size_t WritePaletteHeader(const Palette& palette, std::span<uint8_t> aux) {
  const size_t length = PaletteHeaderLength(palette.count);
  auto put = [&](size_t at, uint8_t value) {
    if (at < aux.size()) aux[at] = value;
  };
  put(0, 0);
  put(1, 3);
  // Storing the count less one lets 256 colours fit a byte, as 255.
  put(2, static_cast<uint8_t>(palette.count - 1));
  for (int i = 0; i < palette.count; ++i)
    for (int k = 0; k < 3; ++k) put(3 + 3 * static_cast<size_t>(i) + k, palette.entries[i][k]);
  // The length includes bytes that were dropped, so a result above aux.size() means the header did
  // not fit.
  return length;
}
