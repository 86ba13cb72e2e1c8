#pragma once
// The whole-image PNG decoder, through libspng. Internal to the image units.
#include <cstdint>
#include <utility>

#include "app/img/decode_config.h"
#include "app/img/decode_source.h"
#include "app/img/img.h"
#include "platform/errors.h"

namespace img {

// Reads the header into *config and, unless headerOnly, every pixel; images over maxPixels (or
// kMaxDecodeBytes) are refused with ErrImageTooLarge before any pixel is decoded.
std::pair<Image, Error> DecodePng(Source& src, bool headerOnly, int64_t maxPixels,
                                  DecodeConfig* config);

}  // namespace img
