#include "app/util/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/scratch_dir.h"

namespace util {
namespace {

namespace fs = std::filesystem;

TEST(CopyFile, CreatesMissingFoldersAndTruncates) {
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "src.jpg", "short");
  platform::testing::WriteFile(dir / "existing.jpg", "a much longer earlier content");
  ::chmod((dir / "existing.jpg").c_str(), 0600);

  EXPECT_FALSE(CopyFile(dir / "src.jpg", dir / "a/b/c/dst.jpg"));
  EXPECT_EQ(platform::testing::ReadFile(dir / "a/b/c/dst.jpg"), "short");

  EXPECT_FALSE(CopyFile(dir / "src.jpg", dir / "existing.jpg"));
  EXPECT_EQ(platform::testing::ReadFile(dir / "existing.jpg"), "short");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "existing.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing destination keeps its mode
}

TEST(CopyFile, CopiesLargeBinaryFilesExactly) {
  platform::testing::ScratchDir dir("util_test");
  std::string bytes;
  for (uint32_t i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7919u) >> 3);
  platform::testing::WriteFile(dir / "src.bin", bytes);
  EXPECT_FALSE(CopyFile(dir / "src.bin", dir / "dst.bin"));
  EXPECT_EQ(platform::testing::ReadFile(dir / "dst.bin"), bytes);
}

TEST(CopyFile, NewFileIsReadWriteLessUmaskNeverExecutable) {
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "src.png", "x");
  ::chmod((dir / "src.png").c_str(), 0600);
  mode_t previous = ::umask(022);
  Error err = CopyFile(dir / "src.png", dir / "dst.png");
  ::umask(previous);
  ASSERT_FALSE(err);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dst.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Copying a file onto itself would truncate it first and then copy nothing.
TEST(CopyFile, RefusesToCopyAFileOntoItself) {
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "photo.jpg", "the only copy");
  ASSERT_EQ(::link((dir / "photo.jpg").c_str(), (dir / "hard link.jpg").c_str()), 0);
  for (const std::string& dst : {dir / "photo.jpg", dir / "hard link.jpg", dir / "./photo.jpg"}) {
    SCOPED_TRACE(dst);
    EXPECT_EQ(CopyFile(dir / "photo.jpg", dst), ErrSameFile);
    EXPECT_EQ(platform::testing::ReadFile(dir / "photo.jpg"), "the only copy");
  }
}

TEST(MkdirAll, CreatesEveryMissingParentOnce) {
  platform::testing::ScratchDir dir("util_test");
  EXPECT_EQ(MkdirAll(dir / "a/b/c"), Error());
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_EQ(MkdirAll(dir / "a/b/c"), Error());  // already there
  platform::testing::WriteFile(dir / "file", "x");
  Error err = MkdirAll(dir / "file/sub");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("file/sub"));
  EXPECT_TRUE(MkdirAll(dir / "file"));  // a file in the way
}

TEST(CopyFile, ReportsFailures) {
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "src.png", "x");
  platform::testing::WriteFile(dir / "file", "x");

  Error err = CopyFile(dir / "missing.png", dir / "dst.png");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("missing.png"));
  EXPECT_FALSE(fs::exists(dir / "dst.png"));  // the destination is not touched

  EXPECT_TRUE(CopyFile(dir / "src.png", dir / "file/dst.png"));  // parent is a file
  EXPECT_TRUE(CopyFile(dir / "src.png", dir.path()));            // destination is a folder
  EXPECT_TRUE(CopyFile(dir.path(), dir / "dst.png"));            // source is a folder
}

}  // namespace
}  // namespace util
