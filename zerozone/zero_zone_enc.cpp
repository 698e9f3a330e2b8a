#include "zerozone/zero_zone.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "entropy/bits.h"
#include "image/image.h"
#include "image/raw_image.h"
#include "parallel/thread_pool.h"
#include "zerozone/long_runs.h"
#include "zerozone/zero_block_tree.h"
#include "zerozone/zone_geometry.h"

namespace {

inline constexpr const char* kStageCaption = "2D RLE";
inline constexpr const char* kDumpName = "zero.rw";
inline constexpr int kLastProgressPos = 6;
// Cells per piece of the passes that run on the pool.
inline constexpr size_t kPiece = size_t{1} << 16;

// The planes the stage works on: width x height cells in 32-bit positions.
bool PlanesFit(const StreamSet& set, int64_t size) {
  // Four streams are required because set[3] receives the zone block; the plane sizes must equal
  // the cell count, since one index addresses the map and all planes.
  if (set.count < 4 || size <= 0 || size > std::numeric_limits<int32_t>::max()) return false;
  for (int p = 0; p < 3; ++p)
    if (static_cast<int64_t>(set[p].size()) != size) return false;
  return true;
}

void ShowZoneDump(std::span<const uint8_t> map, int32_t width, int32_t height, EncodeObserver& observer) {
  if (!observer.WantsDebugImages()) return;
  std::unique_ptr<Image> dump = CreateImage(width, height, 0);
  if (!dump || dump->pixels.size() != map.size()) return;
  for (size_t i = 0; i < map.size(); ++i) {
    const uint8_t v = map[i] <= 200 ? map[i] : 0;
    dump->pixels[i] = Pixel{{v, v, v}};
  }
  observer.DebugImage(kDumpName, *dump);
}

// The single-channel acceptance test: what removing Q cells saves against
// what the zero-run coder would save on the zero runs of plane 0 anyway.
bool PaysAgainstZeroRuns(const std::vector<uint8_t>& plane, int64_t removed, int64_t zoneBits, int cost0) {
  // Each zero run is credited with cost0 bits per cell less 15 for the run. With cost0 3, removing
  // 1000 cells with a 400-bit zone saves 2600 bits; 50 runs totalling 900 cells would save 2700 -
  // 750 = 1950, so the stage pays. A tie also counts as paying.
  const std::unique_ptr<ZeroRunHistogram> runs = CountZeroRuns(plane.data(), static_cast<int64_t>(plane.size()));
  int64_t zeroBytes = 0;
  int64_t runCount = 0;
  for (int length = 2; length <= kMaxZeroRun; ++length) {
    // Short runs are left out: with cost0 3, lengths 2 to 5 add nothing.
    if (length <= 8 - cost0) continue;
    const int64_t count = (*runs)[static_cast<size_t>(length - 1)];
    zeroBytes += length * count;
    runCount += count;
  }
  return !(cost0 * removed - zoneBits < cost0 * zeroBytes - 15 * runCount);
}

}  // namespace

// Estimates the bits one removed cell saves, leaving out cells claimed by long runs. d
// approximates a * a / u; for large a both factors are scaled down by 2^20. For one channel with
// 10000 cells, 2500 of them zero and none claimed, d is 624 and log2(9376 / 1877) is about 2.3,
// giving 2. With three channels the logarithms of the planes are summed before rounding.
int ComputeCost0(int64_t size, int64_t zeroCells, int64_t claimed, const int64_t planeZeros[3], bool singleChannel) {
  const int64_t a = zeroCells - claimed;
  const int64_t u = size - claimed;
  const int64_t d = a < 32000 ? a * a / (u + 1) : (a >> 10) * (a >> 10) / ((u >> 20) + 1);
  const double spread = static_cast<double>(u - d);
  if (singleChannel) {
    const double bits = std::log2(spread / static_cast<double>(a - d + 1));
    return std::clamp(static_cast<int>(bits + 0.5), 2, 7);
  }
  double bits = 0.0;
  for (int p = 0; p < 3; ++p) bits += std::log2(spread / static_cast<double>(planeZeros[p] - claimed - d + 1));
  return std::clamp(static_cast<int>(bits + 0.5), 4, 20);
}

void CodeZeroZones(StreamSet& set, int32_t width, int32_t height, EncodeObserver& observer, ThreadPool* pool,
                   std::span<uint8_t> scratch) {
  observer.ProgressCaption(kStageCaption);
  observer.ProgressRange(0, kLastProgressPos);
  observer.ProgressPosition(0);
  if (std::min(width, height) < 4) return;
  const int64_t size = static_cast<int64_t>(width) * height;
  if (!PlanesFit(set, size)) return;
  const bool single = set.singleChannel;
  const size_t cells = static_cast<size_t>(size);

  // Zone map and counts, piece by piece (each with its own
  // counts, added up afterwards); the map's pages are first written there
  // unless the map lies in the caller's scratch memory.
  // In scratch, the map starts on a cache line: a tree segment's rows of 64
  // cells are then a line each.
  const size_t skip = scratch.empty() ? 0 : (64 - reinterpret_cast<uintptr_t>(scratch.data()) % 64) % 64;
  std::unique_ptr<uint8_t[]> mapRoom;
  if (scratch.size() < cells + skip) mapRoom.reset(new uint8_t[cells]);
  const std::span<uint8_t> map(mapRoom ? mapRoom.get() : scratch.data() + skip, cells);
  int64_t zeroCells = 0;
  int64_t planeZeros[3] = {0, 0, 0};
  {
    const int64_t pieces = static_cast<int64_t>((cells + kPiece - 1) / kPiece);
    std::vector<std::array<int64_t, 4>> counts(static_cast<size_t>(pieces));
    const uint8_t* p0 = set[0].data();
    const uint8_t* p1 = set[1].data();
    const uint8_t* p2 = set[2].data();
    ParallelFor(pool, pieces, [&](int64_t piece, int) {
      const size_t begin = static_cast<size_t>(piece) * kPiece;
      const size_t end = std::min(cells, begin + kPiece);
      int64_t zeros = 0, z0 = 0, z1 = 0, z2 = 0;
      for (size_t i = begin; i < end; ++i) {
        bool zero = p0[i] == 0;
        if (!single) {
          z0 += p0[i] == 0;
          z1 += p1[i] == 0;
          z2 += p2[i] == 0;
          zero = zero && p1[i] == 0 && p2[i] == 0;
        }
        map[i] = zero ? kZoneZero : kZoneNonZero;
        zeros += zero;
      }
      counts[static_cast<size_t>(piece)] = {zeros, z0, z1, z2};
    });
    for (const auto& c : counts) {
      zeroCells += c[0];
      for (int p = 0; p < 3; ++p) planeZeros[p] += c[static_cast<size_t>(p) + 1];
    }
  }
  observer.ProgressPosition(1);

  LongRunSearch runs;
  if (LongRunsApply(width, height, zeroCells)) runs = FindLongRuns(map, width, height, pool);
  const int64_t runCount = static_cast<int64_t>(runs.runs.size());
  const int cost0 = ComputeCost0(size, zeroCells, runs.claimed, planeZeros, single);
  observer.ProgressPosition(2);

  // The tree's largest grids go after the map in the scratch memory.
  const std::span<uint8_t> afterMap = mapRoom ? std::span<uint8_t>() : scratch.subspan(skip + cells);
  const ZeroBlockTree tree = BuildZeroBlockTree(map, width, height, cost0, observer, pool, afterMap);

  // The zone block: 2 bytes of N, G bytes of runs, maxf and the tree bits.
  // The tree writes at most TreeBitBound bits, so the buffer always holds it.
  const int64_t runBytes = BytesForBits(runs.bitCount);
  const int64_t treeStart = (kZoneRunsOffset + runBytes) * 8;
  std::vector<uint8_t> zone(static_cast<size_t>(BytesForBits(treeStart + kMaxfBits + TreeBitBound(tree.levels, tree.topLevel))));
  zone[0] = static_cast<uint8_t>(runCount & 0xFF);
  zone[1] = static_cast<uint8_t>(runCount >> 8);
  std::copy_n(runs.bits.begin(), static_cast<size_t>(runBytes), zone.begin() + kZoneRunsOffset);
  int64_t bitPosition = treeStart;
  int maxf = tree.topLevel;
  WriteBits(maxf, kMaxfBits, zone, bitPosition);
  bool abandoned = false;
  if (!WriteZeroBlockTree(tree, map, zone, bitPosition, pool)) {
    bitPosition = treeStart;
    maxf = 0;
    WriteBits(maxf, kMaxfBits, zone, bitPosition);
    abandoned = runCount == 0;
  }
  observer.ProgressPosition(5);

  // The cells every piece of the map keeps; those of a piece land after
  // those of the pieces before it.
  const int64_t pieces = static_cast<int64_t>((cells + kPiece - 1) / kPiece);
  std::vector<size_t> start(static_cast<size_t>(pieces) + 1, 0);
  ParallelFor(pool, pieces, [&](int64_t piece, int) {
    const size_t begin = static_cast<size_t>(piece) * kPiece;
    const size_t end = std::min(cells, begin + kPiece);
    size_t n = 0;
    for (size_t i = begin; i < end; ++i) n += !IsRemovedZoneValue(map[i]);
    start[static_cast<size_t>(piece) + 1] = n;
  });
  for (size_t piece = 0; piece < static_cast<size_t>(pieces); ++piece) start[piece + 1] += start[piece];
  const size_t kept = start.back();
  const auto removed = static_cast<int64_t>(cells - kept);
  if (!abandoned && single) abandoned = !PaysAgainstZeroRuns(set[0], removed, bitPosition, cost0);

  if (!abandoned) {
    ShowZoneDump(map, width, height, observer);

    const int planes = single ? 1 : 3;
    if (!pool || pool->Size() == 1) {
      size_t at = 0;
      for (size_t i = 0; i < cells; ++i) {
        if (IsRemovedZoneValue(map[i])) continue;
        for (int p = 0; p < planes; ++p) set[p][at] = set[p][i];
        ++at;
      }
    } else {
      // Every piece first moves its kept cells to its own front, all pieces
      // of all planes on the pool; then the pieces move down to where they
      // belong, in order (a piece never lands on one after it).
      ParallelFor(pool, pieces * planes, [&](int64_t item, int) {
        const int64_t piece = item % pieces;
        uint8_t* plane = set[static_cast<int>(item / pieces)].data();
        const size_t begin = static_cast<size_t>(piece) * kPiece;
        const size_t end = std::min(cells, begin + kPiece);
        size_t out = begin;
        for (size_t i = begin; i < end; ++i)
          if (!IsRemovedZoneValue(map[i])) plane[out++] = plane[i];
      });
      ParallelFor(pool, planes, [&](int64_t p, int) {
        uint8_t* plane = set[static_cast<int>(p)].data();
        for (int64_t piece = 1; piece < pieces; ++piece) {
          const size_t from = static_cast<size_t>(piece) * kPiece;
          const size_t to = start[static_cast<size_t>(piece)];
          const size_t n = start[static_cast<size_t>(piece) + 1] - to;
          if (n > 0 && to != from) std::memmove(plane + to, plane + from, n);
        }
      });
    }
    for (int p = 0; p < 3; ++p) set[p].resize(kept);

    const int64_t zoneBytes = BytesForBits(bitPosition);
    const std::string report = "Cost0=" + std::to_string(cost0) + " maxf=" + std::to_string(maxf) +
                               " dn=" + std::to_string(tree.topAccumulator / 8) + "\nНакладные=" +
                               std::to_string(set[3].size()) + "+2+" + std::to_string(runBytes) + "+" +
                               std::to_string(zoneBytes - runBytes - 2);
    observer.Message(report, false);

    zone.resize(static_cast<size_t>(zoneBytes));
    zone.insert(zone.end(), set[3].begin(), set[3].end());
    set[3] = std::move(zone);
  }
  observer.ProgressPosition(kLastProgressPos);
}
