#pragma once
// What a decoder learns from an image's header alone. Internal to the image units.
#include "app/img/img.h"

namespace img {

struct DecodeConfig {
  int width = 0;
  int height = 0;
  ColorType colorType = ColorType::kRGB;
  int depth = 8;
  bool interlaced = false;  // PNG only: Adam7 rows come pass by pass
};

}  // namespace img
