/*
 * Tests VerifyResult by building small pictures of each format in memory, writing them to a
 * scratch directory and checking that whole ones pass while cut, damaged, mis-sized or mistyped
 * ones fail. Each failure must leave exactly one warn line that names the failed check or the
 * path. The log is captured and cleared by warnLines after every VerifyResult call, so each case
 * sees only its own lines. A case that skips that call would leak its warn lines into the next
 * one.
 */
#include "app/img/result_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/img/compress.h"
#include "app/img/testing/encoders.h"
#include "app/img/testing/gif.h"
#include "app/img/testing/photo_files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

namespace img {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using util::testing::PhotoAvif;
using util::testing::PhotoInterlacedPng;
using util::testing::PhotoWebp;
using util::testing::WebpKind;

// ---- fixtures, made in memory ----

constexpr int kWidth = 120, kHeight = 90;

// Quality is fixed at 85; the progressive flag picks the scan layout, and the fixtures cover both.
Bytes makeJpeg(bool progressive) {
  return util::testing::PhotoJpeg(kWidth, kHeight, {.quality = 85, .progressive = progressive});
}

Bytes makePng() { return util::testing::PhotoPng(kWidth, kHeight, ColorType::kRGB); }

// Keeps the first size bytes; size 0 gives an empty file, and size must not exceed bytes.size().
Bytes cut(const Bytes& bytes, size_t size) { return Bytes(bytes.begin(), bytes.begin() + size); }

class ResultCheck : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const Bytes& bytes) { return dir_.write(name, bytes); }

  // The warn lines VerifyResult wrote since the last call.
  std::vector<std::string> warnLines() {
    // Only lines containing "result invalid" count, so other log output never upsets the line
    // counts.
    std::vector<std::string> lines;
    std::string text = log_.Text();
    // Clearing here is what makes the next call return only lines written after this one.
    log_.Clear();
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      // Text without a trailing newline still yields its last line, because end falls back to the
      // text's size.
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (line.find("result invalid") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  const platform::testing::ScratchDir dir_{"result_check_test"};
  platform::testing::LogCapture log_;
};

struct Fixture {
  const char* name;
  Bytes bytes;
  ImageFormat format;
  size_t tail;  // bytes of the closing structure: cutting them leaves every pixel decodable
};

// Tail values follow each format's closing structure. JPEG's end-of-image marker is 2 bytes. PNG's
// IEND chunk is 12 bytes: a 4-byte length, a 4-byte type and a 4-byte CRC. GIF's trailer is 1
// byte. Fresh bytes are built on each call.
std::vector<Fixture> fixtures() {
  return {
      {"jpeg baseline", makeJpeg(false), ImageFormat::kJpeg, 2},  // EOI
      {"jpeg progressive", makeJpeg(true), ImageFormat::kJpeg, 2},
      {"png", makePng(), ImageFormat::kPng, 12},  // IEND
      {"png interlaced", PhotoInterlacedPng(kWidth, kHeight), ImageFormat::kPng, 12},
      {"gif, two frames", util::testing::PhotoGif(kWidth, kHeight, 2), ImageFormat::kGif,
       1},  // trailer
      {"webp lossy", PhotoWebp(kWidth, kHeight, WebpKind::kLossy), ImageFormat::kWebp, 1},
      {"webp lossy with alpha", PhotoWebp(kWidth, kHeight, WebpKind::kLossyAlpha),
       ImageFormat::kWebp, 1},
      {"webp lossless", PhotoWebp(kWidth, kHeight, WebpKind::kLossless), ImageFormat::kWebp, 1},
      // The AV1 data comes last; alpha is a second item.
      {"avif", PhotoAvif(kWidth, kHeight), ImageFormat::kAvif, 1},
      {"avif with alpha", PhotoAvif(kWidth, kHeight, {.withAlpha = true}), ImageFormat::kAvif, 1},
  };
}

TEST_F(ResultCheck, WholeResultsOfEachFormatPassAndCutOnesFail) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    // Over 200 bytes keeps the early cuts apart: size / 4 is then at least 50, past the cut at 16.
    ASSERT_GT(f.bytes.size(), 200u);
    const ExpectedResult exact = ExpectedResult::Exact(f.format, kWidth, kHeight);
    EXPECT_EQ(VerifyResult(write("whole", f.bytes), exact), Error());
    EXPECT_THAT(warnLines(), ::testing::IsEmpty());

    const size_t size = f.bytes.size();
    // In the header, through the compressed data, the closing structure, the last byte.
    const std::set<size_t> cuts = {0,       1, 16, size / 4, size / 2, size * 3 / 4, size - f.tail,
                                   size - 1};
    for (size_t at : cuts) {
      SCOPED_TRACE("cut at " + std::to_string(at) + " of " + std::to_string(size));
      const std::string path = write("cut", cut(f.bytes, at));
      EXPECT_EQ(VerifyResult(path, exact), ErrResultInvalid);
      std::vector<std::string> lines = warnLines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr("path=" + path));
    }
  }
}

// Exact needs both sides equal. Within accepts any side up to the box. The 120 x 90 fixture fails
// a 119 x 1200 box because 120 > 119. It fails the 0 x 0 box since neither side fits.
TEST_F(ResultCheck, DimensionsExactOrWithinABox) {
  struct Case {
    const char* name;
    // Points at either ExpectedResult::Exact or ExpectedResult::Within, so one table covers both
    // kinds.
    ExpectedResult (*expect)(ImageFormat, int64_t, int64_t);
    int64_t width, height;
    bool passes;
  };
  const Case cases[] = {
      {"exact", ExpectedResult::Exact, kWidth, kHeight, true},
      {"exact, one column more", ExpectedResult::Exact, kWidth + 1, kHeight, false},
      {"exact, one row fewer", ExpectedResult::Exact, kWidth, kHeight - 1, false},
      {"exact, sides swapped", ExpectedResult::Exact, kHeight, kWidth, false},
      {"box of its own size", ExpectedResult::Within, kWidth, kHeight, true},
      {"larger box", ExpectedResult::Within, 1600, 1200, true},
      {"box one column short", ExpectedResult::Within, kWidth - 1, 1200, false},
      {"box one row short", ExpectedResult::Within, 1600, kHeight - 1, false},
      {"empty box", ExpectedResult::Within, 0, 0, false},
  };
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const std::string path = write("result", f.bytes);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(VerifyResult(path, c.expect(f.format, c.width, c.height)),
                c.passes ? Error() : ErrResultInvalid);
      // Called for passing cases too, only to clear the log before the next case.
      std::vector<std::string> lines = warnLines();
      if (!c.passes) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], HasSubstr("check=dimensions"));
      }
    }
  }
}

TEST_F(ResultCheck, AResultOfAnotherFormatFails) {
  const std::vector<Fixture> all = fixtures();
  // Every fixture is checked against each of the other four formats, so a WebP read as AVIF or a
  // PNG read as GIF must also be caught at the format check.
  for (const Fixture& f : all) {
    const std::string path = write("result", f.bytes);
    for (ImageFormat expected : {ImageFormat::kJpeg, ImageFormat::kPng, ImageFormat::kGif,
                                 ImageFormat::kWebp, ImageFormat::kAvif}) {
      if (expected == f.format) continue;
      SCOPED_TRACE(std::string(f.name) + " as " + std::string(imageFormatName(expected)));
      EXPECT_EQ(VerifyResult(path, ExpectedResult::Exact(expected, kWidth, kHeight)),
                ErrResultInvalid);
      std::vector<std::string> lines = warnLines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr("check=format"));
    }
  }
}

// Bytes damaged in place, the length unchanged: only a decode of the data finds them.
TEST_F(ResultCheck, DamagedCompressedDataFails) {
  struct Case {
    const char* name;
    Bytes bytes;
    ImageFormat format;
  };
  // A marker in the middle of a scan: the library stops the scan there and warns.
  Bytes jpeg = makeJpeg(false);
  // The comma operator writes two adjacent bytes, an end-of-image marker, halfway through the
  // file. The length is unchanged, so only a decode of the scan notices.
  jpeg[jpeg.size() / 2] = 0xFF, jpeg[jpeg.size() / 2 + 1] = 0xD9;
  // One bit of the image data flipped: its chunk's CRC no longer matches.
  Bytes png = makePng();
  // XOR with 0x10 flips a single bit at the file's midpoint, which in this fixture lies in
  // compressed image data.
  png[png.size() / 2] ^= 0x10;
  const Case cases[] = {
      {"jpeg with an end of image inside its scan", jpeg, ImageFormat::kJpeg},
      {"png with a bit flipped in IDAT", png, ImageFormat::kPng},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        VerifyResult(write("damaged", c.bytes), ExpectedResult::Exact(c.format, kWidth, kHeight)),
        ErrResultInvalid);
    std::vector<std::string> lines = warnLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("check=decode"));
  }
}

TEST_F(ResultCheck, WhatIsNoPictureFileFails) {
  const std::string jpeg = write("photo.jpg", makeJpeg(false));
  // Nothing ever writes to this FIFO, so a check that opened it and waited for a writer would hang
  // the test instead of failing it.
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    ImageFormat format;
    const char* check;
  };
  // The first three fail at open, the rest at format. The last two give a valid JPEG with an
  // expectation that names no checkable format; unlike DecodeWhole, VerifyResult treats kUnknown
  // as a failure.
  const Case cases[] = {
      {"missing file", dir_ / "missing.jpg", ImageFormat::kJpeg, "check=open"},
      {"folder", dir_.path().string(), ImageFormat::kJpeg, "check=open"},
      {"FIFO, never waited on", fifo, ImageFormat::kJpeg, "check=open"},
      {"empty file", write("empty", {}), ImageFormat::kJpeg, "check=format"},
      {"text", write("text", Bytes(300, 'x')), ImageFormat::kPng, "check=format"},
      {"an expectation with no format", jpeg, ImageFormat::kUnknown, "check=format"},
      {"an expectation of BMP", jpeg, ImageFormat::kBmp, "check=format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyResult(c.path, ExpectedResult::Exact(c.format, kWidth, kHeight)),
              ErrResultInvalid);
    std::vector<std::string> lines = warnLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(c.check));
  }
  EXPECT_EQ(ErrResultInvalid.Text(), "RESULT_INVALID");
}

// What the real encoders write passes, at the dimensions they were given; cut in half, it fails.
TEST_F(ResultCheck, RealEncoderResultsPass) {
  // Skips the whole test rather than failing when the external encoder programs are not installed.
  if (std::string missing = util::testing::MissingEncoders(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const std::string bin = util::testing::EncoderDir();
  const std::string jpeg = write("photo.jpg", makeJpeg(false));
  const std::string png = write("pic.png", makePng());
  const std::string gif = write("anim.gif", util::testing::PhotoGif(kWidth, kHeight, 3));
  struct Case {
    const char* name;
    std::function<Error(const std::string& out)> encode;
    ExpectedResult expected;
  };
  // Every encoder writes to the same out path in turn. Each result is checked against the
  // dimensions the encoder was given.
  const Case cases[] = {
      {"cjpeg-mod", [&](auto& out) { return Cjpeg(bin, jpeg, out).second; },
       ExpectedResult::Exact(ImageFormat::kJpeg, kWidth, kHeight)},
      {"pngquant-mod and advpng", [&](auto& out) { return CompressPng(bin, png, out).second; },
       ExpectedResult::Exact(ImageFormat::kPng, kWidth, kHeight)},
      {"gifsicle", [&](auto& out) { return Gifsicle(bin, gif, out).second; },
       ExpectedResult::Exact(ImageFormat::kGif, kWidth, kHeight)},
      {"gifsicle resizing",
       [&](auto& out) {
         // Resizes to 50 x 200, an aspect ratio unlike the 120 x 90 source, and the result must be
         // exactly that size.
         return DoGifsicle(bin, gif, GifOption{.OutputPath = out, .Width = 50, .Height = 200})
             .second;
       },
       ExpectedResult::Exact(ImageFormat::kGif, 50, 200)},
      {"cwebp lossy", [&](auto& out) { return CompressWebp(bin, jpeg, out, false).second; },
       ExpectedResult::Exact(ImageFormat::kWebp, kWidth, kHeight)},
      {"cwebp lossless", [&](auto& out) { return CompressWebp(bin, png, out, true).second; },
       ExpectedResult::Exact(ImageFormat::kWebp, kWidth, kHeight)},
      {"gif2webp, animated", [&](auto& out) { return CompressWebp(bin, gif, out, false).second; },
       ExpectedResult::Exact(ImageFormat::kWebp, kWidth, kHeight)},
      {"avifenc from jpeg", [&](auto& out) { return CompressAvif(bin, jpeg, out).second; },
       ExpectedResult::Exact(ImageFormat::kAvif, kWidth, kHeight)},
      {"avifenc from png", [&](auto& out) { return CompressAvif(bin, png, out).second; },
       ExpectedResult::Exact(ImageFormat::kAvif, kWidth, kHeight)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ / "out";
    ASSERT_EQ(c.encode(out), Error());
    EXPECT_EQ(VerifyResult(out, c.expected), Error());
    const Bytes result = platform::testing::ReadBytes(out);
    // Half of a real encoder's output must fail, like the cuts of the in-memory fixtures.
    EXPECT_EQ(VerifyResult(write("half", cut(result, result.size() / 2)), c.expected),
              ErrResultInvalid);
    // Discards the half file's warn line so the next case starts with an empty log.
    warnLines();
  }
}

}  // namespace
}  // namespace img
