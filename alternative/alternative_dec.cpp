// The decoding side of the alternative path: stream 3 and the planes back to pixels.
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
#include "alternative/fast_codec.h"
#include "container/container.h"
#include "decorrelation/channel_order.h"
#include "decorrelation/channel_range.h"
#include "decorrelation/palette.h"
#include "decorrelation/ranges.h"
#include "entropy/bits.h"
#include "parallel/thread_pool.h"

using namespace alt_stream;

namespace {

// Rebuilds a large image's pixels from coded residuals in bands (payload: the
// bands' lengths, then their coded bytes), each band's residuals decoded into
// its rows of the image (and, unless the kind has the match, predicted there
// as an image of its own) on the pool. Kinds with the match are predicted
// over the whole image afterwards, by the caller. kBadAuxiliary when the
// lengths do not add up to the payload.
DecodeStatus DecodeBands(const AlternativeParams& params, const ChannelRange ranges[3], std::span<const uint8_t> payload,
                         Image& image, ThreadPool* pool) {
  const int32_t width = image.width;
  const int32_t bandRows = AltBandRows(width, image.height);
  const int32_t bands = AltBandCount(width, image.height);
  const size_t table = kBandLengthBytes * static_cast<size_t>(bands);
  if (payload.size() < table) return DecodeStatus::kBadAuxiliary;
  std::vector<size_t> starts;
  try {
    starts.resize(static_cast<size_t>(bands) + 1);
  } catch (const std::bad_alloc&) {
    return DecodeStatus::kOutOfMemory;
  }
  size_t at = table;
  for (int32_t b = 0; b < bands; ++b) {
    uint32_t length = 0;
    for (size_t i = 0; i < kBandLengthBytes; ++i) length |= uint32_t{payload[kBandLengthBytes * static_cast<size_t>(b) + i]} << (8 * i);
    starts[static_cast<size_t>(b)] = at;
    if (length > payload.size() - at) return DecodeStatus::kBadAuxiliary;
    at += length;
  }
  starts[static_cast<size_t>(bands)] = at;
  if (at != payload.size()) return DecodeStatus::kBadAuxiliary;
  std::vector<uint8_t> ok;
  try {
    ok.assign(static_cast<size_t>(bands), 0);
  } catch (const std::bad_alloc&) {
    return DecodeStatus::kOutOfMemory;
  }
  const bool predicted = AltBandsPredicted(params.kind);
  uint8_t* const pixels = reinterpret_cast<uint8_t*>(image.pixels.data());
  ParallelFor(pool, bands, [&](int64_t item, int) {
    const auto b = static_cast<size_t>(item);
    const int32_t top = static_cast<int32_t>(item) * bandRows;
    const int32_t rows = std::min(bandRows, image.height - top);
    uint8_t* const band = pixels + 3 * static_cast<size_t>(top) * static_cast<size_t>(width);
    if (!AltDecodeResidualsInto(params, width, rows, payload.subspan(starts[b], starts[b + 1] - starts[b]), band)) return;
    if (predicted) AltDecodeWalkInPlace(params, ranges, band, width, rows);
    ok[b] = 1;
  });
  for (uint8_t o : ok)
    if (!o) return DecodeStatus::kOutOfMemory;
  return DecodeStatus::kOk;
}

// Frees a stream of the set when the caller gave it to be freed.
void Release(StreamSet* owned, int stream) {
  if (owned) std::vector<uint8_t>().swap((*owned)[stream]);
}

// owned, when given, is set itself: its streams are freed as soon as they
// have been read.
DecodeStatus Reconstruct(const StreamSet& set, StreamSet* owned, int32_t width, int32_t height,
                         std::span<const uint8_t> rangeBytes, std::unique_ptr<Image>& out, ThreadPool* pool) {
  out.reset();
  constexpr DecodeStatus kBad = DecodeStatus::kBadAuxiliary;
  if (set.count < 4 || width <= 0 || height <= 0) return kBad;
  const int64_t pixels = int64_t{width} * height;
  for (int i = 0; i < 3; ++i)
    if (static_cast<int64_t>(set.Size(i)) != pixels) return DecodeStatus::kBadStreamSize;
  if (rangeBytes.size() != kColourRangeBytes) return kBad;
  ChannelRange ranges[3];
  for (int c = 0; c < 3; ++c) {
    if (rangeBytes[static_cast<size_t>(c)] > rangeBytes[static_cast<size_t>(c) + 3]) return kBad;
    ranges[c] = MakeChannelRange(rangeBytes[static_cast<size_t>(c)], rangeBytes[static_cast<size_t>(c) + 3]);
  }

  const std::vector<uint8_t>& aux = set[3];
  if (aux.empty()) return kBad;
  if (aux[0] < kAltMinLevel || aux[0] > kAltMaxLevel) return DecodeStatus::kUnsupportedPath;
  if (aux.size() < 3 || aux[1] > kRangePalette) return kBad;
  const bool paletted = aux[1] == kRangePalette;
  const size_t headerLength = paletted ? PaletteHeaderLength(aux[2] + 1) : ValueSetHeaderLength(aux[1]);
  const size_t paramsAt = headerLength;
  if (aux.size() < paramsAt + kParamBytes) return kBad;

  // The value sets and the palette are laid out as in the default header:
  // read them with its parser (a palette as in its single-channel mode).
  std::vector<uint8_t> header(aux.begin(), aux.begin() + static_cast<std::ptrdiff_t>(headerLength));
  header[0] = 0;
  if (!paletted) header[1] = static_cast<uint8_t>(aux[1] | kIdentityOrderBits);
  AuxiliaryHeader values;
  if (ReadAuxiliaryHeader(header, paletted, values) != DecodeStatus::kOk) return kBad;
  if (CheckRangesAgainstHeader(values, ranges, paletted) != DecodeStatus::kOk) return kBad;
  // Palette indices fill all three channels.
  if (paletted && (rangeBytes[1] != rangeBytes[0] || rangeBytes[2] != rangeBytes[0] || rangeBytes[4] != rangeBytes[3] ||
                   rangeBytes[5] != rangeBytes[3]))
    return kBad;

  const uint8_t* p = aux.data() + paramsAt;
  AlternativeParams params;
  if ((p[kParamFlags] & ~(kFlagColour | kFlagSplit | kFlagFiller | kFlagRevision | kFlagCoded | kFlagWarmCoder | kFlagBands)) != 0) return kBad;
  if ((p[kParamFlags] & kFlagRevision) == 0) return DecodeStatus::kUnsupportedPath;
  // Level 1's fast coding (a kind of this revision) has a layout of its own
  // after the parameter bytes.
  if (aux[paramsAt + kParamKind] == fast_codec::kKind) {
    std::unique_ptr<Image> image;
    if (DecodeStatus s = FastReconstruct(set, width, height, paramsAt, paletted, image, owned); s != DecodeStatus::kOk)
      return s;
    if (UndoValueMapping(*image, values, false) != DecodeStatus::kOk) return kBad;
    out = std::move(image);
    return DecodeStatus::kOk;
  }
  const uint8_t colour = (p[kParamFlags] & kFlagColour) ? 1 : 0;
  params.grey = colour == 0 || paletted;
  params.split = (p[kParamFlags] & kFlagSplit) != 0;
  params.filler = (p[kParamFlags] & kFlagFiller) != 0;
  params.coded = (p[kParamFlags] & kFlagCoded) != 0;
  params.warmCoder = (p[kParamFlags] & kFlagWarmCoder) != 0;
  params.bands = (p[kParamFlags] & kFlagBands) != 0;
  if (params.warmCoder && !params.coded) return kBad;
  // Bands: coded residuals of a large image only.
  if (params.bands && (!params.coded || AltBandCount(width, height) < 2)) return kBad;
  if (params.filler && !params.grey) return kBad;
  if (params.coded && (params.split || params.filler)) return kBad;
  const size_t tilesAt = paramsAt + kParamBytes + (params.split ? kSplitBytes : 0);
  if (aux.size() < tilesAt) return kBad;
  if (params.split) {
    const uint8_t* t = p + kParamBytes;
    params.splitLow = static_cast<uint16_t>(t[0] | (t[1] << 8));
    params.splitHigh = static_cast<uint16_t>(t[2] | (t[3] << 8));
    if (params.splitLow > params.splitHigh || params.splitHigh > kAltMaxActivity + 1) return kBad;
  }
  if (!UnpackChannelOrder(p[kParamOrder], params.order)) return kBad;
  // The filler goes with the plain layout, where plane 2 is channel 2's: the
  // channel must not be the one that carries the residuals.
  if (params.filler && (params.split || params.order[0] == 2)) return kBad;
  if (!AltKnownKind(p[kParamKind])) return DecodeStatus::kUnsupportedPath;
  params.kind = p[kParamKind];
  if (p[kParamTileCross] > 1) return kBad;
  params.tileCross = p[kParamTileCross] == 1;
  params.tileShift = p[kParamTileShift];
  if (AltUsesTiles(params)) {
    if (params.tileShift < kAltMinTileShift || params.tileShift > kAltMaxTileShift) return kBad;
  } else if (params.tileShift != 0) {
    return kBad;
  }
  // A band's tiles are not defined.
  if (params.bands && AltUsesTiles(params)) return kBad;
  if (p[kParamSecond] >= kAltSecondWeights || p[kParamThird] >= kAltThirdWeights) return kBad;
  params.secondWeight = p[kParamSecond];
  params.thirdWeight = p[kParamThird];
  const int modelSets = params.kind == kAltKindBlend          ? kAltBlendSets
                        : params.kind == kAltKindLeastSquares ? kAltLeastSquaresSets
                        : params.kind == kAltKindWideLeastSquares || params.kind == kAltKindWideMatch ? kAltWideSets
                        : params.kind == kAltKindTile         ? kAltTileSets
                                                              : 1;
  if (p[kParamModelSet] >= modelSets) return kBad;
  params.modelSet = p[kParamModelSet];

  AltSizeTiles(params, width, height);
  const size_t recordEnd = tilesAt + static_cast<size_t>(TileBytes(params));
  size_t needed = recordEnd;
  size_t payloadLength = 0;
  if (params.coded) {
    if (aux.size() < recordEnd + kPayloadLengthBytes) return kBad;
    uint32_t length = 0;
    for (size_t i = 0; i < kPayloadLengthBytes; ++i) length |= uint32_t{aux[recordEnd + i]} << (8 * i);
    if (length > MaxPayload(pixels)) return kBad;
    payloadLength = length;
    needed = recordEnd + kPayloadLengthBytes + payloadLength;
  }
  const size_t expected = std::max(needed, static_cast<size_t>(pixels / 10));
  if (aux.size() != expected) return kBad;
  if (!ReadTileBits(params, std::span<const uint8_t>(aux.data() + tilesAt, recordEnd - tilesAt))) return kBad;
  for (size_t i = needed; i < aux.size(); ++i)
    if (aux[i] != 0) return kBad;

  // The residuals go into the image's pixels, which the walk then rebuilds
  // in place; the planes are checked or joined first and freed before the
  // image is made when they are the caller's to free.
  std::unique_ptr<Image> image;
  if (params.coded) {
    for (int c = 0; c < 3; ++c)
      for (uint8_t b : set[c])
        if (b != kAltFillerByte) return kBad;
    for (int c = 0; c < 3; ++c) Release(owned, c);
    image = CreateImage(width, height, colour);
    if (!image) return DecodeStatus::kOutOfMemory;
    const std::span<const uint8_t> payload(aux.data() + recordEnd + kPayloadLengthBytes, payloadLength);
    uint8_t* const pixels = reinterpret_cast<uint8_t*>(image->pixels.data());
    if (params.bands) {
      if (DecodeStatus s = DecodeBands(params, ranges, payload, *image, pool); s != DecodeStatus::kOk) return s;
    } else {
      if (!AltDecodeResidualsInto(params, width, height, payload, pixels)) return DecodeStatus::kOutOfMemory;
    }
    Release(owned, 3);
    if (!params.bands || !AltBandsPredicted(params.kind)) AltDecodeWalkInPlace(params, ranges, pixels, width, height);
  } else {
    const uint8_t* planes[3] = {set[0].data(), set[1].data(), set[2].data()};
    if (params.filler) {
      for (uint8_t b : set[2])
        if (b != kAltFillerByte) return kBad;
      planes[2] = nullptr;  // channel 2's residuals are 0
    }
    std::vector<uint8_t> joined;
    if (params.split) {
      if (!TryAssign(joined, 3 * static_cast<size_t>(pixels))) return DecodeStatus::kOutOfMemory;
      const size_t n = static_cast<size_t>(pixels);
      uint8_t* const to[3] = {joined.data(), joined.data() + n, joined.data() + 2 * n};
      if (!AltJoinPlanes(params, width, height, planes, to)) return kBad;
      for (int c = 0; c < 3; ++c) {
        planes[c] = to[c];
        Release(owned, c);
      }
    }
    image = CreateImage(width, height, colour);
    if (!image) return DecodeStatus::kOutOfMemory;
    AltSpreadResiduals(planes, *image);
    std::vector<uint8_t>().swap(joined);
    for (int c = 0; c < 3; ++c) Release(owned, c);
    AltDecodeWalkInPlace(params, ranges, reinterpret_cast<uint8_t*>(image->pixels.data()), width, height);
  }
  if (paletted) {
    for (const Pixel& px : image->pixels)
      if (px.c[1] != px.c[0] || px.c[2] != px.c[0]) return kBad;
  }
  if (UndoValueMapping(*image, values, false) != DecodeStatus::kOk) return kBad;
  if (!colour) {
    for (const Pixel& px : image->pixels)
      if (px.c[1] != px.c[0] || px.c[2] != px.c[0]) return kBad;
  }
  out = std::move(image);
  return DecodeStatus::kOk;
}

}  // namespace

DecodeStatus AlternativeReconstruct(const StreamSet& set, int32_t width, int32_t height, std::span<const uint8_t> rangeBytes,
                                    std::unique_ptr<Image>& out, ThreadPool* pool) {
  return Reconstruct(set, nullptr, width, height, rangeBytes, out, pool);
}

DecodeStatus AlternativeReconstruct(StreamSet&& set, int32_t width, int32_t height, std::span<const uint8_t> rangeBytes,
                                    std::unique_ptr<Image>& out, ThreadPool* pool) {
  return Reconstruct(set, &set, width, height, rangeBytes, out, pool);
}
