#pragma once
// A GIF of the synthetic photo, made with giflib itself. Header-only, so that any executable
// already linking giflib can use it.
#include <cstdint>
#include <vector>

#include <gif_lib.h>

#include "app/img/testing/photo.h"

namespace util::testing {

inline int appendGifBytes(GifFileType* gif, const GifByteType* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + size);
  return size;
}

// A 256-colour GIF of `frames` full-screen frames: the photo's red channel as palette indexes,
// shifted by 40 more in each frame after the first.
inline std::vector<uint8_t> PhotoGif(int width, int height, int frames = 1) {
  std::vector<uint8_t> out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, appendGifBytes, &err);
  GifColorType colours[256];
  for (int i = 0; i < 256; ++i) {
    colours[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i),
                  static_cast<GifByteType>(i * 7)};
  }
  ColorMapObject* map = GifMakeMapObject(256, colours);
  EGifPutScreenDesc(gif, width, height, 8, 0, map);
  const std::vector<uint8_t> rgb = PhotoRgb(width, height);
  std::vector<GifPixelType> row(static_cast<size_t>(width));
  for (int frame = 0; frame < frames; ++frame) {
    EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        row[static_cast<size_t>(x)] =
            static_cast<GifPixelType>(rgb[(static_cast<size_t>(y) * width + x) * 3] + frame * 40);
      }
      EGifPutLine(gif, row.data(), width);
    }
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

}  // namespace util::testing
