/*
 * Tests the thumbnail paths from the arithmetic of fitting a box up to whole files. Each test
 * writes its bytes under a name in the fixture's folder and passes that path to an entry point,
 * except the test of GetThumbnail, which reads files from the source tree. The cases cover the
 * pixel limits judged on the header alone, the choice between a JPEG's EXIF preview and its scaled
 * decode, the streaming of pictures too large to hold whole, and the rule that every read comes
 * from the descriptor the caller opened.
 */
#include "app/img/thumbnail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/img/img.h"
#include "app/img/img_decode.h"
#include "app/img/png_encode.h"
#include "app/img/testing/gif.h"
#include "app/img/testing/image_files.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/png_bytes.h"
#include "app/img/testing/tiff_builder.h"
#include "platform/testing/log_capture.h"

namespace img {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using util::testing::AppendPngChunk;
using util::testing::FilledJpeg;
using util::testing::FlatRgbJpeg;
using util::testing::GifLayout;
using util::testing::HandMadePng;
using util::testing::LayoutGif;
using util::testing::PngHeaderOnly;
using util::testing::SampleAt;
using util::testing::WithExifPreview;

class ThumbnailTest : public util::testing::ImageFilesTest {};

// Traced through fitThumbnailBox: 1000x500 is wider than the box, so its height becomes
// 500*120/1000 = 60. For 500x2000 only the height is over, so its width becomes 500*120/2000 = 30.
// For 1000x5 the height 5*120/1000 is 0 and is raised to 1. For 1000x999 the height is 119.88,
// which drops to 119.
TEST(FitThumbnailBox, NeverEnlargesAndDropsRemainders) {
  struct Case {
    int w, h, wantW, wantH;
  };
  const Case cases[] = {
      {1000, 500, 120, 60}, {100, 80, 100, 80}, {500, 2000, 30, 120}, {121, 1, 120, 1},
      {120, 120, 120, 120}, {1000, 5, 120, 1},  {5, 1000, 1, 120},    {1000, 999, 120, 119},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    Size s = fitThumbnailBox(c.w, c.h);
    EXPECT_EQ(s.width, c.wantW);
    EXPECT_EQ(s.height, c.wantH);
  }
}

// The streamed gray PNG keeps its gray type. The tall GIF is decoded whole and resized, and comes
// back as RGB; each result must also encode as a PNG.
TEST_F(ThumbnailTest, ThumbnailsOfPngAndGifAreResized) {
  struct Case {
    const char* name;
    Bytes bytes;
    int wantW, wantH;
    ColorType wantType;
  };
  const Case cases[] = {
      {"wide.png", HandMadePng(1000, 500, 0, 8, std::vector<Bytes>(500, Bytes(1000, 77))), 120, 60,
       ColorType::kGray},
      {"tall.gif",
       LayoutGif({.screenWidth = 500, .screenHeight = 2000, .width = 500, .height = 2000}), 30, 120,
       ColorType::kRGB},
      // Small enough already: returned as decoded, still paletted.
      {"small.gif", LayoutGif({.screenWidth = 100, .screenHeight = 80, .width = 100, .height = 80}),
       100, 80, ColorType::kPaletted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [thumb, err] = MakeThumbnail(write(c.name, c.bytes));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(thumb.Width(), c.wantW);
    EXPECT_EQ(thumb.Height(), c.wantH);
    EXPECT_EQ(thumb.Type(), c.wantType);
    auto [png, pngErr] = PNGImageToBytes(thumb);
    EXPECT_FALSE(pngErr);
  }
}

using util::testing::ClaimingSize;

// A small JPEG whose frame header claims width x height: its data then covers a corner only.
Bytes jpegClaiming(int width, int height, bool progressive = false) {
  return ClaimingSize(util::testing::EncodeJpeg(util::testing::Quadrants(16, 16),
                                                {.quality = 90, .progressive = progressive}),
                      width, height);
}

// The same with one scan per component (sequential, not progressive): decoding it needs every
// coefficient of the picture at once.
Bytes multiScanJpegClaiming(int width, int height) {
  const util::testing::EncodeOptions oneScanPerComponent = {
      .scans = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}}};
  return ClaimingSize(
      util::testing::EncodeJpeg(util::testing::Flat(16, 16, JCS_RGB, {128, 128, 128}),
                                oneScanPerComponent),
      width, height);
}

// The cases bracket each limit: 20000x12500 passes and 20000x12501 is refused, and the same holds
// for 5120x5120 and 5121x5120 interlaced. 70000x400 has fewer pixels than the streamed limit but
// is refused for its long side. The GIFs are refused on the size their header gives, although each
// one has an image of only 1x1.
TEST_F(ThumbnailTest, ThumbnailPixelLimitIsJudgedOnTheHeader) {
  // Header-only files: a decode would fail or make a blank picture, so ErrNoThumbnail proves no
  // decode was tried, and any other outcome that one was.
  struct Case {
    const char* name;
    Bytes bytes;
    bool refused;
  };
  // Neither GIF path streams, so the whole-decode limit applies to the header size of 6000x6000.
  const GifLayout dot = {.screenWidth = 6000, .screenHeight = 6000, .width = 1, .height = 1};
  const GifLayout bomb = {.screenWidth = 60000, .screenHeight = 60000, .width = 1, .height = 1};
  const Case cases[] = {
      // Streamed or scaled a few rows at a time: up to kMaxPicturePixels.
      {"36mp.png", PngHeaderOnly(6000, 6000), false},
      {"250mp.png", PngHeaderOnly(20000, 12500), false},
      {"over 250mp.png", PngHeaderOnly(20000, 12501), true},
      {"36mp.jpg", jpegClaiming(6000, 6000), false},
      {"36mp progressive.jpg", jpegClaiming(6000, 6000, /*progressive=*/true), false},
      {"65000x65000.jpg", jpegClaiming(65000, 65000), true},
      // Held whole: up to kThumbnailPixelLimit.
      {"limit interlaced.png", PngHeaderOnly(5120, 5120, /*interlace=*/true), false},
      {"over limit interlaced.png", PngHeaderOnly(5121, 5120, /*interlace=*/true), true},
      // A sliver: weights for its long side would cost gigabytes on any path.
      {"too wide to stream.png", PngHeaderOnly(70000, 400), true},
      {"sliver.png", PngHeaderOnly(26'000'000, 1), true},
      {"sliver interlaced.png", PngHeaderOnly(1, 26'000'000, /*interlace=*/true), true},
      {"36mp.gif", LayoutGif(dot), true},
      {"bomb.gif", LayoutGif(bomb), true},
      {"limit one scan per component.jpg", multiScanJpegClaiming(5120, 5120), false},
      {"36mp one scan per component.jpg", multiScanJpegClaiming(6000, 6000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [thumb, err] = MakeThumbnail(write(c.name, c.bytes));
    if (c.refused) {
      EXPECT_EQ(err, ErrNoThumbnail);
      EXPECT_TRUE(thumb.Empty());
    } else {
      // A header-only file that was not refused may fail in its decode for other reasons, so the
      // only requirement is that the error is not the refusal.
      EXPECT_NE(err, ErrNoThumbnail);
    }
  }
}

TEST_F(ThumbnailTest, ThumbnailFailuresOfUndecodableFiles) {
  auto [bmp, bmpErr] = MakeThumbnail(write("a.bmp", {'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bmpErr, ErrUnknownFormat);
  auto [missing, missingErr] = MakeThumbnail(path("missing.png"));
  EXPECT_TRUE(missingErr);

  // Dropping the last 20 bytes removes the 12-byte IEND chunk and the end of the final IDAT chunk,
  // so the decode starts but cannot finish.
  Bytes png = HandMadePng(200, 4, 0, 8, std::vector<Bytes>(4, Bytes(200, 1)));
  png.resize(png.size() - 20);
  platform::testing::LogCapture printed;
  auto [broken, brokenErr] = ThumbnailByResize(write("broken.png", png));
  // The "decode failed" line is printed once, whether the streamed path or the whole decode hit
  // the damage.
  EXPECT_EQ(printed.Text(), "decode failed\n");
  EXPECT_TRUE(brokenErr);
  EXPECT_TRUE(broken.Empty());
}

// thumbnailFromExifPreview does not fit a preview into the box, so the 160x120 preview comes back
// at its own size. The 640x480 main picture is scaled by epeg to fit the box, giving 120x90.
TEST_F(ThumbnailTest, JpegThumbnailIsTheExifPreviewElseTheScaledDecode) {
  Bytes main = FlatRgbJpeg(640, 480);
  Bytes preview = FilledJpeg(160, 120, JCS_RGB, 3, [](int, int, uint8_t* px) {
    px[0] = 0, px[1] = 0, px[2] = 255;  // blue, unlike the main picture
  });
  struct Case {
    const char* name;
    Bytes bytes;
    int wantW, wantH;
    int wantBlue;
  };
  Bytes brokenPreview = preview;
  brokenPreview.resize(10);
  const Case cases[] = {
      {"with preview.jpg", WithExifPreview(main, preview), 160, 120, 255},
      {"without exif.jpg", main, 120, 90, 50},
      {"broken preview.jpg", WithExifPreview(main, brokenPreview), 120, 90, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [thumb, err] = MakeThumbnail(write(c.name, c.bytes));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(thumb.Width(), c.wantW);
    EXPECT_EQ(thumb.Height(), c.wantH);
    // This is the blue byte of the centre pixel in 3-byte rows. The tolerance of 6 allows for JPEG
    // loss.
    EXPECT_NEAR(thumb.Row(thumb.Height() / 2)[3 * (thumb.Width() / 2) + 2], c.wantBlue, 6);
  }
  // Called directly, each path does its own work: the EXIF path fails where no EXIF is present,
  // and the scaled decode ignores a preview that exists.
  auto [exifOnly, exifErr] = ThumbnailByExif(path("without exif.jpg"));
  EXPECT_TRUE(exifErr);
  auto [scaled, scaledErr] = ThumbnailByEpeg(path("with preview.jpg"));
  ASSERT_FALSE(scaledErr) << scaledErr.Text();
  EXPECT_EQ(scaled.Width(), 120);
}

TEST(GetThumbnail, ReturnsThePreviewBytesOfCameraFiles) {
  for (const char* name : {"camera_le.jpg", "camera_be.jpg"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(PELVO_SOURCE_DIR) + "/testdata/" + name, std::ios::binary);
    ASSERT_TRUE(in.is_open());
    auto [bytes, err] = GetThumbnail(in);
    ASSERT_FALSE(err) << err.Text();
    auto [preview, decodeErr] = decodeImageBytes(bytes);
    ASSERT_FALSE(decodeErr) << decodeErr.Text();
    EXPECT_EQ(preview.Width(), 64);
    EXPECT_EQ(preview.Height(), 48);
  }
}

// ---- pictures past the whole-decode limit -------------------------------------------------

// Red above, blue below (white above, black below in gray), so a thumbnail shows size, aspect
// and orientation; flat halves encode small and fast. 52 megapixels, twice the whole-decode limit.
constexpr int kBigWidth = 10240, kBigHeight = 5120;
// 10240x5120 is 52,428,800 pixels, which makes every case here depend on the streamed or scaled
// paths.
static_assert(int64_t{kBigWidth} * kBigHeight >= 2 * kThumbnailPixelLimit);

Bytes bigJpeg(bool progressive) {
  Bytes red(size_t{kBigWidth} * 3), blue(size_t{kBigWidth} * 3);
  // In 3-byte RGB, byte 3x is the red of pixel x and byte 3x+2 is its blue.
  for (size_t x = 0; x < kBigWidth; ++x) red[3 * x] = 255, blue[3 * x + 2] = 255;
  return util::testing::EncodeJpegRows(kBigWidth, kBigHeight, 3, JCS_RGB,
                                       [&](int y, uint8_t* row) {
                                         const Bytes& half = y < kBigHeight / 2 ? red : blue;
                                         std::copy(half.begin(), half.end(), row);
                                       },
                                       {.quality = 75, .progressive = progressive});
}

// Gray, non-interlaced, deflated a row at a time.
Bytes bigPng() {
  // Color type 0 at bit depth 8 means one gray byte per pixel, and false means the PNG is not
  // interlaced, so it takes the streamed limit.
  Bytes out = util::testing::PngSignatureAndHeader(kBigWidth, kBigHeight, 0, 8, false);
  z_stream z{};
  deflateInit(&z, 1);
  // A 1 MiB output buffer: each time it fills, its contents become one IDAT chunk.
  Bytes idat(1 << 20);
  z.next_out = idat.data();
  z.avail_out = static_cast<uInt>(idat.size());
  // Full buffers go out as IDAT chunks; the last one with the end of the stream.
  auto deflateRow = [&](Bytes& row, int flush) {
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    int status = Z_OK;
    do {
      status = deflate(&z, flush);
      if (z.avail_out == 0 || status == Z_STREAM_END) {
        AppendPngChunk(out, "IDAT", Bytes(idat.begin(), idat.end() - z.avail_out));
        z.next_out = idat.data();
        z.avail_out = static_cast<uInt>(idat.size());
      }
    } while (z.avail_in > 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  };
  // Each PNG row is its filter byte followed by kBigWidth samples. The black row's leading 0 is
  // already the filter byte.
  Bytes white(kBigWidth + 1, 255), black(kBigWidth + 1, 0);
  white[0] = 0;  // filter type: none
  for (int y = 0; y < kBigHeight; ++y) deflateRow(y < kBigHeight / 2 ? white : black, Z_NO_FLUSH);
  Bytes none;
  // The empty row with Z_FINISH drains the data deflate still holds and writes the end of the
  // stream.
  deflateRow(none, Z_FINISH);
  deflateEnd(&z);
  AppendPngChunk(out, "IEND", {});
  return out;
}

// The height is 5120*120/10240 = 60. Sampling near the top and near the bottom shows that the
// halves were not flipped or blurred together.
TEST_F(ThumbnailTest, PicturesPastTheWholeDecodeLimitGetRealThumbnails) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"52mp.jpg", bigJpeg(/*progressive=*/false)},
      {"52mp progressive.jpg", bigJpeg(/*progressive=*/true)},
      {"52mp.png", bigPng()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [thumb, err] = MakeThumbnail(write(c.name, c.bytes));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(thumb.Width(), 120);
    EXPECT_EQ(thumb.Height(), 60);
    EXPECT_GT(SampleAt(thumb, 60, 10, 0), 200u);  // red or white above
    EXPECT_LT(SampleAt(thumb, 60, 50, 0), 55u);   // blue or black below
  }
}

// The picture on the path is replaced after it is opened, so a path that opened the name again
// would read the 300x300 JPEG. That JPEG would fit to 120x120, which matches no wanted size.
TEST_F(ThumbnailTest, ThumbnailReadsOnlyTheFileItOpened) {
  struct Case {
    const char* name;
    Bytes bytes;
    int wantW, wantH;
  };
  const Bytes preview = FilledJpeg(
      160, 120, JCS_RGB, 3, [](int, int, uint8_t* px) { px[0] = 0, px[1] = 0, px[2] = 255; });
  const Case cases[] = {
      {"scaled.jpg", FlatRgbJpeg(640, 480), 120, 90},
      {"preview.jpg", WithExifPreview(FlatRgbJpeg(640, 480), preview), 160, 120},
      {"streamed.png", HandMadePng(1000, 500, 0, 8, std::vector<Bytes>(500, Bytes(1000, 77))), 120,
       60},
      {"whole.gif",
       LayoutGif({.screenWidth = 500, .screenHeight = 250, .width = 500, .height = 250}), 120, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string picture = write(c.name, c.bytes);
    auto [file, openErr] = openRegularFile(picture);
    ASSERT_FALSE(openErr) << openErr.Text();
    // Another picture takes the name: a reader that opens the path again would see it.
    fs::rename(write("other", FlatRgbJpeg(300, 300)), picture);
    auto [thumb, err] = makeThumbnailFromFile(file.get());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(thumb.Width(), c.wantW);
    EXPECT_EQ(thumb.Height(), c.wantH);
    // The caller's file is still open and readable.
    std::rewind(file.get());
    EXPECT_EQ(std::fgetc(file.get()), c.bytes[0]);
  }
}

}  // namespace
}  // namespace img
