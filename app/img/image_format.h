#pragma once
// The image formats the unit tells apart by their first bytes, and the names the public API gives
// them ("png", "jpg", "gif", "bmp"). WebP and AVIF name the results of conversions
// (result_check.h); the sniffers below never report them.
#include <cstdint>
#include <span>
#include <string_view>

namespace img {

enum class ImageFormat : uint8_t { kUnknown, kPng, kJpeg, kGif, kBmp, kWebp, kAvif };

// "png", "jpg", "gif", "bmp", "webp", "avif"; "" for kUnknown.
std::string_view imageFormatName(ImageFormat format);

// What the first four bytes of a file claim (fewer give kUnknown): a loose look that names even
// formats no decoder here reads (BMP).
ImageFormat sniffFormat(std::span<const uint8_t> head);

// The decoder to hand the bytes to, judged on up to eight of them: the whole PNG signature, a GIF
// version the decoder knows, a JPEG start of image. Never kBmp.
ImageFormat sniffDecodableFormat(std::span<const uint8_t> head);

}  // namespace img
