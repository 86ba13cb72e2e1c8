/*
 * Tests resizeImage on hand-filled images and ResizePNG end to end, from a JPEG file to a written
 * PNG file read back.
 */
#include "app/img/img_resize.h"

#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/img/img.h"
#include "app/img/img_decode.h"
#include "app/img/png_encode.h"
#include "app/img/testing/image_files.h"
#include "app/img/testing/jpeg.h"

namespace img {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using util::testing::FlatRgbJpeg;
using util::testing::HostOrder16;
using util::testing::ReadFileBytes;
using util::testing::Sample16;

class ResizeTest : public util::testing::ImageFilesTest {};

TEST(ResizeImage, KeepsFlatColoursAndDoesNotBleedTransparentOnes) {
  // Left half opaque white, right half fully transparent red: the red must not tint the result.
  Image img(40, 10, ColorType::kRGBA, 8);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 40; ++x) {
      const uint8_t px[4] = {255, uint8_t(x < 20 ? 255 : 0), uint8_t(x < 20 ? 255 : 0),
                             uint8_t(x < 20 ? 255 : 0)};
      std::memcpy(img.Row(y) + 4 * x, px, 4);
    }
  }
  // Shrinking 40 x 10 to 8 x 3 mixes the opaque and transparent halves only in the middle columns.
  // The test then expects the first column to stay fully opaque, the last column fully
  // transparent, and every visible pixel (alpha above 8) to stay white, showing that no red bled
  // in.
  auto [small, err] = resizeImage(img, 8, 3);
  ASSERT_FALSE(err);
  ASSERT_EQ(small.Width(), 8);
  ASSERT_EQ(small.Height(), 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 8; ++x) {
      const uint8_t* px = small.Row(y) + 4 * x;
      if (px[3] > 8) {
        EXPECT_GE(px[1], 250) << x << "," << y;  // still white where visible
        EXPECT_GE(px[2], 250) << x << "," << y;
      }
    }
    EXPECT_EQ(small.Row(y)[3], 255);
    EXPECT_EQ(small.Row(y)[4 * 7 + 3], 0);
  }

  // A flat 16-bit value with its lowest bit set, 0x8001, is resized to 20 x 4 and must survive
  // within 1, which an 8-bit round trip would lose. Depth must stay 16.
  Image gray16(9, 9, ColorType::kGray, 16);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 9; ++x) std::memcpy(gray16.Row(y) + 2 * x, HostOrder16({0x8001}).data(), 2);
  }
  auto [up, upErr] = resizeImage(gray16, 20, 4);
  ASSERT_FALSE(upErr);
  EXPECT_EQ(up.Depth(), 16);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 20; ++x) EXPECT_NEAR(Sample16(up, x, y, 0), 0x8001, 1);
  }
}

TEST_F(ResizeTest, ResizePNGWritesTheResizedFile) {
  std::string input = write("in.jpg", FlatRgbJpeg(64, 40));
  auto [image, err] = ResizePNG(input, path("out.png"), 30, 31);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(image.Width(), 30);
  EXPECT_EQ(image.Height(), 31);
  auto [back, backErr] = decodeImageBytes(ReadFileBytes(path("out.png")));
  ASSERT_FALSE(backErr) << backErr.Text();
  EXPECT_EQ(back.Width(), 30);
  EXPECT_EQ(back.Height(), 31);
  // FlatRgbJpeg's colour has red near 200, so the red sample of a central pixel is checked within
  // JPEG loss.
  EXPECT_NEAR(back.Row(15)[3 * 15], 200, 3);

  // An empty output path writes nothing: the directory still holds only in.jpg and out.png, hence
  // 2 entries.
  auto [noFile, noFileErr] = ResizePNG(input, "", 5, 5);
  EXPECT_FALSE(noFileErr);
  EXPECT_EQ(noFile.Width(), 5);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  // When decoding fails, no output file is created.
  auto [failed, failedErr] = ResizePNG(path("missing.png"), path("never.png"), 5, 5);
  EXPECT_TRUE(failedErr);
  EXPECT_FALSE(fs::exists(path("never.png")));
}

}  // namespace
}  // namespace img
