/*
 * Checks that EncoderDir follows PELVO_BIN_DIR, falls back to the source tree when it is empty,
 * and that MissingEncoders lists absent names comma-separated.
 */
#include "app/img/testing/encoders.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/testing/scoped_env.h"

namespace util::testing {
namespace {

TEST(EncoderDir, IsTheEnvironmentsElseTheSourceTreesAndNamesWhatIsMissing) {
  {
    // The inner braces end binDir's lifetime before emptyBinDir is created.
    const platform::testing::ScopedEnv binDir("PELVO_BIN_DIR", "/nowhere/bin");
    ASSERT_TRUE(binDir);
    EXPECT_EQ(EncoderDir(), "/nowhere/bin");
    const std::string missing = MissingEncoders({"cjpeg-mod", "cwebp"});
    EXPECT_NE(missing.find("cjpeg-mod, cwebp missing in /nowhere/bin"), std::string::npos)
        << missing;
  }
  const platform::testing::ScopedEnv emptyBinDir("PELVO_BIN_DIR", "");
  ASSERT_TRUE(emptyBinDir);
  EXPECT_EQ(EncoderDir(), PELVO_SOURCE_DIR "/build/bin");
  // An empty list has nothing to miss, whatever the folder holds.
  EXPECT_EQ(MissingEncoders({}), "");
}

}  // namespace
}  // namespace util::testing
