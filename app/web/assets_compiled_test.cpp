/*
 * Checks the embedded store against the checked-in asset. The placeholder must decode to the exact
 * source file and be a well-formed PNG. Names must be cleaned before lookup. Stat, ReadDir and
 * Open must behave like a read-only file system over a root holding one file. Local mode must read
 * the source tree, and concurrent callers must get the same bytes.
 */
#include "app/web/assets_compiled.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/scoped_env.h"

namespace web {
namespace {

// Returns the raw bytes of a file under the source root, or an empty string when it cannot be
// opened.
std::string sourceFile(const std::string& path) {
  std::ifstream in(std::string(PELVO_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Reads a big-endian 32-bit value. Each byte passes through unsigned char so that values of 0x80
// and above do not sign-extend.
uint32_t be32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

TEST(Assets, PlaceholderDecodesToTheCheckedInPicture) {
  auto [bytes, err] = FSByte(false, "/no-thumbnail.png");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(bytes, sourceFile("app/web/assets/no-thumbnail.png"));

  // 205 x 205, 8-bit indexed, 17 palette entries, with gAMA and sRGB.
  ASSERT_GT(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1A\n");
  EXPECT_EQ(be32(bytes, 16), 205u);
  EXPECT_EQ(be32(bytes, 20), 205u);
  EXPECT_EQ(bytes[24], 8);
  EXPECT_EQ(bytes[25], 3);
  std::vector<std::string> chunks;
  // Walks the chunks from just past the signature. Each chunk spans 12 bytes of length, type and
  // CRC plus its data. The walk stops when fewer than 8 bytes remain for a length and a type.
  for (std::size_t at = 8; at + 8 <= bytes.size();) {
    uint32_t length = be32(bytes, at);
    std::string kind = bytes.substr(at + 4, 4);
    chunks.push_back(kind);
    if (kind == "PLTE") {
      EXPECT_EQ(length, 17u * 3);
    }
    at += 12 + length;
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "gAMA", "sRGB", "PLTE", "IDAT", "IEND"}));
}

TEST(Assets, NamesAreCleanedBeforeTheLookup) {
  for (const char* name : {"/no-thumbnail.png", "//no-thumbnail.png", "/./no-thumbnail.png",
                           "/x/../no-thumbnail.png", "/../no-thumbnail.png"}) {
    SCOPED_TRACE(name);
    auto [bytes, err] = FSByte(false, name);
    EXPECT_FALSE(err);
    EXPECT_FALSE(bytes.empty());
  }
  for (const char* name : {"/missing.png", "no-thumbnail.png", "/"}) {
    SCOPED_TRACE(name);
    // A relative name is not the rooted one; the root is a directory, not a file.
    EXPECT_EQ(FSByte(false, name).second, ErrNotExist);
  }
  EXPECT_THROW(FSMustByte(false, "/missing.png"), std::runtime_error);
}

TEST(Assets, StatListAndOpenLikeAReadOnlyFileSystem) {
  auto [root, rootErr] = Stat("/");
  ASSERT_FALSE(rootErr);
  EXPECT_TRUE(root.IsDir);
  auto [list, listErr] = ReadDir("/");
  ASSERT_FALSE(listErr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "no-thumbnail.png");
  EXPECT_FALSE(list[0].IsDir);
  EXPECT_EQ(list[0].Mode, 0u);
  EXPECT_EQ(list[0].ModTime, 1557380760);
  EXPECT_EQ(static_cast<std::size_t>(list[0].Size),
            sourceFile("app/web/assets/no-thumbnail.png").size());
  // A file cannot be listed, so the error part is set.
  EXPECT_TRUE(ReadDir("/no-thumbnail.png").second);
  EXPECT_EQ(Stat("/nope").second, ErrNotExist);

  auto [file, err] = Open("/no-thumbnail.png");
  ASSERT_FALSE(err);
  std::string read;
  char buf[1000];
  // Read returns 0 at the end of the content, which ends the loop.
  for (std::size_t n; (n = file->Read(buf, sizeof buf)) > 0;) read.append(buf, n);
  EXPECT_EQ(read, FSByte(false, "/no-thumbnail.png").first);
  EXPECT_EQ(file->Stat().Size, static_cast<int64_t>(read.size()));
}

TEST(Assets, LocalModeReadsTheSourceTree) {
  // localPath is relative to the source root, so the working directory is moved there for the
  // read.
  const platform::testing::ScopedWorkingDir inSourceTree(PELVO_SOURCE_DIR);
  ASSERT_TRUE(inSourceTree);
  auto [bytes, err] = FSByte(true, "/no-thumbnail.png");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(bytes, sourceFile("app/web/assets/no-thumbnail.png"));
}

TEST(Assets, ConcurrentFirstUsesAllSeeTheSameBytes) {
  // Run under ThreadSanitizer too: the one-time decode must not race.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = FSMustByte(false, "/no-thumbnail.png"); });
  }
  for (auto& t : threads) t.join();
  for (const std::string& bytes : got) EXPECT_EQ(bytes, got[0]);
  EXPECT_FALSE(got[0].empty());
}

}  // namespace
}  // namespace web
