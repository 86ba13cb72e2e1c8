/*
 * Checks both encoders against fixed cases: empty input, each padding length, full groups, zero
 * bytes and the two characters where the alphabets differ.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Base64, EncodesWithPaddingInBothAlphabets) {
  struct Case {
    std::string_view bytes, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two characters where the alphabets differ: 62 and 63.
      {"\xfb\xff", "+/8=", "-_8="},
      {std::string_view("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its expected standard output.
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(Base64Encode(c.bytes), c.standard);
    EXPECT_EQ(Base64URLEncode(c.bytes), c.url);
  }
}

}  // namespace
}  // namespace platform
