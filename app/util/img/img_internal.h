#pragma once
// What the unit's sources (and its tests, fuzz targets and benchmarks) share beyond the public
// header: the decoders, the resampler and the thumbnail fitting.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>

#include "app/util/img/img.h"
#include "platform/errors.h"

namespace img {

// What a decoder learns from the header alone.
struct DecodeConfig {
  int width = 0;
  int height = 0;
  ColorType colorType = ColorType::kRGB;
  int depth = 8;
};

struct DecodeConfigResult {
  DecodeConfig config;
  std::string format;  // "png", "jpg" or "gif", as DetectBytesFormat names them
  Error err;
};
// Reads only the header of the image at path: no pixel is decoded.
DecodeConfigResult readDecodeConfig(const std::string& path);

// Decodes the whole image at input (a GIF's first frame, on its logical screen).
std::pair<Image, Error> openImage(const std::string& input);
// Decodes the whole image in an open file, read from its start; the caller keeps the file.
std::pair<Image, Error> decodeImageFile(std::FILE* file);
// Decodes a whole image held in memory; images of more than maxPixels pixels are refused with
// ErrImageTooLarge before decoding.
std::pair<Image, Error> decodeImageBytes(std::span<const uint8_t> bytes,
                                         int64_t maxPixels = INT64_MAX);

// Resamples img to exactly w x h (aspect not kept) with the Mitchell-Netravali filter
// (B = C = 1/3). Paletted images come out as RGB or RGBA; other types keep type and depth.
// w and h must be positive. Fails only when memory runs out.
std::pair<Image, Error> resizeImage(const Image& img, int w, int h);

struct Size {
  int width = 0;
  int height = 0;
};
// The size of an image of w x h fitted into the thumbnail box, never enlarged; each division drops
// its remainder and no side becomes 0.
Size fitThumbnailBox(int w, int h);

}  // namespace img
