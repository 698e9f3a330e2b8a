// Choice of predictors inside one 36 x 36 block: 3 x 3 zones of 12 x 12
// pixels, cut into cells of 2 x 2, 3 x 3 or 4 x 4 pixels (schemes 0, 1, 2), or
// one predictor for the whole block (scheme 3). Every zone gets a short list
// of predictors, every cell the cheapest member of its zone's list.
#pragma once

#include <cstdint>

#include "decorrelation/geometry.h"
#include "decorrelation/predictor_bank.h"

inline constexpr int kSchemeCount = 4;
inline constexpr int kSinglePredictorScheme = 3;
inline constexpr int kMaxCells = 324;
inline constexpr int kMaxZoneList = kPredictorCount;

// Cell side a and cells per zone side v of schemes 0, 1, 2 (scheme 3 uses
// the cells of scheme 2).
struct SchemeGeometry {
  int32_t cellSize = 4;
  int32_t cellsPerSide = 3;
  constexpr int32_t CellsPerZone() const { return cellsPerSide * cellsPerSide; }
};

constexpr SchemeGeometry GetSchemeGeometry(int scheme) {
  SchemeGeometry g;
  if (scheme == 0) {
    g.cellSize = 2;
    g.cellsPerSide = 6;
  } else if (scheme == 1) {
    g.cellSize = 3;
    g.cellsPerSide = 4;
  }
  return g;
}

// Top-left pixel offset (column i, row j) inside the block of cell number
// cell (zone by zone, row by row inside a zone).
struct CellOrigin {
  int32_t i = 0;
  int32_t j = 0;
};

constexpr CellOrigin GetCellOrigin(const SchemeGeometry& g, int32_t cell) {
  const int32_t perZone = g.CellsPerZone();
  const int32_t zone = cell / perZone;
  const int32_t inZone = cell % perZone;
  CellOrigin o;
  o.j = kZoneSize * (zone / 3) + g.cellSize * (inZone / g.cellsPerSide);
  o.i = kZoneSize * (zone % 3) + g.cellSize * (inZone % g.cellsPerSide);
  return o;
}

struct CellRecord {
  int32_t selected = -1;
};

// Cell costs of one zone per predictor, the cells of the zone side by side
// (row by row) and padded with cells of cost 0 up to a whole number of
// vectors: a padded cell adds 0 to every sum and minimum of costs. Rows of
// 48 for the 36 cells of 2 x 2, of 16 for the 16 or 9 cells of 3 x 3 or 4 x 4.
template <int32_t kStride>
using CellCosts = int32_t[kPredictorCount][kStride];
using PairCellCosts = CellCosts<48>;
using WideCellCosts = CellCosts<16>;

struct ZoneList {
  int32_t count = 0;
  int32_t members[kMaxZoneList] = {};
  int32_t testPosition = 0;  // pruning: position of the predictor under test
  int32_t replacement = 0;   // pruning: its best replacement
};

// The result of the selection.
struct BlockChoice {
  int scheme = 0;
  uint32_t blockSet = 0;  // bit p: predictor p is in some zone list (schemes 0-2)
  ZoneList lists[kZonesPerBlock];
};

// Everything one block needs while it is searched: its candidate table, the
// cell records, the working lists and the result. One per worker; nothing in
// it outlives a block.
struct BlockWorkspace {
  CandidateTable candidates;
  CellRecord cells[kMaxCells];
  // Cell costs per zone and predictor: the 2 x 2 cells (scheme 0, kept for
  // the 4 x 4 cells they add up to) and those of scheme 1 or 2.
  alignas(64) PairCellCosts pairCosts[kZonesPerBlock];
  alignas(64) WideCellCosts zoneCosts[kZonesPerBlock];
  ZoneList working[kZonesPerBlock];
  BlockChoice choice;
  int32_t prunedPredictors = 0;  // predictors removed by pruning in this block (all schemes)
};

// Side cost of a zone list of count predictors (a zone's cost adds the
// cheapest member's cost of each cell).
int32_t ZoneSideCost(int32_t count, int32_t cellsPerSide);

// Runs the whole selection on ws.candidates; leaves the result in ws.choice
// and the selected predictor in ws.cells of the chosen scheme.
void SelectBlockPredictors(BlockWorkspace& ws);
