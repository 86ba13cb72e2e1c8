/*
 * Tests of GrepImagesChan, each building a tree in a scratch folder and checking the paths found,
 * their order, the file information, the log and the early stop. Most tests go through scan, which
 * runs the walk on a second thread and gathers its batches into one list. The test for skipped
 * entries also drops root's file access for its scanning thread, so that permission bits apply.
 */
#include "app/util/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scratch_dir.h"

namespace util {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// GrepImagesChan leaves ch open, so the thread closes it after the walk. Without that, the receive
// loop below would never end. Each batch must be non-empty and at most kMaxFoundBatch long, even
// when nothing is found.
std::vector<PathFileInfo> scan(const std::vector<std::string>& paths) {
  platform::Chan<FoundImages> ch;
  std::thread scanner([&] {
    GrepImagesChan(ch, paths);
    ch.Close();
  });
  std::vector<PathFileInfo> found;
  while (auto batch = ch.Receive()) {
    EXPECT_LE(batch->size(), kMaxFoundBatch);
    EXPECT_FALSE(batch->empty());
    for (PathFileInfo& info : *batch) found.push_back(std::move(info));
  }
  scanner.join();
  return found;
}

std::vector<std::string> scanPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& info : scan(paths)) out.push_back(info.Path);
  return out;
}

TEST(GrepImagesChan, WalksDepthFirstInByteOrderAndFiltersByExtension) {
  platform::testing::ScratchDir dir("util_test");
  const std::string root = dir / "root";
  for (const char* name :
       {"b.png", "A.gif", "sub/c.jpeg", "IMG_1.JPG", "notes.txt", "photo.jpeg.bak", "photo.",
        ".jpg", "._photo.jpg", "photos.jpg/d.gif", "sub/deeper/e.Gif", "sub/z.webp"}) {
    platform::testing::WriteFile(root + "/" + name, "x");
  }
  ASSERT_EQ(::symlink("b.png", (root + "/link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (root + "/linkdir").c_str()), 0);

  // Byte order puts '.' before capitals and capitals before lower case, so "._photo.jpg" and
  // ".jpg" come first and "b.png" comes after "IMG_1.JPG". The extension is matched
  // case-insensitively ("e.Gif"). The folder "photos.jpg" is walked, not reported. link.jpg is a
  // non-directory and is reported, while linkdir is not followed, so sub's files appear once.
  EXPECT_THAT(scanPaths({root}), ElementsAre(root + "/._photo.jpg", root + "/.jpg", root + "/A.gif",
                                             root + "/IMG_1.JPG", root + "/b.png",
                                             root + "/link.jpg", root + "/photos.jpg/d.gif",
                                             root + "/sub/c.jpeg", root + "/sub/deeper/e.Gif"));
}

// A folder's files come after names that extend the folder's own with a byte below '/' (space,
// '-', '.'): the walk gives one root's files in the byte order of their paths.
TEST(GrepImagesChan, GivesOneRootsFilesInPathOrder) {
  platform::testing::ScratchDir dir("util_test");
  const std::string root = dir / "root";
  for (const char* name : {"a/x.jpg", "a.jpg", "a b/y.png", "a-c.gif", "a/b/z.gif", "a/b.png",
                           "ab.png", "b/notes.txt", "b.jpg"}) {
    platform::testing::WriteFile(root + "/" + name, "x");
  }
  const std::vector<std::string> paths = scanPaths({root});
  // Space, '-' and '.' are all below '/', so "a b/", "a-c.gif" and "a.jpg" come before "a/".
  // Inside a, "b.png" precedes "b/". A plain sort of the names would put the folder "a" before "a
  // b".
  EXPECT_THAT(paths, ElementsAre(root + "/a b/y.png", root + "/a-c.gif", root + "/a.jpg",
                                 root + "/a/b.png", root + "/a/b/z.gif", root + "/a/x.jpg",
                                 root + "/ab.png", root + "/b.jpg"));
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
}

TEST(GrepImagesChan, RootsInOrderWithBadRootsSkipped) {
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "one/a.png", "x");
  platform::testing::WriteFile(dir / "IMG_1.JPG", "x");
  platform::testing::WriteFile(dir / "notes.txt", "x");
  platform::testing::WriteFile(dir / "two/b.gif", "x");
  ASSERT_EQ(::symlink("two", (dir / "link").c_str()), 0);

  // The missing root and the non-image file root are skipped. A file root is reported as given,
  // and the link root is walked as "two" but named "link".
  EXPECT_THAT(
      scanPaths({dir / "missing", dir / "IMG_1.JPG", dir / "notes.txt", dir / "link", dir / "one",
                 dir / "two"}),
      ElementsAre(dir / "IMG_1.JPG", dir / "link/b.gif", dir / "one/a.png", dir / "two/b.gif"));
  EXPECT_THAT(scanPaths({}), IsEmpty());
}

TEST(GrepImagesChan, WalksARootLinkedToAFolderWithOrWithoutSlash) {
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "tree/a.png", "x");
  platform::testing::WriteFile(dir / "tree/sub/b.jpg", "x");
  ASSERT_EQ(::symlink("tree", (dir / "link").c_str()), 0);
  // This link points back above the tree; following it would walk the tree again.
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "tree/up").c_str()), 0);  // not followed below

  // The trailing "/" and "//." are cleaned away when names are joined, so all three roots give the
  // same paths.
  for (const std::string& root : {dir / "link", dir / "link/", dir / "link//."}) {
    SCOPED_TRACE(root);
    EXPECT_THAT(scanPaths({root}), ElementsAre(dir / "link/a.png", dir / "link/sub/b.jpg"));
  }
}

// Lets the calling thread's file access see permission bits as an ordinary user does, also when
// the tests run as root (who reads every folder otherwise). Only this thread's file-system
// identity changes, and it is given back at the end.
class AsOrdinaryUser {
 public:
  // setfsuid and setfsgid change only the calling thread's file-system identity. The group goes
  // first, while the thread still has root's right to change it.
  AsOrdinaryUser() {
    if (::geteuid() != 0) return;
    ::syscall(SYS_setfsgid, kNobody);
    ::syscall(SYS_setfsuid, kNobody);
    changed_ = true;
  }
  // Undone in reverse order: the user id must be root again before the group can be set back.
  ~AsOrdinaryUser() {
    if (!changed_) return;
    ::syscall(SYS_setfsuid, 0);
    ::syscall(SYS_setfsgid, 0);
  }
  // Whether permission bits now apply to this thread.
  static bool Applies() { return ::syscall(SYS_setfsuid, -1) != 0; }

 private:
  static constexpr int kNobody = 65534;
  bool changed_ = false;
};

// Removes a folder tree however deep, by names relative to open folders (a whole path may be too
// long to use).
void removeDeep(int parentFd, const std::string& name) {
  // O_NOFOLLOW with O_DIRECTORY fails on a link or a file, which is then unlinked rather than
  // followed.
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    ::unlinkat(parentFd, name.c_str(), 0);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  // All names are gathered before anything is removed, so deleting entries cannot disturb the
  // readdir stream.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  // The open folder is the parent of each child, so no call ever needs the long full path.
  for (const std::string& child : names) removeDeep(::dirfd(dir), child);
  ::closedir(dir);
  ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

// Folders nested below at (with an image at the bottom) until their path is too long to open.
void makeTooDeep(const std::string& at) {
  fs::create_directories(at);
  int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY);
  const std::string name(200, 'n');
  // Each round adds 201 bytes. With a 50-byte prefix and a PATH_MAX of 4096, the rounds run at
  // lengths 50 through 4070, which makes 21 folders and a 4271-byte path, too long to open.
  for (std::size_t length = at.size(); length <= PATH_MAX; length += name.size() + 1) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ::close(::openat(fd, "deep.png", O_CREAT | O_WRONLY, 0644));
  ::close(fd);
}

// Something the walk cannot go through, at root/b: the images sorted before and after it, in
// its folder and in the folders around, must all still be found, and the log must say what
// was skipped.
struct Obstacle {
  // Label shown in the trace.
  const char* what;
  std::function<void(const std::string& at)> make;
  // Text the log must contain.
  const char* logged;
};

TEST(GrepImagesChan, SkipsWhatCannotBeWalkedAndGoesOn) {
  const Obstacle obstacles[] = {
      {"unlistable folder",
       [](const std::string& at) {
         platform::testing::WriteFile(at + "/hidden.png", "x");
         ASSERT_EQ(::chmod(at.c_str(), 0), 0);
       },
       "include: folder cannot be listed, skipped"},
      {"path too long", makeTooDeep, "include: path too long, skipped"},
  };
  for (const Obstacle& obstacle : obstacles) {
    SCOPED_TRACE(obstacle.what);
    platform::testing::ScratchDir dir("util_test");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // open to the ordinary user
    const std::string root = dir / "root";
    for (const char* name : {"a.png", "a/x.jpg", "c.png", "z/d.gif", "zz.jpg"})
      platform::testing::WriteFile(root + "/" + name, "x");
    platform::testing::WriteFile(dir / "next/e.png", "x");
    // "b" sorts between "a/" and "c.png", so images on both sides of the obstacle are checked.
    obstacle.make(root + "/b");
    // An ASSERT inside make returns only from make, so the failure is checked here.
    if (HasFatalFailure()) return;

    platform::testing::LogCapture log;
    std::vector<std::string> found;
    bool permissionsApply = true;
    // A thread of its own, so the main thread keeps root's access for setup and cleanup.
    std::thread scanner([&] {
      AsOrdinaryUser user;
      permissionsApply = AsOrdinaryUser::Applies();
      found = scanPaths({root, dir / "next"});
    });
    scanner.join();
    ::chmod((root + "/b").c_str(), 0755);
    int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    removeDeep(rootFd, "b");
    ::close(rootFd);
    // Without permission bits, root would list the hidden folder and the expected list would not
    // hold.
    if (!permissionsApply) GTEST_SKIP() << "cannot give up root's file access here";

    EXPECT_THAT(found, ElementsAre(root + "/a.png", root + "/a/x.jpg", root + "/c.png",
                                   root + "/z/d.gif", root + "/zz.jpg", dir / "next/e.png"));
    EXPECT_THAT(log.Text(), HasSubstr(obstacle.logged));
  }
}

TEST(GrepImagesChan, JoinsCleanAndKeepsRootsUnchanged) {
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "p/q/a.png", "x");
  // A doubled slash, a "." and a trailing slash. Paths joined below the root come out cleaned,
  // while the file root stays as written.
  const std::string root = dir.path().string() + "//p/./q/";
  auto found = scan({root, root + "a.png"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Path, dir / "p/q/a.png");
  EXPECT_EQ(found[1].Path, root + "a.png");
  EXPECT_EQ(found[1].FileInfo.Name, "a.png");
}

TEST(GrepImagesChan, RelativeRootsGiveCleanRelativePaths) {
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "p/a.png", "x");
  // The relative roots are resolved against the scratch folder.
  const platform::testing::ScopedWorkingDir inDir(dir.path());
  ASSERT_TRUE(inDir);
  auto paths = scanPaths({".", "p/../p", "p/a.png"});
  // The "." root gives "p/a.png" with no "./" in front, and "p/../p" is cleaned to "p".
  EXPECT_THAT(paths, ElementsAre("p/a.png", "p/a.png", "p/a.png"));
}

TEST(GrepImagesChan, ReportsLinkItselfNotItsTarget) {
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "big.png", std::string(1000, 'x'));
  ASSERT_EQ(::symlink("big.png", (dir / "link.png").c_str()), 0);

  auto found = scan({dir / "link.png", dir / "big.png"});
  ASSERT_EQ(found.size(), 2u);
  // The link root is first, as roots are reported in the order given.
  EXPECT_TRUE(S_ISLNK(found[0].FileInfo.Mode));
  EXPECT_EQ(found[0].FileInfo.Name, "link.png");
  EXPECT_EQ(found[0].FileInfo.Size, 7);  // length of the link text "big.png"
  EXPECT_TRUE(S_ISREG(found[1].FileInfo.Mode));
  EXPECT_EQ(found[1].FileInfo.Size, 1000);
  EXPECT_FALSE(found[1].FileInfo.IsDir);
}

TEST(GrepImagesChan, StopsWhenTheReceiverClosesTheChannel) {
  platform::testing::ScratchDir dir("util_test");
  for (int i = 0; i < 5; ++i) platform::testing::WriteFile(dir / (std::to_string(i) + ".png"), "x");
  platform::Chan<FoundImages> ch;
  // Nothing closes ch on the scanning side; the receiver closes it after the first batch.
  std::thread scanner([&] { GrepImagesChan(ch, {dir.path()}); });
  auto first = ch.Receive();
  ch.Close();
  scanner.join();  // would hang if the scan kept trying to send
  ASSERT_TRUE(first.has_value() && !first->empty());
  // "0.png" comes first because names are walked in ascending byte order.
  EXPECT_EQ(first->front().Path, dir / "0.png");
}

}  // namespace
}  // namespace util
