#pragma once
// Resampling with the Mitchell-Netravali cubic (B = C = 1/3), and the pieces of it that the
// row-by-row PNG thumbnail (png_stream_thumbnail.h) repeats so that both agree.
#include <utility>
#include <vector>

#include "app/img/img.h"
#include "platform/errors.h"

namespace img {

// "image: out of memory while resizing": no buffer for the resampled image.
extern const Error& ErrResizeOutOfMemory;

// Resamples img to exactly w x h (aspect not kept) with the Mitchell-Netravali filter
// (B = C = 1/3). Paletted images come out as RGB or RGBA (see paletteExpansionType); other types
// keep type and depth. w and h must be positive. Fails only when memory runs out.
std::pair<Image, Error> resizeImage(const Image& img, int w, int h);

// Index of the alpha sample within a pixel of the type, or -1 when it has none.
int alphaChannel(ColorType type);

// What a paletted image becomes to be resampled, since resampling mixes colours: RGB when every
// colour is opaque, else RGBA.
ColorType paletteExpansionType(const std::vector<PaletteColor>& palette);

// The resampler's Mitchell-Netravali kernel (B = C = 1/3) at distance x; 0 from 2 on.
float mitchellKernel(float x);

// Added to every alpha before colours are weighted by it, so a fully transparent area keeps its
// colour through the resample.
inline constexpr float kResizeAlphaEpsilon = 1.0f / (1 << 20) / (1 << 20) / (1 << 20) / (1 << 20);

}  // namespace img
