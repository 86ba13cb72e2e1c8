#include "app/util/util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace util {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "util_test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

TEST(CopyFile, CreatesMissingFoldersAndTruncates) {
  TempDir dir;
  writeFile(dir / "src.jpg", "short");
  writeFile(dir / "existing.jpg", "a much longer earlier content");
  ::chmod((dir / "existing.jpg").c_str(), 0600);

  EXPECT_FALSE(CopyFile(dir / "src.jpg", dir / "a/b/c/dst.jpg"));
  EXPECT_EQ(readFile(dir / "a/b/c/dst.jpg"), "short");

  EXPECT_FALSE(CopyFile(dir / "src.jpg", dir / "existing.jpg"));
  EXPECT_EQ(readFile(dir / "existing.jpg"), "short");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "existing.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing destination keeps its mode
}

TEST(CopyFile, CopiesLargeBinaryFilesExactly) {
  TempDir dir;
  std::string bytes;
  for (uint32_t i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7919u) >> 3);
  writeFile(dir / "src.bin", bytes);
  EXPECT_FALSE(CopyFile(dir / "src.bin", dir / "dst.bin"));
  EXPECT_EQ(readFile(dir / "dst.bin"), bytes);
}

TEST(CopyFile, NewFileTakesFullModeLessUmaskNotTheSourceMode) {
  TempDir dir;
  writeFile(dir / "src.png", "x");
  ::chmod((dir / "src.png").c_str(), 0600);
  mode_t previous = ::umask(022);
  Error err = CopyFile(dir / "src.png", dir / "dst.png");
  ::umask(previous);
  ASSERT_FALSE(err);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dst.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(CopyFile, ReportsFailures) {
  TempDir dir;
  writeFile(dir / "src.png", "x");
  writeFile(dir / "file", "x");

  Error err = CopyFile(dir / "missing.png", dir / "dst.png");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("missing.png"));
  EXPECT_FALSE(fs::exists(dir / "dst.png"));  // the destination is not touched

  EXPECT_TRUE(CopyFile(dir / "src.png", dir / "file/dst.png"));  // parent is a file
  EXPECT_TRUE(CopyFile(dir / "src.png", dir.path()));            // destination is a folder
  EXPECT_TRUE(CopyFile(dir.path(), dir / "dst.png"));            // source is a folder
}

TEST(StringInSlice, ExactByteComparison) {
  const std::vector<std::string> list = {"sRGB", "gAMA", "iCCP"};
  EXPECT_TRUE(StringInSlice("gAMA", list));
  EXPECT_FALSE(StringInSlice("srgb", list));
  EXPECT_FALSE(StringInSlice("iCC", list));
  EXPECT_FALSE(StringInSlice("", {}));
  EXPECT_TRUE(StringInSlice("", {"a", ""}));
}

TEST(MakeUtf8Valid, ReplacesEveryBrokenByte) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "plain text\n", "plain text\n"},
      {"cut three-byte sequence",
       "\xE2\x82"
       "A",
       "??A"},
      {"two-byte letter", "\xC3\xA9", "\xC3\xA9"},
      {"four-byte emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"replacement character",
       "a\xEF\xBF\xBD"
       "b",
       "a?b"},
      {"lone continuation bytes", "\x80\xBF", "??"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"overlong three-byte", "\xE0\x80\xAF", "???"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"invalid lead bytes", "\xF5\xFF\xFE", "???"},
      {"cut at the end", "ok\xF0\x9F\x98", "ok???"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeUtf8Valid(c.in), c.want);
  }
}

TEST(MakeUtf8Valid, LongBrokenInputStaysLinear) {
  // Megabytes of lead bytes with no continuation: one "?" each, and no deep work per byte.
  std::string in(4 << 20, '\xE2');
  std::string out = MakeUtf8Valid(in);
  EXPECT_EQ(out, std::string(in.size(), '?'));
}

TEST(Paths, CleanJoinDir) {
  struct Case {
    std::string in, clean, dir;
  };
  const Case cases[] = {
      {"", ".", "."},
      {"a", "a", "."},
      {"/", "/", "/"},
      {"a//b/./c/", "a/b/c", "a/b/c"},
      {"a/b/../c", "a/c", "a"},
      {"/../x", "/x", "/"},
      {"../../x", "../../x", "../.."},
      {"/a/b", "/a/b", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(DirPath(c.in), c.dir);
  }
  EXPECT_EQ(JoinPath("dir/", "name"), "dir/name");
  EXPECT_EQ(JoinPath("./a", "../b"), "b");
}

}  // namespace
}  // namespace util
