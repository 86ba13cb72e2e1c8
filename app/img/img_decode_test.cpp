/*
 * Tests the decoding entry points of img_decode.h and the path-taking functions of img.h on PNG,
 * JPEG and GIF bytes built in memory. The tests cover the colour type and depth each format
 * decodes to, where a GIF frame lands on its screen, and whether header-only reads agree with full
 * decodes. They also cover the errors for corrupt, truncated and oversized input, and the prompt
 * refusal of FIFOs, sockets, devices and directories. Files are placed through the fixture's
 * write() and path(), and a call that might block runs on its own thread under a time limit.
 */
#include "app/img/img_decode.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/img/img.h"
#include "app/img/testing/gif.h"
#include "app/img/testing/gif_blocks.h"
#include "app/img/testing/image_files.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/png_bytes.h"
#include "app/img/thumbnail.h"
#include "platform/testing/log_capture.h"

namespace img {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using util::testing::FilledJpeg;
using util::testing::FlatRgbJpeg;
using util::testing::GifLayout;
using util::testing::HandMadePng;
using util::testing::LayoutGif;
using util::testing::PixelBytes;
using util::testing::PngHeaderOnly;
using util::testing::Sample16;

// A named fixture only; each TEST_F body writes its input files through the inherited write() and
// finds them again with path().
class DecodeTest : public util::testing::ImageFilesTest {};

// The third argument of HandMadePng is the PNG colour type code (0 gray, 2 RGB, 3 palette, 4
// gray+alpha, 6 RGBA) and the fourth the bit depth. Samples below 8 bits are widened to 8 by
// scaling: 1-bit 1 becomes 255, 2-bit values are multiplied by 85 (1 gives 85, 3 gives 255), and
// 4-bit 0xF becomes 255.
TEST_F(DecodeTest, PngColourTypesDecodeToTheirPixels) {
  struct Case {
    const char* name;
    Bytes png;
    ColorType type;
    int depth;
    Bytes pixels;  // 8-bit samples, or empty when checked below
    std::vector<PaletteColor> palette;
  };
  // A transparency value turns gray into kGrayAlpha and RGB into kRGBA. Samples equal to the key
  // get alpha 0 and all others 255: with key 7, the pixels 7 and 9 become 7,0 and 9,255. In the
  // 2-bit palette case, the byte 0b00011000 holds the indices 0, 1 and 2, and the two tRNS values
  // give alpha only to the first two entries. The last case has a one-entry palette with index 3
  // in the pixels, so the palette is padded with opaque black up to four entries, keeping every
  // index below palette.size().
  const Case cases[] = {
      {"gray 1-bit scales to 0 and 255",
       HandMadePng(3, 1, 0, 1, {{0b10100000}}),
       ColorType::kGray,
       8,
       {255, 0, 255},
       {}},
      {"gray 4-bit", HandMadePng(2, 1, 0, 4, {{0x0F}}), ColorType::kGray, 8, {0, 255}, {}},
      {"gray 8-bit with a transparent value",
       HandMadePng(2, 1, 0, 8, {{7, 9}}, {}, {0, 7}),
       ColorType::kGrayAlpha,
       8,
       {7, 0, 9, 255},
       {}},
      {"gray 2-bit with a transparent value",
       HandMadePng(2, 1, 0, 2, {{0b01110000}}, {}, {0, 1}),
       ColorType::kGrayAlpha,
       8,
       {85, 0, 255, 255},
       {}},
      {"gray+alpha 8-bit",
       HandMadePng(1, 1, 4, 8, {{10, 20}}),
       ColorType::kGrayAlpha,
       8,
       {10, 20},
       {}},
      {"RGB with a transparent colour",
       HandMadePng(2, 1, 2, 8, {{1, 2, 3, 4, 5, 6}}, {}, {0, 4, 0, 5, 0, 6}),
       ColorType::kRGBA,
       8,
       {1, 2, 3, 255, 4, 5, 6, 0},
       {}},
      {"RGBA 8-bit",
       HandMadePng(1, 1, 6, 8, {{1, 2, 3, 4}}),
       ColorType::kRGBA,
       8,
       {1, 2, 3, 4},
       {}},
      {"palette 2-bit with alpha",
       HandMadePng(3, 1, 3, 2, {{0b00011000}}, {10, 11, 12, 20, 21, 22, 30, 31, 32}, {0, 128}),
       ColorType::kPaletted,
       8,
       {0, 1, 2},
       {{10, 11, 12, 0}, {20, 21, 22, 128}, {30, 31, 32, 255}}},
      // Adam7 passes of a 2 x 2 image: (0,0) in pass 1, (1,0) in pass 6, row 1 in pass 7.
      {"interlaced gray",
       HandMadePng(2, 2, 0, 8, {{10}, {20}, {30, 40}}, {}, {}, true),
       ColorType::kGray,
       8,
       {10, 20, 30, 40},
       {}},
      {"palette index past the table shows opaque black",
       HandMadePng(2, 1, 3, 8, {{0, 3}}, {1, 2, 3}),
       ColorType::kPaletted,
       8,
       {0, 3},
       {{1, 2, 3, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}}},
  };
  // PixelBytes flattens the image to its 8-bit samples, which are compared byte for byte together
  // with the palette; a non-paletted type expects an empty palette.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [image, err] = decodeImageBytes(c.png);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(image.Type(), c.type);
    EXPECT_EQ(image.Depth(), c.depth);
    EXPECT_EQ(PixelBytes(image), c.pixels);
    EXPECT_EQ(image.palette, c.palette);
  }
}

// 16-bit samples come back as whole uint16_t values: the file bytes 0x12 0x34 read as 0x1234. The
// keyed case uses the 16-bit key 0x1234, so the first pixel gets alpha 0 and the second gets alpha
// 0xFFFF.
TEST_F(DecodeTest, Png16BitKeepsFullPrecision) {
  auto [gray, grayErr] = decodeImageBytes(HandMadePng(2, 1, 0, 16, {{0x12, 0x34, 0xAB, 0xCD}}));
  ASSERT_FALSE(grayErr) << grayErr.Text();
  EXPECT_EQ(gray.Type(), ColorType::kGray);
  EXPECT_EQ(gray.Depth(), 16);
  EXPECT_EQ(Sample16(gray, 0, 0, 0), 0x1234);
  EXPECT_EQ(Sample16(gray, 1, 0, 0), 0xABCD);

  auto [keyed, keyedErr] =
      decodeImageBytes(HandMadePng(2, 1, 0, 16, {{0x12, 0x34, 0xAB, 0xCD}}, {}, {0x12, 0x34}));
  ASSERT_FALSE(keyedErr) << keyedErr.Text();
  EXPECT_EQ(keyed.Type(), ColorType::kGrayAlpha);
  EXPECT_EQ(Sample16(keyed, 0, 0, 1), 0);
  EXPECT_EQ(Sample16(keyed, 1, 0, 0), 0xABCD);
  EXPECT_EQ(Sample16(keyed, 1, 0, 1), 0xFFFF);

  auto [rgba, rgbaErr] = decodeImageBytes(HandMadePng(1, 1, 6, 16, {{1, 2, 3, 4, 5, 6, 7, 8}}));
  ASSERT_FALSE(rgbaErr) << rgbaErr.Text();
  EXPECT_EQ(rgba.Type(), ColorType::kRGBA);
  EXPECT_EQ(Sample16(rgba, 0, 0, 0), 0x0102);
  EXPECT_EQ(Sample16(rgba, 0, 0, 3), 0x0708);
}

// Gray JPEGs decode to kGray and every colour space, CMYK and YCCK included, decodes to kRGB. Only
// the first pixel is compared, within 3 levels, to allow for lossy encoding.
TEST_F(DecodeTest, JpegColourSpacesDecodeToGrayOrRgb) {
  struct Case {
    const char* name;
    Bytes jpeg;
    ColorType type;
    std::vector<int> want;  // the first pixel, within JPEG's loss
  };
  const Case cases[] = {
      {"gray",
       FilledJpeg(16, 8, JCS_GRAYSCALE, 1, [](int, int, uint8_t* px) { px[0] = 90; }),
       ColorType::kGray,
       {90}},
      {"YCbCr", FlatRgbJpeg(16, 8), ColorType::kRGB, {200, 100, 50}},
      {"progressive",
       FilledJpeg(
           16, 8, JCS_RGB, 3, [](int, int, uint8_t* px) { px[0] = 10, px[1] = 200, px[2] = 90; },
           true),
       ColorType::kRGB,
       {10, 200, 90}},
      // Adobe CMYK is stored inverted: 0 means full ink, so this is pure cyan.
      {"Adobe CMYK",
       FilledJpeg(16, 8, JCS_CMYK, 4,
                  [](int, int, uint8_t* px) { px[0] = 0, px[1] = 255, px[2] = 255, px[3] = 255; }),
       ColorType::kRGB,
       {0, 255, 255}},
      {"Adobe YCCK",
       FilledJpeg(
           16, 8, JCS_CMYK, 4,
           [](int, int, uint8_t* px) { px[0] = 0, px[1] = 255, px[2] = 255, px[3] = 255; }, false,
           JCS_YCCK),
       ColorType::kRGB,
       {0, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [image, err] = decodeImageBytes(c.jpeg);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(image.Width(), 16);
    EXPECT_EQ(image.Height(), 8);
    EXPECT_EQ(image.Type(), c.type);
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(image.Row(0)[i], c.want[i], 3) << i;
  }
}

// A 3 x 9 frame at 2,1 on a 6 x 10 screen decodes to the full screen size as paletted pixels.
// Screen pixels outside the frame hold index 0, which this layout makes transparent. Screen row y
// is frame row y - 1, so the expected index is 1 + (y - 1) % 3; for example screen row 4 holds
// index 1 + 3 % 3 = 1.
TEST_F(DecodeTest, GifFirstFrameLandsOnItsScreen) {
  // Interlaced rows must come back in picture order: row y gets colour 1 + y % 3.
  GifLayout layout{.screenWidth = 6,
                   .screenHeight = 10,
                   .left = 2,
                   .top = 1,
                   .width = 3,
                   .height = 9,
                   .interlace = true,
                   .transparent = 0,
                   .index = [](int, int y) { return static_cast<uint8_t>(1 + y % 3); }};
  auto [image, err] = decodeImageBytes(LayoutGif(layout));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(image.Width(), 6);
  EXPECT_EQ(image.Height(), 10);
  EXPECT_EQ(image.Type(), ColorType::kPaletted);
  ASSERT_GE(image.palette.size(), 4u);
  EXPECT_EQ(image.palette[0].a, 0);
  EXPECT_EQ(image.palette[1], (PaletteColor{255, 0, 0, 255}));
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 6; ++x) {
      const bool inFrame = x >= 2 && x < 5 && y >= 1;
      EXPECT_EQ(image.Row(y)[x], inFrame ? 1 + (y - 1) % 3 : 0) << x << "," << y;
    }
  }
}

// Each format is read twice: GetDimensions decodes fully and readDecodeConfig reads only the
// header, and both must report the same size. The PNG rows are 9 bytes because colour type 2 is
// RGB, so each row holds 3 pixels.
TEST_F(DecodeTest, GetDimensionsOfEachFormat) {
  struct Case {
    const char* name;
    Bytes bytes;
    int width, height;
  };
  const Case cases[] = {
      {"a.png", HandMadePng(3, 2, 2, 8, {Bytes(9), Bytes(9)}), 3, 2},
      {"a.jpg", FlatRgbJpeg(33, 17), 33, 17},
      {"a.gif", LayoutGif({.screenWidth = 7, .screenHeight = 5, .width = 7, .height = 5}), 7, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [width, height, err] = GetDimensions(write(c.name, c.bytes));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    DecodeConfigResult header = readDecodeConfig(path(c.name));
    ASSERT_FALSE(header.err);
    EXPECT_EQ(header.config.width, c.width);
    EXPECT_EQ(header.config.height, c.height);
  }
  // Only the JPEG and GIF formats are checked here; the PNG case covers size alone.
  EXPECT_EQ(readDecodeConfig(path("a.jpg")).format, ImageFormat::kJpeg);
  EXPECT_EQ(readDecodeConfig(path("a.gif")).format, ImageFormat::kGif);
}

// A JPEG whose start-of-frame declares a height of 0.
Bytes zeroHeightJpeg() {
  // Encodes a valid 8 x 8 gray JPEG first, then damages only its frame height.
  Bytes jpeg = FilledJpeg(8, 8, JCS_GRAYSCALE, 1, [](int, int, uint8_t* px) { *px = 0; });
  // SOF0 begins with FF C0, then a two-byte length, one precision byte, and the two-byte height at
  // i + 5 and i + 6. The bound i + 8 < size keeps every byte written inside the buffer.
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 0, jpeg[i + 6] = 0;
      break;
    }
  }
  return jpeg;
}

// A GIF on a 10 x 10 screen whose one frame declares 60000 x 60000 pixels.
Bytes hugeGifFrame() { return util::testing::GifBlocks(10, 10).Frame(0, 0, 60000, 60000).End(); }

TEST_F(DecodeTest, BadInputGivesErrors) {
  // The header damage reuses the SOF0 search of zeroHeightJpeg, one byte earlier: a sample
  // precision of 3 is not a valid value.
  Bytes jpeg = FlatRgbJpeg(64, 64);
  Bytes corruptHeader = jpeg;
  for (size_t i = 0; i + 4 < corruptHeader.size(); ++i) {
    if (corruptHeader[i] == 0xFF && corruptHeader[i + 1] == 0xC0) {
      corruptHeader[i + 4] = 3;  // sample precision of the frame header
      break;
    }
  }
  Bytes png = HandMadePng(4, 4, 0, 8, std::vector<Bytes>(4, Bytes(4, 7)));
  // Dropping the last 20 bytes cuts the file short inside its final chunks.
  Bytes truncatedPng(png.begin(), png.end() - 20);
  struct Case {
    const char* name;
    Bytes bytes;
    Error want;  // ErrUnknownFormat / ErrImageTooLarge, or any error when absent
  };
  // Error() as want means any error is accepted. A declared 60000 x 60000 image is 3.6e9 pixels,
  // so it is refused from the header alone with ErrImageTooLarge. This holds for a PNG, for a GIF
  // screen, and for a GIF frame far larger than its 10 x 10 screen.
  const Case cases[] = {
      {"empty file", {}, ErrUnknownFormat},
      {"BMP", {'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0}, ErrUnknownFormat},
      {"JPEG with a corrupt header", corruptHeader, Error()},
      {"truncated PNG", truncatedPng, Error()},
      {"JPEG of zero height", zeroHeightJpeg(), Error()},
      {"GIF with a zero-sized screen",
       LayoutGif({.screenWidth = 0, .screenHeight = 4, .width = 1, .height = 1}), Error()},
      {"PNG declaring 60000 x 60000", PngHeaderOnly(60000, 60000), ErrImageTooLarge},
      {"GIF declaring 60000 x 60000",
       LayoutGif({.screenWidth = 60000, .screenHeight = 60000, .width = 1, .height = 1}),
       ErrImageTooLarge},
      {"GIF frame of 60000 x 60000", hugeGifFrame(), ErrImageTooLarge},
  };
  // Every bad input must fail both in openImage and in GetDimensions, leaving an Empty image and a
  // size of 0, 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [image, err] = openImage(write("input", c.bytes));
    ASSERT_TRUE(err);
    EXPECT_TRUE(image.Empty());
    if (c.want) {
      EXPECT_EQ(err, c.want);
    }
    auto [width, height, dimErr] = GetDimensions(path("input"));
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    EXPECT_TRUE(dimErr);
  }
  // The open error of a missing file carries the path in its text.
  auto [missing, missingErr] = openImage(path("missing.png"));
  EXPECT_THAT(missingErr.Text(), ::testing::HasSubstr("missing.png"));
}

// One third of the encoded bytes is cut off, yet the decode still succeeds at the full 64 x 48.
// Only the size is checked, not the pixels of the missing part.
TEST_F(DecodeTest, TruncatedJpegStillDecodes) {
  Bytes jpeg = FilledJpeg(64, 48, JCS_RGB, 3, [](int x, int y, uint8_t* px) {
    px[0] = static_cast<uint8_t>(x * 4), px[1] = static_cast<uint8_t>(y * 5), px[2] = 30;
  });
  jpeg.resize(jpeg.size() * 2 / 3);
  auto [image, err] = openImage(write("cut.jpg", jpeg));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(image.Width(), 64);
  EXPECT_EQ(image.Height(), 48);
}

// ---- files that are not pictures at all ---------------------------------------------------

// Runs call on a thread of its own and waits at most `limit` for it: a call that blocks fails
// the test instead of hanging it (its thread is left behind, blocked).
std::optional<Error> answerWithin(std::chrono::seconds limit, std::function<Error()> call) {
  // The promise lives in a shared_ptr so that a detached thread which outlives a timed-out call
  // still has a live promise to set.
  auto answer = std::make_shared<std::promise<Error>>();
  std::future<Error> future = answer->get_future();
  std::thread([answer, call = std::move(call)] { answer->set_value(call()); }).detach();
  // On a timeout the future is dropped and nullopt is returned; the blocked thread keeps its own
  // copy of the promise.
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Each special file has an image name, so the refusal cannot come from the name. The FIFO would
// make open() wait for a writer, and the symlink is followed to /dev/zero, which reads without
// end. Every one of the six calls must answer within 30 s with the exact open error naming the
// kind of file.
TEST_F(DecodeTest, SpecialFilesAreRefusedAtOnce) {
  const std::string fifo = path("x.jpg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = path("s.png");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The strcpy below needs room in sun_path for the path and its terminating zero.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  // Binding creates the socket file in the test directory; the socket is never listened on.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string device = path("zero.jpg");
  fs::create_symlink("/dev/zero", device);
  const std::string folder = path("folder.gif");
  fs::create_directory(folder);

  using Call = std::function<Error(const std::string&)>;
  const std::pair<const char*, Call> calls[] = {
      {"MakeThumbnail", [](const std::string& p) { return MakeThumbnail(p).second; }},
      {"ThumbnailByExif", [](const std::string& p) { return ThumbnailByExif(p).second; }},
      {"ThumbnailByEpeg", [](const std::string& p) { return ThumbnailByEpeg(p).second; }},
      {"ThumbnailByResize", [](const std::string& p) { return ThumbnailByResize(p).second; }},
      {"DetectFileFormat", [](const std::string& p) { return DetectFileFormat(p).second; }},
      {"GetDimensions", [](const std::string& p) { return GetDimensions(p).err; }},
  };
  platform::testing::LogCapture logged;  // DetectFileFormat warns
  for (const auto& [file, kind] : {std::pair{fifo, "(FIFO)"},
                                   {socketPath, "(socket)"},
                                   {device, "(character device)"},
                                   {folder, "(directory)"}}) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(name) + " " + file);
      std::optional<Error> err =
          answerWithin(std::chrono::seconds(30), [c = call, f = file] { return c(f); });
      ASSERT_TRUE(err.has_value()) << "still blocked after 30 s";
      EXPECT_EQ(err->Text(), "open " + file + ": not a regular file " + kind);
    }
  }
  ::close(sock);
}

}  // namespace
}  // namespace img
