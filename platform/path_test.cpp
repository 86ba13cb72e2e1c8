/*
 * Tests AbsolutePath: relative inputs are joined to the working directory without cleaning, and a
 * working directory that was removed fails only relative inputs.
 */
#include "platform/path.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/testing/scoped_env.h"
#include "platform/testing/scratch_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(AbsolutePath, JoinsRelativePathsToTheWorkingDirectory) {
  // Expected values are built from the directory the test runs in, so the cases hold wherever it
  // is started.
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"/abs/x.png", "/abs/x.png"},
      {"x.png", cwd + "/x.png"},
      {"-x.png", cwd + "/-x.png"},
      {"../a/./b", cwd + "/../a/./b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [absolute, err] = AbsolutePath(c.in);
    EXPECT_FALSE(err);
    EXPECT_EQ(absolute, c.want);
  }
}

TEST(AbsolutePath, FailsWhenTheWorkingDirectoryIsGone) {
  const testing::ScratchDir gone("path_test");
  const testing::ScopedWorkingDir inGone(gone.path());
  ASSERT_TRUE(inGone);
  // Removing the directory the test now stands in makes getcwd fail with ENOENT, as the expected
  // text below shows.
  fs::remove(gone.path());
  auto [absolute, err] = AbsolutePath("x.png");
  auto [kept, keptErr] = AbsolutePath("/abs/x.png");
  EXPECT_EQ(err.Text(), "getcwd for x.png: No such file or directory");
  EXPECT_EQ(absolute, "");
  EXPECT_FALSE(keptErr);  // an absolute path needs no working directory
  EXPECT_EQ(kept, "/abs/x.png");
}

}  // namespace
}  // namespace platform
