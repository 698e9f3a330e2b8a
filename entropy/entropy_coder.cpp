// Definitions both sides of the entropy coder share: the parameter stream's
// zero-run records.
#include "entropy/parameter_stream.h"

#include "entropy/entropy_coder.h"
#include "entropy/zero_run.h"
#include "image/raw_image.h"

namespace entropy_layout {

bool ParseZeroRunRecords(std::span<const uint8_t> parameters, ZeroRunRecord records[kCodedInputs]) {
  if (parameters.size() < static_cast<size_t>(kParameterHeaderSize)) return false;
  const uint8_t flags = parameters[0];
  if ((flags & 0xF0) != 0) return false;
  size_t cursor = kParameterHeaderSize;
  for (int k = 0; k < kCodedInputs; ++k) {
    records[k] = ZeroRunRecord{};
    if ((flags & (1u << k)) == 0) continue;
    if (parameters.size() - cursor < 5) return false;
    ZeroRunRecord& record = records[k];
    record.present = true;
    record.length = static_cast<int32_t>(LoadLe32(parameters.data() + cursor));
    record.firstSymbol = parameters[cursor + 4];
    cursor += 5;
    if (record.length < 0) return false;
    if (record.firstSymbol != 0) {
      if (record.firstSymbol < kMinRunSymbol || record.firstSymbol > kMaxRunSymbol) return false;
      if (parameters.size() - cursor < 1) return false;
      const uint8_t shape = parameters[cursor++];
      record.baseRun = shape >> 4;
      record.lag = shape & 15;
      if (record.baseRun < kMinBaseRun || record.baseRun > kMaxBaseRun || record.lag > kMaxLag) return false;
    }
  }
  return cursor == parameters.size();
}

}  // namespace entropy_layout
