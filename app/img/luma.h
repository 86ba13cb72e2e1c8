#pragma once
// Luma planes of pictures, for the quality figure (SSIM) of a result against its original: the
// BT.601 luma of every pixel (Y = 0.299 R + 0.587 G + 0.114 B, full range), with alpha
// premultiplied so that colour hidden under transparent pixels, which encoders may change
// freely, counts for nothing. One byte a pixel: a 24 MP picture's plane is 24 MB, where its RGBA
// would be 96 MB.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/img/ssim.h"
#include "platform/errors.h"

namespace img {

// One picture's luma, width bytes a row. The buffer is a mapping with transparent huge pages
// where the kernel gives them: faulting in tens of megabytes of fresh 4 KiB pages one by one
// costs more than decoding into them. Move-only; Empty() when there is none.
class LumaPlane {
 public:
  LumaPlane() = default;
  LumaPlane(LumaPlane&& other) noexcept;
  LumaPlane& operator=(LumaPlane&& other) noexcept;
  LumaPlane(const LumaPlane&) = delete;
  LumaPlane& operator=(const LumaPlane&) = delete;
  ~LumaPlane();

  // An uninitialised plane; Empty() when the sides are not positive or there is no memory.
  static LumaPlane Allocate(int width, int height);

  bool Empty() const { return pixels_ == nullptr; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  uint8_t* Row(int y) { return pixels_ + static_cast<size_t>(width_) * static_cast<size_t>(y); }
  const uint8_t* Row(int y) const {
    return pixels_ + static_cast<size_t>(width_) * static_cast<size_t>(y);
  }
  LumaView View() const { return {pixels_, width_, height_, static_cast<size_t>(width_)}; }

 private:
  uint8_t* pixels_ = nullptr;
  size_t mappingBytes_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// BT.601 luma of one pixel, rounded, with libjpeg's weights (they sum to 1 exactly).
inline uint8_t LumaOf(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}
inline uint8_t LumaOf(uint8_t r, uint8_t g, uint8_t b, uint8_t alpha) {
  return static_cast<uint8_t>((LumaOf(r, g, b) * unsigned{alpha} + 127u) / 255u);
}

// Luma of RGBA pixels first, first + step, ... below width, from a full-width row (as an
// interlaced PNG pass fills it) into the same places of luma.
void LumaOfRgbaRow(const uint8_t* rgba, int first, int step, int width, uint8_t* luma);

class Image;

// The luma of a decoded 8-bit image (a GIF's paletted frame on its screen); empty for 16-bit
// samples or when there is no memory.
LumaPlane LumaOfImage(const Image& image);

// The luma of the picture at path (JPEG, PNG, GIF's first frame or a still WebP), decoded whole
// as VerifyResult decodes results, so that an original and its result are read alike. Errors: the
// file's or the decoder's; an empty plane without error when the format gives no luma here (a
// CMYK JPEG, an animated WebP).
std::pair<LumaPlane, Error> DecodeLuma(const std::string& path);

// The SSIM of a result, whose luma the result check gave, against the original at
// originalPath. None when there is no figure to give: no result luma, dimensions that differ (a
// resize), or an original that cannot be decoded.
std::optional<double> SsimAgainstOriginal(const std::string& originalPath, const LumaPlane& result);
// The same with the original's luma decoded beforehand (DecodeLuma): none when either plane is
// empty or their dimensions differ.
std::optional<double> SsimOfPlanes(const LumaPlane& original, const LumaPlane& result);

}  // namespace img
