// Prefix codes of the entropy coder: the one construction that serves explicit
// code tables, the parametric code models and the cost estimates; the packer
// that writes a symbol stream with a code; and the table-driven decoder.
//
// A code word's bit j is the decision taken at split level j + 1 (0 = left
// part, 1 = right part); bit 0 is sent first. Codes are at most 16 bits long,
// complete and prefix-free when read least significant bit first.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "container/decode_status.h"

class ThreadPool;

inline constexpr int kMaxCodeLength = 16;

// For each of the 256 symbols a length (1 to 16) and a code word below
// 2^length. Every symbol has a code, also one of weight 0.
struct PrefixCode {
  std::array<uint8_t, 256> length{};
  std::array<uint16_t, 256> code{};
};

// Splits the symbols, ordered by non-increasing weight (ties in ascending
// symbol order), top-down where both halves weigh the same, capping every
// code at 16 bits. Weights are non-negative.
PrefixCode BuildPrefixCode(const int32_t weights[256]);
// The lengths alone, exactly those of BuildPrefixCode.
void BuildPrefixCodeLengths(const int32_t weights[256], uint8_t lengths[256]);

// Sum of length[s] * counts[s]: the payload size in bits of a stream with
// these counts coded with these lengths.
int64_t CodedBits(const uint8_t lengths[256], const int32_t counts[256]);

// Code model indexes: 0 an explicit table, 1 to 15 geometric, 16 to 31 flat.
inline constexpr int kFirstGeometricModel = 1;
inline constexpr int kLastGeometricModel = 15;
inline constexpr int kFirstFlatModel = 16;
inline constexpr int kLastFlatModel = 31;

// 1, 2, 3, 4, 6, 8, 11, 15, 21, 30, 42, 60, 85, 121, 172, 245 for n = 0 to 15.
int32_t ModelScale(int n);
// The index 0 to 15 whose ModelScale best matches a.
int NearestModelStep(int32_t a);
// The 256 weights of model 1 to 31.
void ModelWeights(int model, int32_t weights[256]);
// BuildPrefixCode(ModelWeights(model)), built once per model and kept.
const PrefixCode& ModelCode(int model);

// Packs count >= 1 symbols least significant bit first from bit 0 of out[0],
// padding the last byte's unused high bits with 1. Returns the number of bytes
// the packing takes, ceil(total bits / 8); bytes beyond out are not written,
// the (up to 7) bytes of out past the packing may be.
int64_t PackCodes(const uint8_t* symbols, int64_t count, const PrefixCode& table, std::span<uint8_t> out);

// Packing in pieces, each from its own bit offset, several at once: a piece
// stores the bytes whose bits are all its own and hands back the two it may
// share with its neighbours; JoinPackedEdges then gives the bytes of
// PackCodes over all pieces in order.
struct PackedEdges {
  int64_t firstIndex = -1;  // byte of the first bits when it starts mid-byte, else -1
  uint8_t first = 0;
  int64_t lastIndex = -1;   // byte of the last bits when it ends mid-byte, else -1
  uint8_t last = 0;
};
// Bits the codes of count symbols take.
int64_t CountCodeBits(const uint8_t* symbols, int64_t count, const PrefixCode& table);
// Packs count symbols, whose codes take bitCount bits, from bit startBit of
// out; no byte outside the piece's own and none beyond out is written.
PackedEdges PackCodesFrom(const uint8_t* symbols, int64_t count, const PrefixCode& table, int64_t startBit,
                          int64_t bitCount, std::span<uint8_t> out);
// Stores the shared bytes of the pieces (in piece order) and pads the last
// byte of totalBits as PackCodes does; returns PackCodes' count of bytes.
int64_t JoinPackedEdges(std::span<const PackedEdges> pieces, int64_t totalBits, std::span<uint8_t> out);

// Lookup table for decoding: indexed by the next 16 bits of the stream (first
// bit as bit 0), each entry holds the symbol (low 8 bits) and the code length
// (bits 8 to 12); 0 marks bit patterns that start no code.
struct PrefixDecodeTable {
  std::vector<uint16_t> entries;
};

// Builds the lookup table of a code. False when the code is not prefix-free
// or not complete, or a length is outside 1 to 16.
bool BuildDecodeTable(const PrefixCode& code, PrefixDecodeTable& table);

// Decodes exactly count symbols from payload into out. The payload must end
// within the byte of the last code and its unused high bits must be 1.
DecodeStatus DecodePrefixCodes(std::span<const uint8_t> payload, int64_t count, const PrefixDecodeTable& table,
                               uint8_t* out);

// DecodePrefixCodes in pieces on several threads, in three steps the caller
// schedules: ScanPrefixPiece for every piece but the last (on any threads),
// then JoinPrefixPieces (one thread), then DecodePrefixPiece for every piece
// (any threads). Every piece but the first starts at a guessed bit (the
// first of a byte) and falls in step with the true decoding within a few
// symbols: a scan decodes its piece and on into the next until both pass the
// same bit, where the next piece's symbols become the true ones; the join
// then knows every piece's true start and place in the output. When a piece
// does not join, meets a pattern that starts no code, or the end is not the
// padding, PrefixPiecesDecoded is false and the caller decodes the payload
// with DecodePrefixCodes for the exact status; otherwise out holds exactly
// DecodePrefixCodes' symbols.
inline constexpr int64_t kPrefixPieceBytes = int64_t{1} << 16;
inline constexpr int kPrefixJoinSymbols = 64;  // boundaries a piece records from its guessed start
struct PrefixFastTables;
struct PrefixPieces {
  std::span<const uint8_t> payload;
  int64_t count = 0;
  std::shared_ptr<const PrefixFastTables> tables;
  int64_t pieces = 0;
  // Per piece: the bits of its first boundaries from the guess, its count
  // from where its scan starts to the join with the next, where in its list
  // the piece before joined it, its true start, its symbols and where they go.
  std::vector<std::array<int64_t, kPrefixJoinSymbols + 1>> boundary;
  std::vector<int64_t> counted;
  std::vector<int> joinedAt;
  std::vector<int64_t> start, symbols, offset;
  std::vector<uint8_t> failed;  // per piece, written by its own step only
};
// Plans up to maxPieces pieces of about pieceBytes each; false (decode on one
// thread) when that is fewer than two or the table is not a decoding table.
bool PlanPrefixPieces(std::span<const uint8_t> payload, int64_t count, const PrefixDecodeTable& table, int maxPieces,
                      PrefixPieces& plan, int64_t pieceBytes = kPrefixPieceBytes);
void ScanPrefixPiece(PrefixPieces& plan, int64_t k);
bool JoinPrefixPieces(PrefixPieces& plan);
// Writes symbols plan.offset[k] ... plan.offset[k + 1] - 1 of out.
void DecodePrefixPiece(PrefixPieces& plan, int64_t k, uint8_t* out);
bool PrefixPiecesDecoded(const PrefixPieces& plan);

// All the steps on pool, falling back to DecodePrefixCodes: always its
// symbols and status.
DecodeStatus DecodePrefixCodesOnPool(std::span<const uint8_t> payload, int64_t count, const PrefixDecodeTable& table,
                                     uint8_t* out, ThreadPool* pool, int64_t pieceBytes = kPrefixPieceBytes);
