#pragma once
// GIFs made with giflib itself: the synthetic photo, or one frame placed on its screen.
// Header-only, so that any executable already linking giflib can use it.
#include <cstdint>
#include <functional>
#include <utility>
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

// Where the one frame of LayoutGif lies on its screen, and what it holds.
struct GifLayout {
  int screenWidth, screenHeight;
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  int transparent = NO_TRANSPARENT_COLOR;
  std::function<uint8_t(int x, int y)> index = [](int, int) { return uint8_t{1}; };
};

// A GIF of one frame placed as layout says, with four global colours: black, red, green, blue.
inline std::vector<uint8_t> LayoutGif(const GifLayout& layout) {
  std::vector<uint8_t> out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, appendGifBytes, &err);
  EGifSetGifVersion(gif, true);
  const GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifPutScreenDesc(gif, layout.screenWidth, layout.screenHeight, 8, 0, map);
  if (layout.transparent != NO_TRANSPARENT_COLOR) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = layout.transparent;
    GifByteType ext[4];
    size_t len = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
  }
  EGifPutImageDesc(gif, layout.left, layout.top, layout.width, layout.height, layout.interlace,
                   nullptr);
  std::vector<int> order;
  if (layout.interlace) {
    for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
      for (int y = start; y < layout.height; y += step) order.push_back(y);
    }
  } else {
    for (int y = 0; y < layout.height; ++y) order.push_back(y);
  }
  std::vector<GifPixelType> line(static_cast<size_t>(layout.width));
  for (int y : order) {
    for (int x = 0; x < layout.width; ++x) line[x] = layout.index(x, y);
    EGifPutLine(gif, line.data(), layout.width);
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

}  // namespace util::testing
