// The encoding side of the symbol mappings: the forward zigzag table and the ranking of symbols.
#include "entropy/symbol_mapping.h"

#include <algorithm>
#include <numeric>

void BuildZigzagTable(uint8_t table[256]) {
  for (int v = 0; v < 256; ++v) table[v] = static_cast<uint8_t>(v < 128 ? 2 * v : (255 - 2 * v) & 0xFF);
}

int32_t MeanIndex(const int32_t histogram[256]) {
  int64_t total = 0;
  int64_t m = 0;
  for (int i = 0; i < 256; ++i) {
    total += histogram[i];
    m += static_cast<int64_t>(i) * histogram[i];
  }
  if (total == 0) return 0;
  if (total < 256) return static_cast<int32_t>((m * 256) / total);
  return static_cast<int32_t>(m / (total / 256));
}

namespace {

// Stable sort of the first count entries into non-increasing order.
void SortPrefixDescending(int32_t* values, int count) {
  std::stable_sort(values, values + count, [](int32_t a, int32_t b) { return a > b; });
}

}  // namespace

RankTable RankSymbols(int32_t histogram[256]) {
  int32_t work[256];
  std::copy(histogram, histogram + 256, work);
  int64_t total = 0;
  for (int i = 0; i < 256; ++i) total += histogram[i];
  const int64_t cv0 = MeanIndex(work);

  // means[j]: mean index once the first 32 (j + 1) entries (all for j = 6)
  // are ordered. Each step extends the ordered prefix of the previous one.
  int64_t means[7];
  for (int j = 0; j < 6; ++j) {
    SortPrefixDescending(work, 32 * (j + 1));
    means[j] = MeanIndex(work);
  }
  SortPrefixDescending(work, 256);
  means[6] = MeanIndex(work);

  int64_t best = 100;
  int groups = 0;
  for (int g = 1; g <= 7; ++g) {
    const int64_t gain = cv0 - means[g - 1];
    if (gain <= 0) continue;
    const int64_t k = g < 7 ? 17700 * g : 141600;
    const int64_t score = (k * cv0) / (gain * total);
    if (score < best) {
      best = score;
      groups = g;
    }
  }

  RankTable table;
  std::array<uint8_t, 256> rank;
  std::iota(rank.begin(), rank.end(), 0);
  if (best < 100 && groups > 0) {
    const int n = RankedCount(groups);
    std::stable_sort(rank.begin(), rank.begin() + n,
                     [histogram](uint8_t a, uint8_t b) { return histogram[a] > histogram[b]; });
    int32_t sorted[256];
    for (int r = 0; r < n; ++r) sorted[r] = histogram[rank[static_cast<size_t>(r)]];
    std::copy(sorted, sorted + n, histogram);
  } else {
    groups = 0;
  }
  table[0] = static_cast<uint8_t>(32 * groups);
  std::copy(rank.begin(), rank.end(), table.begin() + 1);
  return table;
}
