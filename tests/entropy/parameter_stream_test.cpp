/*
 * Checks that stream parameters survive being written and parsed. Zero-run records are appended
 * behind a fixed-size header, then parsed together in one call that also judges the total size.
 * The one-byte packings are tried over their full input ranges, so two fields sharing a bit would
 * show up.
 */
#include "entropy/parameter_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "entropy/entropy_coder.h"

namespace {

using namespace entropy_layout;

TEST(ParameterStream, WrittenZeroRunRecordsReadBack) {
  // Streams 0 and 3 with run symbols, stream 2 separated, stream 1 without a record.
  const ZeroRunRecord written[kCodedInputs] = {
      {.present = true, .length = 123456, .firstSymbol = 200, .baseRun = 3, .lag = 7},
      {},
      {.present = true, .length = 70000},
      {.present = true, .length = 5, .firstSymbol = 250, .baseRun = 5, .lag = 0},
  };
  std::vector<uint8_t> parameters(kParameterHeaderSize, 0);
  for (int k = 0; k < kCodedInputs; ++k)
    if (written[k].present) AppendZeroRunRecord(parameters, k, written[k]);
  // Bit k of the first byte marks a record for stream k, so streams 0, 2 and 3 give 1 + 4 + 8 =
  // 13.
  EXPECT_EQ(parameters[0], 1 | 4 | 8);
  // A record with run symbols takes 6 bytes, one without takes 5.
  EXPECT_EQ(parameters.size(), static_cast<size_t>(kParameterHeaderSize + 6 + 5 + 6));
  ZeroRunRecord read[kCodedInputs];
  ASSERT_TRUE(ParseZeroRunRecords(parameters, read));
  for (int k = 0; k < kCodedInputs; ++k) {
    EXPECT_EQ(read[k].present, written[k].present) << k;
    EXPECT_EQ(read[k].length, written[k].length) << k;
    EXPECT_EQ(read[k].firstSymbol, written[k].firstSymbol) << k;
    EXPECT_EQ(read[k].baseRun, written[k].baseRun) << k;
    EXPECT_EQ(read[k].lag, written[k].lag) << k;
  }
  // One byte more or less than the records announce is refused.
  parameters.push_back(0);
  EXPECT_FALSE(ParseZeroRunRecords(parameters, read));
  // Dropping two bytes also removes the one just added, leaving the data one byte short.
  parameters.resize(parameters.size() - 2);
  EXPECT_FALSE(ParseZeroRunRecords(parameters, read));
}

TEST(ParameterStream, CodedStreamHeaderAndLengthPairsReadBack) {
  for (int groups = 0; groups < 8; ++groups)
    for (int model = 0; model < 32; ++model) {
      // 8 groups times 32 models is 256 pairs, so the two fields use up the byte exactly.
      const uint8_t header = CodedStreamHeader(groups, model);
      EXPECT_EQ(HeaderGroups(header), groups);
      EXPECT_EQ(HeaderModel(header), model);
    }
  for (int first = 1; first <= 16; ++first)
    for (int second = 1; second <= 16; ++second) {
      const uint8_t pair = PackLengthPair(first, second);
      EXPECT_EQ(FirstLength(pair), first);
      EXPECT_EQ(SecondLength(pair), second);
    }
  // Lengths are stored minus one so that 16 fits in four bits: 2 becomes 1 and 16 becomes 0xF.
  EXPECT_EQ(PackLengthPair(2, 16), 0xF1);  // the first symbol's length in the low nibble
}

}  // namespace
