/*
 * Tests for ScopedEnv and ScopedWorkingDir, which set an environment variable or enter a folder
 * for a scope and put back the old state when they go. Each test checks the state inside the
 * nested scopes and again after them. The last test checks that the state is also put back when a
 * fatal ASSERT ends a test body early.
 */
#include "platform/testing/scoped_env.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "PELVO_SCOPED_ENV_TEST";

// Reads a variable and returns "<unset>" when it is absent, so that an unset variable and one set
// to the empty string compare differently.
std::string valueOf(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "<unset>";
}

// A test body that stops at a failed ASSERT while its guards live.
void stopsWhileChanged(const fs::path& dir) {
  ScopedEnv env(kName, "inside");
  ScopedWorkingDir here(dir);
  ASSERT_TRUE(false) << "stopped early";
}

TEST(ScopedEnv, SetsAndRestoresTheOldValueOrNone) {
  ASSERT_EQ(::unsetenv(kName), 0);
  {
    ScopedEnv outer(kName, "outer");
    // The guard converts to true when setting the variable worked.
    EXPECT_TRUE(outer);
    EXPECT_EQ(valueOf(kName), "outer");
    {
      // An empty value is a real value: the check below expects "", not "<unset>".
      ScopedEnv inner(kName, "");
      EXPECT_EQ(valueOf(kName), "");
    }
    EXPECT_EQ(valueOf(kName), "outer");
  }
  EXPECT_EQ(valueOf(kName), "<unset>");

  ScopedEnv invalid("A=B", "x");  // setenv refuses a name with '='
  EXPECT_FALSE(invalid);
}

TEST(ScopedWorkingDir, EntersAndReturnsEvenIfTheOldFolderWasRenamed) {
  const ScratchDir scratch("scoped_env_test");
  const fs::path start = scratch.path() / "start", moved = scratch.path() / "moved";
  fs::create_directories(start);
  fs::create_directories(scratch.path() / "inner");
  ScopedWorkingDir inStart(start);
  ASSERT_TRUE(inStart);
  {
    ScopedWorkingDir inInner(scratch.path() / "inner");
    ASSERT_TRUE(inInner);
    EXPECT_EQ(fs::current_path(), scratch.path() / "inner");
    // The folder entered first is renamed while another is current, so returning to it must not
    // depend on its old path: the test expects to end up in moved.
    fs::rename(start, moved);
  }
  EXPECT_EQ(fs::current_path(), moved);

  // A guard that cannot enter its folder converts to false and leaves the current folder as it
  // was.
  ScopedWorkingDir missing(scratch.path() / "missing");
  EXPECT_FALSE(missing);
  EXPECT_EQ(fs::current_path(), moved);
}

TEST(ScopedGuards, RestoreWhenAnAssertEndsTheTestEarly) {
  // Static because EXPECT_FATAL_FAILURE does not accept a statement that uses local variables of
  // the test.
  static const ScratchDir kScratch("scoped_env_test");
  ASSERT_EQ(::unsetenv(kName), 0);
  const fs::path before = fs::current_path();
  EXPECT_FATAL_FAILURE(stopsWhileChanged(kScratch.path()), "stopped early");
  EXPECT_EQ(valueOf(kName), "<unset>");
  EXPECT_EQ(fs::current_path(), before);
}

}  // namespace
}  // namespace platform::testing
