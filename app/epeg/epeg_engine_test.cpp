/*
 * Drives the C engine directly through its handle API. Each test opens a scratch JPEG, sets the
 * decode size, quality and output, runs one encode, and checks the status, the output bytes or
 * files, and what a second call does. A unique_ptr deleter releases each handle through
 * epeg_close, and MemoryOutput frees the memory output whatever the status, so a failing assertion
 * leaks nothing. The cases cover the once-only encode, size limits, missing and uncreatable
 * outputs, a truncated and a fatally broken scan, grey and CMYK sources, and closing at each
 * stage.
 */
#include "app/epeg/Epeg.h"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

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
using util::testing::ExpectNear;
using util::testing::Flat;
using util::testing::Picture;
using util::testing::Quadrants;

struct Closer {
  void operator()(Epeg_Image* im) const { epeg_close(im); }
};
using Handle = std::unique_ptr<Epeg_Image, Closer>;

// Memory output of one encode; the buffer is freed whatever the status.
struct MemoryOutput {
  unsigned char* data = nullptr;
  int size = 0;
  // The engine may leave a partial stream on failure, and free of null is a no-op. One destructor
  // therefore covers success, failure and an encode that never ran.
  ~MemoryOutput() { std::free(data); }
  std::vector<uint8_t> bytes() const { return {data, data + size}; }
};

class EpegEngine : public ::testing::Test {
 protected:
  ScratchDir dir_{"epeg_test"};
};

// The first encode sets encode_started and decodes pixels. After that, epeg_decode_size_set
// returns early, and the second encode returns before _epeg_encode, which is the step that would
// reset second.data and second.size.
TEST_F(EpegEngine, SecondEncodeDoesNotRun) {
  Handle im(epeg_file_open(dir_.write("a.jpg", EncodeJpeg(Quadrants(320, 240))).c_str()));
  ASSERT_TRUE(im);
  epeg_decode_size_set(im.get(), 100, 100);
  MemoryOutput first;
  epeg_memory_output_set(im.get(), &first.data, &first.size);
  ASSERT_EQ(epeg_encode(im.get()), EPEG_OK);

  // Decode size is frozen once pixels exist, and the second encode leaves its output alone.
  epeg_decode_size_set(im.get(), 10, 10);
  MemoryOutput second;
  epeg_memory_output_set(im.get(), &second.data, &second.size);
  EXPECT_EQ(epeg_encode(im.get()), EPEG_DECODE_NOT_RUN);
  EXPECT_EQ(second.data, nullptr);
  Decoded d = DecodeJpeg(first.bytes());
  EXPECT_EQ(d.picture.width, 100);
}

TEST_F(EpegEngine, SizeQueryAndDecodeSizeLimits) {
  Handle im(epeg_file_open(dir_.write("a.jpg", EncodeJpeg(Quadrants(640, 480))).c_str()));
  ASSERT_TRUE(im);
  int w = 0, h = 0;
  epeg_size_get(im.get(), &w, nullptr);
  epeg_size_get(im.get(), nullptr, &h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);

  // 0 is raised to 1, and 5000 is limited to the source height of 480.
  epeg_decode_size_set(im.get(), 0, 5000);
  MemoryOutput out;
  epeg_memory_output_set(im.get(), &out.data, &out.size);
  ASSERT_EQ(epeg_encode(im.get()), EPEG_OK);
  Decoded d = DecodeJpeg(out.bytes());
  EXPECT_EQ(d.picture.width, 1);
  EXPECT_EQ(d.picture.height, 480);
}

TEST_F(EpegEngine, UncreatableOutputFileFailsWithoutFile) {
  Handle im(epeg_file_open(dir_.write("a.jpg", EncodeJpeg(Quadrants(64, 64))).c_str()));
  ASSERT_TRUE(im);
  auto output = dir_.path() / "missing" / "out.jpg";
  epeg_file_output_set(im.get(), output.c_str());
  EXPECT_EQ(epeg_encode(im.get()), EPEG_ENCODE_FAILED);
  EXPECT_FALSE(std::filesystem::exists(output));
  // A handle is encoded once, even when the first attempt failed after decoding.
  epeg_file_output_set(im.get(), (dir_.path() / "out.jpg").c_str());
  EXPECT_EQ(epeg_encode(im.get()), EPEG_DECODE_NOT_RUN);
}

TEST_F(EpegEngine, NoOutputSelectedFails) {
  Handle im(epeg_file_open(dir_.write("a.jpg", EncodeJpeg(Quadrants(64, 64))).c_str()));
  ASSERT_TRUE(im);
  // The first call clears the memory pointers and stores a path; the second frees that path and
  // returns. Neither output is then selected, so _epeg_encode returns -1.
  epeg_file_output_set(im.get(), dir_.write("b.jpg", "").c_str());
  epeg_file_output_set(im.get(), nullptr);
  EXPECT_EQ(epeg_encode(im.get()), EPEG_ENCODE_FAILED);
}

TEST_F(EpegEngine, TruncatedScanIsCompletedWithAWarning) {
  std::vector<uint8_t> whole = EncodeJpeg(Quadrants(640, 480));
  std::vector<uint8_t> cut(whole.begin(), whole.begin() + whole.size() / 2);
  Handle im(epeg_file_open(dir_.write("cut.jpg", cut).c_str()));
  ASSERT_TRUE(im);
  // 640 x 480 to 160 x 120 is an exact 1/4 decode with no pass. At the cut, the library's stdio
  // source emits a premature-end warning through the standard error manager and supplies an end
  // marker, so the decode still finishes.
  epeg_decode_size_set(im.get(), 160, 120);
  MemoryOutput out;
  epeg_memory_output_set(im.get(), &out.data, &out.size);
  ::testing::internal::CaptureStderr();
  int status = epeg_encode(im.get());
  std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, EPEG_OK);
  EXPECT_NE(warnings.find("Premature end of JPEG file"), std::string::npos) << warnings;
  Decoded d = DecodeJpeg(out.bytes());
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.picture.width, 160);
  EXPECT_EQ(d.picture.height, 120);
  ExpectNear(d.picture, 40, 30, {255, 0, 0}, 40);  // the top half survived
}

TEST_F(EpegEngine, FatalErrorInScanData) {
  std::vector<uint8_t> bytes = EncodeJpeg(Quadrants(256, 192), {.progressive = true});
  int scans = 0;
  for (size_t i = 2; i + 4 < bytes.size(); ++i) {
    if (bytes[i] != 0xFF || bytes[i + 1] != 0xDA || ++scans != 2) continue;
    size_t ss = i + 5 + 2 * size_t(bytes[i + 4]);
    bytes[ss] = 63;  // spectral selection start after its end
    bytes[ss + 1] = 1;
    break;
  }
  Handle im(epeg_file_open(dir_.write("broken.jpg", bytes).c_str()));
  ASSERT_TRUE(im);
  MemoryOutput out;
  epeg_memory_output_set(im.get(), &out.data, &out.size);
  // No decode size is set, so the scale is 1 and the full progressive decode reaches the bad scan.
  // The error exit then jumps back into _epeg_decode.
  EXPECT_EQ(epeg_encode(im.get()), EPEG_DECODE_FATAL);
  // The library objects are spent: a retry must not touch them.
  EXPECT_EQ(epeg_encode(im.get()), EPEG_DECODE_NOT_RUN);
}

TEST_F(EpegEngine, ColourClassesSurvive) {
  struct Case {
    const char* name;
    Picture picture;
    J_COLOR_SPACE stored;
    J_COLOR_SPACE wantStored;
  };
  const std::vector<uint8_t> cmyk = {20, 200, 60, 100};
  // Grey and CMYK sources decode to their own colour space and are re-encoded from it. A YCCK
  // source is decoded to CMYK, which jpeg_set_defaults then stores as CMYK.
  const Case cases[] = {
      {"gray", Flat(200, 150, JCS_GRAYSCALE, {180}), JCS_UNKNOWN, JCS_GRAYSCALE},
      {"cmyk", Flat(200, 150, JCS_CMYK, cmyk), JCS_CMYK, JCS_CMYK},
      {"ycck", Flat(200, 150, JCS_CMYK, cmyk), JCS_YCCK, JCS_CMYK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> source = EncodeJpeg(c.picture, {.jpegColorSpace = c.stored});
    // 75 and 95 lie on either side of the quality-90 sampling switch.
    for (int quality : {75, 95}) {
      SCOPED_TRACE(quality);
      Handle im(epeg_file_open(dir_.write(std::string(c.name) + ".jpg", source).c_str()));
      ASSERT_TRUE(im);
      // 200 x 150 to 50 x 40 gives ratios 4 and 3, so the scale is 1/3. The nearest-neighbour pass
      // then reduces the library's output to the exact target.
      epeg_decode_size_set(im.get(), 50, 40);
      epeg_quality_set(im.get(), quality);
      MemoryOutput out;
      epeg_memory_output_set(im.get(), &out.data, &out.size);
      ASSERT_EQ(epeg_encode(im.get()), EPEG_OK);
      Decoded d = DecodeJpeg(out.bytes());
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.jpegColorSpace, c.wantStored);
      EXPECT_EQ(d.picture.width, 50);
      EXPECT_EQ(d.picture.height, 40);
      ASSERT_EQ(d.picture.components, c.picture.components);
      std::vector<int> want(c.picture.samples.begin(),
                            c.picture.samples.begin() + c.picture.components);
      // The centre pixel of the flat picture must keep every component within 6 of the source
      // value.
      ExpectNear(d.picture, 25, 20, want, 6);
    }
  }
}

TEST_F(EpegEngine, CloseIsSafeAtEveryStage) {
  std::string path = dir_.write("a.jpg", EncodeJpeg(Quadrants(64, 64)));
  epeg_close(nullptr);
  // Opened but never encoded: close must destroy the decompressor that the header read created.
  epeg_close(epeg_file_open(path.c_str()));  // opened, never encoded

  Epeg_Image* im = epeg_file_open(path.c_str());
  ASSERT_NE(im, nullptr);
  epeg_file_output_set(im, (dir_.path() / "out.jpg").c_str());
  epeg_file_output_set(im, (dir_.path() / "out2.jpg").c_str());  // replaces the first copy
  ASSERT_EQ(epeg_encode(im), EPEG_OK);
  // _epeg_encode_cleanup has already destroyed both library objects and cleared both streams.
  // Close destroys the objects again, which is a no-op.
  epeg_close(im);  // encoded: streams already closed
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "out2.jpg"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.jpg"));
  // Leaks on any of these paths are reported by the leak checker of sanitized builds.
}

}  // namespace
}  // namespace epeg
