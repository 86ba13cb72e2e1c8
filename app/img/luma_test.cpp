#include "app/img/luma.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <avif/avif.h>
#include <gtest/gtest.h>
#include <webp/decode.h>

#include "app/img/img.h"
#include "app/img/result_check.h"
#include "app/img/testing/gif.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/photo.h"
#include "app/img/testing/photo_files.h"
#include "app/img/testing/spng.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

namespace img {
namespace {

using Bytes = std::vector<uint8_t>;
using util::testing::PhotoAvif;
using util::testing::PhotoInterlacedPng;
using util::testing::PhotoPng;
using util::testing::PhotoWebp;
using util::testing::WebpKind;

constexpr int kWidth = 120, kHeight = 90;

const Bytes& photoRgb() {
  static const Bytes kRgb = util::testing::PhotoRgb(kWidth, kHeight);
  return kRgb;
}

// The expected luma of every pixel, from samples of `channels` bytes a pixel.
Bytes lumaOfSamples(const uint8_t* samples, int channels) {
  Bytes luma(size_t{kWidth} * kHeight);
  for (size_t i = 0; i < luma.size(); ++i) {
    const uint8_t* p = samples + i * channels;
    luma[i] = channels == 4 ? LumaOf(p[0], p[1], p[2], p[3]) : LumaOf(p[0], p[1], p[2]);
  }
  return luma;
}

const Bytes& photoRgba() {
  static const Bytes kRgba = util::testing::PhotoRgba(kWidth, kHeight);
  return kRgba;
}

// PhotoGif's palette: index i is (i, 255 - i, 7 i).
Bytes gifLuma() {
  Bytes luma(size_t{kWidth} * kHeight);
  for (size_t i = 0; i < luma.size(); ++i) {
    const uint8_t index = photoRgb()[3 * i];
    luma[i] = LumaOf(index, static_cast<uint8_t>(255 - index), static_cast<uint8_t>(index * 7));
  }
  return luma;
}

// What the library's own RGBA decode of the WebP says the luma is.
Bytes webpRgbaLuma(const Bytes& webp) {
  int width = 0, height = 0;
  uint8_t* rgba = WebPDecodeRGBA(webp.data(), webp.size(), &width, &height);
  Bytes luma = lumaOfSamples(rgba, 4);
  WebPFree(rgba);
  return luma;
}

// The luma of libavif's own RGB decode.
Bytes avifRgbLuma(const Bytes& avif) {
  avifImage* image = avifImageCreateEmpty();
  avifDecoder* decoder = avifDecoderCreate();
  EXPECT_EQ(avifDecoderReadMemory(decoder, image, avif.data(), avif.size()), AVIF_RESULT_OK);
  avifRGBImage pixels;
  avifRGBImageSetDefaults(&pixels, image);
  pixels.format = AVIF_RGB_FORMAT_RGBA;
  Bytes rgba(size_t{kWidth} * kHeight * 4);
  pixels.pixels = rgba.data();
  pixels.rowBytes = kWidth * 4;
  EXPECT_EQ(avifImageYUVToRGB(image, &pixels), AVIF_RESULT_OK);
  avifDecoderDestroy(decoder);
  avifImageDestroy(image);
  return lumaOfSamples(rgba.data(), 4);
}

Bytes jpegRgbLuma(const Bytes& jpeg) {
  const util::testing::Decoded decoded = util::testing::DecodeJpeg(jpeg);
  return lumaOfSamples(decoded.picture.samples.data(), 3);
}

Bytes jpegOf(int width, int height, int quality) {
  return util::testing::PhotoJpeg(width, height, {.quality = quality});
}

// A palette picture whose colours carry alpha from 0 to 255 in a tRNS chunk, as a quantiser
// writes a translucent original: index i is (i, 255 - i, 7 i) at alpha i.
uint8_t paletteIndexAt(size_t pixel) { return static_cast<uint8_t>(pixel * 7 % 256); }

Bytes translucentPalettePng() {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = kWidth;
  ihdr.height = kHeight;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
  spng_set_ihdr(ctx, &ihdr);
  spng_plte plte{};
  spng_trns trns{};
  plte.n_entries = 256;
  trns.n_type3_entries = 256;
  for (int i = 0; i < 256; ++i) {
    plte.entries[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                       static_cast<uint8_t>(7 * i), 0};
    trns.type3_alpha[i] = static_cast<uint8_t>(i);
  }
  spng_set_plte(ctx, &plte);
  spng_set_trns(ctx, &trns);
  Bytes indices(size_t{kWidth} * kHeight);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = paletteIndexAt(i);
  return util::testing::FinishSpngEncoder(ctx, indices, SPNG_FMT_PNG);
}

Bytes translucentPaletteLuma() {
  Bytes luma(size_t{kWidth} * kHeight);
  for (size_t i = 0; i < luma.size(); ++i) {
    const uint8_t index = paletteIndexAt(i);
    luma[i] =
        LumaOf(index, static_cast<uint8_t>(255 - index), static_cast<uint8_t>(index * 7), index);
  }
  return luma;
}

class Luma : public ::testing::Test {
 protected:
  const platform::testing::ScratchDir dir_{"luma_test"};
  platform::testing::LogCapture log_;
};

// The luma of every format the result check decodes, against the luma of the pixels a full
// decoder gives: exact where the format is lossless and the path is RGB, within the rounding of
// a YUV path otherwise. The result check and DecodeLuma give the very same plane.
TEST_F(Luma, EachFormatGivesTheLumaOfItsPixels) {
  const Bytes jpeg = jpegOf(kWidth, kHeight, 90);
  const Bytes lossy = PhotoWebp(kWidth, kHeight, WebpKind::kLossy);
  // As avifenc writes one: BT.601.
  const Bytes avif = PhotoAvif(kWidth, kHeight, {.bt601 = true});
  struct Case {
    const char* name;
    Bytes file;
    ImageFormat format;
    Bytes want;
    int maxOff;         // per pixel
    double maxMeanOff;  // over the picture
  };
  const Case cases[] = {
      {"png rgb", PhotoPng(kWidth, kHeight, ColorType::kRGB), ImageFormat::kPng,
       lumaOfSamples(photoRgb().data(), 3), 0, 0},
      {"png interlaced", PhotoInterlacedPng(kWidth, kHeight), ImageFormat::kPng,
       lumaOfSamples(photoRgb().data(), 3), 0, 0},
      {"png rgba, alpha premultiplied", PhotoPng(kWidth, kHeight, ColorType::kRGBA),
       ImageFormat::kPng, lumaOfSamples(photoRgba().data(), 4), 0, 0},
      // Its transparency applies too, or a quantised result's hidden colours would count.
      {"png palette with transparency", translucentPalettePng(), ImageFormat::kPng,
       translucentPaletteLuma(), 0, 0},
      {"gif palette", util::testing::PhotoGif(kWidth, kHeight), ImageFormat::kGif, gifLuma(), 0, 0},
      // Y as stored against Y of the RGB the library makes from it: rounding and clipping only.
      {"jpeg", jpeg, ImageFormat::kJpeg, jpegRgbLuma(jpeg), 3, 0.6},
      // Studio-range Y brought to full range: one level in 219 steps is more than one in 256.
      {"webp lossy", lossy, ImageFormat::kWebp, webpRgbaLuma(lossy), 3, 0.8},
      {"webp lossless", PhotoWebp(kWidth, kHeight, WebpKind::kLossless), ImageFormat::kWebp,
       lumaOfSamples(photoRgb().data(), 3), 2, 0.8},
      {"avif", avif, ImageFormat::kAvif, avifRgbLuma(avif), 3, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.write("picture", c.file);
    LumaPlane checked;
    ASSERT_FALSE(VerifyResult(path, ExpectedResult::Exact(c.format, kWidth, kHeight), &checked));
    ASSERT_FALSE(checked.Empty());
    ASSERT_EQ(checked.Width(), kWidth);
    ASSERT_EQ(checked.Height(), kHeight);
    int worst = 0;
    double total = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const int off = std::abs(checked.Row(y)[x] - c.want[size_t(y) * kWidth + x]);
        worst = std::max(worst, off);
        total += off;
      }
    }
    EXPECT_LE(worst, c.maxOff);
    EXPECT_LE(total / (kWidth * kHeight), c.maxMeanOff);

    auto [decoded, err] = DecodeLuma(path);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(decoded.Width(), kWidth);
    ASSERT_EQ(decoded.Height(), kHeight);
    EXPECT_TRUE(
        std::equal(decoded.Row(0), decoded.Row(0) + size_t{kWidth} * kHeight, checked.Row(0)));
  }
}

// A result that fails its check leaves no luma behind, even one decoded in part.
TEST_F(Luma, AFailedCheckLeavesNoLuma) {
  const Bytes jpeg = jpegOf(kWidth, kHeight, 90);
  struct Case {
    const char* name;
    Bytes file;
    ExpectedResult expected;
  };
  const Case cases[] = {
      {"cut jpeg", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2),
       ExpectedResult::Exact(ImageFormat::kJpeg, kWidth, kHeight)},
      {"other dimensions", jpeg, ExpectedResult::Exact(ImageFormat::kJpeg, kWidth, kHeight + 1)},
      {"other format", jpeg, ExpectedResult::Exact(ImageFormat::kPng, kWidth, kHeight)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LumaPlane luma = LumaPlane::Allocate(4, 4);  // an earlier plane must not survive either
    EXPECT_TRUE(VerifyResult(dir_.write("result.jpg", c.file), c.expected, &luma));
    EXPECT_TRUE(luma.Empty());
  }
  EXPECT_TRUE(DecodeLuma(dir_.write("bytes", Bytes{'n', 'o', 'p', 'e', 0, 0, 0, 0})).second);
}

TEST_F(Luma, SsimOfAResultAgainstItsOriginal) {
  const std::string original =
      dir_.write("original.png", PhotoPng(kWidth, kHeight, ColorType::kRGB));
  auto resultLuma = [&](const std::string& name, const Bytes& bytes) {
    auto [luma, err] = DecodeLuma(dir_.write(name, bytes));
    EXPECT_FALSE(err);
    return std::move(luma);
  };
  const LumaPlane same = resultLuma("same.png", PhotoPng(kWidth, kHeight, ColorType::kRGB));
  EXPECT_EQ(SsimAgainstOriginal(original, same), 1.0);

  const std::optional<double> jpeg =
      SsimAgainstOriginal(original, resultLuma("q60.jpg", jpegOf(kWidth, kHeight, 60)));
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_GT(*jpeg, 0.8);
  EXPECT_LT(*jpeg, 1.0);
  const std::optional<double> worse =
      SsimAgainstOriginal(original, resultLuma("q10.jpg", jpegOf(kWidth, kHeight, 10)));
  ASSERT_TRUE(worse.has_value());
  EXPECT_LT(*worse, *jpeg);

  // No figure: a resized result, an original that is no picture, no result luma at all.
  EXPECT_FALSE(
      SsimAgainstOriginal(original, resultLuma("half.jpg", jpegOf(kWidth / 2, kHeight / 2, 90))));
  EXPECT_FALSE(SsimAgainstOriginal(dir_.write("broken.png", Bytes(40, 7)), same));
  EXPECT_FALSE(SsimAgainstOriginal(original, LumaPlane()));
}

}  // namespace
}  // namespace img
