// The encoding side of the block records: writing a block's choice and deltas, and the forward transform.
#include "decorrelation/block_record.h"

#include <algorithm>

void WriteBlockChoice(BlockChoice& choice, const CellRecord* cells, std::span<uint8_t> aux, int64_t& bitPosition) {
  int32_t selected[kMaxCells];
  // Copies all kMaxCells entries whatever the scheme; those past the scheme's own cells are never
  // written out.
  for (int32_t c = 0; c < kMaxCells; ++c) selected[c] = cells[c].selected;
  WriteBlockChoice(choice, selected, aux, bitPosition);
}

void WriteBlockChoice(BlockChoice& choice, const int32_t* selected, std::span<uint8_t> aux, int64_t& bitPosition) {
  WriteBits(choice.scheme, 2, aux, bitPosition);
  if (choice.scheme == kSinglePredictorScheme) {
    WriteBits(selected[0], 5, aux, bitPosition);
    return;
  }
  WriteBits(static_cast<int32_t>(choice.blockSet), 32, aux, bitPosition);
  const int n = std::popcount(choice.blockSet);
  // The reader stops here too, as it fills the whole block from a set of one.
  if (n == 1) return;
  int32_t rank[kPredictorCount] = {};
  for (int p = 0, r = 0; p < kPredictorCount; ++p)
    if (choice.blockSet & (1u << p)) rank[p] = r++;
  const SchemeGeometry g = GetSchemeGeometry(choice.scheme);
  const int32_t perZone = g.CellsPerZone();
  for (int z = 0; z < kZonesPerBlock; ++z) {
    ZoneList& list = choice.lists[z];
    uint32_t subset = 0;
    // Each member sets the bit of its rank in the block set, so every member must belong to that
    // set. With set 10110 (binary), members 4 and 1 have ranks 2 and 0 and give subset 101.
    for (int32_t q = 0; q < list.count; ++q) subset |= 1u << rank[list.members[q]];
    WriteBits(static_cast<int32_t>(subset), n, aux, bitPosition);
    if (list.count < 2) continue;
    // The reader rebuilds the list from the subset in ascending order, so positions must be taken
    // after sorting: members 4, 1 become 1, 4, and a cell using predictor 4 writes 1.
    std::sort(list.members, list.members + list.count);
    const int bits = CeilLog2(list.count);
    for (int32_t c = 0; c < perZone; ++c) {
      // The cell's predictor must be in its zone's list; otherwise the position equals list.count,
      // which the reader cannot map to a member.
      const int32_t position = static_cast<int32_t>(
          std::find(list.members, list.members + list.count, selected[z * perZone + c]) - list.members);
      WriteBits(position, bits, aux, bitPosition);
    }
  }
}

void WriteCoefficientDeltas(const int32_t deltas[3], std::span<uint8_t> aux, int64_t& bitPosition) {
  // Deltas must lie in -32 to 31 to fit the field: -32 is stored as 0, 5 as 37.
  for (int i = 0; i < 3; ++i) WriteBits(deltas[i] + kDeltaOffset, kDeltaBits, aux, bitPosition);
}

void TransformBlockRegion(const BlockPlacement& place, const int order[3], const ChannelRange ranges[3],
                          const CoefficientTriple& k, uint8_t* const planes[3]) {
  const FrameGeometry& geo = *place.geometry;
  const ColumnSpan span = TransformColumns(geo, place.k);
  const size_t origin = static_cast<size_t>(place.i0) * static_cast<size_t>(geo.width) + static_cast<size_t>(span.first);
  const size_t stride = static_cast<size_t>(geo.width);
  uint8_t* w = planes[order[1]] + origin;
  uint8_t* x = planes[order[2]] + origin;
  TransformRows(planes[order[0]] + origin, w, x, stride, w, x, stride, span.last - span.first + 1, kBlockSize, k,
                ranges[order[1]], ranges[order[2]]);
}
