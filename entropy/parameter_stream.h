#pragma once
// The parameter stream's layout as both sides of the entropy coder see it:
// the zero-run records that follow its header.

#include <cstdint>
#include <vector>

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

// Reads the records of every flagged stream. False when the stream is not
// exactly the header and the records its flags announce.
bool ParseZeroRunRecords(const std::vector<uint8_t>& parameters, ZeroRunRecord records[kCodedInputs]);

}  // namespace entropy_layout
