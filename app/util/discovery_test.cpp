#include "app/util/discovery.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/util/temp_dir_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace util {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::shared_ptr<PathFileInfo>> scan(const std::vector<std::string>& paths) {
  platform::Chan<std::shared_ptr<PathFileInfo>> ch;
  std::thread scanner([&] {
    GrepImagesChan(ch, paths);
    ch.Close();
  });
  std::vector<std::shared_ptr<PathFileInfo>> found;
  while (auto info = ch.Receive()) found.push_back(*info);
  scanner.join();
  return found;
}

std::vector<std::string> scanPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& info : scan(paths)) out.push_back(info->Path);
  return out;
}

TEST(GrepImagesChan, WalksDepthFirstInByteOrderAndFiltersByExtension) {
  TempDir dir;
  const std::string root = dir / "root";
  for (const char* name :
       {"b.png", "A.gif", "sub/c.jpeg", "IMG_1.JPG", "notes.txt", "photo.jpeg.bak", "photo.",
        ".jpg", "._photo.jpg", "photos.jpg/d.gif", "sub/deeper/e.Gif", "sub/z.webp"}) {
    writeFile(root + "/" + name, "x");
  }
  ASSERT_EQ(::symlink("b.png", (root + "/link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (root + "/linkdir").c_str()), 0);

  EXPECT_THAT(scanPaths({root}), ElementsAre(root + "/._photo.jpg", root + "/.jpg", root + "/A.gif",
                                             root + "/IMG_1.JPG", root + "/b.png",
                                             root + "/link.jpg", root + "/photos.jpg/d.gif",
                                             root + "/sub/c.jpeg", root + "/sub/deeper/e.Gif"));
}

TEST(GrepImagesChan, RootsInOrderWithBadRootsSkipped) {
  TempDir dir;
  writeFile(dir / "one/a.png", "x");
  writeFile(dir / "IMG_1.JPG", "x");
  writeFile(dir / "notes.txt", "x");
  writeFile(dir / "two/b.gif", "x");
  ASSERT_EQ(::symlink("two", (dir / "link").c_str()), 0);

  EXPECT_THAT(scanPaths({dir / "missing", dir / "IMG_1.JPG", dir / "notes.txt", dir / "link",
                         dir / "one", dir / "two"}),
              ElementsAre(dir / "IMG_1.JPG", dir / "one/a.png", dir / "two/b.gif"));
  EXPECT_THAT(scanPaths({}), IsEmpty());
}

TEST(GrepImagesChan, JoinsCleanAndKeepsRootsUnchanged) {
  TempDir dir;
  writeFile(dir / "p/q/a.png", "x");
  const std::string root = dir.path() + "//p/./q/";
  auto found = scan({root, root + "a.png"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->Path, dir / "p/q/a.png");
  EXPECT_EQ(found[1]->Path, root + "a.png");
  EXPECT_EQ(found[1]->FileInfo.Name, "a.png");
}

TEST(GrepImagesChan, RelativeRootsGiveCleanRelativePaths) {
  TempDir dir;
  writeFile(dir / "p/a.png", "x");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto paths = scanPaths({".", "p/../p", "p/a.png"});
  fs::current_path(before);
  EXPECT_THAT(paths, ElementsAre("p/a.png", "p/a.png", "p/a.png"));
}

TEST(GrepImagesChan, ReportsLinkItselfNotItsTarget) {
  TempDir dir;
  writeFile(dir / "big.png", std::string(1000, 'x'));
  ASSERT_EQ(::symlink("big.png", (dir / "link.png").c_str()), 0);

  auto found = scan({dir / "link.png", dir / "big.png"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(S_ISLNK(found[0]->FileInfo.Mode));
  EXPECT_EQ(found[0]->FileInfo.Name, "link.png");
  EXPECT_EQ(found[0]->FileInfo.Size, 7);  // length of the link text "big.png"
  EXPECT_TRUE(S_ISREG(found[1]->FileInfo.Mode));
  EXPECT_EQ(found[1]->FileInfo.Size, 1000);
  EXPECT_FALSE(found[1]->FileInfo.IsDir);
}

TEST(GrepImagesChan, StopsWhenTheReceiverClosesTheChannel) {
  TempDir dir;
  for (int i = 0; i < 5; ++i) writeFile(dir / (std::to_string(i) + ".png"), "x");
  platform::Chan<std::shared_ptr<PathFileInfo>> ch;
  std::thread scanner([&] { GrepImagesChan(ch, {dir.path()}); });
  auto first = ch.Receive();
  ch.Close();
  scanner.join();  // would hang if the scan kept trying to send
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->Path, dir / "0.png");
}

}  // namespace
}  // namespace util
