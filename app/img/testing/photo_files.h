#pragma once
// The synthetic photo as a file of each format a result can have, made in memory with each
// format's own library. Header-only, so that any executable already linking img (and with it the
// JPEG library, spng, libwebp and libavif) can use it.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <avif/avif.h>
#include <gtest/gtest.h>
#include <spng.h>
#include <webp/encode.h>

#include "app/img/img.h"
#include "app/img/png_encode.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/photo.h"
#include "app/img/testing/spng.h"

namespace util::testing {

inline std::vector<uint8_t> PhotoJpeg(int width, int height, const EncodeOptions& options = {}) {
  return EncodeJpeg({width, height, 3, JCS_RGB, PhotoRgb(width, height)}, options);
}

// Non-interlaced, from PhotoRgb (kRGB) or PhotoRgba (kRGBA).
inline std::vector<uint8_t> PhotoPng(int width, int height, img::ColorType type) {
  const std::vector<uint8_t> samples =
      type == img::ColorType::kRGBA ? PhotoRgba(width, height) : PhotoRgb(width, height);
  img::Image image(width, height, type, 8);
  std::copy(samples.begin(), samples.end(), image.Bytes().begin());
  return img::PNGImageToBytes(image).first;
}

// Adam7: rows come pass by pass.
inline std::vector<uint8_t> PhotoInterlacedPng(int width, int height) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(width);
  ihdr.height = static_cast<uint32_t>(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  ihdr.interlace_method = SPNG_INTERLACE_ADAM7;
  spng_set_ihdr(ctx, &ihdr);
  return FinishSpngEncoder(ctx, PhotoRgb(width, height), SPNG_FMT_PNG);
}

enum class WebpKind { kLossy, kLossyAlpha, kLossless };

// Lossy at quality 80; with alpha, from PhotoRgba.
inline std::vector<uint8_t> PhotoWebp(int width, int height, WebpKind kind) {
  uint8_t* out = nullptr;
  size_t size = 0;
  if (kind == WebpKind::kLossyAlpha) {
    const std::vector<uint8_t> rgba = PhotoRgba(width, height);
    size = WebPEncodeRGBA(rgba.data(), width, height, width * 4, 80, &out);
  } else {
    const std::vector<uint8_t> rgb = PhotoRgb(width, height);
    size = kind == WebpKind::kLossy
               ? WebPEncodeRGB(rgb.data(), width, height, width * 3, 80, &out)
               : WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &out);
  }
  std::vector<uint8_t> webp(out, out + size);
  WebPFree(out);
  return webp;
}

struct AvifOptions {
  bool withAlpha = false;  // from PhotoRgba, alpha as a second item
  bool bt601 = false;      // BT.601 colour, as avifenc writes it; otherwise libavif's default
};

// A still AVIF the way avifenc writes one: 4:2:0 colour, at a fixed quantizer of 30.
inline std::vector<uint8_t> PhotoAvif(int width, int height, const AvifOptions& options = {}) {
  std::vector<uint8_t> samples =
      options.withAlpha ? PhotoRgba(width, height) : PhotoRgb(width, height);
  avifImage* image = avifImageCreate(width, height, 8, AVIF_PIXEL_FORMAT_YUV420);
  if (options.bt601) image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
  avifRGBImage pixels;
  avifRGBImageSetDefaults(&pixels, image);
  pixels.format = options.withAlpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  pixels.pixels = samples.data();
  pixels.rowBytes = width * (options.withAlpha ? 4 : 3);
  EXPECT_EQ(avifImageRGBToYUV(image, &pixels), AVIF_RESULT_OK);
  avifEncoder* encoder = avifEncoderCreate();
  encoder->speed = AVIF_SPEED_FASTEST;
  encoder->minQuantizer = encoder->maxQuantizer = 30;
  avifRWData out = AVIF_DATA_EMPTY;
  EXPECT_EQ(avifEncoderWrite(encoder, image, &out), AVIF_RESULT_OK);
  std::vector<uint8_t> avif(out.data, out.data + out.size);
  avifRWDataFree(&out);
  avifEncoderDestroy(encoder);
  avifImageDestroy(image);
  return avif;
}

}  // namespace util::testing
