// The encoder's choices on the alternative path: which cross-channel weights
// each tile uses, chosen by an estimated coding cost of the tile's residuals. A decoder never runs these;
// it reads the choices from stream 3.
#pragma once

#include <cstdint>
#include <vector>

#include "alternative/alternative_model.h"
#include "decorrelation/channel_range.h"
#include "image/image.h"

// For tileCross: gives every tile the second and third weights whose
// residuals cost least, from the spatial predictions (three bytes per pixel,
// as AltSpatialPredictions gives them); lower indexes win ties.
void AltChooseTileCross(AlternativeParams& params, const ChannelRange ranges[3], const Image& image,
                        const std::vector<uint8_t>& spatial);

// The residual planes from the spatial predictions and the cross weights,
// exactly as the decoding walk predicts.
void AltResidualsFromSpatial(const AlternativeParams& params, const ChannelRange ranges[3], const Image& image,
                             const std::vector<uint8_t>& spatial, uint8_t* const planes[3]);
