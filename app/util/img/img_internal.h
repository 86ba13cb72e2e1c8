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
#include "platform/fd.h"

namespace img {

// What a decoder learns from the header alone.
struct DecodeConfig {
  int width = 0;
  int height = 0;
  ColorType colorType = ColorType::kRGB;
  int depth = 8;
  bool interlaced = false;  // PNG only: Adam7 rows come pass by pass
};

struct DecodeConfigResult {
  DecodeConfig config;
  std::string format;  // "png", "jpg" or "gif", as DetectBytesFormat names them
  Error err;
};
// Reads only the header of the image at path: no pixel is decoded.
DecodeConfigResult readDecodeConfig(const std::string& path);
// The same for an open file, read from its start; the caller keeps the file.
DecodeConfigResult readDecodeConfig(std::FILE* file);

// Opens path for reading as every reader of the unit does: without waiting in open() (a FIFO
// would wait for a writer for ever), and refusing anything but a regular file (FIFO, socket,
// device, directory) with "open PATH: not a regular file (KIND)". Reads then block as usual.
std::pair<platform::UniqueFile, Error> openRegularFile(const std::string& path);

// The largest picture, in pixels, whose preview the path chosen for this header makes (see the
// limits in img.h).
int64_t thumbnailPixelLimit(const std::string& format, const DecodeConfig& config);

// MakeThumbnail and its three paths for a file opened by openRegularFile, each read from the
// file's start; the caller keeps the file.
std::pair<Image, Error> makeThumbnail(std::FILE* file);
std::pair<Image, Error> thumbnailByExif(std::FILE* file);
std::pair<Image, Error> thumbnailByEpeg(std::FILE* file);
std::pair<Image, Error> thumbnailByResize(std::FILE* file);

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
