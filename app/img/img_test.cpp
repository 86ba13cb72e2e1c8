/*
 * Tests detection, decoding, PNG encoding, resizing and thumbnail making in the img module, using
 * fixtures built in memory. PNGs are written by hand with zlib, JPEGs through the testing encoder,
 * GIFs through giflib and EXIF segments byte by byte, so each decoder is checked against bytes it
 * did not produce. Fixtures are either decoded straight from memory or written into the ScratchDir
 * held by ImgTest and reopened by path. sampleAt reads a sample at depth 8 or 16, so the same
 * checks serve both depths. answerWithin puts a time bound on calls that could block on FIFOs or
 * devices.
 */
#include "app/img/img.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gif_lib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zlib.h>

#include "app/img/img_decode.h"
#include "app/img/img_resize.h"
#include "app/img/png_encode.h"
#include "app/img/testing/jpeg.h"
#include "app/img/thumbnail.h"
#include "app/util/file.h"
#include "platform/log.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

namespace img {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---- fixtures made in memory ------------------------------------------------------------

void put32(Bytes& out, uint32_t v) {
  // Writes big-endian, as PNG requires: shifts of 24, 16, 8 and 0 turn 13 into 00 00 00 0D. It
  // serves chunk lengths, CRCs and the IHDR width and height.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A chunk is its length, type, data and CRC. The length counts the data only, but the CRC covers
// the type and the data together, so both are gathered into one buffer first.
void pngChunk(Bytes& out, const char* type, const Bytes& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  // Takes exactly four characters from `type`, so callers pass four-letter chunk names.
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  // crc32 seeded with 0 starts a fresh checksum for each chunk.
  put32(out, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// A PNG written by hand (zlib only), so the decoder is checked against bytes it did not make.
// rows hold the packed samples of each row, without the filter byte.
// With interlace set, rows are the scanlines of the Adam7 passes in file order.
Bytes makePng(uint32_t width, uint32_t height, uint8_t colorType, uint8_t depth,
              const std::vector<Bytes>& rows, const Bytes& plte = {}, const Bytes& trns = {},
              bool interlace = false) {
  // Rows are taken as given and not checked against width or depth, so a test can lay out any
  // sample packing it needs.
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // IHDR stores depth before colour type, the reverse of the argument order. Compression and
  // filter method stay 0, and only the last byte carries the interlace flag.
  ihdr.insert(ihdr.end(), {depth, colorType, 0, 0, uint8_t(interlace ? 1 : 0)});
  pngChunk(out, "IHDR", ihdr);
  // PLTE must precede tRNS and both must precede IDAT, so the order of these calls matters.
  if (!plte.empty()) pngChunk(out, "PLTE", plte);
  if (!trns.empty()) pngChunk(out, "tRNS", trns);
  Bytes raw;
  for (const Bytes& row : rows) {
    // Filter type 0 (None) on every row keeps the stored samples exactly as the caller passed
    // them.
    raw.push_back(0);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  // compressBound gives the worst-case output size. compress then replaces `size` with the real
  // length, and the resize below trims the buffer to it.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes idat(size);
  compress(idat.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  idat.resize(size);
  // All pixel data goes into a single IDAT chunk.
  pngChunk(out, "IDAT", idat);
  pngChunk(out, "IEND", {});
  return out;
}

// Only the signature and the header chunk: what a decoder sees before any pixel.
Bytes pngHeaderOnly(uint32_t width, uint32_t height, bool interlace = false) {
  // Always 8-bit RGB (depth 8, colour type 2) and no IEND. The dimensions can be read, but reading
  // any pixel fails. The thumbnail tests rely on this to tell a refusal from an attempted decode.
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, uint8_t(interlace ? 1 : 0)});
  pngChunk(out, "IHDR", ihdr);
  pngChunk(out, "IDAT", {0x78, 0x9C, 0x03});  // a deflate stream cut short
  return out;
}

using Fill = std::function<void(int x, int y, uint8_t* px)>;

// `fill` writes `components` samples for each pixel into a row-major buffer, then the picture is
// encoded at quality 95. `stored` is passed on as the colour space inside the file; the YCCK case
// uses it to keep CMYK input as YCCK.
Bytes makeJpeg(int width, int height, J_COLOR_SPACE space, int components, const Fill& fill,
               bool progressive = false, J_COLOR_SPACE stored = JCS_UNKNOWN) {
  util::testing::Picture picture{width, height, components, space,
                                 Bytes(static_cast<size_t>(width) * height * components)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The offset is (y * width + x) * components, computed in size_t so large pictures do not
      // overflow int.
      fill(x, y, picture.samples.data() + (static_cast<size_t>(y) * width + x) * components);
    }
  }
  return util::testing::EncodeJpeg(
      picture, {.quality = 95, .progressive = progressive, .jpegColorSpace = stored});
}

// Flat (200, 100, 50) everywhere. Later checks find about 200 in red and about 50 in blue in
// thumbnails of this picture.
Bytes rgbJpeg(int width, int height) {
  return makeJpeg(width, height, JCS_RGB, 3,
                  [](int, int, uint8_t* px) { px[0] = 200, px[1] = 100, px[2] = 50; });
}

// The screen size is the logical canvas, and left/top/width/height place the single frame on it.
// The frame defaults to 0 x 0 at the origin. `index` gives the colour index of each frame pixel,
// and its default of 1 is red. `transparent` names an index to mark transparent.
struct GifLayout {
  int screenWidth, screenHeight;
  int left = 0, top = 0, width = 0, height = 0;
  bool interlace = false;
  int transparent = NO_TRANSPARENT_COLOR;
  std::function<uint8_t(int x, int y)> index = [](int, int) { return uint8_t{1}; };
};

// Four colours: black, red, green, blue.
Bytes makeGif(const GifLayout& layout) {
  Bytes out;
  // giflib calls this for each block of output; it appends to the vector passed as UserData, so
  // the whole file ends up in `out`.
  auto write = [](GifFileType* gif, const GifByteType* data, int len) {
    auto* sink = static_cast<Bytes*>(gif->UserData);
    sink->insert(sink->end(), data, data + len);
    return len;
  };
  int err = 0;
  GifFileType* gif = EGifOpen(&out, write, &err);
  // Selects GIF89a, which the graphics control extension for transparency needs.
  EGifSetGifVersion(gif, true);
  const GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifPutScreenDesc(gif, layout.screenWidth, layout.screenHeight, 8, 0, map);
  // The graphics control extension is written only when a transparent index was asked for. It has
  // to come before the image descriptor it applies to.
  if (layout.transparent != NO_TRANSPARENT_COLOR) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = layout.transparent;
    GifByteType ext[4];
    size_t len = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
  }
  EGifPutImageDesc(gif, layout.left, layout.top, layout.width, layout.height, layout.interlace,
                   nullptr);
  std::vector<int> order;
  // Interlaced GIF rows are stored in four passes: every 8th row from 0, every 8th from 4, every
  // 4th from 2, then the odd rows. For a height of 9 the file order is 0, 8, 4, 2, 6, 1, 3, 5, 7.
  // `index` is still called with the picture row, so the decoder must put the rows back.
  if (layout.interlace) {
    for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
      for (int y = start; y < layout.height; y += step) order.push_back(y);
    }
  } else {
    for (int y = 0; y < layout.height; ++y) order.push_back(y);
  }
  std::vector<GifPixelType> line(static_cast<size_t>(layout.width));
  for (int y : order) {
    for (int x = 0; x < layout.width; ++x) line[x] = layout.index(x, y);
    EGifPutLine(gif, line.data(), layout.width);
  }
  // Closing writes the trailer and flushes the last bytes into `out`. The colour map is freed only
  // afterwards.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// An EXIF APP1 segment whose IFD1 carries `preview` as its JPEG thumbnail (little-endian TIFF).
Bytes exifApp1(const Bytes& preview) {
  // TIFF header: 'II' marks little-endian, then 42, then the offset 8 of IFD0.
  Bytes tiff = {'I', 'I', 0x2A, 0x00, 8, 0, 0, 0};
  auto le16 = [&](uint16_t v) { tiff.insert(tiff.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) tiff.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Each entry has a tag, a type, a count of 1 and a four-byte value. Type 3 (SHORT) fills the low
  // two bytes and pads the rest with zero.
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    le16(tag), le16(type), le32(1);
    if (type == 3) {
      le16(static_cast<uint16_t>(value)), le16(0);
    } else {
      le32(value);
    }
  };
  // IFD0 at 8: Orientation; IFD1 at 26: JPEGInterchangeFormat(Length); preview at 56.
  le16(1), entry(0x0112, 3, 1), le32(26);
  // Offsets: IFD0 is 2 + 12 + 4 = 18 bytes, so it ends at 26 where IFD1 begins. IFD1 is 2 + 24 + 4
  // = 30 bytes, so it ends at 56 where the preview starts. IFD1's next-IFD offset of 0 ends the
  // chain.
  le16(2), entry(0x0201, 4, 56), entry(0x0202, 4, static_cast<uint32_t>(preview.size())), le32(0);
  tiff.insert(tiff.end(), preview.begin(), preview.end());
  // The APP1 length counts its own two bytes, the six-byte Exif header and the TIFF block, but not
  // the FF E1 marker. The TIFF block is 56 bytes plus the preview, so the preview must stay under
  // 65536 − 64 bytes for the length to fit.
  const size_t length = 2 + 6 + tiff.size();
  Bytes app1 = {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length), 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  return app1;
}

// The JPEG `main` with an EXIF segment carrying `preview` right after its start-of-image.
Bytes withExifPreview(const Bytes& main, const Bytes& preview) {
  // Keeps the two-byte start-of-image marker, puts the APP1 segment next, then appends the rest of
  // `main` unchanged.
  Bytes out(main.begin(), main.begin() + 2);
  Bytes app1 = exifApp1(preview);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), main.begin() + 2, main.end());
  return out;
}

// Each test gets its own scratch directory. `write` stores bytes and returns the full path, while
// `path` only builds a name inside the directory. `dir_` is a reference into `scratch_`, so it
// must stay declared after it to bind to an initialised member.
class ImgTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const Bytes& bytes) {
    return scratch_.write(name, bytes);
  }
  std::string path(const std::string& name) const { return scratch_ / name; }

  const platform::testing::ScratchDir scratch_{"img_test"};
  const fs::path& dir_ = scratch_.path();
};

Bytes readFile(const std::string& path) {
  return util::ReadFile(path).first;  // empty when missing, which the checks then report
}

// Copies the samples so they can be compared with EXPECT_EQ against an expected Bytes.
Bytes pixelBytes(const Image& image) { return Bytes(image.Bytes().begin(), image.Bytes().end()); }

// Sample `channel` of pixel x, y, whatever the depth.
unsigned sampleAt(const Image& image, int x, int y, int channel) {
  // `index` counts samples, not bytes. At depth 8 it is a byte offset; any other depth is read as
  // 16-bit at twice the offset, in host order through memcpy. For example, an RGBA 16-bit pixel at
  // x = 1, channel 3 gives index 7 and bytes 14–15 of the row.
  const size_t index = static_cast<size_t>(x) * image.Channels() + channel;
  if (image.Depth() == 8) return image.Row(y)[index];
  uint16_t v;
  std::memcpy(&v, image.Row(y) + 2 * index, 2);
  return v;
}
unsigned sample16(const Image& image, int x, int y, int channel) {
  // A wrong depth is reported but the sample is still returned, so one bad case does not stop the
  // others.
  EXPECT_EQ(image.Depth(), 16);
  return sampleAt(image, x, y, channel);
}

// ---- detection ----------------------------------------------------------------------------

TEST(DetectBytesFormat, ByMagicBytes) {
  // Only the leading bytes decide. Too short, wrong case or wrong digit all give the empty string.
  // A JPEG needs only FF D8, and "GIF8" suffices without the rest of the version.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* want;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"three bytes of a PNG", {0x89, 'P', 'N'}, ""},
      {"PNG", {0x89, 'P', 'N', 'G'}, "png"},
      {"PNG with a different case", {0x89, 'p', 'n', 'g'}, ""},
      {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0}, "jpg"},
      {"JPEG start of image only", {0xFF, 0xD8, 0x00, 0x00}, "jpg"},
      {"GIF87a", {'G', 'I', 'F', '8'}, "gif"},
      {"GIF without version digit", {'G', 'I', 'F', '9'}, ""},
      {"BMP", {'B', 'M', 0x36, 0x00}, "bmp"},
      {"text", {'h', 'e', 'l', 'l'}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectBytesFormat(c.bytes), c.want);
  }
}

// Each extension contradicts the content, so the answer has to come from the bytes. Empty and
// short files give "" and no error.
TEST_F(ImgTest, DetectFileFormatReadsContentNotName) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* want;
  };
  const Case cases[] = {
      {"photo.png", rgbJpeg(8, 8), "jpg"},
      {"photo.jpg", makePng(1, 1, 0, 8, {{0}}), "png"},
      {"anim.bin", Bytes{'G', 'I', 'F', '8', '9', 'a'}, "gif"},
      {"short.png", Bytes{0x89, 'P', 'N'}, ""},
      {"empty.jpg", Bytes{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [format, err] = DetectFileFormat(write(c.name, c.bytes));
    EXPECT_FALSE(err);
    EXPECT_EQ(format, c.want);
  }
}

// Logging is redirected and restored before any ASSERT. An early return would otherwise leave the
// logger pointing at a destroyed stream. The error names the missing path, and the warning tag
// goes to the log.
TEST_F(ImgTest, DetectFileFormatOfMissingFileLogsAndFails) {
  std::ostringstream logged;
  platform::log::SetOutput(&logged);
  auto [format, err] = DetectFileFormat(path("missing.png"));
  platform::log::SetOutput(nullptr);
  EXPECT_EQ(format, "");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("missing.png"));
  EXPECT_THAT(logged.str(), ::testing::HasSubstr("!!!DetectFileFormat"));
  EXPECT_THAT(logged.str(), ::testing::HasSubstr("WARN"));
}

// ---- decoding -----------------------------------------------------------------------------

TEST_F(ImgTest, PngColourTypesDecodeToTheirPixels) {
  // Sub-byte gray is scaled to 8 bits: 1-bit 1 becomes 255, and 4-bit 15 becomes 255. A tRNS gray
  // key adds an alpha channel. In the 2-bit case the samples 01 and 11 become 85 and 255, and
  // sample 1 matches the key, so alpha is 0. The RGB key (4, 5, 6) makes only the second pixel
  // transparent. 2-bit palette bits 00 01 10 give indices 0, 1, 2, and tRNS sets the alphas 0 and
  // 128. An index past a one-entry palette gets entries padded with opaque black up to index 3.
  struct Case {
    const char* name;
    Bytes png;
    ColorType type;
    int depth;
    Bytes pixels;  // 8-bit samples, or empty when checked below
    std::vector<PaletteColor> palette;
  };
  const Case cases[] = {
      {"gray 1-bit scales to 0 and 255",
       makePng(3, 1, 0, 1, {{0b10100000}}),
       ColorType::kGray,
       8,
       {255, 0, 255},
       {}},
      {"gray 4-bit", makePng(2, 1, 0, 4, {{0x0F}}), ColorType::kGray, 8, {0, 255}, {}},
      {"gray 8-bit with a transparent value",
       makePng(2, 1, 0, 8, {{7, 9}}, {}, {0, 7}),
       ColorType::kGrayAlpha,
       8,
       {7, 0, 9, 255},
       {}},
      {"gray 2-bit with a transparent value",
       makePng(2, 1, 0, 2, {{0b01110000}}, {}, {0, 1}),
       ColorType::kGrayAlpha,
       8,
       {85, 0, 255, 255},
       {}},
      {"gray+alpha 8-bit", makePng(1, 1, 4, 8, {{10, 20}}), ColorType::kGrayAlpha, 8, {10, 20}, {}},
      {"RGB with a transparent colour",
       makePng(2, 1, 2, 8, {{1, 2, 3, 4, 5, 6}}, {}, {0, 4, 0, 5, 0, 6}),
       ColorType::kRGBA,
       8,
       {1, 2, 3, 255, 4, 5, 6, 0},
       {}},
      {"RGBA 8-bit", makePng(1, 1, 6, 8, {{1, 2, 3, 4}}), ColorType::kRGBA, 8, {1, 2, 3, 4}, {}},
      {"palette 2-bit with alpha",
       makePng(3, 1, 3, 2, {{0b00011000}}, {10, 11, 12, 20, 21, 22, 30, 31, 32}, {0, 128}),
       ColorType::kPaletted,
       8,
       {0, 1, 2},
       {{10, 11, 12, 0}, {20, 21, 22, 128}, {30, 31, 32, 255}}},
      // Adam7 passes of a 2 x 2 image: (0,0) in pass 1, (1,0) in pass 6, row 1 in pass 7.
      {"interlaced gray",
       makePng(2, 2, 0, 8, {{10}, {20}, {30, 40}}, {}, {}, true),
       ColorType::kGray,
       8,
       {10, 20, 30, 40},
       {}},
      {"palette index past the table shows opaque black",
       makePng(2, 1, 3, 8, {{0, 3}}, {1, 2, 3}),
       ColorType::kPaletted,
       8,
       {0, 3},
       {{1, 2, 3, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decodes straight from memory; no file is involved.
    auto [image, err] = decodeImageBytes(c.png);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(image.Type(), c.type);
    EXPECT_EQ(image.Depth(), c.depth);
    EXPECT_EQ(pixelBytes(image), c.pixels);
    EXPECT_EQ(image.palette, c.palette);
  }
}

TEST_F(ImgTest, Png16BitKeepsFullPrecision) {
  // The file holds 16-bit samples big-endian, so the bytes 12 34 must come back as 0x1234.
  // sample16 reads them in host order.
  auto [gray, grayErr] = decodeImageBytes(makePng(2, 1, 0, 16, {{0x12, 0x34, 0xAB, 0xCD}}));
  ASSERT_FALSE(grayErr) << grayErr.Text();
  EXPECT_EQ(gray.Type(), ColorType::kGray);
  EXPECT_EQ(gray.Depth(), 16);
  EXPECT_EQ(sample16(gray, 0, 0, 0), 0x1234);
  EXPECT_EQ(sample16(gray, 1, 0, 0), 0xABCD);

  // The tRNS key 0x1234 matches pixel 0 only, so pixel 0 gets alpha 0 and pixel 1 alpha 0xFFFF,
  // and the image becomes gray+alpha.
  auto [keyed, keyedErr] =
      decodeImageBytes(makePng(2, 1, 0, 16, {{0x12, 0x34, 0xAB, 0xCD}}, {}, {0x12, 0x34}));
  ASSERT_FALSE(keyedErr) << keyedErr.Text();
  EXPECT_EQ(keyed.Type(), ColorType::kGrayAlpha);
  EXPECT_EQ(sample16(keyed, 0, 0, 1), 0);
  EXPECT_EQ(sample16(keyed, 1, 0, 0), 0xABCD);
  EXPECT_EQ(sample16(keyed, 1, 0, 1), 0xFFFF);

  auto [rgba, rgbaErr] = decodeImageBytes(makePng(1, 1, 6, 16, {{1, 2, 3, 4, 5, 6, 7, 8}}));
  ASSERT_FALSE(rgbaErr) << rgbaErr.Text();
  EXPECT_EQ(rgba.Type(), ColorType::kRGBA);
  EXPECT_EQ(sample16(rgba, 0, 0, 0), 0x0102);
  EXPECT_EQ(sample16(rgba, 0, 0, 3), 0x0708);
}

// Every colour space the file can hold must come out as gray or RGB at 16 x 8. The YCCK case
// stores the same CMYK samples as YCCK and must decode to the same cyan.
TEST_F(ImgTest, JpegColourSpacesDecodeToGrayOrRgb) {
  struct Case {
    const char* name;
    Bytes jpeg;
    ColorType type;
    std::vector<int> want;  // the first pixel, within JPEG's loss
  };
  const Case cases[] = {
      {"gray",
       makeJpeg(16, 8, JCS_GRAYSCALE, 1, [](int, int, uint8_t* px) { px[0] = 90; }),
       ColorType::kGray,
       {90}},
      {"YCbCr", rgbJpeg(16, 8), ColorType::kRGB, {200, 100, 50}},
      {"progressive",
       makeJpeg(
           16, 8, JCS_RGB, 3, [](int, int, uint8_t* px) { px[0] = 10, px[1] = 200, px[2] = 90; },
           true),
       ColorType::kRGB,
       {10, 200, 90}},
      // Adobe CMYK is stored inverted: 0 means full ink, so this is pure cyan.
      {"Adobe CMYK",
       makeJpeg(16, 8, JCS_CMYK, 4,
                [](int, int, uint8_t* px) { px[0] = 0, px[1] = 255, px[2] = 255, px[3] = 255; }),
       ColorType::kRGB,
       {0, 255, 255}},
      {"Adobe YCCK",
       makeJpeg(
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
    // Compares the first pixel channel by channel, allowing 3 levels of loss.
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(image.Row(0)[i], c.want[i], 3) << i;
  }
}

// A 3 x 9 frame sits at (2, 1) on a 6 x 10 screen. Pixels outside it take index 0, which is the
// transparent index, so palette[0] must have alpha 0. Screen row y is frame row y − 1: screen row
// 4 is frame row 3 and so gets index 1.
TEST_F(ImgTest, GifFirstFrameLandsOnItsScreen) {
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
  auto [image, err] = decodeImageBytes(makeGif(layout));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(image.Width(), 6);
  EXPECT_EQ(image.Height(), 10);
  EXPECT_EQ(image.Type(), ColorType::kPaletted);
  ASSERT_GE(image.palette.size(), 4u);
  EXPECT_EQ(image.palette[0].a, 0);
  EXPECT_EQ(image.palette[1], (PaletteColor{255, 0, 0, 255}));
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 6; ++x) {
      // The frame spans x from 2 to 4 and rows 1 to 9, which reach the bottom of the screen.
      const bool inFrame = x >= 2 && x < 5 && y >= 1;
      EXPECT_EQ(image.Row(y)[x], inFrame ? 1 + (y - 1) % 3 : 0) << x << "," << y;
    }
  }
}

// GetDimensions and readDecodeConfig must agree on every format. readDecodeConfig also names the
// format. Each PNG row is 9 bytes, that is 3 RGB pixels.
TEST_F(ImgTest, GetDimensionsOfEachFormat) {
  struct Case {
    const char* name;
    Bytes bytes;
    int width, height;
  };
  const Case cases[] = {
      {"a.png", makePng(3, 2, 2, 8, {Bytes(9), Bytes(9)}), 3, 2},
      {"a.jpg", rgbJpeg(33, 17), 33, 17},
      {"a.gif", makeGif({.screenWidth = 7, .screenHeight = 5, .width = 7, .height = 5}), 7, 5},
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
  EXPECT_EQ(readDecodeConfig(path("a.jpg")).format, ImageFormat::kJpeg);
  EXPECT_EQ(readDecodeConfig(path("a.gif")).format, ImageFormat::kGif);
}

// A JPEG whose start-of-frame declares a height of 0.
Bytes zeroHeightJpeg() {
  // Finds the first SOF0 marker FF C0. The two length bytes and one precision byte follow it, so
  // the height is at i+5 and i+6. The bound i + 8 < size keeps those writes inside the buffer.
  // Without SOF0 the JPEG is returned unchanged.
  Bytes jpeg = makeJpeg(8, 8, JCS_GRAYSCALE, 1, [](int, int, uint8_t* px) { *px = 0; });
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 0, jpeg[i + 6] = 0;
      break;
    }
  }
  return jpeg;
}

// A GIF on a 10 x 10 screen whose one frame declares 60000 x 60000 pixels.
Bytes hugeGifFrame() {
  // Built without giflib, so nothing checks the frame against the screen before the decoder does.
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 10, 0, 10, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, 0x60, 0xEA, 0x60, 0xEA, 0});
  gif.insert(gif.end(), {2, 2, 0x4C, 0x01, 0, 0x3B});
  return gif;
}

// Every case must fail in openImage with an empty image. GetDimensions must also give 0 x 0 with
// an error, including the truncated PNG whose header is intact. Error() as `want` means any error
// is accepted.
TEST_F(ImgTest, BadInputGivesErrors) {
  Bytes jpeg = rgbJpeg(64, 64);
  Bytes corruptHeader = jpeg;
  for (size_t i = 0; i + 4 < corruptHeader.size(); ++i) {
    if (corruptHeader[i] == 0xFF && corruptHeader[i + 1] == 0xC0) {
      // The precision byte sits after the two marker bytes and two length bytes. JPEG allows only
      // 8 or 12 there, so 3 is refused.
      corruptHeader[i + 4] = 3;  // sample precision of the frame header
      break;
    }
  }
  Bytes png = makePng(4, 4, 0, 8, std::vector<Bytes>(4, Bytes(4, 7)));
  // Dropping 20 bytes removes the 12-byte IEND and the tail of IDAT, including its CRC.
  Bytes truncatedPng(png.begin(), png.end() - 20);
  struct Case {
    const char* name;
    Bytes bytes;
    Error want;  // ErrUnknownFormat / ErrImageTooLarge, or any error when absent
  };
  const Case cases[] = {
      {"empty file", {}, ErrUnknownFormat},
      {"BMP", {'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0}, ErrUnknownFormat},
      {"JPEG with a corrupt header", corruptHeader, Error()},
      {"truncated PNG", truncatedPng, Error()},
      {"JPEG of zero height", zeroHeightJpeg(), Error()},
      {"GIF with a zero-sized screen",
       makeGif({.screenWidth = 0, .screenHeight = 4, .width = 1, .height = 1}), Error()},
      {"PNG declaring 60000 x 60000", pngHeaderOnly(60000, 60000), ErrImageTooLarge},
      {"GIF declaring 60000 x 60000",
       makeGif({.screenWidth = 60000, .screenHeight = 60000, .width = 1, .height = 1}),
       ErrImageTooLarge},
      {"GIF frame of 60000 x 60000", hugeGifFrame(), ErrImageTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [image, err] = openImage(write("input", c.bytes));
    ASSERT_TRUE(err);
    EXPECT_TRUE(image.Empty());
    // A specific error is compared only when the case names one.
    if (c.want) {
      EXPECT_EQ(err, c.want);
    }
    auto [width, height, dimErr] = GetDimensions(path("input"));
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    EXPECT_TRUE(dimErr);
  }
  // The error for a missing file names the path.
  auto [missing, missingErr] = openImage(path("missing.png"));
  EXPECT_THAT(missingErr.Text(), ::testing::HasSubstr("missing.png"));
}

// Cut to two thirds, the JPEG must still open at its full declared size and without an error.
TEST_F(ImgTest, TruncatedJpegStillDecodes) {
  Bytes jpeg = makeJpeg(64, 48, JCS_RGB, 3, [](int x, int y, uint8_t* px) {
    px[0] = static_cast<uint8_t>(x * 4), px[1] = static_cast<uint8_t>(y * 5), px[2] = 30;
  });
  // Integer arithmetic: a 900-byte file would keep 600 bytes.
  jpeg.resize(jpeg.size() * 2 / 3);
  auto [image, err] = openImage(write("cut.jpg", jpeg));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(image.Width(), 64);
  EXPECT_EQ(image.Height(), 48);
}

// ---- encoding -----------------------------------------------------------------------------

Image makeImage(int width, int height, ColorType type, int depth, const Bytes& pixels) {
  // `pixels` must be exactly ByteSize() bytes, laid out as Bytes() holds them, with 16-bit samples
  // in host order.
  Image image(width, height, type, depth);
  EXPECT_EQ(pixels.size(), image.ByteSize());
  std::copy(pixels.begin(), pixels.end(), image.Bytes().begin());
  return image;
}

// Stores each sample in host order, as Image holds it. On a little-endian host, 0x1234 becomes 34
// 12.
Bytes as16(std::initializer_list<uint16_t> samples) {
  Bytes out;
  for (uint16_t s : samples) {
    out.resize(out.size() + 2);
    std::memcpy(out.data() + out.size() - 2, &s, 2);
  }
  return out;
}

// png[24] and png[25] are the depth and colour type: 8 signature bytes, then 4 for the length, 4
// for "IHDR", and 4 each for width and height make 24. An opaque alpha channel may be dropped.
// Three palette entries fit 2-bit indices, but 17 need 8 bits, since 4 bits hold only 16.
TEST(PNGImageToBytes, RoundTripKeepsEveryPixel) {
  struct Case {
    const char* name;
    Image image;
    uint8_t wantColorType;  // in the PNG header
    uint8_t wantDepth;
  };
  Image paletted = makeImage(3, 1, ColorType::kPaletted, 8, {0, 2, 1});
  // The alphas 0 and 128 force a tRNS chunk. The third colour stays opaque.
  paletted.palette = {{255, 0, 0, 0}, {0, 255, 0, 128}, {0, 0, 255, 255}};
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
      {"gray 16-bit", makeImage(2, 1, ColorType::kGray, 16, as16({0x1234, 0xFFFE})), 0, 16},
      {"RGBA 16-bit", makeImage(1, 1, ColorType::kRGBA, 16, as16({1, 0x100, 0xFFFF, 0x7FFF})), 6,
       16},
      {"opaque RGBA 16-bit becomes RGB",
       makeImage(1, 1, ColorType::kRGBA, 16, as16({1, 2, 3, 0xFFFF})), 2, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [png, err] = PNGImageToBytes(c.image);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png[24], c.wantDepth);
    EXPECT_EQ(png[25], c.wantColorType);
    auto [back, backErr] = decodeImageBytes(png);
    ASSERT_FALSE(backErr) << backErr.Text();
    ASSERT_EQ(back.Width(), c.image.Width());
    ASSERT_EQ(back.Height(), c.image.Height());
    EXPECT_EQ(back.Depth(), c.image.Depth());
    // Paletted images must return the same indices and the same palette, alpha included.
    if (c.image.Type() == ColorType::kPaletted) {
      EXPECT_EQ(pixelBytes(back), pixelBytes(c.image));
      EXPECT_EQ(back.palette, c.image.palette);
    } else {
      // An opaque alpha channel may be left out; every other sample must come back unchanged.
      ASSERT_LE(back.Channels(), c.image.Channels());
      for (int y = 0; y < c.image.Height(); ++y) {
        for (int x = 0; x < c.image.Width(); ++x) {
          for (int ch = 0; ch < back.Channels(); ++ch) {
            EXPECT_EQ(sampleAt(back, x, y, ch), sampleAt(c.image, x, y, ch)) << x << "," << y;
          }
        }
      }
    }
  }
}

// The samples of a 16-bit file are big-endian whatever the host: inflate the pixel data by hand.
TEST(PNGImageToBytes, Writes16BitSamplesBigEndian) {
  // Takes the first IDAT chunk and reads its length from the four bytes before the type. It
  // inflates that chunk and expects the filter byte and then 12 34, even though as16 stored the
  // sample in host order.
  auto [png, err] = PNGImageToBytes(makeImage(1, 1, ColorType::kGray, 16, as16({0x1234})));
  ASSERT_FALSE(err) << err.Text();
  const Bytes idat = {'I', 'D', 'A', 'T'};
  auto at = std::search(png.begin(), png.end(), idat.begin(), idat.end());
  ASSERT_NE(at, png.end());
  const size_t start = static_cast<size_t>(at - png.begin());
  const uint32_t length = uint32_t{png[start - 4]} << 24 | uint32_t{png[start - 3]} << 16 |
                          uint32_t{png[start - 2]} << 8 | png[start - 1];
  Bytes raw(16);
  // 16 bytes is plenty for one row of one 16-bit sample; uncompress replaces rawSize with the real
  // length.
  uLongf rawSize = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &rawSize, png.data() + start + 4, length), Z_OK);
  raw.resize(rawSize);
  EXPECT_EQ(raw, (Bytes{0, 0x12, 0x34}));  // filter byte, then the sample
}

// An empty Image, and a paletted image with no palette, are both refused with an error.
TEST(PNGImageToBytes, RefusesWhatPngCannotHold) {
  EXPECT_TRUE(PNGImageToBytes(Image()).second);
  Image noPalette = makeImage(1, 1, ColorType::kPaletted, 8, {0});
  EXPECT_TRUE(PNGImageToBytes(noPalette).second);
}

// ---- resizing and thumbnails ---------------------------------------------------------------

TEST(ResizeImage, KeepsFlatColoursAndDoesNotBleedTransparentOnes) {
  // Left half opaque white, right half fully transparent red: the red must not tint the result.
  Image img(40, 10, ColorType::kRGBA, 8);
  // Each pixel is (255, g, b, a), all 255 on the left and (255, 0, 0, 0) on the right, so
  // transparent pixels are red.
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 40; ++x) {
      const uint8_t px[4] = {255, uint8_t(x < 20 ? 255 : 0), uint8_t(x < 20 ? 255 : 0),
                             uint8_t(x < 20 ? 255 : 0)};
      std::memcpy(img.Row(y) + 4 * x, px, 4);
    }
  }
  // 40 x 10 shrinks to 8 x 3. Source column 20 falls at the boundary between output columns 3 and
  // 4.
  auto [small, err] = resizeImage(img, 8, 3);
  ASSERT_FALSE(err);
  ASSERT_EQ(small.Width(), 8);
  ASSERT_EQ(small.Height(), 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 8; ++x) {
      const uint8_t* px = small.Row(y) + 4 * x;
      // Where the result is visible, green and blue must stay near 255. Weighting the red of
      // transparent pixels would lower them. Pixels with alpha of 8 or less carry too little
      // colour to judge.
      if (px[3] > 8) {
        EXPECT_GE(px[1], 250) << x << "," << y;  // still white where visible
        EXPECT_GE(px[2], 250) << x << "," << y;
      }
    }
    // The outermost columns come from one half only, so they must be fully opaque and fully
    // transparent.
    EXPECT_EQ(small.Row(y)[3], 255);
    EXPECT_EQ(small.Row(y)[4 * 7 + 3], 0);
  }

  Image gray16(9, 9, ColorType::kGray, 16);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 9; ++x) std::memcpy(gray16.Row(y) + 2 * x, as16({0x8001}).data(), 2);
  }
  // A flat 16-bit gray of 0x8001 upscaled from 9 x 9 to 20 x 4 must stay at depth 16 and within 1
  // of its value everywhere.
  auto [up, upErr] = resizeImage(gray16, 20, 4);
  ASSERT_FALSE(upErr);
  EXPECT_EQ(up.Depth(), 16);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 20; ++x) EXPECT_NEAR(sample16(up, x, y, 0), 0x8001, 1);
  }
}

TEST_F(ImgTest, ResizePNGWritesTheResizedFile) {
  std::string input = write("in.jpg", rgbJpeg(64, 40));
  // The aspect ratio is not kept: 64 x 40 becomes exactly 30 x 31. The middle pixel's red stays
  // near the source's 200.
  auto [image, err] = ResizePNG(input, path("out.png"), 30, 31);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(image.Width(), 30);
  EXPECT_EQ(image.Height(), 31);
  auto [back, backErr] = decodeImageBytes(readFile(path("out.png")));
  ASSERT_FALSE(backErr) << backErr.Text();
  EXPECT_EQ(back.Width(), 30);
  EXPECT_EQ(back.Height(), 31);
  EXPECT_NEAR(back.Row(15)[3 * 15], 200, 3);

  // An empty output path gives the image and writes nothing, so the directory still holds only
  // in.jpg and out.png.
  auto [noFile, noFileErr] = ResizePNG(input, "", 5, 5);
  EXPECT_FALSE(noFileErr);
  EXPECT_EQ(noFile.Width(), 5);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);

  // When the input cannot be read, the output file must not be created.
  auto [failed, failedErr] = ResizePNG(path("missing.png"), path("never.png"), 5, 5);
  EXPECT_TRUE(failedErr);
  EXPECT_FALSE(fs::exists(path("never.png")));
}

// The box is 120 x 120. The longer side becomes 120 and the shorter is scaled and rounded down,
// but never below 1: 1000 x 999 gives 119.88, so 119, and 1000 x 5 gives 0.6, so 1. Pictures
// already inside the box keep their size.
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

// The wide PNG shrinks to 120 x 60 and stays gray. The tall GIF becomes 30 x 120 in RGB. Every
// thumbnail must also encode as PNG.
TEST_F(ImgTest, ThumbnailsOfPngAndGifAreResized) {
  struct Case {
    const char* name;
    Bytes bytes;
    int wantW, wantH;
    ColorType wantType;
  };
  const Case cases[] = {
      {"wide.png", makePng(1000, 500, 0, 8, std::vector<Bytes>(500, Bytes(1000, 77))), 120, 60,
       ColorType::kGray},
      {"tall.gif",
       makeGif({.screenWidth = 500, .screenHeight = 2000, .width = 500, .height = 2000}), 30, 120,
       ColorType::kRGB},
      // Small enough already: returned as decoded, still paletted.
      {"small.gif", makeGif({.screenWidth = 100, .screenHeight = 80, .width = 100, .height = 80}),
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
  // ClaimingSize rewrites the frame header's size, while the coded data still holds only a 16 x 16
  // picture.
  return ClaimingSize(util::testing::EncodeJpeg(util::testing::Quadrants(16, 16),
                                                {.quality = 90, .progressive = progressive}),
                      width, height);
}

// The same with one scan per component (sequential, not progressive): decoding it needs every
// coefficient of the picture at once.
Bytes multiScanJpegClaiming(int width, int height) {
  // Three scans, one for each component, over the same flat gray picture.
  const util::testing::EncodeOptions oneScanPerComponent = {
      .scans = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}}};
  return ClaimingSize(
      util::testing::EncodeJpeg(util::testing::Flat(16, 16, JCS_RGB, {128, 128, 128}),
                                oneScanPerComponent),
      width, height);
}

// The cases put the streamed limit between 250,000,000 (20000 x 12500) and 250,020,000 pixels.
// They put the whole-picture limit between 26,214,400 (5120²) and 26,219,520 pixels. Slivers are
// refused far below both: 70000 x 400 is only 28 million, and 26,000,000 x 1 is under the whole
// limit.
TEST_F(ImgTest, ThumbnailPixelLimitIsJudgedOnTheHeader) {
  // Header-only files: a decode would fail or make a blank picture, so ErrNoThumbnail proves no
  // decode was tried, and any other outcome that one was.
  struct Case {
    const char* name;
    Bytes bytes;
    bool refused;
  };
  // Large screens with a 1 x 1 frame: the screen size alone decides. GIFs are held whole, so 36
  // million pixels already exceeds the limit.
  const GifLayout dot = {.screenWidth = 6000, .screenHeight = 6000, .width = 1, .height = 1};
  const GifLayout bomb = {.screenWidth = 60000, .screenHeight = 60000, .width = 1, .height = 1};
  const Case cases[] = {
      // Streamed or scaled a few rows at a time: up to kMaxPicturePixels.
      {"36mp.png", pngHeaderOnly(6000, 6000), false},
      {"250mp.png", pngHeaderOnly(20000, 12500), false},
      {"over 250mp.png", pngHeaderOnly(20000, 12501), true},
      {"36mp.jpg", jpegClaiming(6000, 6000), false},
      {"36mp progressive.jpg", jpegClaiming(6000, 6000, /*progressive=*/true), false},
      {"65000x65000.jpg", jpegClaiming(65000, 65000), true},
      // Held whole: up to kThumbnailPixelLimit.
      {"limit interlaced.png", pngHeaderOnly(5120, 5120, /*interlace=*/true), false},
      {"over limit interlaced.png", pngHeaderOnly(5121, 5120, /*interlace=*/true), true},
      // A sliver: weights for its long side would cost gigabytes on any path.
      {"too wide to stream.png", pngHeaderOnly(70000, 400), true},
      {"sliver.png", pngHeaderOnly(26'000'000, 1), true},
      {"sliver interlaced.png", pngHeaderOnly(1, 26'000'000, /*interlace=*/true), true},
      {"36mp.gif", makeGif(dot), true},
      {"bomb.gif", makeGif(bomb), true},
      {"limit one scan per component.jpg", multiScanJpegClaiming(5120, 5120), false},
      {"36mp one scan per component.jpg", multiScanJpegClaiming(6000, 6000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [thumb, err] = MakeThumbnail(write(c.name, c.bytes));
    // A refusal must be exactly ErrNoThumbnail with an empty image. Any other outcome, including
    // other errors, counts as an attempted decode.
    if (c.refused) {
      EXPECT_EQ(err, ErrNoThumbnail);
      EXPECT_TRUE(thumb.Empty());
    } else {
      EXPECT_NE(err, ErrNoThumbnail);
    }
  }
}

// A BMP is recognised but not decoded, so it gives ErrUnknownFormat. A missing file gives some
// error.
TEST_F(ImgTest, ThumbnailFailuresOfUndecodableFiles) {
  auto [bmp, bmpErr] = MakeThumbnail(write("a.bmp", {'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bmpErr, ErrUnknownFormat);
  auto [missing, missingErr] = MakeThumbnail(path("missing.png"));
  EXPECT_TRUE(missingErr);

  Bytes png = makePng(200, 4, 0, 8, std::vector<Bytes>(4, Bytes(200, 1)));
  png.resize(png.size() - 20);
  platform::testing::LogCapture printed;
  auto [broken, brokenErr] = ThumbnailByResize(write("broken.png", png));
  // The captured log must hold exactly this one line and nothing else.
  EXPECT_EQ(printed.Text(), "decode failed\n");
  EXPECT_TRUE(brokenErr);
  EXPECT_TRUE(broken.Empty());
}

// A valid EXIF preview is returned as decoded, at 160 x 120 and blue, even though it is larger
// than the 120 box. Without one, or with a preview cut to 10 bytes, the main 640 x 480 picture is
// scaled to 120 x 90, and its blue stays near 50.
TEST_F(ImgTest, JpegThumbnailIsTheExifPreviewElseTheScaledDecode) {
  Bytes main = rgbJpeg(640, 480);
  Bytes preview = makeJpeg(160, 120, JCS_RGB, 3, [](int, int, uint8_t* px) {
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
      {"with preview.jpg", withExifPreview(main, preview), 160, 120, 255},
      {"without exif.jpg", main, 120, 90, 50},
      {"broken preview.jpg", withExifPreview(main, brokenPreview), 120, 90, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [thumb, err] = MakeThumbnail(write(c.name, c.bytes));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(thumb.Width(), c.wantW);
    EXPECT_EQ(thumb.Height(), c.wantH);
    // Reads the blue sample of the middle pixel; this assumes three channels per pixel.
    EXPECT_NEAR(thumb.Row(thumb.Height() / 2)[3 * (thumb.Width() / 2) + 2], c.wantBlue, 6);
  }
  // ThumbnailByExif alone fails when there is no EXIF. ThumbnailByEpeg ignores the preview and
  // scales the main picture.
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
    // GetThumbnail reads from an open stream and returns the preview's encoded bytes. The files
    // cover both TIFF byte orders.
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
// 10240 x 5120 = 52,428,800, exactly twice 5120², which the thumbnail test takes as the
// whole-picture limit.
static_assert(int64_t{kBigWidth} * kBigHeight >= 2 * kThumbnailPixelLimit);

Bytes bigJpeg(bool progressive) {
  // One red row and one blue row are built once. The callback copies one of them for each row
  // requested, so the full 52 megapixels are never held in memory.
  Bytes red(size_t{kBigWidth} * 3), blue(size_t{kBigWidth} * 3);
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
  // Gray (colour type 0), 8-bit. The raw data is about 52 MB and is deflated row by row at level 1
  // into a 1 MiB buffer, so it is never held whole.
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put32(ihdr, kBigWidth);
  put32(ihdr, kBigHeight);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  pngChunk(out, "IHDR", ihdr);
  z_stream z{};
  deflateInit(&z, 1);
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
      // The buffer is flushed as an IDAT chunk whenever it fills, and once more at stream end.
      // idat.end() − avail_out marks its filled part. The loop runs until the input is used up
      // and, on Z_FINISH, until Z_STREAM_END.
      if (z.avail_out == 0 || status == Z_STREAM_END) {
        pngChunk(out, "IDAT", Bytes(idat.begin(), idat.end() - z.avail_out));
        z.next_out = idat.data();
        z.avail_out = static_cast<uInt>(idat.size());
      }
    } while (z.avail_in > 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  };
  Bytes white(kBigWidth + 1, 255), black(kBigWidth + 1, 0);
  // Each row is a filter byte followed by 10240 samples. Black is all zero already, so only the
  // white row needs its first byte set.
  white[0] = 0;  // filter type: none
  for (int y = 0; y < kBigHeight; ++y) deflateRow(y < kBigHeight / 2 ? white : black, Z_NO_FLUSH);
  Bytes none;
  // An empty input with Z_FINISH drains deflate and writes the last IDAT.
  deflateRow(none, Z_FINISH);
  deflateEnd(&z);
  pngChunk(out, "IEND", {});
  return out;
}

// At 2:1 the box gives 120 x 60. Row 10 lies in the upper half and row 50 in the lower, so the
// channel-0 checks prove the thumbnail is neither blank nor flipped.
TEST_F(ImgTest, PicturesPastTheWholeDecodeLimitGetRealThumbnails) {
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
    EXPECT_GT(sampleAt(thumb, 60, 10, 0), 200u);  // red or white above
    EXPECT_LT(sampleAt(thumb, 60, 50, 0), 55u);   // blue or black below
  }
}

// ---- files that are not pictures at all ---------------------------------------------------

// Runs call on a thread of its own and waits at most `limit` for it: a call that blocks fails
// the test instead of hanging it (its thread is left behind, blocked).
std::optional<Error> answerWithin(std::chrono::seconds limit, std::function<Error()> call) {
  // The promise is shared, so it outlives this function if the wait times out while the detached
  // thread is still running. The call is moved into the thread. A timeout gives nullopt.
  auto answer = std::make_shared<std::promise<Error>>();
  std::future<Error> future = answer->get_future();
  std::thread([answer, call = std::move(call)] { answer->set_value(call()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Makes a FIFO, a bound Unix socket, a symlink to /dev/zero and a directory, each with a picture's
// extension. Every entry point must answer within 30 s with the exact "not a regular file" text.
// Opening a FIFO for reading can block until a writer appears. The symlink reports a character
// device, so the check looks at the link's target.
TEST_F(ImgTest, SpecialFilesAreRefusedAtOnce) {
  const std::string fifo = path("x.jpg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = path("s.png");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Ensures the path and its terminating zero fit sun_path before strcpy.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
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
  std::ostringstream logged;  // DetectFileFormat warns
  platform::log::SetOutput(&logged);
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
  // The log is restored and the socket closed only after all checks, so ASSERT failures inside the
  // loop skip both.
  platform::log::SetOutput(nullptr);
  ::close(sock);
}

TEST_F(ImgTest, ThumbnailReadsOnlyTheFileItOpened) {
  struct Case {
    const char* name;
    Bytes bytes;
    int wantW, wantH;
  };
  const Bytes preview = makeJpeg(160, 120, JCS_RGB, 3,
                                 [](int, int, uint8_t* px) { px[0] = 0, px[1] = 0, px[2] = 255; });
  const Case cases[] = {
      {"scaled.jpg", rgbJpeg(640, 480), 120, 90},
      {"preview.jpg", withExifPreview(rgbJpeg(640, 480), preview), 160, 120},
      {"streamed.png", makePng(1000, 500, 0, 8, std::vector<Bytes>(500, Bytes(1000, 77))), 120, 60},
      {"whole.gif", makeGif({.screenWidth = 500, .screenHeight = 250, .width = 500, .height = 250}),
       120, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string picture = write(c.name, c.bytes);
    // openRegularFile yields a FILE handle. The thumbnail is then made from that handle alone.
    auto [file, openErr] = openRegularFile(picture);
    ASSERT_FALSE(openErr) << openErr.Text();
    // Another picture takes the name: a reader that opens the path again would see it.
    fs::rename(write("other", rgbJpeg(300, 300)), picture);
    // The expected sizes are those of the original content, not of the 300 x 300 replacement. This
    // proves each path reads the open file, which the rename cannot change.
    auto [thumb, err] = makeThumbnailFromFile(file.get());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(thumb.Width(), c.wantW);
    EXPECT_EQ(thumb.Height(), c.wantH);
    // The caller's file is still open and readable.
    std::rewind(file.get());
    // After rewinding, the first byte read must be the first byte of the original content, so the
    // handle stays open and positioned wherever the caller puts it.
    EXPECT_EQ(std::fgetc(file.get()), c.bytes[0]);
  }
}

}  // namespace
}  // namespace img
