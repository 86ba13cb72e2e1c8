/*
 * Paints a repeatable synthetic RGB picture from a horizontal ramp, slow sine and cosine waves and
 * per-pixel hashed grain. The constructor fills the column-wave table once. After that, Row paints
 * any row on its own from width, height, seed and grain. PhotoRgb calls Row for each row into one
 * buffer, and PhotoRgba widens that buffer to four channels.
 */
#include "app/img/testing/photo.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace util::testing {
namespace {

constexpr float kTwoPi = 6.2831853f;

float columnWave(int x, unsigned seed) {
  return 40.0f * std::sin(static_cast<float>(x + seed * 97) * kTwoPi / 1700.0f);
}
float rowWave(int y) { return 35.0f * std::cos(static_cast<float>(y) * kTwoPi / 1300.0f); }

uint8_t clampToByte(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// Grain from a hash of the position, not a generator's sequence, so rows need no order.
int grainAt(int x, int y, unsigned seed, int spread) {
  uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
               (seed + 1) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  // The grain is centred on zero. For a spread of 13, h % 13 gives 0..12, and subtracting 6 gives
  // -6..6. A spread of 1 always gives 0.
  return static_cast<int>(h % static_cast<uint32_t>(spread)) - spread / 2;
}

}  // namespace

PhotoPainter::PhotoPainter(int width, int height, unsigned seed, int grain)
    : width_(width), height_(height), seed_(seed), grain_(std::max(1, grain)), columnWave_(width) {
  for (int x = 0; x < width; ++x) columnWave_[x] = columnWave(x, seed);
}

void PhotoPainter::Row(int y, uint8_t* rgb) const {
  const float wave = rowWave(y);
  // The blue channel's wave runs twice as fast and wraps at the height. For a height of 200 and y
  // = 150, it uses row 300 % 200 = 100.
  const float blueWave = rowWave((y * 2) % std::max(1, height_));
  for (int x = 0; x < width_; ++x) {
    // Runs from 60 at x = 0 to nearly 180 at the right edge, before the waves are added.
    const float base = 60.0f + 120.0f * x / width_ + wave + columnWave_[x];
    const float noise = static_cast<float>(grainAt(x, y, seed_, grain_));
    uint8_t* px = rgb + static_cast<size_t>(x) * 3;
    px[0] = clampToByte(base + 30.0f * y / height_ + noise);
    // Green reads the column wave three times faster, wrapped at the width, so its pattern differs
    // from red's.
    px[1] = clampToByte(base * 0.8f + columnWave_[(static_cast<size_t>(x) * 3) % width_] + noise);
    px[2] = clampToByte(200.0f - base * 0.6f + blueWave + noise);
  }
}

std::vector<uint8_t> PhotoRgb(int width, int height, unsigned seed, int grain) {
  const PhotoPainter painter(width, height, seed, grain);
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) painter.Row(y, rgb.data() + static_cast<size_t>(y) * width * 3);
  return rgb;
}

std::vector<uint8_t> PhotoRgba(int width, int height) {
  const std::vector<uint8_t> rgb = PhotoRgb(width, height);
  std::vector<uint8_t> rgba;
  rgba.reserve(rgb.size() / 3 * 4);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], static_cast<uint8_t>(i % 251)});
  }
  return rgba;
}

}  // namespace util::testing
