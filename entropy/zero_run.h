// Zero-run coding: before a stream is prefix-coded, runs of zero bytes may be
// rewritten as a few symbols, either as run symbols above the stream's
// highest used symbol (each standing for a run length of a run set that grows
// like a generalised Fibonacci sequence) or, when too few free symbols are
// left, by reducing every run to one zero and moving the run lengths to a side
// list at the end of the stream. Both directions live here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "container/decode_status.h"
#include "entropy/bits.h"

class ThreadPool;

// Lowest and highest used symbol of a stream (0 and 0 when it is empty).
struct SymbolRange {
  uint8_t lowest = 0;
  uint8_t highest = 0;
};
SymbolRange ComputeSymbolRange(const int32_t histogram[256]);

// Run symbols start at highest used symbol + 1, which is 2 to 253; from 253
// up only separation is used.
inline constexpr int kMinRunSymbol = 2;
inline constexpr int kMaxRunSymbol = 253;
inline constexpr int kMinBaseRun = 2;
inline constexpr int kMaxBaseRun = 7;
inline constexpr int kMaxLag = 7;
inline constexpr int32_t kMaxRunSetEntry = 1024;
// Longest run of one separated zero: side byte 255.
inline constexpr int kMaxSeparatedRun = 256;

// Run set: symbol firstSymbol + k stands for entries[k] zeros, k below count.
// Strictly increasing, entries[0] is the base run, every entry at most 1024.
struct RunSet {
  std::array<int32_t, 256> entries{};
  int count = 0;
  int firstSymbol = 0;
};

// The run set of base run T0 (2 to 7), lag P (0 to 7) and first run symbol B.
RunSet BuildRunSet(int baseRun, int lag, int firstSymbol);

// Writes the run symbols for one run of length >= 1 zeros: the greedy sum of
// run-set entries from the largest down (an entry may repeat), then the
// remainder below the base run as zero bytes. Returns the byte count, which
// is never above length, so out needs room for length bytes.
int CodeRun(int32_t length, const RunSet& runSet, uint8_t* out);

// Replaces every run (the run rule of CountZeroRuns: 2 to 2000 zeros, the byte
// that ends a run belongs to none) by its run symbols, in place. Returns the
// new length.
int64_t CodeZeroRunsInPlace(uint8_t* data, int64_t length, const RunSet& runSet);

// Separates the zero runs in place: main part (each stretch of up to 256
// zeros reduced to one zero), side list (run length - 1 per zero of the main
// part), side-list length as 32-bit little-endian. Returns the new length;
// when that would not be shorter the content is left as it was and the old
// length is returned.
int64_t SeparateZeroRuns(uint8_t* data, int64_t length);

// The zero-run stage for stream k of n = data.size() bytes with its histogram
// and range. When it rewrites the stream it resizes data, replaces the
// histogram by that of the new content, sets bit k of parameters[0] and
// appends the zero-run record (the old length as 32-bit little-endian, then B
// and T0 * 16 + P for run symbols, or 0 for separation). Returns whether the
// stream changed.
bool ZeroRunStage(int k, std::vector<uint8_t>& data, int32_t histogram[256], const SymbolRange& range,
                  std::vector<uint8_t>& parameters);

// The stage in steps, for coding a stream piece by piece on several threads
// with the same result.
enum class ZeroRunWay { kNone, kRunSymbols, kSeparation };
ZeroRunWay ChooseZeroRunWay(const int32_t histogram[256], const SymbolRange& range);
// Piece bounds 0 = b0 < b1 < ... < bm = length, about pieceLength apart, each
// inner bound right after a non-zero byte: the run scans of CountZeroRuns and
// CodeZeroRunsInPlace restart there, so counting and coding the pieces apart
// gives what the whole stream gives.
std::vector<int64_t> ZeroRunPieces(const uint8_t* data, int64_t length, int64_t pieceLength);
// Adds the run counts of a piece (element 0, the longest run, by maximum).
void AddZeroRuns(ZeroRunHistogram& total, const ZeroRunHistogram& piece);
// The run symbols for a stream of n bytes with its histogram and run counts:
// the run set and the histogram after coding. True when they pay.
struct RunSymbolPlan {
  RunSet set;
  int baseRun = 0;
  int lag = 0;
  int32_t predicted[256] = {};
};
bool PlanRunSymbols(int64_t n, const int32_t histogram[256], const SymbolRange& range, const ZeroRunHistogram& runs,
                    RunSymbolPlan& plan);
// After the runs of stream k (n bytes before) are coded: the new histogram
// and the zero-run record.
void RecordRunSymbols(int k, int64_t n, const RunSymbolPlan& plan, int32_t histogram[256],
                      std::vector<uint8_t>& parameters);

// Decoding. Both check the announced length against what the coded bytes can
// give before anything is allocated.
// Expands run symbols (bytes >= runSet.firstSymbol) into zeros; the result
// must be exactly length bytes long.
DecodeStatus ExpandRunSymbols(std::span<const uint8_t> coded, const RunSet& runSet, int64_t length,
                              std::vector<uint8_t>& out);
// The same on pool (null: on the calling thread), in pieces of
// kRunExpansionPiece coded symbols: same result, same status.
inline constexpr size_t kRunExpansionPiece = size_t{1} << 16;
DecodeStatus ExpandRunSymbols(std::span<const uint8_t> coded, const RunSet& runSet, int64_t length,
                              std::vector<uint8_t>& out, ThreadPool* pool);
// The same into zeroed, all zeros and as long as the result must be (made
// beforehand, e.g. while the prefix codes are decoded); its contents are
// unspecified when the status is not kOk.
DecodeStatus ExpandRunSymbolsInto(std::span<const uint8_t> coded, const RunSet& runSet, std::span<uint8_t> zeroed,
                                  ThreadPool* pool);
// Undoes SeparateZeroRuns; the result must be exactly length bytes long.
DecodeStatus JoinZeroRuns(std::span<const uint8_t> coded, int64_t length, std::vector<uint8_t>& out);
