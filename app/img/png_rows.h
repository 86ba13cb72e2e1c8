#pragma once
// A PNG read a row at a time, through libspng. Internal to the image units.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "app/img/decode_config.h"
#include "app/img/img.h"
#include "platform/errors.h"

namespace img {

// A PNG decoded one row at a time, for work that never needs the whole image in memory.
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
