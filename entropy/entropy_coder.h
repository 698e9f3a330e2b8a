// The entropy coder: codes streams 0 to 3 of a decorrelated set, each on its
// own, as a constant, raw, or prefix-coded stream (a code model named by one
// number, or an explicit code table), after an optional zero-run rewrite; and
// its exact inverse.
//
// Coded set: streams 0 to 3 are the coded streams, stream 4 the parameter
// stream: the zero-run flags byte (bit k: stream k was rewritten), the four
// symbol counts n_k after the zero-run phase (signed 32-bit little-endian),
// then one zero-run record per flag bit in stream order.
//
// A coded stream of c bytes for n symbols is raw when c = n, else constant
// (n copies of its one byte) when c = 1, else prefix-coded (2 <= c < n):
// header byte 32 * G + A, the first RankedCount(G) rank-table entries when
// G > 0, the explicit code table when A = 0 (128 bytes of length nibbles, then
// the codes packed least significant bit first), then the payload.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "container/decode_status.h"
#include "container/stream_set.h"
#include "rwc/observer.h"

class ThreadPool;

inline constexpr int kCodedStreamCount = 5;
inline constexpr int kParameterStream = 4;
inline constexpr int kParameterHeaderSize = 17;
inline constexpr int kMaxParameterSize = kParameterHeaderSize + 4 * 6;

// Shown when a packed payload does not have the estimated length.
inline constexpr const char* kLengthMismatchText = "Не совпали оцененная и реальная длины";

// -sum of p log2 p over the non-zero counts in ascending symbol order, in bits
// per symbol; 0 for an empty histogram.
double ShannonEntropy(const int32_t histogram[256]);

// length * entropy / 8 in double, truncated toward zero.
int64_t EntropyEstimate(int64_t length, double entropy);

// Codes streams 0 to 3 of set (at least four streams) into a new five-stream
// set and reports progress and the coding report to observer. Streams 0 to 3
// of set are changed in place. Streams 1 and 2 are stored as constants of 0
// when set.singleChannel, which the result carries on. Returns null when set
// has fewer than four streams or a stream is longer than a signed 32-bit
// count can say.
// The four streams are coded on pool when one is given (null: one thread),
// with the same bytes and messages in the same order for every pool size.
// The coder counts every stream's bytes in pieces of kCountPiece (the last
// one shorter); a caller that passes over some streams anyway may count them
// there and hand the counts in (stream k's empty: counted here).
inline constexpr int64_t kCountPiece = int64_t{1} << 16;
struct StreamPieceCounts {
  std::vector<std::array<int32_t, 256>> stream[4];  // streams 0 to 3, piece by piece
};
std::unique_ptr<StreamSet> EntropyEncode(StreamSet& set, EncodeObserver& observer, ThreadPool* pool = nullptr,
                                         const StreamPieceCounts* counts = nullptr);

// Largest decoded length accepted for each of the four streams when no
// tighter bound is given. Every decoded length is also checked against what
// the coded bytes can produce before memory is taken, except for a constant
// stream, whose length is bounded only by this.
inline constexpr int64_t kDefaultMaxDecodedLength = int64_t{1} << 30;

// Rebuilds the four streams that EntropyEncode received from its five-stream
// result (streams 1 and 2 of a single-channel image come back as zeros of the
// recorded length). decoded is only written on success.
DecodeStatus EntropyDecode(const StreamSet& coded, StreamSet& decoded);
// The same with a bound on the decoded length of every stream, for callers
// that know how long each stream can be.
DecodeStatus EntropyDecode(const StreamSet& coded, StreamSet& decoded, const std::array<int64_t, 4>& maxLengths);

// What a caller knows of the decoded lengths of streams 0 to 3 from the image
// a file announces. All of it is checked against the parameter stream and
// the coded sizes before any stream is decoded, so that a file whose streams
// cannot make the image costs no memory.
struct DecodedLengthBounds {
  std::array<int64_t, 4> min = {0, 0, 0, 0};
  std::array<int64_t, 4> max = {kDefaultMaxDecodedLength, kDefaultMaxDecodedLength, kDefaultMaxDecodedLength,
                                kDefaultMaxDecodedLength};
  bool equalPlanes = false;   // streams 0, 1 and 2 decode to one length
  int64_t minLengthIfStream3StartsWithZero = 0;
};

// Checks the claims of the parameter stream: every stream's decoded length
// within bounds and within what its coded bytes can expand to. A length
// above a maximum is kBadParameters, one the coded bytes cannot give
// kBadCodedStream, one the image contradicts kBadStreamSize.
DecodeStatus CheckDecodedLengths(const StreamSpans& coded, const DecodedLengthBounds& bounds);

// Called with decoded stream 3 and the decoded length streams 0 to 2 announce;
// a status other than kOk ends the decoding. It runs before those streams are
// decoded, or, with a pool and planes of at most eight bytes per coded byte,
// on a worker beside them; it must not use the pool itself.
using Stream3Check = std::function<DecodeStatus(std::span<const uint8_t> stream3, int64_t planeLength)>;

// Streams 0 to 2 are decoded on pool when one is given (null: one thread).
// coded may be a set or streams in place in a file's bytes. With owned (the
// set coded views, writable) a stream stored raw is moved out of it instead
// of copied; it is left partly emptied, whatever the result.
DecodeStatus EntropyDecodeWithin(const StreamSpans& coded, StreamSet& decoded, const DecodedLengthBounds& bounds,
                                 const Stream3Check& beforePlanes = {}, ThreadPool* pool = nullptr,
                                 StreamSet* owned = nullptr);
