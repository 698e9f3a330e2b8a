// Definitions both sides of the alternative path share.
#include "alternative/alternative.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "alternative/alternative_coder.h"
#include "alternative/alternative_layout.h"
#include "alternative/alternative_model.h"
#include "alternative/alternative_select.h"
#include "alternative/alternative_stream.h"
#include "decorrelation/channel_range.h"
#include "decorrelation/palette.h"
#include "decorrelation/ranges.h"
#include "entropy/bits.h"

using namespace alt_stream;

// Tells the two paths apart by the first byte of stream 3 and bounds how long that stream may be.
// An empty stream counts as not alternative, so byte 0 is read only when it exists. The bound is
// the larger of a tenth of the pixels and the fullest record, which includes a payload unless
// zoned is set.
bool IsAlternativeAuxiliary(std::span<const uint8_t> aux) { return !aux.empty() && aux[0] != 0; }

int64_t AltMaxAuxiliaryLength(int32_t width, int32_t height, bool zoned) {
  if (width <= 0 || height <= 0) return 0;
  const int64_t pixels = int64_t{width} * height;
  // The longest record: a palette of 256 colours, the split thresholds and
  // the widest tile fields on the smallest tiles.
  const int64_t side = int64_t{1} << kAltMinTileShift;
  // Rounds up, so a partial tile at an edge counts whole; side is 64-bit, which keeps a width near
  // the int32 limit from overflowing.
  const int64_t tiles = ((width + side - 1) / side) * ((height + side - 1) / side);
  int predictorBits = 0;
  for (int set = 0; set < kAltTileSets; ++set) predictorBits = std::max(predictorBits, AltTilePredictorBits(set));
  const int64_t fieldBits = predictorBits + kAltSecondWeightBits + kAltThirdWeightBits;
  const auto record = static_cast<int64_t>(PaletteHeaderLength(kMaxPaletteColours) + kParamBytes + kSplitBytes) +
                      BytesForBits(tiles * fieldBits);
  if (zoned) return std::max(pixels / 10, record);
  return std::max(pixels / 10, record + static_cast<int64_t>(kPayloadLengthBytes) + MaxPayload(pixels));
}
