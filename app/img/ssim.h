#pragma once
// Structural similarity (SSIM) of two luma planes: how much of a picture's local structure a
// compressed result kept, 1 for identical pictures, lower as detail is lost or distorted.
//
// Windows are 8x8 with uniform weights, placed every 4 pixels across and down (each overlaps its
// neighbours by half), the shape fast SSIM implementations use: it needs only per-4x4-block sums,
// so the whole figure costs a few additions per pixel. Constants K1 = 0.01, K2 = 0.03, L = 255.
// The figure is the mean over all windows. A plane narrower or lower than one window is one
// window over the whole plane.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/errors.h"

namespace img {

// A read-only view of 8-bit luma samples, rows top to bottom, stride bytes apart.
struct LumaView {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;
};

// "SSIM_SIZE_MISMATCH": the two planes differ in width or height, or have none.
extern const Error& ErrSsimSizeMismatch;

// Mean SSIM of a against b (symmetric). Sides up to 65535 (larger planes are refused with
// ErrSsimSizeMismatch, as no picture here has them). Reads the planes only; safe to call from
// several threads at once.
std::pair<double, Error> Ssim(LumaView a, LumaView b);

}  // namespace img
