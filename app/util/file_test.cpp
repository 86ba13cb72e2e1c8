/*
 * Tests the util file helpers against real files, each test in its own ScratchDir so no test sees
 * another's files. Results are checked through the test library's own reads, stat and
 * std::filesystem rather than through the helpers under test, except where a helper is itself the
 * subject. Every test that changes the process umask restores it before its first ASSERT, because
 * a failing ASSERT returns from the test at once and would otherwise leave the changed mask for
 * every later test.
 */
#include "app/util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <utility>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/scratch_dir.h"

namespace util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Permission bits of path, setuid, setgid and sticky included, a link followed; 0 when stat fails,
// which matches none of the modes the tests expect, so a missing file fails the check instead of
// passing it.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(CopyFile, CreatesMissingFoldersAndTruncates) {
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "src.jpg", "short");
  // The old content is 29 bytes against the source's 5, so a copy that did not truncate would
  // leave the old content's last 24 bytes after "short" and fail the check below.
  platform::testing::WriteFile(dir / "existing.jpg", "a much longer earlier content");
  ::chmod((dir / "existing.jpg").c_str(), 0600);

  // A false Error means success here and throughout; three folders are missing on the way to
  // dst.jpg.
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
  // 300000 bytes take many buffers to copy, and the first byte is already 0, so a copy that
  // stopped at a NUL or lost the last partial buffer would show.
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
  // 0666 less the umask 022 gives 0644: read and write for the owner, read for the rest, with no
  // execute bit anywhere.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Copying a file onto itself would truncate it first and then copy nothing.
TEST(CopyFile, RefusesToCopyAFileOntoItself) {
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "photo.jpg", "the only copy");
  ASSERT_EQ(::link((dir / "photo.jpg").c_str(), (dir / "hard link.jpg").c_str()), 0);
  // Three spellings of one inode: the same name, a second hard link, and a path through "./"; a
  // comparison of names alone would catch only the first.
  for (const std::string& dst : {dir / "photo.jpg", dir / "hard link.jpg", dir / "./photo.jpg"}) {
    SCOPED_TRACE(dst);
    EXPECT_EQ(CopyFile(dir / "photo.jpg", dst), ErrSameFile);
    // Checked after each refusal: a call that truncated before it refused would leave the file
    // empty here.
    EXPECT_EQ(platform::testing::ReadFile(dir / "photo.jpg"), "the only copy");
  }
}

TEST(MkdirAll, CreatesEveryMissingParentOnce) {
  platform::testing::ScratchDir dir("util_test");
  EXPECT_EQ(MkdirAll(dir / "a/b/c"), Error());
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_EQ(MkdirAll(dir / "a/b/c"), Error());  // already there
  platform::testing::WriteFile(dir / "file", "x");
  // A regular file stands where the parent folder of sub would have to be.
  Error err = MkdirAll(dir / "file/sub");
  ASSERT_TRUE(err);
  // The failing path must appear in the error text, so a caller can tell which step broke.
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
  // The source is missing, and no empty destination may be created before that is found out.
  EXPECT_FALSE(fs::exists(dir / "dst.png"));  // the destination is not touched

  EXPECT_TRUE(CopyFile(dir / "src.png", dir / "file/dst.png"));  // parent is a file
  EXPECT_TRUE(CopyFile(dir / "src.png", dir.path()));            // destination is a folder
  EXPECT_TRUE(CopyFile(dir.path(), dir / "dst.png"));            // source is a folder
}

TEST(MkdirAllPrivate, EveryFolderItMakesIsTheOwnersAloneWhateverTheUmask) {
  // A umask of 0277 would give a plainly made folder 0777 less 0277, which is 0500, leaving the
  // owner unable to write into it and so unable to create b inside a; the private form must still
  // end at 0700.
  for (mode_t mask : {mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    platform::testing::ScratchDir dir("util_test");
    fs::create_directory(dir / "mine");
    ::chmod((dir / "mine").c_str(), 0755);
    const mode_t previous = ::umask(mask);
    // The trailing slash and the second call without it check that both spellings are accepted and
    // that folders already there are not an error.
    Error err = MkdirAllPrivate(dir / "mine/a/b/");
    Error again = MkdirAllPrivate(dir / "mine/a/b");
    ::umask(previous);
    ASSERT_EQ(err, Error());
    EXPECT_EQ(again, Error());
    EXPECT_EQ(modeOf(dir / "mine"), 0755u);  // there already: not this call's to change
    EXPECT_EQ(modeOf(dir / "mine/a"), 0700u);
    EXPECT_EQ(modeOf(dir / "mine/a/b"), 0700u);
  }
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "file", "x");
  // A regular file at the path, and one in the way of a parent, are both errors for the private
  // form as for MkdirAll.
  EXPECT_TRUE(MkdirAllPrivate(dir / "file"));
  EXPECT_TRUE(MkdirAllPrivate(dir / "file/sub"));
}

TEST(WriteFilePrivate, LeavesTheFileReadableByItsOwnerOnly) {
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "old.png", "an earlier, wider one");
  ::chmod((dir / "old.png").c_str(), 0644);
  platform::testing::WriteFile(dir / "old.plan", "an earlier, wider one");
  ::chmod((dir / "old.plan").c_str(), 0644);
  // With umask 0 a plain create would give 0666, so 0600 afterwards can come only from the
  // functions setting the mode themselves.
  const mode_t previous = ::umask(0);
  EXPECT_EQ(WriteFilePrivate(dir / "new.png", {'x'}), Error());
  // The existing files were widened to 0644 beforehand, so the checks below show an old file
  // narrowed as well as a new one made private.
  EXPECT_EQ(WriteFilePrivate(dir / "old.png", {'y'}), Error());
  EXPECT_EQ(WriteFileDurably(dir / "new.plan", "z"), Error());
  EXPECT_EQ(WriteFileDurably(dir / "old.plan", "z"), Error());
  ::umask(previous);
  for (const char* name : {"new.png", "old.png", "new.plan", "old.plan"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(modeOf(dir / name), 0600u);
  }
  EXPECT_EQ(platform::testing::ReadFile(dir / "old.png"), "y");
}

TEST(CopyToDisk, KeepsTheOriginalsBitsAndNeverDeletesTheOriginal) {
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "photo.jpg", "the original");
  ::chmod((dir / "photo.jpg").c_str(), 0640);
  EXPECT_EQ(CopyToDisk(dir / "photo.jpg", dir / "copy.tmp"), Error());
  EXPECT_EQ(platform::testing::ReadFile(dir / "copy.tmp"), "the original");
  // The copy carries the source's 0640, not a default from the umask.
  EXPECT_EQ(modeOf(dir / "copy.tmp"), 0640u);

  // A scratch name that turns out to be the original itself: the failed copy's clean-up must
  // not take the original with it.
  ASSERT_EQ(::link((dir / "photo.jpg").c_str(), (dir / "same.tmp").c_str()), 0);
  // same.tmp is a second hard link to photo.jpg, so removing the scratch name after the refusal
  // would remove a name of the original.
  EXPECT_EQ(CopyToDisk(dir / "photo.jpg", dir / "same.tmp"), ErrSameFile);
  EXPECT_EQ(platform::testing::ReadFile(dir / "photo.jpg"), "the original");
  EXPECT_TRUE(fs::exists(dir / "same.tmp"));
}

// The descriptor forms read the file that was opened and checked, whatever stands at its path
// afterwards and wherever the descriptor's offset is.
TEST(DescriptorForms, ReadTheFileThatWasOpenedNotThePath) {
  platform::testing::ScratchDir dir("util_test");
  platform::testing::WriteFile(dir / "photo.jpg", "the checked original");
  auto [fd, openErr] = OpenRegularFile(dir / "photo.jpg");
  ASSERT_EQ(openErr, Error());
  char first[4];
  // Moves the descriptor's offset to 4, so a form that read from the current offset would lose
  // "the".
  ASSERT_EQ(::read(fd.Get(), first, sizeof first), 4);  // as a format sniffer would
  platform::testing::WriteFile(dir / "other.jpg", "swapped in");
  // photo.jpg now names a different inode; the descriptor still refers to the first one.
  ASSERT_EQ(::rename((dir / "other.jpg").c_str(), (dir / "photo.jpg").c_str()), 0);

  auto [bytes, readErr] = ReadAll(fd, dir / "photo.jpg");
  EXPECT_EQ(readErr, Error());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the checked original");
  EXPECT_EQ(CopyFile(fd, dir / "photo.jpg", dir / "copy.jpg"), Error());
  EXPECT_EQ(platform::testing::ReadFile(dir / "copy.jpg"), "the checked original");
  EXPECT_EQ(CopyToDisk(fd, dir / "photo.jpg", dir / "backup.tmp"), Error());
  EXPECT_EQ(platform::testing::ReadFile(dir / "backup.tmp"), "the checked original");
  // The descriptor forms start from the first byte without leaving the shared offset moved, so the
  // caller's position stays at 4.
  EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 4);  // the caller's offset is left alone
}

// A FIFO put where a picture was would hold a worker until someone writes to it: every path form
// must refuse it at once. Nobody opens the FIFO's other end while the call runs, so a call that
// waited on it would never return by itself; the guard below then frees it and fails the test.
TEST(PathForms, RefuseAFifoInsteadOfWaitingOnIt) {
  platform::testing::ScratchDir dir("util_test");
  const std::string fifo = dir / "photo.jpg";
  // Mode 0600 lets only this process open the FIFO, and nothing here opens it for writing unless
  // the guard below fires.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::function<Error()> call;
  } cases[] = {
      {"ReadFile", [&] { return ReadFile(fifo).second; }},
      {"CopyFile", [&] { return CopyFile(fifo, dir / "copy.jpg"); }},
      {"CopyToDisk", [&] { return CopyToDisk(fifo, dir / "copy.tmp"); }},
      {"CopyKeepingMode",
       [&] { return CopyKeepingMode(fifo, dir / "kept.jpg", dir / "kept.tmp"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call runs on its own thread, so a call stuck waiting on the FIFO blocks only its future
    // and not the test.
    std::future<Error> result = std::async(std::launch::async, c.call);
    if (result.wait_for(60s) != std::future_status::ready) {
      // O_NONBLOCK keeps the guard itself from waiting; once the writer is closed at the end of
      // the block, the stuck read sees end of file and returns.
      platform::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      ADD_FAILURE() << "waited on the FIFO";
      continue;  // the writer's close ends the read; the future's destructor joins it
    }
    Error err = result.get();
    ASSERT_TRUE(err);
    // Every path form must give exactly OpenRegularFile's wording for a FIFO.
    EXPECT_EQ(err.Text(), "open " + fifo + ": not a regular file (FIFO)");
  }
  // A refused copy must not leave a destination or scratch file behind.
  EXPECT_FALSE(fs::exists(dir / "copy.jpg"));
  EXPECT_FALSE(fs::exists(dir / "copy.tmp"));
  EXPECT_FALSE(fs::exists(dir / "kept.jpg"));
}

TEST(ReadPieces, HandsOverTheWholeFileInBoundedPieces) {
  platform::testing::ScratchDir dir("util_test");
  // 3 × 65536 + 5 = 196613 bytes: three full pieces and a 5-byte tail, so at least four pieces
  // however the reads fall.
  std::string bytes(3 * 64 * 1024 + 5, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  auto [fd, openErr] = OpenRegularFile(dir.write("big.bin", bytes));
  ASSERT_EQ(openErr, Error());
  std::string joined;
  size_t pieces = 0;
  EXPECT_EQ(ReadPieces(fd, "big.bin",
                       [&](std::string_view piece) {
                         EXPECT_LE(piece.size(), 64u * 1024);
                         joined += piece;
                         ++pieces;
                       }),
            Error());
  EXPECT_EQ(joined, bytes);
  EXPECT_GE(pieces, 4u);
  // After ReadPieces has moved through the whole file, ReadAll on the same descriptor still
  // returns every byte, starting again from the first.
  auto [all, readErr] = ReadAll(fd, "big.bin");
  EXPECT_EQ(readErr, Error());
  EXPECT_EQ(std::string(all.begin(), all.end()), bytes);
}

// The three looks at a file against a regular file, a link to it, a dangling link and a folder.
TEST(FileIdentity, TellsWhichFileAPathOrADescriptorNames) {
  platform::testing::ScratchDir dir("util_test");
  const std::string photo = dir.write("photo.jpg", "12345");
  const timespec modTime{1'700'000'000, 123'456'789};
  const timespec dates[2] = {modTime, modTime};
  // The same time is given to both access and modification, with a nanosecond part, so that
  // ModTimeNs can be checked to the nanosecond.
  ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), dates, 0), 0);
  const std::string link = dir / "link.jpg", dangling = dir / "dangling.jpg";
  fs::create_symlink(photo, link);
  fs::create_symlink(dir / "missing.jpg", dangling);
  fs::create_directory(dir / "folder");
  auto [fd, openErr] = OpenRegularFile(photo);
  ASSERT_EQ(openErr, Error());
  // The reference identity comes from the descriptor, and the path forms below are compared
  // against it.
  const FileIdentity original = IdentityOf(fd, photo).first;

  using Look = std::function<std::pair<FileIdentity, Error>()>;
  const struct {
    const char* name;
    Look look;
    std::string wantErr;  // empty: none
    mode_t wantType;
    bool wantPhoto;  // the photo itself, its size and modification time
  } cases[] = {
      {"path", [&] { return IdentityOf(photo); }, "", S_IFREG, true},
      {"link followed", [&] { return IdentityOf(link); }, "", S_IFREG, true},
      {"link itself", [&] { return LinkIdentityOf(link); }, "", S_IFLNK, false},
      {"dangling link followed", [&] { return IdentityOf(dangling); },
       "stat " + dangling + ": No such file or directory", 0, false},
      {"dangling link itself", [&] { return LinkIdentityOf(dangling); }, "", S_IFLNK, false},
      {"folder", [&] { return IdentityOf(dir / "folder"); }, "", S_IFDIR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [identity, err] = c.look();
    EXPECT_EQ(err.Text(), c.wantErr);
    // When a look fails, the identity stays default, so its mode is 0 and matches wantType 0.
    EXPECT_EQ(identity.mode & S_IFMT, c.wantType);
    EXPECT_EQ(identity.IsRegularFile(), c.wantType == S_IFREG);
    EXPECT_EQ(identity.IsFolder(), c.wantType == S_IFDIR);
    EXPECT_EQ(identity.IsLink(), c.wantType == S_IFLNK);
    // A link looked at itself has its own inode, so only the looks that reach the photo are the
    // same file.
    EXPECT_EQ(identity.IsSameFile(original), c.wantPhoto);
    if (c.wantPhoto) {
      EXPECT_EQ(identity.size, 5);
      // 1'700'000'000 s × 10^9 + 123'456'789 ns.
      EXPECT_EQ(identity.ModTimeNs(), 1'700'000'000'123'456'789);
    }
  }
}

TEST(ListFolder, NamesEveryEntryOnceInByteOrder) {
  platform::testing::ScratchDir dir("util_test");
  // sub/inner.jpg is inside sub, so a listing that went into subfolders would show inner.jpg as
  // well.
  for (const char* name : {"b.jpg", "a.jpg", ".hidden", "Z.png", "sub/inner.jpg"})
    platform::testing::WriteFile(dir / name, "x");
  fs::create_symlink(dir / "missing", dir / "link");
  fs::create_directory(dir / "empty");

  auto [names, err] = ListFolder(dir.path());
  EXPECT_EQ(err, Error());
  EXPECT_THAT(names,
              ::testing::ElementsAre(".hidden", "Z.png", "a.jpg", "b.jpg", "empty", "link", "sub"));
  auto [none, emptyErr] = ListFolder(dir / "empty");
  EXPECT_EQ(emptyErr, Error());
  EXPECT_THAT(none, ::testing::IsEmpty());
  // The error text carries the opendir step, the folder, and strerror's wording.
  EXPECT_EQ(ListFolder(dir / "missing").second.Text(),
            "opendir " + (dir / "missing") + ": No such file or directory");
  EXPECT_EQ(ListFolder(dir / "a.jpg").second.Text(),
            "opendir " + (dir / "a.jpg") + ": Not a directory");
}

TEST(RenameNoReplace, MovesOnlyToAFreeName) {
  platform::testing::ScratchDir dir("util_test");
  const std::string tmp = dir.write("backup.tmp", "the backup");
  const std::string taken = dir.write("backup", "an older backup");
  fs::create_symlink(dir / "missing", dir / "dangling");
  // A regular file and a dangling link both count as taken; each refusal must leave tmp in place
  // with its content.
  for (const std::string& target : {taken, dir / "dangling"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(RenameNoReplace(tmp, target), ErrDestinationTaken);
    EXPECT_EQ(platform::testing::ReadFile(tmp), "the backup");
  }
  EXPECT_EQ(platform::testing::ReadFile(taken), "an older backup");
  EXPECT_EQ(RenameNoReplace(tmp, dir / "backup.2"), Error());
  EXPECT_EQ(platform::testing::ReadFile(dir / "backup.2"), "the backup");
  // The move removed the old name, so a second move from tmp has nothing to move.
  EXPECT_FALSE(fs::exists(tmp));
  // With the source gone, the error is RenameFile's, naming both paths.
  EXPECT_EQ(RenameNoReplace(tmp, dir / "backup.3").Text(),
            "rename " + tmp + " " + (dir / "backup.3") + ": No such file or directory");
}

TEST(ExchangeNames, SwapsTwoNamesOrChangesNothing) {
  platform::testing::ScratchDir dir("util_test");
  const std::string a = dir.write("a", "first"), b = dir.write("b", "second");
  ASSERT_EQ(ExchangeNames(a, b), 0);
  EXPECT_EQ(platform::testing::ReadFile(a), "second");
  EXPECT_EQ(platform::testing::ReadFile(b), "first");
  // One name missing: ENOENT, and a keeps what the first exchange gave it.
  EXPECT_EQ(ExchangeNames(a, dir / "gone"), ENOENT);
  EXPECT_EQ(platform::testing::ReadFile(a), "second");
}

TEST(IsAbsent, OnlyWhenNothingAtAllIsThere) {
  platform::testing::ScratchDir dir("util_test");
  const std::string file = dir.write("a", "x");
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_TRUE(IsAbsent(dir / "missing"));
  EXPECT_FALSE(IsAbsent(file));
  EXPECT_FALSE(IsAbsent(dir / "dangling")) << "a dangling link is something at the name";
  // The lookup fails because a regular file stands where a folder should be, not because the name
  // is absent, so absence cannot be claimed.
  EXPECT_FALSE(IsAbsent(file + "/below")) << "not a folder: cannot be told absent";
}

TEST(RemoveFileIfPresent, OnlyAFailureOtherThanAbsenceIsAnError) {
  platform::testing::ScratchDir dir("util_test");
  const std::string stamp = dir.write("backup.result", "x");
  fs::create_directory(dir / "folder");
  EXPECT_EQ(RemoveFileIfPresent(stamp), Error());
  EXPECT_FALSE(fs::exists(stamp));
  // A second removal of a file already gone is still no error.
  EXPECT_EQ(RemoveFileIfPresent(stamp), Error());
  // A folder is a failure other than absence, reported with the remove step and the path.
  EXPECT_EQ(RemoveFileIfPresent(dir / "folder").Text(),
            "remove " + (dir / "folder") + ": Is a directory");
}

TEST(SetFileTimes, DatesALinkItselfNotItsTarget) {
  platform::testing::ScratchDir dir("util_test");
  const std::string photo = dir.write("photo.jpg", "x");
  const std::string link = dir / "link.jpg";
  fs::create_symlink(photo, link);

  // Different access and modification times, with extreme nanosecond parts, show that each value
  // lands in its own field and that neither is rounded.
  ASSERT_EQ(SetFileTimes(photo, timespec{1'600'000'000, 1}, timespec{1'650'000'000, 999'999'999}),
            Error());
  const FileIdentity dated = IdentityOf(photo).first;
  EXPECT_EQ(dated.accessTime.tv_sec, 1'600'000'000);
  EXPECT_EQ(dated.accessTime.tv_nsec, 1);
  EXPECT_EQ(dated.ModTimeNs(), 1'650'000'000'999'999'999);

  ASSERT_EQ(SetFileTimes(link, timespec{1'000'000'000, 0}, timespec{1'000'000'000, 0}), Error());
  // 1'000'000'000 s is 10^18 ns; the link itself carries the new date.
  EXPECT_EQ(LinkIdentityOf(link).first.ModTimeNs(), 1'000'000'000'000'000'000);
  // The target keeps the date from the first call, so the second call did not follow the link.
  EXPECT_EQ(IdentityOf(photo).first.ModTimeNs(), 1'650'000'000'999'999'999);
  EXPECT_EQ(SetFileTimes(dir / "missing", timespec{}, timespec{}).Text(),
            "utimensat " + (dir / "missing") + ": No such file or directory");
}

}  // namespace
}  // namespace util
