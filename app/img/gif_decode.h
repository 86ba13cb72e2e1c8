#pragma once
// The GIF decoder, through giflib: the first frame, on its logical screen. Internal to the image
// units.
#include <cstdint>
#include <utility>

#include "app/img/decode_config.h"
#include "app/img/decode_source.h"
#include "app/img/img.h"
#include "platform/errors.h"

namespace img {

// Reads the screen's size into *config and, unless headerOnly, the first frame as a paletted
// image of the screen's size; screens or frames over maxPixels (or kMaxDecodeBytes) are refused
// with ErrImageTooLarge before any pixel is decoded.
std::pair<Image, Error> DecodeGif(Source& src, bool headerOnly, int64_t maxPixels,
                                  DecodeConfig* config);

}  // namespace img
