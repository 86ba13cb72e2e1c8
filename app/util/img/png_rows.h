#pragma once
// A PNG decoded one row at a time, for work that never needs the whole image in memory.
// Internal to the image unit.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "app/util/img/img_internal.h"
#include "platform/errors.h"

namespace img {

class PngRows {
 public:
  // Reads the header of the file from its start; the caller keeps the file open while the rows
  // are read. No reader and no error when the file is not a PNG; the full decoder's errors
  // otherwise, but not its size limit: only a row at a time is ever held.
  static std::pair<std::unique_ptr<PngRows>, Error> Open(std::FILE* file);
  ~PngRows();

  // The layout of every row: an Image row of this colour type and depth.
  const DecodeConfig& Config() const;
  // Adam7 rows come pass by pass; such files are read whole by the full decoder instead.
  bool Interlaced() const;
  // Paletted images: the colours with their tRNS alpha (may be fewer than the indices used).
  const std::vector<PaletteColor>& Palette() const;

  // Decodes the next row, top to bottom, into out (Config().width pixels). Non-interlaced only.
  Error Next(uint8_t* out);

 private:
  struct State;
  explicit PngRows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace img

namespace img {

// Index of the alpha sample within a pixel of the type, or -1 when it has none.
int alphaChannel(ColorType type);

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
