// The zero-zone stage ("2D RLE"): finds areas where every coded residual
// plane is zero, describes them by long runs and the zero-block tree, removes
// their cells from the planes and puts the description (the zone block) in
// front of stream 3. RestoreZeroZones is its exact inverse.
//
// Zone block: N (16 bits, little-endian), N long-run records bit-packed from
// byte 2 and padded to whole bytes (G bytes), then maxf in 8 bits (the top
// level of the tree, 0 without a tree) and the tree bits, padded to whole
// bytes; the former stream 3 follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "container/decode_status.h"
#include "container/stream_set.h"
#include "rwc/observer.h"

// Codes the zero zones of a decorrelated set in place, for an image of
// width x height cells; only plane 0 counts when set.singleChannel. When the
// description does not pay, the set is left exactly as it was; the caller
// tells the cases apart by the size of stream 3. Reports progress, and the
// stage report and the debug image "zero.rw" when it keeps its result. The
// independent passes over the cells run on the pool when there is one (null:
// one thread); the result does not depend on it. scratch, when it holds at
// least width x height bytes, is the memory of the stage's map (what it held
// is lost): memory the caller no longer needs, whose pages are there already.
class ThreadPool;
void CodeZeroZones(StreamSet& set, int32_t width, int32_t height, EncodeObserver& observer, ThreadPool* pool = nullptr,
                   std::span<uint8_t> scratch = {});

// Undoes CodeZeroZones: streams 0..2 hold the kept cells (signed residual
// bytes) and stream 3 starts with the zone block. On success streams 0..2
// are full width x height planes and stream 3 is the decorrelator's
// auxiliary stream. Any inconsistency gives kBadZoneBlock and leaves the set
// unchanged.
DecodeStatus RestoreZeroZones(StreamSet& set, int32_t width, int32_t height, bool singleChannel);

// Reads only the zone block at the front of zone (stream 3) and counts the
// cells the planes keep, so that the planes' announced length can be checked
// before they are decoded. kBadZoneBlock as RestoreZeroZones.
DecodeStatus CountKeptCells(std::span<const uint8_t> zone, int32_t width, int32_t height, int64_t& kept);

// The same keeping which cells the planes keep, one bit per cell in raster
// order (bit i % 64 of word i / 64), and the zone block's length in bytes,
// for callers that put the planes back themselves.
DecodeStatus ReadZoneBlock(std::span<const uint8_t> zone, int32_t width, int32_t height,
                           std::vector<uint64_t>& keptBits, int64_t& zoneBytes, int64_t& kept);

// Expected bits of one zero cell left in the planes. size cells, zeroCells of
// them zero in every coded plane, claimed of those taken by long runs;
// planeZeros are the zero bytes per plane (three-channel images only).
int ComputeCost0(int64_t size, int64_t zeroCells, int64_t claimed, const int64_t planeZeros[3], bool singleChannel);
