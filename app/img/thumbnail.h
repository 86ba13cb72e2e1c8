#pragma once
// The preview of a picture from a file opened by openRegularFile: the pixel limit its header
// allows, the path that makes it, and the box it is fitted into. The public entry points are in
// img.h; these take the open file so that every read comes from one descriptor.
#include <cstdint>
#include <cstdio>
#include <utility>

#include "app/img/image_format.h"
#include "app/img/img.h"
#include "app/img/img_decode.h"
#include "platform/errors.h"

namespace img {

// The largest picture, in pixels, whose preview the path chosen for this header makes (see the
// limits in img.h).
int64_t thumbnailPixelLimit(ImageFormat format, const DecodeConfig& config);

// MakeThumbnail on an open file, and its three paths (the camera's EXIF preview, a scaled JPEG
// decode, a full decode and resize), each read from the file's start; the caller keeps the file.
std::pair<Image, Error> makeThumbnailFromFile(std::FILE* file);
std::pair<Image, Error> thumbnailFromExifPreview(std::FILE* file);
std::pair<Image, Error> thumbnailByEpeg(std::FILE* file);
std::pair<Image, Error> thumbnailByResize(std::FILE* file);

struct Size {
  int width = 0;
  int height = 0;
};
// The size of an image of w x h fitted into the thumbnail box, never enlarged; each division drops
// its remainder and no side becomes 0.
Size fitThumbnailBox(int w, int h);

}  // namespace img
