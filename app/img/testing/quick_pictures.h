#pragma once
// Small JPEG and PNG files for the tests that run the real encoders on whole files: large enough
// for the tools to gain on them, small enough that each run takes a moment. Header-only, so that
// any executable already linking img and the JPEG library can use it.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/img/img.h"
#include "app/img/png_encode.h"
#include "app/img/testing/jpeg.h"

namespace util::testing {

// 48 x 48 pixels of noise at quality 95: the encoders always find something to drop.
inline std::string QuickJpeg() {
  std::vector<uint8_t> bytes = EncodeJpeg(Noise(48, 48), {.quality = 95});
  return std::string(bytes.begin(), bytes.end());
}

// A gradient with grain: true colour that deflate keeps large and a palette makes small.
inline std::string QuickPng() {
  img::Image image(64, 64, img::ColorType::kRGB, 8);
  std::mt19937 rng(3);
  for (int y = 0; y < 64; ++y) {
    uint8_t* row = image.Row(y);
    for (int x = 0; x < 64; ++x) {
      row[x * 3] = static_cast<uint8_t>(x * 3 + rng() % 16);
      row[x * 3 + 1] = static_cast<uint8_t>(y * 3 + rng() % 16);
      row[x * 3 + 2] = static_cast<uint8_t>((x + y) * 2 + rng() % 16);
    }
  }
  auto [bytes, err] = img::PNGImageToBytes(image);
  EXPECT_FALSE(err);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace util::testing
