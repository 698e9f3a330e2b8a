// The decoding side of the long runs.
#include "zerozone/long_runs.h"

#include "zerozone/zone_geometry.h"

bool ReadLongRun(BitReader& reader, int32_t width, int32_t height, int64_t& t, LongRun& run) {
  const int64_t size = static_cast<int64_t>(width) * height;
  run.vertical = ReadBit(reader) != 0;
  run.start = t + ReadBits(reader, RunOffsetBits(run.vertical, width, height, t));
  // The start must lie inside the image before the next read, because the width of the length
  // field is derived from it.
  if (reader.overrun || run.start >= size) return false;
  const int64_t extra = ReadBits(reader, RunLengthBits(run.vertical, width, height, run.start));
  if (reader.overrun) return false;
  const int64_t length = kMinLongRun + extra;
  const int64_t room = run.vertical ? height - run.start / width : width - run.start % width;
  if (length > room) return false;
  run.length = static_cast<int32_t>(length);
  // After a vertical run the very next cell may start another; a horizontal run is skipped whole.
  // AppendLongRun moves t identically.
  t = run.vertical ? run.start + 1 : run.start + run.length;
  return true;
}
