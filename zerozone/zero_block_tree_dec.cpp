// The decoding side of the zero-block tree.
#include "zerozone/zero_block_tree.h"

#include <algorithm>

namespace {

// The n (at most 32) bits of cells [i, i + n) as bits 0 to n - 1.
inline uint64_t CellBits(std::span<const uint64_t> bits, int64_t i, int n) {
  const auto w = static_cast<size_t>(i / 64);
  const int at = static_cast<int>(i % 64);
  uint64_t v = bits[w] >> at;
  if (at + n > 64) v |= bits[w + 1] << (64 - at);
  return v & ((uint64_t{1} << n) - 1);
}

// Sets the bits of cells i + k for the bits k of pattern (below 2^32).
inline void OrCellBits(std::span<uint64_t> bits, int64_t i, uint64_t pattern) {
  const auto w = static_cast<size_t>(i / 64);
  const int at = static_cast<int>(i % 64);
  bits[w] |= pattern << at;
  if (at != 0 && (pattern >> (64 - at)) != 0) bits[w + 1] |= pattern >> (64 - at);
}

struct TreeReader {
  BitReader& reader;
  const std::vector<TreeLevel>& levels;
  std::span<const uint64_t> claimed;
  std::span<uint64_t> kept;

  // Keeps the cells [begin, end) of one row that no long run claimed, a word
  // at a time (a block of a high level covers many cells).
  void KeepCells(int64_t begin, int64_t end) {
    while (begin < end) {
      const auto w = static_cast<size_t>(begin / 64);
      const int from = static_cast<int>(begin % 64);
      const int64_t to = std::min<int64_t>(end, static_cast<int64_t>(w + 1) * 64);
      const int n = static_cast<int>(to - begin);
      const uint64_t mask = (n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1)) << from;
      kept[w] |= mask & ~claimed[w];
      begin = to;
    }
  }

  void Keep(int l, int64_t x, int64_t y) {
    const CellRect r = BlockCells(levels, l, x, y);
    const int64_t width = levels[0].width;
    for (int64_t row = r.y0; row < r.y1; ++row) KeepCells(row * width + r.x0, row * width + r.x1);
  }

  void Decode(int l, int64_t x, int64_t y) {
    if (reader.overrun) return;
    if (l == 1) {
      // The reader's copy in registers: the stores into kept could alias it.
      BitReader local = reader;
      // Without a claimed cell, the block's bits (one per cell, rows from
      // the top) are read at once, a row's cells being adjacent bits.
      const CellRect r = BlockCells(levels, 1, x, y);
      const int64_t width = levels[0].width;
      const int cols = static_cast<int>(r.x1 - r.x0);
      bool anyClaimed = false;
      for (int64_t row = r.y0; row < r.y1; ++row) anyClaimed = anyClaimed || CellBits(claimed, row * width + r.x0, cols);
      if (!anyClaimed) {
        const int rows = static_cast<int>(r.y1 - r.y0);
        const uint32_t bits = ReadBits(local, cols * rows);
        const uint64_t rowMask = (uint64_t{1} << cols) - 1;
        for (int j = 0; j < rows; ++j)
          OrCellBits(kept, (r.y0 + j) * width + r.x0, ~(bits >> (j * cols)) & rowMask);
        reader = local;
        return;
      }
      ForEachCell(levels, 1, x, y, [&](int64_t i) {
        const auto w = static_cast<size_t>(i / 64);
        const uint64_t bit = uint64_t{1} << (i % 64);
        if (claimed[w] & bit) return;
        if (ReadBit(local) == 0) kept[w] |= bit;
      });
      reader = local;
      return;
    }
    const TreeLevel& lv = levels[static_cast<size_t>(l)];
    const uint32_t mask = ReadBits(reader, BitmapSize(lv, BlockKind(lv, x, y)));
    if (mask == 0) return;  // all-zero block: every cell leaves the planes
    ForEachUnit(levels, l, x, y, [&](int64_t ux, int64_t uy, int k) {
      if (!(mask & (1u << k))) Keep(l - 1, ux, uy);
    });
    ForEachUnit(levels, l, x, y, [&](int64_t ux, int64_t uy, int k) {
      if (mask & (1u << k)) Decode(l - 1, ux, uy);
    });
  }
};

}  // namespace

bool ReadZeroBlockTree(BitReader& reader, const std::vector<TreeLevel>& levels, std::span<const uint64_t> claimed,
                       std::span<uint64_t> kept, bool& anyCoded) {
  TreeReader tr{reader, levels, claimed, kept};
  const int top = static_cast<int>(levels.size()) - 1;
  const TreeLevel& lv = levels[static_cast<size_t>(top)];
  anyCoded = false;
  for (int64_t y = 0; y < lv.height && !reader.overrun; ++y) {
    for (int64_t x = 0; x < lv.width && !reader.overrun; ++x) {
      if (ReadBit(reader)) {
        anyCoded = true;
        tr.Decode(top, x, y);
      } else {
        tr.Keep(top, x, y);
      }
    }
  }
  return !reader.overrun;
}
