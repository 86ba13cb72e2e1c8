#include "app/img/testing/encoders.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace util::testing {
namespace {

TEST(EncoderDir, IsTheEnvironmentsElseTheSourceTreesAndNamesWhatIsMissing) {
  const char* saved = std::getenv("PELVO_BIN_DIR");
  const std::string restore = saved != nullptr ? saved : "";
  ASSERT_EQ(::setenv("PELVO_BIN_DIR", "/nowhere/bin", 1), 0);
  EXPECT_EQ(EncoderDir(), "/nowhere/bin");
  const std::string missing = MissingEncoders({"cjpeg-mod", "cwebp"});
  EXPECT_NE(missing.find("cjpeg-mod, cwebp missing in /nowhere/bin"), std::string::npos) << missing;
  ASSERT_EQ(::setenv("PELVO_BIN_DIR", "", 1), 0);
  EXPECT_EQ(EncoderDir(), PELVO_SOURCE_DIR "/build/bin");
  EXPECT_EQ(MissingEncoders({}), "");
  if (saved != nullptr) {
    ::setenv("PELVO_BIN_DIR", restore.c_str(), 1);
  } else {
    ::unsetenv("PELVO_BIN_DIR");
  }
}

}  // namespace
}  // namespace util::testing
