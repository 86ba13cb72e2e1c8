#pragma once
// The JPEG decoder, through libjpeg: grey, RGB, and CMYK/YCCK converted to RGB. Internal to the
// image units.
#include <cstdint>
#include <utility>

#include "app/img/decode_config.h"
#include "app/img/decode_source.h"
#include "app/img/img.h"
#include "platform/errors.h"

namespace img {

// Reads the header into *config and, unless headerOnly, every pixel; images over maxPixels (or
// kMaxDecodeBytes) are refused with ErrImageTooLarge before any pixel is decoded. Library errors
// read "jpeg: " and the library's message.
std::pair<Image, Error> DecodeJpeg(Source& src, bool headerOnly, int64_t maxPixels,
                                   DecodeConfig* config);

}  // namespace img
