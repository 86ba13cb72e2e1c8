#pragma once
// Thumbnails of large PNGs resampled row by row as the rows are decoded, so the whole image is
// never in memory. Not part of the public API (img.h).
#include <cstdio>

#include "app/img/img.h"
#include "platform/errors.h"

namespace img {

// What streamPngThumbnail did with a file.
struct StreamedThumbnail {
  bool handled = false;       // false: not a PNG it streams; nothing was decided
  bool decodeFailed = false;  // err came from the decoder (the caller reports "decode failed")
  Image image;
  Error err;
};

// The thumbnail of a non-interlaced PNG larger than the thumbnail box, resampled from its rows
// as they are decoded into the box with the filter and arithmetic of resizeImage, so the whole
// image is never in memory. Other files (interlaced, fitting the box, not PNG) are not handled.
StreamedThumbnail streamPngThumbnail(std::FILE* file);

}  // namespace img
