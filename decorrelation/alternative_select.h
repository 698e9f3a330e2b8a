// The encoder's choices on the alternative path: which bank predictor each
// tile uses and which cross-channel weights each tile uses, each chosen by an
// estimated coding cost of the tile's residuals. A decoder never runs these;
// it reads the choices from stream 3.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "decorrelation/alternative_model.h"
#include "decorrelation/channel_range.h"
#include "image/image.h"

// For kind kAltKindTile: gives every tile the predictor among candidates
// (indexes 0 .. 33; extra[0] and extra[1] hold the spatial predictions of
// predictors 32 and 33 when they are candidates, three bytes per pixel) whose residuals, with the image-wide cross weights, cost
// least (the first candidate wins ties; no candidates means the median edge
// detector everywhere), and stores the winners' spatial predictions in
// spatial (three bytes per pixel, channel order 0, 1, 2; sized by the caller).
void AltChooseTilePredictors(AlternativeParams& params, const ChannelRange ranges[3], const Image& image,
                             std::span<const uint8_t> candidates, const std::vector<uint8_t>* const extra[2],
                             std::vector<uint8_t>& spatial);

// For tileCross: gives every tile the second and third weights whose
// residuals cost least, from the spatial predictions (three bytes per pixel,
// as AltSpatialPredictions gives them); lower indexes win ties.
void AltChooseTileCross(AlternativeParams& params, const ChannelRange ranges[3], const Image& image,
                        const std::vector<uint8_t>& spatial);

// The residual planes from the spatial predictions and the cross weights,
// exactly as the decoding walk predicts.
void AltResidualsFromSpatial(const AlternativeParams& params, const ChannelRange ranges[3], const Image& image,
                             const std::vector<uint8_t>& spatial, uint8_t* const planes[3]);
