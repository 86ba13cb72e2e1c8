/*
 * Table-driven checks of both functions, each case under SCOPED_TRACE so that a failure names its
 * input. The cases pin down which extension counts, which signature wins, and the text-or-binary
 * fallback.
 */
#include "platform/http/content_type.h"

#include <string>

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using namespace std::literals;

TEST(TypeByExtension, LooksAtTheLastExtensionOfTheBaseName) {
  struct Case {
    const char* name;
    const char* want;
  };
  // "archive.png.webp" shows that only the final extension counts. The dot in "/pics.png/readme"
  // lies in the directory part, which is cut away.
  const Case cases[] = {
      {"photo.jpg", "image/jpeg"},
      {"/pics/PHOTO.JPG", "image/jpeg"},  // upper case falls back to the lower-case entry
      {"a.Html", "text/html; charset=utf-8"},
      {"archive.png.webp", "image/webp"},  // the last extension counts
      {"/pics.png/readme", ""},            // a dot in a folder name is no extension
      {"noext", ""},
      {"trailing.", ""},
      {"unknown.xyz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeByExtension(c.name), c.want);
  }
}

TEST(DetectContentType, RecognisesSignaturesElseTextOrBinary) {
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  };
  // "<htmlx>" is text because a tag must be followed by a space or '>'. The minor-version MP4 case
  // is binary because its leading zero bytes are control bytes.
  const Case cases[] = {
      {"html in any case after space", " \r\n<HtMl lang=en>", "text/html; charset=utf-8"},
      {"html tag must end", "<htmlx>", "text/plain; charset=utf-8"},
      {"xml", "\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"png", "\x89PNG\r\n\x1A\n", "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE1", "image/jpeg"},
      {"webp, any chunk size", "RIFF\xAB\xCD\0\0WEBPVP8L"s, "image/webp"},
      {"wave under the same mask", "RIFF\1\2\3\4WAVEfmt "s, "audio/wave"},
      {"mp4 brand",
       "\0\0\0\x18"
       "ftypisom\0\0\2\0"
       "isommp41"s,
       "video/mp4"},
      {"mp4 only as the minor version",
       "\0\0\0\x10"
       "ftypisommp42"s,
       "application/octet-stream"},
      {"embedded OpenType", std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {"utf-16 byte order mark", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"escape is text", "colour \x1B[0m", "text/plain; charset=utf-8"},
      {"control byte is binary", "abc\x01", "application/octet-stream"},
      {"nothing", "", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

TEST(DetectContentType, LooksNoFurtherThanTheSniffLength) {
  const std::string tag = "<p>";
  // Exactly kSniffLength bytes, 509 spaces then "<p>", so the '>' is the last byte looked at.
  const std::string inside = std::string(kSniffLength - tag.size(), ' ') + tag;
  EXPECT_EQ(DetectContentType(inside), "text/html; charset=utf-8");
  // One more leading space pushes '>' past the cut, leaving "<p", which is no longer than the tag
  // "<P".
  EXPECT_EQ(DetectContentType(" " + inside), "text/plain; charset=utf-8");
  // The control byte sits at offset 512, beyond the sniffed bytes, so it cannot make the data
  // binary.
  EXPECT_EQ(DetectContentType(std::string(kSniffLength, 'a') + "\x01"),
            "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace platform::http
