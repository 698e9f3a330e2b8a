#pragma once
// The entropy coder's field layouts as both sides see them: the first byte
// and the explicit code table of a coded stream, and the zero-run records of
// the parameter stream.

#include <cstdint>
#include <span>
#include <vector>

#include "image/raw_image.h"

namespace entropy_layout {

inline constexpr int kCodedInputs = 4;
inline constexpr int kLengthTableBytes = 128;  // two 4-bit length nibbles per byte

// A zero-run record as read back from the parameter stream.
struct ZeroRunRecord {
  bool present = false;
  int32_t length = 0;      // stream length before the zero-run phase
  int firstSymbol = 0;     // 0: zero-run separation
  int baseRun = 0;
  int lag = 0;
};

// The first byte of a coded stream: the groups of ranked symbols in the top
// three bits, the code model in the low five (0: an explicit table follows).
constexpr uint8_t CodedStreamHeader(int groups, int model) { return static_cast<uint8_t>(32 * groups + model); }
constexpr int HeaderGroups(uint8_t header) { return header >> 5; }
constexpr int HeaderModel(uint8_t header) { return header & 31; }

// A byte of the explicit table: the code lengths (1 to 16) of two symbols in
// a row, each less one, the first in the low nibble.
constexpr uint8_t PackLengthPair(int first, int second) { return static_cast<uint8_t>((first - 1) | ((second - 1) << 4)); }
constexpr int FirstLength(uint8_t pair) { return (pair & 15) + 1; }
constexpr int SecondLength(uint8_t pair) { return (pair >> 4) + 1; }

// Appends the record of stream k and flags it in the header's byte 0: the
// length before the zero-run phase, the first run symbol (0: separation) and,
// with run symbols, the base run and the lag in one byte.
inline void AppendZeroRunRecord(std::vector<uint8_t>& parameters, int k, const ZeroRunRecord& record) {
  parameters[0] = static_cast<uint8_t>(parameters[0] | (1u << k));
  AppendLe32(parameters, static_cast<uint32_t>(record.length));
  parameters.push_back(static_cast<uint8_t>(record.firstSymbol));
  if (record.firstSymbol != 0) parameters.push_back(static_cast<uint8_t>(record.baseRun * 16 + record.lag));
}

// Reads the records of every flagged stream. False when the stream is not
// exactly the header and the records its flags announce.
bool ParseZeroRunRecords(std::span<const uint8_t> parameters, ZeroRunRecord records[kCodedInputs]);

}  // namespace entropy_layout
