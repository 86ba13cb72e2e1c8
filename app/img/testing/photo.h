#pragma once
// A synthetic photo for tests and benchmarks: smooth gradients and soft waves under sensor-like
// grain, so that it compresses, scales and decodes like a camera picture.
#include <cstdint>
#include <vector>

namespace util::testing {

// Paints RGB rows of a width x height photo. Any row can be asked for in any order, always the
// same for the same seed, so a picture of hundreds of megapixels is made a row at a time.
// Immutable once made; safe to share across threads.
class PhotoPainter {
 public:
  // grain: the spread of the per-pixel noise, shared by the three channels like a sensor's
  // luminance noise, so colour stays smooth.
  PhotoPainter(int width, int height, unsigned seed = 0, int grain = 13);

  int width() const { return width_; }
  int height() const { return height_; }
  // Writes row y, width * 3 samples, into rgb.
  void Row(int y, uint8_t* rgb) const;

 private:
  int width_, height_;
  unsigned seed_;
  int grain_;
  std::vector<float> columnWave_;  // per column, so a row costs no trigonometry
};

// The whole photo as RGB rows.
std::vector<uint8_t> PhotoRgb(int width, int height, unsigned seed = 0, int grain = 13);

// The photo as RGBA rows, with an alpha that varies from pixel to pixel (3 x the pixel's index,
// modulo 251).
std::vector<uint8_t> PhotoRgba(int width, int height);

}  // namespace util::testing
