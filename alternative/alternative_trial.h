// Trials of whole codings on the alternative path: which codings a level
// tries for an image, and how many bytes the later stages make of each. The
// stronger models of the higher levels lose to the median edge detector and
// to the default path's block predictors on graphics, palette images and
// small images; a level tries those codings there too and keeps the smallest
// file, so that more effort never gives a larger one.
#pragma once

#include <cstdint>
#include <vector>

#include "container/stream_set.h"
#include "image/image.h"

struct AltCandidate {
  int setting = 0;           // the level whose setting codes the image (1 to 9)
  bool defaultPath = false;  // the default path codes the image instead (a level-0 stream)
};

// The lowest level that also tries the default path (slow, but on some
// drawn images the smallest).
inline constexpr int kAltTrialDefaultLevel = 5;

// The highest level at which drawn images also try the nearest level below
// with another coding (above it the second model run would cost the levels
// their speed, for files under 0.01 % smaller on the shared images).
inline constexpr int kAltTrialNearestLevel = 3;

// Images of at most this many pixels try every candidate: they are quick.
inline constexpr int64_t kAltTrialAllPixels = int64_t{1} << 16;

// True when the image looks drawn rather than photographed: a colour image of
// at most 256 colours, or one where at least half of the pixels of a sample
// of rows repeat their left neighbour exactly.
bool AltLooksDrawn(const Image& image);

// The codings level tries for image, its own setting first: only that one
// for photographs and at level 1. Drawn images also try level 2 below it
// (and level 1 at level 2) and, up to kAltTrialNearestLevel, the nearest level below with another
// coding, and from kAltTrialDefaultLevel on the default path; small images
// every coding of the levels below and the default path.
std::vector<AltCandidate> AltCandidates(const Image& image, int level);

// A band of the rows in the middle of a drawn image, kAltBandShare-th of
// them but at least kAltBandMinRows, on which a level's own coding is rated
// against level 2's.
inline constexpr int32_t kAltBandShare = 8;
inline constexpr int32_t kAltBandMinRows = 32;

// True when level (3 or more) need not code the image with its own setting:
// the image is larger than kAltTrialAllPixels, level 2 is among the
// candidates, and on the band level 2's coding is no larger than the
// level's own. Level 2's coding, tried anyway, then stands in for it.
bool AltBandPrefersLevelTwo(const Image& image, int level, const std::vector<AltCandidate>& candidates);

// For the images that try no other coding (photographs, and whatever else
// AltLooksDrawn misses): on a narrower band, kAltNearBandShare-th of the
// rows but at least kAltBandMinRows, level 2's coding is no larger than
// level's own (level 3 or more, the image larger than kAltTrialAllPixels).
// Such an image is then coded by both in full and the smaller file kept, so
// that a least-squares level is not larger than level 2 where the median
// edge detector predicts as well. The narrower band keeps the rating to
// about a tenth of the time of photographs, which nearly never take it.
inline constexpr int32_t kAltNearBandShare = 16;
bool AltBandNearLevelTwo(const Image& image, int level);

// Copies the pixels, size, colour flag and source of image into out (with
// no statistics). False when memory runs out.
bool AltCopyImage(const Image& image, Image& out);

// The bytes of the file that the zero-zone stage, the zigzag mapping and the
// entropy coder make of a decorrelated set (the set is left unchanged; with
// singleChannel only plane 0 carries residuals, as the default path marks
// grey images). The stages report to a silent observer. -1 when memory runs
// out or the coder refuses the set.
int64_t AltCodedBytes(const StreamSet& set, int32_t width, int32_t height);
