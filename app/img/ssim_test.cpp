/*
 * Checks Ssim on planes built here from a synthetic photo's luma. Identical planes must score
 * exactly 1, while shifted, blurred and noisy copies must land in set ranges. The figure must fall
 * as noise grows, stride padding must be ignored, and mismatched or oversized planes must be
 * refused. Plane holds tightly packed rows, and mapped derives each damaged copy sample by sample
 * from edge-clamped reads of the source.
 */
#include "app/img/ssim.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "app/img/luma.h"
#include "app/img/testing/photo.h"

namespace img {
namespace {

// A plane of luma samples made in the test, and the ways a result may differ from it.
struct Plane {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  // The stride equals the width because pixels holds rows with no padding between them.
  LumaView view() const { return {pixels.data(), width, height, static_cast<size_t>(width)}; }
  // Coordinates are clamped to the plane, so a neighbour beyond an edge repeats the edge sample;
  // shiftedRight and boxBlurred rely on this at the borders.
  uint8_t at(int x, int y) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return pixels[static_cast<size_t>(y) * width + x];
  }
};

Plane photoLuma(int width, int height) {
  Plane p{width, height, std::vector<uint8_t>(size_t(width) * height)};
  const std::vector<uint8_t> rgb = util::testing::PhotoRgb(width, height);
  for (size_t i = 0; i < p.pixels.size(); ++i) {
    p.pixels[i] = LumaOf(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  }
  return p;
}

// Calls pixel once per sample in row order, so withNoise draws from its generator in the same
// sequence on every run.
template <typename F>
Plane mapped(const Plane& from, F pixel) {
  Plane p{from.width, from.height, std::vector<uint8_t>(from.pixels.size())};
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) p.pixels[size_t(y) * p.width + x] = pixel(x, y);
  }
  return p;
}

Plane shiftedRight(const Plane& p) {
  // Column 0 repeats its own sample, since at clamps x - 1 = -1 to 0.
  return mapped(p, [&](int x, int y) { return p.at(x - 1, y); });
}

Plane boxBlurred(const Plane& p) {
  return mapped(p, [&](int x, int y) {
    int sum = 0;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) sum += p.at(x + dx, y + dy);
    }
    // Adding 4 before dividing by 9 rounds to nearest: a sum of 13 gives 17 / 9 = 1, a sum of 14
    // gives 18 / 9 = 2.
    return static_cast<uint8_t>((sum + 4) / 9);
  });
}

Plane withNoise(const Plane& p, int spread) {
  // The fixed seed makes the noise, and so the expected ranges, the same on every run.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-spread, spread);
  return mapped(p, [&](int x, int y) {
    // Clamping keeps a noisy sample within 0 to 255 instead of letting the uint8_t cast wrap it.
    return static_cast<uint8_t>(std::clamp(p.at(x, y) + noise(random), 0, 255));
  });
}

Plane flat(int width, int height, uint8_t level) {
  return {width, height, std::vector<uint8_t>(size_t(width) * height, level)};
}

TEST(Ssim, KnownPairs) {
  const Plane photo = photoLuma(256, 192);
  // Five pixels is narrower than one 8-pixel window, so Ssim scores this plane as a single
  // whole-plane window.
  const Plane tiny = photoLuma(5, 30);
  struct Case {
    const char* name;
    Plane a, b;
    double low, high;  // inclusive
  };
  const Case cases[] = {
      {"identical photo", photo, photo, 1, 1},
      {"identical flat grey", flat(64, 48, 128), flat(64, 48, 128), 1, 1},
      {"identical, narrower than a window", tiny, tiny, 1, 1},
      // The grain of the photo does not line up any more; its shapes do.
      {"shifted by a pixel", photo, shiftedRight(photo), 0.6, 0.8},
      {"blurred 3x3", photo, boxBlurred(photo), 0.75, 0.9},
      {"light noise", photo, withNoise(photo, 2), 0.95, 0.995},
      {"heavy noise", photo, withNoise(photo, 40), 0.05, 0.4},
      // Same structure (none), another brightness: only the luminance term falls, to
      // (2 * 100 * 140 + C1) / (100^2 + 140^2 + C1) = 0.94596.
      {"flat, another level", flat(64, 48, 100), flat(64, 48, 140), 0.9459, 0.9460},
      {"flat black against white", flat(64, 48, 0), flat(64, 48, 255), 0, 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ssim, err] = Ssim(c.a.view(), c.b.view());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_GE(ssim, c.low);
    EXPECT_LE(ssim, c.high);
    // Swapping the planes only swaps terms that Ssim combines symmetrically, so exact equality is
    // expected.
    auto [reversed, reversedErr] = Ssim(c.b.view(), c.a.view());
    EXPECT_EQ(ssim, reversed) << "not symmetric";
  }
}

// A small loss must cost less than a large one: the figure orders results.
TEST(Ssim, FallsAsDamageGrows) {
  const Plane photo = photoLuma(200, 120);
  // Starting at 1 means even spread-1 noise must score below 1.
  double previous = 1;
  for (int spread : {1, 4, 12, 30}) {
    auto [ssim, err] = Ssim(photo.view(), withNoise(photo, spread).view());
    ASSERT_FALSE(err);
    EXPECT_LT(ssim, previous) << "noise spread " << spread;
    previous = ssim;
  }
}

// Only the plane's own pixels count, not what lies beyond its width in a wider buffer.
TEST(Ssim, HonoursStride) {
  const Plane photo = photoLuma(64, 40);
  // Rows of 80 bytes leave 16 bytes after each 64-pixel row; column 70 gets a row-dependent value,
  // so reading past the width would move the figure off 1.
  std::vector<uint8_t> padded(size_t(80) * 40, 0);
  for (int y = 0; y < 40; ++y) {
    std::copy_n(photo.pixels.begin() + y * 64, 64, padded.begin() + y * 80);
    padded[size_t(y) * 80 + 70] = static_cast<uint8_t>(y * 5);  // noise outside the picture
  }
  auto [ssim, err] = Ssim(photo.view(), LumaView{padded.data(), 64, 40, 80});
  ASSERT_FALSE(err);
  EXPECT_EQ(ssim, 1);
}

TEST(Ssim, RefusesPlanesThatDoNotMatch) {
  const Plane a = flat(64, 48, 9);
  const Plane wider = flat(65, 48, 9);
  const Plane taller = flat(64, 49, 9);
  struct Case {
    const char* name;
    LumaView a, b;
  };
  // The last case claims 70000 pixels over a 3072-byte buffer; the side limit refuses it before
  // anything is read.
  const Case cases[] = {
      {"wider", a.view(), wider.view()},
      {"taller", a.view(), taller.view()},
      {"empty", LumaView{}, LumaView{}},
      {"no pixels", LumaView{nullptr, 64, 48, 64}, a.view()},
      {"beyond any picture", LumaView{a.pixels.data(), 70000, 1, 70000},
       LumaView{a.pixels.data(), 70000, 1, 70000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the error is compared; the figure returned with it is 0.
    EXPECT_EQ(Ssim(c.a, c.b).second, ErrSsimSizeMismatch);
  }
}

}  // namespace
}  // namespace img
