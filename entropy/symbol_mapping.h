// Folding of signed residuals into unsigned symbols, byte translation through a
// table, and the frequency ranking that may move the most frequent symbols to
// the front of a stream's alphabet.
#pragma once

#include <array>
#include <cstdint>

// zigzag table: a signed residual r (as its byte) maps to 2r for r >= 0 and to
// -2r - 1 for r < 0, so 0, 1, -1, -2, 127, -128 become 0, 2, 1, 3, 254, 255.
void BuildZigzagTable(uint8_t table[256]);
// The inverse: an even u maps to u / 2, an odd u to 256 - (u + 1) / 2.
void BuildInverseZigzagTable(uint8_t table[256]);

// Replaces each of the first length bytes of data by table[byte], in place.
void TranslateBytes(uint8_t* data, int64_t length, const uint8_t table[256]);

// 256 times the mean symbol of a histogram, in fixed point: with total counts
// t and m = sum of i * h[i], (m * 256) / t for t < 256 and m / (t / 256)
// otherwise (the divisor is truncated first). 0 for an empty histogram.
int32_t MeanIndex(const int32_t histogram[256]);

// Byte 0: 32 * G, where G (0 to 7) is the number of leading 32-symbol groups
// ordered by frequency (G = 7 orders all 256 symbols, byte 0 is then 224).
// Byte 1 + r: the symbol of rank r. Ranks at or beyond the ordered count are
// the identity.
using RankTable = std::array<uint8_t, 257>;

// Number of ordered ranks for a rank-table byte 0: 32 * G, or 256 for G = 7.
constexpr int RankedCount(int groups) { return groups >= 7 ? 256 : 32 * groups; }

// Decides whether reordering the most frequent symbols to the front lowers the
// mean symbol enough to pay for the rank table. When it chooses G > 0 it
// stably sorts counters 0 to RankedCount(G) - 1 of the histogram into
// non-increasing order (equal counts keep ascending symbol order), so that
// afterwards counter r holds the count of the symbol of rank r.
RankTable RankSymbols(int32_t histogram[256]);

// Symbol-to-rank table of a rank table: inverse[table[1 + r]] = r.
void InvertRankTable(const RankTable& rank, uint8_t inverse[256]);
