// Resampling with the Mitchell-Netravali cubic (B = C = 1/3).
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

#include "app/util/img/img_internal.h"
#include "app/util/img/png_rows.h"

namespace img {
namespace {

// A paletted image as RGB (opaque palette) or RGBA, since resampling mixes colours.
Image expandPalette(const Image& src) {
  bool opaque = true;
  // Opaque only when every palette entry has alpha 255; an empty palette counts as opaque and
  // gives RGB.
  for (const PaletteColor& c : src.palette) opaque = opaque && c.a == 255;
  Image out(src.Width(), src.Height(), opaque ? ColorType::kRGB : ColorType::kRGBA, 8);
  // Empty here means the constructor refused the size or the allocation failed; resizeImage turns
  // that into its out-of-memory error.
  if (out.Empty()) return out;
  const size_t channels = opaque ? 3 : 4;
  for (int y = 0; y < src.Height(); ++y) {
    const uint8_t* in = src.Row(y);
    uint8_t* dst = out.Row(y);
    for (int x = 0; x < src.Width(); ++x) {
      const PaletteColor& c = src.palette[in[x]];
      const uint8_t rgba[4] = {c.r, c.g, c.b, c.a};
      // Copies only the first channels bytes of rgba, so RGB output drops alpha: for x = 2 with 3
      // channels the colour lands at byte offset 6.
      std::memcpy(dst + channels * static_cast<size_t>(x), rgba, channels);
    }
  }
  return out;
}

}  // namespace

// alphaChannel's -1 for no alpha is passed straight to the library, so it must equal the library's
// own constant.
static_assert(STBIR_ALPHA_CHANNEL_NONE == -1);

// Index of the alpha sample within one pixel: the second channel of gray+alpha, the fourth of
// RGBA.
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

std::pair<Image, Error> resizeImage(const Image& img, int w, int h) {
  static const Error& errorResize = Error::Constant("image: out of memory while resizing");
  // An empty source or a non-positive target fails with the size in the message, e.g. "image:
  // cannot resize to 0x5".
  if (img.Empty() || w <= 0 || h <= 0) {
    return {Image(),
            Error::New("image: cannot resize to " + std::to_string(w) + "x" + std::to_string(h))};
  }
  if (img.Type() == ColorType::kPaletted) {
    Image expanded = expandPalette(img);
    if (expanded.Empty()) return {Image(), errorResize};
    // Recurses at most once, since the expanded image is RGB or RGBA.
    return resizeImage(expanded, w, h);
  }
  Image out(w, h, img.Type(), img.Depth());
  if (out.Empty()) return {Image(), errorResize};
  const int channels = img.Channels();
  // Straight alpha: the library weights colours by alpha so transparent pixels do not bleed.
  int ok = 0;
  if (img.Depth() == 16) {
    // Rows are reinterpreted as 16-bit samples, while the strides stay in bytes.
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
  // The library returns 0 on failure.
  if (!ok) return {Image(), errorResize};
  return {std::move(out), Error()};
}

}  // namespace img
