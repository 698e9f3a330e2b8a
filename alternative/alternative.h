// The alternative decorrelation path, chosen by q levels 1 to 9: the image
// becomes three residual planes (one signed byte per pixel and channel) and
// stream 3, which names the level, records the value compaction and every
// choice the level made, and is padded with zeros to width * height / 10
// bytes (or longer when the record needs more). From level 2 on the residuals
// are context-coded into stream 3 instead and the planes hold fillers. Higher
// levels spend more time on prediction for smaller files. The layout of
// stream 3 is described in docs/alternative-path.md.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "container/decode_status.h"
#include "container/stream_set.h"
#include "image/image.h"

class ThreadPool;

inline constexpr int kAltMinLevel = 1;
inline constexpr int kAltMaxLevel = 9;

// Decorrelates image at level (1 to 9) into a set of four streams: planes 0,
// 1, 2 of width * height bytes and stream 3. The image's channels are
// compacted first when many values inside their ranges never occur (the image
// is remapped and its statistics become invalid, so the file header takes the
// compacted minima and maxima). From level 2 on, drawn and small images also
// try other codings of the levels below and (from level 5) the default path,
// and the smallest file's set is returned: then stream 3 may be a default-path
// one (byte 0 = 0), the image is changed as the default stage changes it and
// the set's singleChannel is as that stage decided; otherwise the set codes
// all three planes (singleChannel false). Returns null for a level outside
// 1 .. 9 or when memory runs out.
// A large image's bands are coded on pool when given (the file is the same
// for every thread count).
std::unique_ptr<StreamSet> AlternativeDecorrelate(Image& image, int level, ThreadPool* pool = nullptr);

// The level whose coding is the fast one (kind 6, alternative/fast_codec.h):
// the encoder writes its coded set with FastEncode and skips the zero-zone
// stage and the entropy coder; AlternativeDecorrelate(image, 1) and the trials
// of the higher levels give the same coding as a decorrelated set
// (FastDecorrelate). AlternativeDecorrelateOwn(image, 1) is level 1's earlier
// coding, the median edge detector's planes, which the few-value trials of the
// higher levels also use.
inline constexpr int kAltFastLevel = 1;

// The level's own coding alone, without the trials of other codings: stream
// 3 is always this path's.
std::unique_ptr<StreamSet> AlternativeDecorrelateOwn(Image& image, int level, ThreadPool* pool = nullptr);

// True when levels a and b (1 to 9) code an image the same way.
bool AltSameCoding(int a, int b);

// Rebuilds the image from planes 0 .. 2 (width * height signed residual bytes
// each) and stream 3 as AlternativeDecorrelate wrote them, with rangeBytes the
// six bytes min0, min1, min2, max0, max1, max2 of the file. out is set only on
// success. kUnsupportedPath when stream 3 names a level or model this decoder
// does not know, kBadAuxiliary for any other inconsistency. A large image's
// bands are rebuilt on pool when given.
DecodeStatus AlternativeReconstruct(const StreamSet& set, int32_t width, int32_t height,
                                    std::span<const uint8_t> rangeBytes, std::unique_ptr<Image>& out,
                                    ThreadPool* pool = nullptr);

// The same, freeing each stream of set as soon as it has been read (the
// planes before the image is made, stream 3 once the residuals are out of
// it), so that the peak holds little beside the image. set is left empty or
// partly emptied, whatever the result.
DecodeStatus AlternativeReconstruct(StreamSet&& set, int32_t width, int32_t height,
                                    std::span<const uint8_t> rangeBytes, std::unique_ptr<Image>& out,
                                    ThreadPool* pool = nullptr);

// True when an auxiliary stream was written by this path: its first byte is
// not 0 (the default path's first byte is 0).
bool IsAlternativeAuxiliary(std::span<const uint8_t> aux);

// The longest stream 3 this path writes for an image of width x height
// pixels: with coded residuals up to about three bytes per pixel. With
// zoned set, for a stream the zero-zone stage lengthened: coded residuals
// leave it no zeros to describe, so only the record counts (longer than
// width * height / 10 only for small images).
int64_t AltMaxAuxiliaryLength(int32_t width, int32_t height, bool zoned = false);
