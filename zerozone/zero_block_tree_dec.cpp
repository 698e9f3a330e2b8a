// The decoding side of the zero-block tree.
#include "zerozone/zero_block_tree.h"

namespace {

struct TreeReader {
  BitReader& reader;
  const std::vector<TreeLevel>& levels;
  std::span<uint8_t> map;

  void Keep(int l, int64_t x, int64_t y) {
    // Row by row without branches (a block of a high level covers many
    // cells).
    const CellRect r = BlockCells(levels, l, x, y);
    const int64_t width = levels[0].width;
    for (int64_t row = r.y0; row < r.y1; ++row) {
      uint8_t* cell = map.data() + row * width;
      for (int64_t col = r.x0; col < r.x1; ++col)
        cell[col] = cell[col] == kRestoreRemoved ? kRestoreKept : cell[col];
    }
  }

  void Decode(int l, int64_t x, int64_t y) {
    if (reader.overrun) return;
    if (l == 1) {
      // The reader's copy in registers: the map's byte stores could alias it.
      BitReader local = reader;
      ForEachCell(levels, 1, x, y, [&](int64_t i) {
        uint8_t& m = map[static_cast<size_t>(i)];
        if (m == kRestoreClaimed) return;
        if (ReadBit(local) == 0) m = kRestoreKept;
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

bool ReadZeroBlockTree(BitReader& reader, const std::vector<TreeLevel>& levels, std::span<uint8_t> map,
                       bool& anyCoded) {
  TreeReader tr{reader, levels, map};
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
