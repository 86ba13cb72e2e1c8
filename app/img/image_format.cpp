/*
 * Names image formats and tells them apart by their leading bytes: a loose sniffer for reporting a
 * file's format and a strict one for choosing a decoder.
 */
#include "app/img/image_format.h"

#include <cstring>

namespace img {

std::string_view imageFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng:
      return "png";
    case ImageFormat::kJpeg:
      return "jpg";
    case ImageFormat::kGif:
      return "gif";
    case ImageFormat::kBmp:
      return "bmp";
    case ImageFormat::kWebp:
      return "webp";
    case ImageFormat::kAvif:
      return "avif";
    case ImageFormat::kUnknown:
      break;
  }
  // kUnknown, and any value outside the enumerators, gives an empty name.
  return "";
}

ImageFormat sniffFormat(std::span<const uint8_t> head) {
  // Fewer than four bytes give kUnknown even when two would already mark a JPEG.
  if (head.size() < 4) return ImageFormat::kUnknown;
  if (head[0] == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G')
    return ImageFormat::kPng;
  if (head[0] == 0xFF && head[1] == 0xD8) return ImageFormat::kJpeg;
  // Only "GIF8" is checked, so any version letters after it still count as GIF.
  if (head[0] == 'G' && head[1] == 'I' && head[2] == 'F' && head[3] == '8')
    return ImageFormat::kGif;
  if (head[0] == 'B' && head[1] == 'M') return ImageFormat::kBmp;
  return ImageFormat::kUnknown;
}

ImageFormat sniffDecodableFormat(std::span<const uint8_t> head) {
  static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const size_t n = head.size();
  if (n >= 8 && std::memcmp(head.data(), kPngSignature, 8) == 0) return ImageFormat::kPng;
  if (n >= 2 && head[0] == 0xFF && head[1] == 0xD8) return ImageFormat::kJpeg;
  // Only these two versions pass, so "GIF88a" is kUnknown here though sniffFormat reports gif.
  if (n >= 6 &&
      (std::memcmp(head.data(), "GIF87a", 6) == 0 || std::memcmp(head.data(), "GIF89a", 6) == 0)) {
    return ImageFormat::kGif;
  }
  return ImageFormat::kUnknown;
}

}  // namespace img
