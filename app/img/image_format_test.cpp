/*
 * Tests format detection from bytes and from files: the first four bytes decide, the file name
 * never does, and a missing file fails with a warning in the log.
 */
#include "app/img/image_format.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/img/img.h"
#include "app/img/testing/image_files.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/png_bytes.h"
#include "platform/testing/log_capture.h"

namespace img {
namespace {

using Bytes = std::vector<uint8_t>;
using util::testing::FlatRgbJpeg;
using util::testing::HandMadePng;

// The fixture's write stores bytes under a name and returns the path; path names a file without
// creating it.
class FormatTest : public util::testing::ImageFilesTest {};

TEST(DetectBytesFormat, ByMagicBytes) {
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

TEST_F(FormatTest, DetectFileFormatReadsContentNotName) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* want;
  };
  const Case cases[] = {
      {"photo.png", FlatRgbJpeg(8, 8), "jpg"},
      {"photo.jpg", HandMadePng(1, 1, 0, 8, {{0}}), "png"},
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

TEST_F(FormatTest, DetectFileFormatOfMissingFileLogsAndFails) {
  platform::testing::LogCapture logged;
  auto [format, err] = DetectFileFormat(path("missing.png"));
  EXPECT_EQ(format, "");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("missing.png"));
  // The log text is matched with its marker, as DetectFileFormat writes it.
  EXPECT_THAT(logged.Text(), ::testing::HasSubstr("!!!DetectFileFormat"));
  EXPECT_THAT(logged.Text(), ::testing::HasSubstr("WARN"));
}

}  // namespace
}  // namespace img
