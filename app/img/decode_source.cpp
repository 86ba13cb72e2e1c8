/*
 * Byte access shared by the decoders, over an open file or a memory range, plus checks on header
 * values and palettes. Peek reads and then goes back to the start, so SniffSource can inspect up
 * to eight bytes before a decoder reads from the beginning.
 */
#include "app/img/decode_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace img {

size_t Source::Read(void* dst, size_t n) {
  if (file_ != nullptr) return std::fread(dst, 1, n, file_);
  // Clamped to the bytes left, so a read at the end copies nothing.
  n = std::min(n, bytes_.size() - pos_);
  if (n > 0) std::memcpy(dst, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

size_t Source::Peek(uint8_t* dst, size_t n) {
  size_t got = Read(dst, n);
  if (file_ != nullptr) {
    std::rewind(file_);
  } else {
    pos_ = 0;
  }
  return got;
}

ImageFormat SniffSource(Source& src) {
  uint8_t head[8] = {};
  const size_t n = src.Peek(head, sizeof head);
  return sniffDecodableFormat({head, n});
}

Error CheckDecodeSize(int64_t width, int64_t height, int64_t bytesPerPixel, int64_t maxPixels) {
  if (width <= 0 || height <= 0) return Error::New("image: zero width or height");
  if (width * height > maxPixels || width * height * bytesPerPixel > kMaxDecodeBytes) {
    return ErrImageTooLarge;
  }
  return Error();
}

void PadPalette(Image& image) {
  uint8_t maxIndex = 0;
  for (uint8_t v : std::as_const(image).Bytes()) maxIndex = std::max(maxIndex, v);
  // Three entries with a byte 5 in the pixels grow the table to six.
  if (image.palette.size() <= maxIndex) image.palette.resize(maxIndex + 1u, {0, 0, 0, 255});
}

}  // namespace img
