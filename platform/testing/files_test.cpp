/*
 * Tests the test helpers. A ScratchDir is a fresh, empty folder that goes away with everything in
 * it. WriteFile and ReadFile round-trip bytes and report failure, and WriteScript replaces a link
 * instead of writing through it, giving a script that runs.
 */
#include "platform/testing/files.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

TEST(ScratchDir, IsFreshAndGoesWithEverythingInIt) {
  fs::path kept;
  {
    const ScratchDir first("files_test"), second("files_test");
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(fs::is_empty(first.path()));
    // The / operator gives a string path under the folder, equal to path() joined with the name.
    EXPECT_EQ(first / "a/b.txt", (first.path() / "a/b.txt").string());
    // A nested name works, so folder a is made on the way to b.txt.
    EXPECT_EQ(ReadFile(first.write("a/b.txt", "nested")), "nested");
    kept = first.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(WriteFile, ReportsAFailureAndRoundTripsBytes) {
  const ScratchDir dir("files_test");
  const std::vector<uint8_t> bytes = {0, 0xFF, '\n', 'x'};
  EXPECT_TRUE(WriteFile(dir.path() / "bytes", bytes));
  EXPECT_EQ(ReadBytes(dir.path() / "bytes"), bytes);
  ASSERT_TRUE(WriteFile(dir.path() / "plain", "x"));
  // This fails because plain is a file, so no folder can be made under it.
  EXPECT_FALSE(WriteFile(dir.path() / "plain" / "under a file", "x"));
  EXPECT_EQ(ReadFile(dir.path() / "missing"), "");
}

TEST(WriteScript, RunsInPlaceOfAToolAndNeverWritesThroughALink) {
  const ScratchDir dir("files_test");
  ASSERT_TRUE(WriteFile(dir.path() / "real-tool", "the real tool"));
  fs::create_symlink(dir.path() / "real-tool", dir.path() / "tool");
  const std::string script = WriteScript(dir.path(), "tool", "echo \"ran $1\" > \"$2\"");
  EXPECT_EQ(ReadFile(dir.path() / "real-tool"), "the real tool");
  EXPECT_FALSE(fs::is_symlink(script));
  const std::string out = dir / "out";
  // The shell runs the script with $1 set to fake and $2 set to out, so out must hold "ran fake"
  // followed by a newline.
  ASSERT_EQ(std::system((script + " fake '" + out + "'").c_str()), 0);
  EXPECT_EQ(ReadFile(out), "ran fake\n");
}

}  // namespace
}  // namespace platform::testing
