// Resampling with the Mitchell-Netravali cubic (B = C = 1/3), through the resampling library.
#include "app/img/img_resize.h"

#include <algorithm>
#include <cstring>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace img {

// One error serves both failure paths: an Image buffer that could not be allocated and a resampler
// call that returned 0.
const Error& ErrResizeOutOfMemory = Error::Constant("image: out of memory while resizing");

// resizeImage hands alphaChannel's -1 straight to the library as its value for no alpha channel,
// so the two must stay equal.
static_assert(STBIR_ALPHA_CHANNEL_NONE == -1);
// Keeps the header's copy of the epsilon equal to the one the library applies, so row-by-row
// resampling weights alpha the same way.
static_assert(kResizeAlphaEpsilon == STBIR_ALPHA_EPSILON);

namespace {

// A paletted image as RGB (opaque palette) or RGBA, since resampling mixes colours.
Image expandPalette(const Image& src) {
  // Indexes the palette directly with each pixel byte, which relies on every index being below
  // palette.size().
  Image out(src.Width(), src.Height(), paletteExpansionType(src.palette), 8);
  if (out.Empty()) return out;
  const size_t channels = static_cast<size_t>(out.Channels());
  for (int y = 0; y < src.Height(); ++y) {
    const uint8_t* in = src.Row(y);
    uint8_t* dst = out.Row(y);
    for (int x = 0; x < src.Width(); ++x) {
      const PaletteColor& c = src.palette[in[x]];
      const uint8_t rgba[4] = {c.r, c.g, c.b, c.a};
      // Copies 3 of the 4 bytes when the palette is fully opaque (RGB), so the all-255 alpha is
      // dropped, or all 4 for RGBA.
      std::memcpy(dst + channels * static_cast<size_t>(x), rgba, channels);
    }
  }
  return out;
}

}  // namespace

// Positions follow the sample order of ColorType: gray+alpha is G,A, giving 1, and RGBA ends in A,
// giving 3.
int alphaChannel(ColorType type) {
  switch (type) {
    case ColorType::kGrayAlpha:
      return 1;
    case ColorType::kRGBA:
      return 3;
    default:
      return -1;
  }
}

ColorType paletteExpansionType(const std::vector<PaletteColor>& palette) {
  // An empty palette counts as opaque (all_of over nothing is true), giving RGB.
  const bool opaque =
      std::all_of(palette.begin(), palette.end(), [](const PaletteColor& c) { return c.a == 255; });
  return opaque ? ColorType::kRGB : ColorType::kRGBA;
}

// Exposed so that the row-by-row PNG thumbnail computes the same weights as resizeImage.
float mitchellKernel(float x) { return stbir__filter_mitchell(x, 1.0f); }

std::pair<Image, Error> resizeImage(const Image& img, int w, int h) {
  if (img.Empty() || w <= 0 || h <= 0) {
    return {Image(),
            Error::New("image: cannot resize to " + std::to_string(w) + "x" + std::to_string(h))};
  }
  if (img.Type() == ColorType::kPaletted) {
    Image expanded = expandPalette(img);
    if (expanded.Empty()) return {Image(), ErrResizeOutOfMemory};
    // The recursion goes only one level deep: the expanded image is RGB or RGBA, never paletted.
    return resizeImage(expanded, w, h);
  }
  Image out(w, h, img.Type(), img.Depth());
  if (out.Empty()) return {Image(), ErrResizeOutOfMemory};
  const int channels = img.Channels();
  // Straight alpha: the library weights colours by alpha so transparent pixels do not bleed.
  int ok = 0;
  // 16-bit samples are stored as host-order uint16_t, which is what the 16-bit entry point reads.
  // The flags value 0 leaves alpha straight, edge clamp repeats the border pixels, and the linear
  // colour space skips sRGB conversion.
  if (img.Depth() == 16) {
    ok = stbir_resize_uint16_generic(
        reinterpret_cast<const stbir_uint16*>(img.Row(0)), img.Width(), img.Height(),
        static_cast<int>(img.Stride()), reinterpret_cast<stbir_uint16*>(out.Row(0)), w, h,
        static_cast<int>(out.Stride()), channels, alphaChannel(img.Type()), 0, STBIR_EDGE_CLAMP,
        STBIR_FILTER_MITCHELL, STBIR_COLORSPACE_LINEAR, nullptr);
  } else {
    ok = stbir_resize_uint8_generic(
        img.Row(0), img.Width(), img.Height(), static_cast<int>(img.Stride()), out.Row(0), w, h,
        static_cast<int>(out.Stride()), channels, alphaChannel(img.Type()), 0, STBIR_EDGE_CLAMP,
        STBIR_FILTER_MITCHELL, STBIR_COLORSPACE_LINEAR, nullptr);
  }
  if (!ok) return {Image(), ErrResizeOutOfMemory};
  return {std::move(out), Error()};
}

}  // namespace img
