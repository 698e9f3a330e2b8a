/*
 * Creates an image, then fills it from a generator or a callback called row by row.
 */
#include "support/test_images.h"

std::unique_ptr<Image> RandomImage(std::mt19937& rng, int32_t w, int32_t h, uint8_t colour) {
  auto image = CreateImage(w, h, colour);
  for (Pixel& p : image->pixels) {
    // Grey takes one draw per pixel, colour three in channel order, so a seed fixes the picture.
    const uint8_t v = static_cast<uint8_t>(rng());
    p = colour ? Pixel{{v, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())}} : Pixel{{v, v, v}};
  }
  return image;
}

std::unique_ptr<Image> MakeImage(int32_t w, int32_t h, uint8_t colour, const PixelFunction& f) {
  auto image = CreateImage(w, h, colour);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) image->At(x, y) = f(x, y);
  return image;
}
