/*
 * Undoes the zigzag folding through a byte table, applies 256-entry tables in place and inverts
 * rank tables.
 */
#include "entropy/symbol_mapping.h"

#include <algorithm>
#include <numeric>

void BuildInverseZigzagTable(uint8_t table[256]) {
  // For example, u = 3 gives 254, the byte of -2.
  for (int u = 0; u < 256; ++u) table[u] = static_cast<uint8_t>(u % 2 == 0 ? u / 2 : 256 - (u + 1) / 2);
}

void TranslateBytes(uint8_t* data, int64_t length, const uint8_t table[256]) {
  for (int64_t i = 0; i < length; ++i) data[i] = table[data[i]];
}

void InvertRankTable(const RankTable& rank, uint8_t inverse[256]) {
  for (int r = 0; r < 256; ++r) inverse[rank[static_cast<size_t>(1 + r)]] = static_cast<uint8_t>(r);
}
