// Progressive JPEGs reduced to 1/8 or less are decoded from their DC scans alone. These tests
// compare that decode with the library's own 1/8 decode of the same file.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/epeg/Epeg.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/picture_checks.h"
#include "platform/testing/files.h"
#include "platform/testing/scratch_dir.h"

namespace epeg {
namespace {

using platform::testing::ScratchDir;
using util::testing::Decoded;
using util::testing::DecodeJpeg;
using util::testing::EncodeJpeg;
using util::testing::EncodeOptions;
using util::testing::ExpectNear;
using util::testing::Picture;
using util::testing::RescanJpeg;

// Like a photo: brightness waves with a little texture, and colour that changes more slowly
// than brightness. (Subsampled chroma comes from the DC alone, so strong colour detail would
// differ from the library's 1/8 decode, which uses a 2 x 2 transform for it.)
Picture photo(int width, int height, int components, J_COLOR_SPACE space) {
  Picture p{width, height, components, space, {}};
  p.samples.resize(size_t(width) * height * components);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double luma = 70 * std::sin(x / 23.0) * std::cos(y / 31.0);
      for (int c = 0; c < components; ++c) {
        double v = 128 + luma + 30 * std::sin((x + y) / 97.0 + c) + ((x * 7 + y * 13 + c) % 9) - 4;
        p.samples[(size_t(y) * width + x) * components + c] =
            static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return p;
}

// Offsets of the SOS markers.
std::vector<size_t> scanOffsets(const std::vector<uint8_t>& bytes) {
  std::vector<size_t> offsets;
  for (size_t i = 2; i + 1 < bytes.size(); ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) offsets.push_back(i);
  return offsets;
}

// Makes the last scan invalid (spectral selection start after its end) when it is an AC scan:
// the library's full decode fails on it; a decode that stops after the DC scans never sees it.
bool breakLastAcScan(std::vector<uint8_t>& bytes) {
  size_t sos = scanOffsets(bytes).back();
  size_t ss = sos + 5 + 2 * size_t(bytes[sos + 4]);
  if (bytes[ss] == 0) return false;
  bytes[ss] = 63;
  bytes[ss + 1] = 1;
  return true;
}

// The library's own 1/8 decode (the engine's settings), reduced by nearest neighbour to w x h.
Picture libraryEighth(const std::vector<uint8_t>& bytes, int w, int h) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), bytes.size());
  jpeg_read_header(&d, TRUE);
  d.scale_num = 1;
  d.scale_denom = 8;
  d.do_fancy_upsampling = FALSE;
  d.do_block_smoothing = FALSE;
  d.dct_method = JDCT_IFAST;
  jpeg_start_decompress(&d);
  const int ow = d.output_width, oh = d.output_height, n = d.output_components;
  std::vector<uint8_t> eighth(size_t(ow) * oh * n);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = eighth.data() + size_t(d.output_scanline) * ow * n;
    jpeg_read_scanlines(&d, &row, 1);
  }
  Picture p{w, h, n, d.out_color_space, std::vector<uint8_t>(size_t(w) * h * n)};
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < n; ++c)
        p.samples[(size_t(y) * w + x) * n + c] =
            eighth[(size_t(y * oh / h) * ow + x * ow / w) * n + c];
  return p;
}

// Mean absolute difference of each component.
std::vector<double> meanDifference(const Picture& a, const Picture& b) {
  std::vector<double> sum(a.components);
  for (size_t i = 0; i < a.samples.size(); ++i)
    sum[i % a.components] += std::abs(int(a.samples[i]) - int(b.samples[i]));
  for (double& s : sum) s /= double(a.width) * a.height;
  return sum;
}

struct Closer {
  void operator()(Epeg_Image* im) const { epeg_close(im); }
};

// The engine's result at w x h and quality 100 (full chroma), decoded; status in *status.
Decoded engineThumbnail(const std::string& path, int w, int h, int* status) {
  std::unique_ptr<Epeg_Image, Closer> im(epeg_file_open(path.c_str()));
  if (!im) return {};
  epeg_decode_size_set(im.get(), w, h);
  epeg_quality_set(im.get(), 100);
  unsigned char* data = nullptr;
  int size = 0;
  epeg_memory_output_set(im.get(), &data, &size);
  *status = epeg_encode(im.get());
  Decoded d = *status == EPEG_OK ? DecodeJpeg({data, data + size}) : Decoded{};
  std::free(data);
  return d;
}

class EpegProgressive : public ::testing::Test {
 protected:
  ScratchDir dir_{"epeg_test"};
};

TEST_F(EpegProgressive, MatchesTheLibraryEighthDecode) {
  // One component at a time with Al = 2 and two refinements, AC scans in between.
  const std::vector<jpeg_scan_info> separateRefined = {
      {1, {0}, 0, 0, 0, 2},       {1, {1}, 0, 0, 0, 2},       {1, {2}, 0, 0, 0, 2},
      {1, {0}, 1, 63, 0, 0},      {3, {0, 1, 2}, 0, 0, 2, 1}, {1, {1}, 1, 63, 0, 0},
      {3, {0, 1, 2}, 0, 0, 1, 0}, {1, {2}, 1, 63, 0, 0},
  };
  const std::vector<jpeg_scan_info> dcOnly = {{3, {0, 1, 2}, 0, 0, 0, 0}};
  struct Case {
    const char* name;
    Picture picture;
    EncodeOptions options;
    std::vector<jpeg_scan_info> script;  // empty: the library's standard progression
    unsigned restartInterval;
  };
  const Case cases[] = {
      {"4:2:0", photo(404, 298, 3, JCS_RGB), {}, {}, 0},
      {"4:4:4, restart every MCU", photo(404, 298, 3, JCS_RGB), {.lumaH = 1, .lumaV = 1}, {}, 1},
      {"4:2:2, restart every 7", photo(404, 298, 3, JCS_RGB), {.lumaH = 2, .lumaV = 1}, {}, 7},
      {"separate DC scans, Al 2", photo(404, 298, 3, JCS_RGB), {}, separateRefined, 5},
      {"DC only", photo(404, 298, 3, JCS_RGB), {}, dcOnly, 0},
      {"gray", photo(404, 298, 1, JCS_GRAYSCALE), {}, {}, 3},
      {"cmyk", photo(404, 298, 4, JCS_CMYK), {.jpegColorSpace = JCS_CMYK}, {}, 0},
      {"ycck", photo(404, 298, 4, JCS_CMYK), {.jpegColorSpace = JCS_YCCK}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeOptions options = c.options;
    options.quality = 90;
    std::vector<uint8_t> bytes =
        RescanJpeg(EncodeJpeg(c.picture, options), c.script, c.restartInterval);
    // 404 x 298 decodes to 51 x 38 at 1/8; 50 x 37 is still a 1/8 decode, plus a nearest pass.
    for (auto [w, h] : {std::pair{50, 37}, std::pair{20, 9}}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
      Picture want = libraryEighth(bytes, w, h);
      std::vector<uint8_t> broken = bytes;
      bool acBroken = breakLastAcScan(broken);
      int status = -1;
      Decoded got = engineThumbnail(dir_.write("p.jpg", broken), w, h, &status);
      // The AC scans after the last DC scan are never read, so a broken one does no harm.
      ASSERT_EQ(status, EPEG_OK) << "AC scan broken: " << acBroken;
      ASSERT_EQ(got.picture.width, w);
      ASSERT_EQ(got.picture.height, h);
      ASSERT_EQ(got.picture.components, want.components);
      for (double d : meanDifference(got.picture, want)) EXPECT_LT(d, 3.0);
    }
  }
}

TEST_F(EpegProgressive, TruncatedFirstScanGivesTheDecodedPartAndGreyBelow) {
  std::vector<uint8_t> bytes =
      RescanJpeg(EncodeJpeg(photo(404, 298, 3, JCS_RGB), {.quality = 90}), {}, 0);
  Picture want = libraryEighth(bytes, 50, 37);
  size_t firstScan = scanOffsets(bytes)[0], secondScan = scanOffsets(bytes)[1];
  bytes.resize(firstScan + (secondScan - firstScan) / 2);

  ::testing::internal::CaptureStderr();
  int status = -1;
  Decoded got = engineThumbnail(dir_.write("cut.jpg", bytes), 50, 37, &status);
  std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, EPEG_OK);
  EXPECT_NE(warnings.find("Premature end of JPEG file"), std::string::npos) << warnings;
  ASSERT_EQ(got.picture.width, 50);
  ASSERT_EQ(got.picture.height, 37);
  // The first rows came before the cut (the missing DC refinement bit costs at most ~1 level);
  // the last rows never arrived and show as mid-grey, as in the library's own decode.
  for (int x : {0, 25, 49}) {
    const uint8_t* w = want.at(x, 0);
    ExpectNear(got.picture, x, 0, {w[0], w[1], w[2]}, 6);
    ExpectNear(got.picture, x, 36, {128, 128, 128}, 3);
  }
}

TEST_F(EpegProgressive, LargerReductionsStillDecodeEveryScan) {
  // At 1/4 the AC coefficients matter: the library decodes the whole file and meets the broken
  // scan, exactly as before.
  std::vector<uint8_t> bytes = RescanJpeg(EncodeJpeg(photo(404, 298, 3, JCS_RGB)), {}, 0);
  ASSERT_TRUE(breakLastAcScan(bytes));
  std::string path = dir_.write("broken.jpg", bytes);
  int status = -1;
  engineThumbnail(path, 101, 74, &status);
  EXPECT_EQ(status, EPEG_DECODE_FATAL);
  engineThumbnail(path, 50, 37, &status);
  EXPECT_EQ(status, EPEG_OK);
}

}  // namespace
}  // namespace epeg
