#pragma once
// Decoding of PNG, JPEG and GIF (first frame) from an open file or from memory, whole, header
// only, or (PNG) a row at a time. Not part of the public API (img.h); tests and fuzz targets use
// it too.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/img/image_format.h"
#include "app/img/img.h"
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
  ImageFormat format = ImageFormat::kUnknown;  // kPng, kJpeg or kGif; kUnknown with an error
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

// Decodes the whole image at input (a GIF's first frame, on its logical screen).
std::pair<Image, Error> openImage(const std::string& input);
// Decodes the whole image in an open file, read from its start; the caller keeps the file.
std::pair<Image, Error> decodeImageFile(std::FILE* file);
// Decodes a whole image held in memory; images of more than maxPixels pixels are refused with
// ErrImageTooLarge before decoding.
std::pair<Image, Error> decodeImageBytes(std::span<const uint8_t> bytes,
                                         int64_t maxPixels = INT64_MAX);

// A PNG decoded one row at a time, for work that never needs the whole image in memory.
class PngRows {
 public:
  // Reads the header of the file from its start; the caller keeps the file open while the rows
  // are read. No reader and no error when the file is not a PNG; the full decoder's errors
  // otherwise, but not its size limit: only a row at a time is ever held.
  static std::pair<std::unique_ptr<PngRows>, Error> Open(std::FILE* file);
  ~PngRows();

  // The layout of every row: an Image row of this colour type and depth.
  const DecodeConfig& Config() const;
  // Adam7 rows come pass by pass; such files are read whole by the full decoder instead.
  bool Interlaced() const;
  // Paletted images: the colours with their tRNS alpha (may be fewer than the indices used).
  const std::vector<PaletteColor>& Palette() const;

  // Decodes the next row, top to bottom, into out (Config().width pixels). Non-interlaced only.
  Error Next(uint8_t* out);

 private:
  struct State;
  explicit PngRows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace img
