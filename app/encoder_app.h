// The batch encoder: reads the switches, then compresses every file named on
// the command line into a ".rwc" file beside the current directory, and ends
// with a report of sizes, ratios and times.
#pragma once

#include <string>

// Runs one batch over the command-line text (the program's arguments joined
// by single spaces). Returns the process exit status: 0 at the normal end,
// 1 when the batch was stopped by an error.
int RunEncoderBatch(const std::string& commandLine);

// The output name of an input name: everything before its first '.', then
// ".rwc" ("img" gives "img.rwc", "a.b.bmp" gives "a.rwc").
std::string CompressedFileName(const std::string& inputName);
