#pragma once
// Decoding of PNG, JPEG and GIF (first frame) from an open file or from memory, whole, header
// only, or (PNG, see png_rows.h) a row at a time: the format is sniffed and the decoder of
// png_decode, jpeg_decode or gif_decode runs. Not part of the public API (img.h); tests and fuzz
// targets use it too.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/img/decode_config.h"
#include "app/img/image_format.h"
#include "app/img/img.h"
#include "app/img/png_rows.h"  // PngRows, for the readers of this header
#include "platform/errors.h"
#include "platform/fd.h"

namespace img {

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

}  // namespace img
