/*
 * Tests PNGImageToBytes on small images of each colour type. Each test checks the bit depth and
 * colour type written to the header, decodes the file back with decodeImageBytes and compares the
 * samples. One test inflates the IDAT data with zlib to check byte order, and one checks refused
 * inputs.
 */
#include "app/img/png_encode.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "app/img/img_decode.h"
#include "app/img/testing/image_files.h"

namespace img {
namespace {

using Bytes = std::vector<uint8_t>;
using util::testing::HostOrder16;
using util::testing::PixelBytes;
using util::testing::SampleAt;

// Flags a test failure when the given bytes do not match the image's byte size.
Image makeImage(int width, int height, ColorType type, int depth, const Bytes& pixels) {
  Image image(width, height, type, depth);
  EXPECT_EQ(pixels.size(), image.ByteSize());
  std::copy(pixels.begin(), pixels.end(), image.Bytes().begin());
  return image;
}

TEST(PNGImageToBytes, RoundTripKeepsEveryPixel) {
  struct Case {
    const char* name;
    Image image;
    uint8_t wantColorType;  // in the PNG header
    uint8_t wantDepth;
  };
  // Three colours fit 2-bit indices. Colours 0 and 1 are not opaque, so their alpha must survive
  // through tRNS.
  Image paletted = makeImage(3, 1, ColorType::kPaletted, 8, {0, 2, 1});
  paletted.palette = {{255, 0, 0, 0}, {0, 255, 0, 128}, {0, 0, 255, 255}};
  // 17 colours is one more than 4-bit indices reach, so the file must use 8-bit indices.
  Image bigPalette = makeImage(17, 1, ColorType::kPaletted, 8,
                               {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  for (int i = 0; i < 17; ++i) bigPalette.palette.push_back({uint8_t(i), uint8_t(2 * i), 0, 255});
  Case cases[] = {
      {"gray", makeImage(2, 2, ColorType::kGray, 8, {0, 50, 200, 255}), 0, 8},
      {"gray+alpha", makeImage(2, 1, ColorType::kGrayAlpha, 8, {10, 0, 20, 255}), 4, 8},
      {"opaque gray+alpha becomes gray",
       makeImage(2, 1, ColorType::kGrayAlpha, 8, {10, 255, 20, 255}), 0, 8},
      {"RGB", makeImage(1, 2, ColorType::kRGB, 8, {1, 2, 3, 4, 5, 6}), 2, 8},
      {"RGBA", makeImage(1, 1, ColorType::kRGBA, 8, {1, 2, 3, 4}), 6, 8},
      {"palette with tRNS, 2-bit", std::move(paletted), 3, 2},
      {"palette of 17 colours, 8-bit", std::move(bigPalette), 3, 8},
      {"gray 16-bit", makeImage(2, 1, ColorType::kGray, 16, HostOrder16({0x1234, 0xFFFE})), 0, 16},
      {"RGBA 16-bit",
       makeImage(1, 1, ColorType::kRGBA, 16, HostOrder16({1, 0x100, 0xFFFF, 0x7FFF})), 6, 16},
      {"opaque RGBA 16-bit becomes RGB",
       makeImage(1, 1, ColorType::kRGBA, 16, HostOrder16({1, 2, 3, 0xFFFF})), 2, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [png, err] = PNGImageToBytes(c.image);
    ASSERT_FALSE(err) << err.Text();
    // Bytes 24 and 25 are the IHDR bit depth and colour type: 8 signature bytes are followed by
    // the chunk's length, type, width and height, 4 bytes each. The PNG colour types are 0 gray, 2
    // RGB, 3 palette, 4 gray+alpha and 6 RGBA.
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png[24], c.wantDepth);
    EXPECT_EQ(png[25], c.wantColorType);
    auto [back, backErr] = decodeImageBytes(png);
    ASSERT_FALSE(backErr) << backErr.Text();
    ASSERT_EQ(back.Width(), c.image.Width());
    ASSERT_EQ(back.Height(), c.image.Height());
    EXPECT_EQ(back.Depth(), c.image.Depth());
    // Paletted files decode back as indices plus a palette, so both are compared whole, alpha
    // included.
    if (c.image.Type() == ColorType::kPaletted) {
      EXPECT_EQ(PixelBytes(back), PixelBytes(c.image));
      EXPECT_EQ(back.palette, c.image.palette);
    } else {
      // An opaque alpha channel may be left out; every other sample must come back unchanged.
      ASSERT_LE(back.Channels(), c.image.Channels());
      for (int y = 0; y < c.image.Height(); ++y) {
        for (int x = 0; x < c.image.Width(); ++x) {
          // Walking only the decoded channels skips an alpha that the encoder dropped.
          for (int ch = 0; ch < back.Channels(); ++ch) {
            EXPECT_EQ(SampleAt(back, x, y, ch), SampleAt(c.image, x, y, ch)) << x << "," << y;
          }
        }
      }
    }
  }
}

// The samples of a 16-bit file are big-endian whatever the host: inflate the pixel data by hand.
TEST(PNGImageToBytes, Writes16BitSamplesBigEndian) {
  auto [png, err] = PNGImageToBytes(makeImage(1, 1, ColorType::kGray, 16, HostOrder16({0x1234})));
  ASSERT_FALSE(err) << err.Text();
  // The pixel data is located by its chunk type; the chunk's 4-byte big-endian length sits just
  // before it.
  const Bytes idat = {'I', 'D', 'A', 'T'};
  auto at = std::search(png.begin(), png.end(), idat.begin(), idat.end());
  ASSERT_NE(at, png.end());
  const size_t start = static_cast<size_t>(at - png.begin());
  const uint32_t length = uint32_t{png[start - 4]} << 24 | uint32_t{png[start - 3]} << 16 |
                          uint32_t{png[start - 2]} << 8 | png[start - 1];
  Bytes raw(16);
  uLongf rawSize = raw.size();
  // A 1×1 16-bit gray image inflates to 3 bytes. The first of them is expected to be filter type
  // 0.
  ASSERT_EQ(uncompress(raw.data(), &rawSize, png.data() + start + 4, length), Z_OK);
  raw.resize(rawSize);
  EXPECT_EQ(raw, (Bytes{0, 0x12, 0x34}));  // filter byte, then the sample
}

TEST(PNGImageToBytes, RefusesWhatPngCannotHold) {
  // The Error is truthy on failure: here for an empty Image and for a paletted image without a
  // palette.
  EXPECT_TRUE(PNGImageToBytes(Image()).second);
  Image noPalette = makeImage(1, 1, ColorType::kPaletted, 8, {0});
  EXPECT_TRUE(PNGImageToBytes(noPalette).second);
}

}  // namespace
}  // namespace img
