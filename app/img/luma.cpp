/*
 * Builds one-byte-a-pixel luma planes in anonymous memory mappings and compares them by SSIM.
 * LumaPlane owns its mapping: a move hands it over and leaves the source empty, and the destructor
 * unmaps it. LumaOfImage and DecodeLuma fill a plane from a decoded image or from a file.
 * SsimAgainstOriginal checks the original's header dimensions before decoding it, then hands both
 * planes to SsimOfPlanes.
 */
#include "app/img/luma.h"

#include <sys/mman.h>

#include <utility>

#include "app/img/img.h"
#include "app/img/img_decode.h"
#include "app/img/result_check.h"

namespace img {

// Takes other's mapping and sizes, leaving other empty so that its destructor unmaps nothing.
LumaPlane::LumaPlane(LumaPlane&& other) noexcept
    : pixels_(std::exchange(other.pixels_, nullptr)),
      mappingBytes_(std::exchange(other.mappingBytes_, 0)),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)) {}

LumaPlane& LumaPlane::operator=(LumaPlane&& other) noexcept {
  if (this != &other) {
    // The old mapping moves into gone, whose destructor unmaps it when this block ends, after
    // other's fields are taken.
    LumaPlane gone(std::move(*this));
    pixels_ = std::exchange(other.pixels_, nullptr);
    mappingBytes_ = std::exchange(other.mappingBytes_, 0);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
  }
  return *this;
}

LumaPlane::~LumaPlane() {
  // mappingBytes_ is the rounded size mmap was given, which munmap needs.
  if (pixels_ != nullptr) ::munmap(pixels_, mappingBytes_);
}

LumaPlane LumaPlane::Allocate(int width, int height) {
  constexpr int64_t kMaxSide = 65535;
  // Sides outside 1..65535 give an empty plane; the cap keeps width × height below 2^32.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return {};
  constexpr size_t kHugePage = size_t{2} << 20;
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Rounded up to whole 2 MiB huge pages: a 4000 × 3000 plane of 12,000,000 bytes maps 6 ×
  // 2,097,152 = 12,582,912.
  const size_t mappingBytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* mapping =
      ::mmap(nullptr, mappingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed mapping gives an empty plane, just as bad sizes do.
  if (mapping == MAP_FAILED) return {};
  (void)::madvise(mapping, mappingBytes, MADV_HUGEPAGE);  // advice only: small pages work the same
  LumaPlane plane;
  plane.pixels_ = static_cast<uint8_t*>(mapping);
  plane.mappingBytes_ = mappingBytes;
  plane.width_ = width;
  plane.height_ = height;
  return plane;
}

void LumaOfRgbaRow(const uint8_t* rgba, int first, int step, int width, uint8_t* luma) {
  for (int x = first; x < width; x += step) {
    // Four bytes a pixel; only columns first, first + step, ... are written, and the other bytes
    // of luma keep what they held.
    const uint8_t* p = rgba + 4 * static_cast<size_t>(x);
    luma[x] = LumaOf(p[0], p[1], p[2], p[3]);
  }
}

LumaPlane LumaOfImage(const Image& image) {
  // Only 8-bit samples; 16-bit images give an empty plane.
  if (image.Empty() || image.Depth() != 8) return {};
  LumaPlane plane = LumaPlane::Allocate(image.Width(), image.Height());
  if (plane.Empty()) return {};
  for (int y = 0; y < image.Height(); ++y) {
    const uint8_t* in = image.Row(y);
    uint8_t* out = plane.Row(y);
    for (int x = 0; x < image.Width(); ++x) {
      switch (image.Type()) {
        case ColorType::kGray:
          out[x] = in[x];
          break;
        case ColorType::kGrayAlpha:
          // Gray premultiplied by alpha, rounded: gray 200 at alpha 128 gives (25600 + 127) / 255
          // = 100.
          out[x] = static_cast<uint8_t>((in[2 * x] * unsigned{in[2 * x + 1]} + 127u) / 255u);
          break;
        case ColorType::kRGB:
          out[x] = LumaOf(in[3 * x], in[3 * x + 1], in[3 * x + 2]);
          break;
        case ColorType::kRGBA:
          out[x] = LumaOf(in[4 * x], in[4 * x + 1], in[4 * x + 2], in[4 * x + 3]);
          break;
        case ColorType::kPaletted: {
          // A palette index with no colour discards the whole plane: the partial one is unmapped
          // on return and the result is empty.
          if (in[x] >= image.palette.size()) return {};
          const PaletteColor& c = image.palette[in[x]];
          out[x] = LumaOf(c.r, c.g, c.b, c.a);
          break;
        }
      }
    }
  }
  return plane;
}

std::pair<LumaPlane, Error> DecodeLuma(const std::string& path) {
  constexpr int64_t kAnySide = 65535;
  LumaPlane plane;
  Error err =
      DecodeWhole(path, ExpectedResult::Within(ImageFormat::kUnknown, kAnySide, kAnySide), &plane);
  return {std::move(plane), err};
}

std::optional<double> SsimAgainstOriginal(const std::string& originalPath,
                                          const LumaPlane& result) {
  if (result.Empty()) return std::nullopt;
  // The header first: a resized result costs no decode of its original.
  DecodeConfigResult header = readDecodeConfig(originalPath);
  // A failed header read or different sides gives none before any decode.
  if (header.err || header.config.width != result.Width() ||
      header.config.height != result.Height()) {
    return std::nullopt;
  }
  auto [original, err] = DecodeLuma(originalPath);
  // A decode error gives none; an empty plane without error reaches SsimOfPlanes, which gives none
  // for it.
  if (err) return std::nullopt;
  return SsimOfPlanes(original, result);
}

std::optional<double> SsimOfPlanes(const LumaPlane& original, const LumaPlane& result) {
  if (original.Empty() || result.Empty()) return std::nullopt;
  auto [ssim, err] = Ssim(original.View(), result.View());
  // An error from Ssim gives none rather than a figure.
  if (err) return std::nullopt;
  return ssim;
}

}  // namespace img
