// PNG thumbnails resampled row by row must agree with decoding the whole image and resizing it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>

#include "app/img/img_decode.h"
#include "app/img/img_resize.h"
#include "app/img/testing/spng.h"
#include "app/img/thumbnail.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

namespace img {
namespace {

using Bytes = std::vector<uint8_t>;

// One PNG to build, in IHDR terms, with optional PLTE and tRNS data; the case tables below fill it
// positionally as width, height, colour type, depth, interlaced, palette, tRNS, so the member
// order must stay.
struct PngLayout {
  uint32_t width, height;
  uint8_t colorType, depth;
  bool interlaced = false;
  Bytes plte = {};  // RGB triples
  Bytes trns = {};  // as stored in the tRNS chunk
};

// Smooth waves with a little noise in every sample; alpha channels stay between 30 and 255 so
// that colours are not divided by tiny weights (where rounding of either path dominates).
Bytes samples(const PngLayout& layout) {
  // Samples per pixel by PNG colour type: gray (0) and palette index (3) have one, gray+alpha (4)
  // two, RGB (2) three, and RGBA (6) falls to four.
  const int channels = layout.colorType == 0 || layout.colorType == 3 ? 1
                       : layout.colorType == 4                        ? 2
                       : layout.colorType == 2                        ? 3
                                                                      : 4;
  const bool alpha = layout.colorType == 4 || layout.colorType == 6;
  // Rows are padded to whole bytes: 301 pixels of 2-bit gray are 602 bits, so (602 + 7) / 8 = 76
  // bytes a row.
  const size_t bitsPerRow = size_t(layout.width) * channels * layout.depth;
  Bytes out(((bitsPerRow + 7) / 8) * layout.height, 0);
  const uint32_t max = (1u << layout.depth) - 1;
  for (uint32_t y = 0; y < layout.height; ++y) {
    uint8_t* row = out.data() + (bitsPerRow + 7) / 8 * y;
    for (uint32_t x = 0; x < layout.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        double v = 0.5 + 0.35 * std::sin(x / (9.0 + 4 * c)) * std::cos(y / 13.0) +
                   0.05 * (((x * 31 + y * 17 + c * 7) % 11) / 10.0 - 0.5);
        if (alpha && c == channels - 1) v = 0.12 + 0.88 * std::clamp(v, 0.0, 1.0);
        uint32_t s = static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * max));
        // With palette(12) the table holds 36 bytes, so s % 13 yields indices 0 to 12.
        if (layout.colorType == 3) s %= layout.plte.size() / 3 + 1;  // one index past the table
        // Sub-byte samples are packed from the high bit down into a zeroed row: at depth 2 with
        // bit % 8 == 2 the sample is shifted left by 4; 16-bit samples go big-endian, high byte
        // first.
        const size_t bit = (size_t(x) * channels + c) * layout.depth;
        if (layout.depth == 16) {
          row[bit / 8] = uint8_t(s >> 8);
          row[bit / 8 + 1] = uint8_t(s);
        } else {
          row[bit / 8] |= uint8_t(s << (8 - layout.depth - bit % 8));
        }
      }
    }
  }
  return out;
}

// Encoded by spng from big-endian packed rows.
Bytes makePng(const PngLayout& layout) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  // The two zeros are the compression and filter methods; the last field switches Adam7
  // interlacing on.
  spng_ihdr ihdr{layout.width,
                 layout.height,
                 layout.depth,
                 layout.colorType,
                 0,
                 0,
                 uint8_t(layout.interlaced ? 1 : 0)};
  spng_set_ihdr(ctx, &ihdr);
  if (!layout.plte.empty()) {
    spng_plte plte{};
    plte.n_entries = uint32_t(layout.plte.size() / 3);
    for (uint32_t i = 0; i < plte.n_entries; ++i)
      plte.entries[i] = {layout.plte[3 * i], layout.plte[3 * i + 1], layout.plte[3 * i + 2], 255};
    spng_set_plte(ctx, &plte);
  }
  if (!layout.trns.empty()) {
    spng_trns trns{};
    // Palette tRNS holds one alpha per index, while gray and RGB tRNS name a single colour as
    // two-byte big-endian values, which is why those cases give 2 or 6 bytes.
    if (layout.colorType == 3) {
      trns.n_type3_entries = uint32_t(layout.trns.size());
      std::copy(layout.trns.begin(), layout.trns.end(), trns.type3_alpha);
    } else if (layout.colorType == 0) {
      trns.gray = uint16_t(layout.trns[0] << 8 | layout.trns[1]);
    } else {
      trns.red = uint16_t(layout.trns[0] << 8 | layout.trns[1]);
      trns.green = uint16_t(layout.trns[2] << 8 | layout.trns[3]);
      trns.blue = uint16_t(layout.trns[4] << 8 | layout.trns[5]);
    }
    spng_set_trns(ctx, &trns);
  }
  // The packed rows from samples are handed over raw, unconverted.
  return util::testing::FinishSpngEncoder(ctx, samples(layout), SPNG_FMT_RAW);
}

// Three bytes per colour, in the RGB triple layout that makePng's PLTE loop reads.
Bytes palette(int colours) {
  Bytes plte;
  for (int i = 0; i < colours; ++i)
    plte.insert(plte.end(), {uint8_t(i * 37), uint8_t(255 - i * 21), uint8_t(i * i % 256)});
  return plte;
}

class PngStreamThumbnail : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const Bytes& bytes) { return dir_.write(name, bytes); }
  // Each fixture writes its PNGs into this scratch directory; write returns the path that
  // ThumbnailByResize is given.
  const platform::testing::ScratchDir dir_{"png_stream_thumbnail_test"};
};

// The reference is a whole decode resized to fitThumbnailBox; every case must match it in size,
// colour type and depth, and in each sample within rounding.
TEST_F(PngStreamThumbnail, AgreesWithTheWholeImageResize) {
  const Bytes plte = palette(12);
  // The cases cover each colour type, depths 2 to 16, tRNS on every kind that takes it, a tall
  // image, a one-row image and an interlaced file.
  const struct Case {
    const char* name;
    PngLayout layout;
  } cases[] = {
      {"RGB 8-bit", {301, 203, 2, 8}},
      {"RGBA 8-bit", {301, 203, 6, 8}},
      {"gray 8-bit, tall", {83, 310, 0, 8}},
      {"gray+alpha 8-bit", {301, 203, 4, 8}},
      {"RGB 16-bit", {301, 203, 2, 16}},
      {"RGBA 16-bit", {240, 130, 6, 16}},
      {"gray 2-bit", {301, 203, 0, 2}},
      {"gray 8-bit + tRNS", {301, 203, 0, 8, false, {}, {0, 128}}},
      {"gray 16-bit + tRNS", {301, 203, 0, 16, false, {}, {0x80, 0x00}}},
      {"RGB 8-bit + tRNS", {301, 203, 2, 8, false, {}, {0, 128, 0, 128, 0, 128}}},
      {"palette 4-bit", {301, 203, 3, 4, false, plte}},
      {"palette 8-bit + tRNS", {301, 203, 3, 8, false, plte, {0, 90, 255, 200}}},
      {"interlaced RGB", {301, 203, 2, 8, true}},
      {"one row", {121, 1, 2, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes png = makePng(c.layout);
    auto [whole, wholeErr] = decodeImageBytes(png);
    ASSERT_FALSE(wholeErr) << wholeErr.Text();
    const Size fit = fitThumbnailBox(whole.Width(), whole.Height());
    auto [want, resizeErr] = resizeImage(whole, fit.width, fit.height);
    ASSERT_FALSE(resizeErr);

    auto [got, err] = ThumbnailByResize(write("t.png", png));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(got.Width(), want.Width());
    ASSERT_EQ(got.Height(), want.Height());
    ASSERT_EQ(got.Type(), want.Type());
    ASSERT_EQ(got.Depth(), want.Depth());
    // The two paths add the same weighted samples in another order: within rounding.
    int worst = 0;
    // 16-bit samples are copied out with memcpy rather than read through a cast pointer; both
    // images are compared in the same byte layout, so up to 2 levels of difference are allowed
    // there against 1 for 8-bit samples.
    if (got.Depth() == 16) {
      for (size_t i = 0; i < got.ByteSize() / 2; ++i) {
        uint16_t a, b;
        std::memcpy(&a, got.Bytes().data() + 2 * i, 2);
        std::memcpy(&b, want.Bytes().data() + 2 * i, 2);
        worst = std::max(worst, std::abs(int(a) - int(b)));
      }
      EXPECT_LE(worst, 2);
    } else {
      for (size_t i = 0; i < got.ByteSize(); ++i)
        worst = std::max(worst, std::abs(int(got.Bytes()[i]) - int(want.Bytes()[i])));
      EXPECT_LE(worst, 1);
    }
  }
}

TEST_F(PngStreamThumbnail, SmallImagesAreReturnedAsDecoded) {
  // A 100x80 paletted image is expected back at its own size and still paletted, not converted by
  // a resize.
  const Bytes png = makePng({100, 80, 3, 8, false, palette(5)});
  auto [got, err] = ThumbnailByResize(write("small.png", png));
  ASSERT_FALSE(err);
  EXPECT_EQ(got.Type(), ColorType::kPaletted);
  EXPECT_EQ(got.Width(), 100);
  EXPECT_EQ(got.Height(), 80);
}

TEST_F(PngStreamThumbnail, TruncatedFileFailsLikeTheWholeDecode) {
  // Cutting the file in half must fail the whole decode first, so there is a reference error text
  // to compare with.
  Bytes png = makePng({400, 300, 2, 8});
  png.resize(png.size() / 2);
  auto [whole, wholeErr] = decodeImageBytes(png);
  ASSERT_TRUE(wholeErr);

  // The captured log must hold exactly one "decode failed" line, so a truncated file is reported
  // once, with the decoder's own error text and an empty image.
  platform::testing::LogCapture printed;
  auto [got, err] = ThumbnailByResize(write("cut.png", png));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), wholeErr.Text());
  EXPECT_TRUE(got.Empty());
  EXPECT_EQ(printed.Text(), "decode failed\n");
}

}  // namespace
}  // namespace img
