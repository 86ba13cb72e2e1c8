#include "app/task/path_claims.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"

namespace task {
namespace {

namespace fs = std::filesystem;

// The per-folder shortcut must give exactly the key each path has on its own, however the paths
// follow each other.
TEST(ClaimKeys, MatchClaimKeyOfEachPath) {
  platform::testing::ScratchDir scratch("path_claims_test");
  const std::string root = scratch.path().string();
  fs::create_directories(root + "/a/sub");
  fs::create_directories(root + "/b");
  fs::create_directory_symlink(root + "/a", root + "/link");
  const std::string paths[] = {
      root + "/a/1.jpg",
      root + "/a/2.jpg",
      root + "/a/sub/3.jpg",
      root + "/a/4.jpg",
      root + "/b/5.jpg",
      root + "/gone/6.jpg",
      root + "/gone/7.jpg",
      root + "/link/1.jpg",
      root + "/b/../a/2.jpg",
      "relative.jpg",
      root + "/a//1.jpg",
      root + "/a/./2.jpg",
      root + "/a/sub/",
      "/",
      "/top.jpg",
  };
  ClaimKeys keys;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(keys.Of(path), ClaimKey(path));
  }
  // Spellings of one file meet; a missing folder is keyed by the path's text.
  EXPECT_EQ(keys.Of(root + "/link/1.jpg"), keys.Of(root + "/a/1.jpg"));
  EXPECT_EQ(keys.Of(root + "/gone/6.jpg"), root + "/gone/6.jpg");
}

}  // namespace
}  // namespace task
