#pragma once
// What the per-format decoders share: where the bytes come from and the limits on what they may
// decode. Internal to the image units.
#include <cstdint>
#include <cstdio>
#include <span>

#include "app/img/image_format.h"
#include "app/img/img.h"
#include "platform/errors.h"

namespace img {

// Decoded pixels may take at most this much memory; a small file declaring a huge image is
// refused on its header instead of reserving gigabytes.
constexpr int64_t kMaxDecodeBytes = int64_t{1} << 30;

// The bytes of an image: an open file read from its start, or a memory range.
class Source {
 public:
  explicit Source(std::FILE* file) : file_(file) {}
  explicit Source(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  std::FILE* File() const { return file_; }
  std::span<const uint8_t> Bytes() const { return bytes_; }

  // Up to n bytes into dst; fewer only at the end or on a read error.
  size_t Read(void* dst, size_t n);
  // The first bytes, leaving the source at its start again.
  size_t Peek(uint8_t* dst, size_t n);

 private:
  std::FILE* file_ = nullptr;
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// The format the first bytes of src say, as sniffDecodableFormat reads them; src stays at its
// start.
ImageFormat SniffSource(Source& src);

// "image: zero width or height", or ErrImageTooLarge over maxPixels or kMaxDecodeBytes.
Error CheckDecodeSize(int64_t width, int64_t height, int64_t bytesPerPixel, int64_t maxPixels);

// Palette indices beyond the colour table show as opaque black rather than reading past it.
void PadPalette(Image& image);

}  // namespace img
