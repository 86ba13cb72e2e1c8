#pragma once
// PNG encoding of decoded images.
#include <cstdint>
#include <utility>
#include <vector>

#include "app/img/img.h"
#include "platform/errors.h"

namespace img {

// The PNG file of img at zlib level 6, in the colour type that keeps every pixel exactly: gray,
// RGB or palette as stored, 16-bit samples as 16-bit, alpha dropped only when fully opaque, a
// palette's alpha as a tRNS chunk. Returns no bytes and the error when encoding fails.
std::pair<std::vector<uint8_t>, Error> PNGImageToBytes(const Image& img);

}  // namespace img
