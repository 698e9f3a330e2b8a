// The batch encoder: reads the switches, then compresses every file named on
// the command line into a ".rwc" file, and ends with a report of sizes,
// ratios and times.
#pragma once

#include <string>
#include <vector>

// Exit statuses of the batch.
inline constexpr int kExitFailure = 1;  // a file failed or was refused
inline constexpr int kExitUsage = 2;    // the arguments cannot be used
inline constexpr int kExitInterrupted = 130;

// Runs one batch over the program's arguments (each one token). Returns the
// process exit status: 0 when every file was compressed, kExitFailure when
// the batch was stopped by an error or an input was refused, kExitUsage when
// a switch was not understood (then nothing is compressed).
int RunEncoderBatch(const std::vector<std::string>& args);
