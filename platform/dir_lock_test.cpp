/*
 * Tests LockDir on a scratch folder: one holder at a time with the loser told the holder's id,
 * owner-only permissions on a new lock file, an unknown holder when the file holds no number, and
 * refusal of anything but a regular lock file in an existing folder.
 */
#include "platform/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/files.h"
#include "platform/testing/scratch_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::ScratchDir;
using platform::testing::WriteFile;

// Compared with the id written into the lock file, which LockDir follows with a newline.
const std::string kOwnPid = std::to_string(::getpid());

// The descriptor this process has open on path, or -1.
int openDescriptorOn(const fs::path& path) {
  std::error_code ec;
  // Each entry of /proc/self/fd is a link named by a descriptor number and pointing at the open
  // file, so this relies on Linux procfs.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(entry.path(), ec) == path) return std::stoi(entry.path().filename());
  }
  return -1;
}

// flock locks belong to an open file, so a second open in this very process contends as another
// process would.
TEST(DirLock, OneHolderAtATimeAndTheOthersLearnWho) {
  ScratchDir dir("dir_lock_test");
  // A longer id left by an earlier holder must not leave digits behind ours.
  WriteFile(dir / "lock", "999999999999\n");
  {
    DirLockAttempt first = LockDir(dir.path());
    ASSERT_FALSE(first.err) << first.err.Text();
    EXPECT_TRUE(first.lock.Held());
    EXPECT_EQ(ReadFile(dir / "lock"), kOwnPid + "\n");
    const int fd = openDescriptorOn(dir / "lock");
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "children would inherit the lock";

    ::chmod((dir / "lock").c_str(), 0644);
    // Overwriting the content does not touch the flock held through first's descriptor.
    WriteFile(dir / "lock", "4242\n");  // as if another process held it
    DirLockAttempt second = LockDir(dir.path());
    EXPECT_EQ(second.err, ErrDirLocked);
    EXPECT_FALSE(second.lock.Held());
    EXPECT_EQ(second.holderPid, "4242");
    EXPECT_EQ(ReadFile(dir / "lock"), "4242\n");  // the loser writes nothing
  }
  // first has gone out of scope, closing its descriptor and releasing the lock, so a new attempt
  // succeeds and writes this process's id again.
  DirLockAttempt again = LockDir(dir.path());
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(ReadFile(dir / "lock"), kOwnPid + "\n");
}

TEST(DirLock, NewLockFileIsTheOwnersAlone) {
  ScratchDir dir("dir_lock_test");
  // A zero umask leaves only the mode LockDir passes to open, so 0600 shows that mode rather than
  // the umask.
  const mode_t previous = ::umask(0);
  DirLockAttempt attempt = LockDir(dir.path());
  ::umask(previous);
  ASSERT_FALSE(attempt.err) << attempt.err.Text();
  struct stat info {};
  ASSERT_EQ(::stat((dir / "lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(DirLock, AHolderThatWroteNoIdIsReportedUnknown) {
  ScratchDir dir("dir_lock_test");
  WriteFile(dir / "lock", "not a pid\n");
  UniqueFd held(::open((dir / "lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held);
  // Held through an open file other than LockDir's, so LockDir contends with it; the non-numeric
  // content makes holderPid come back empty after its wait.
  ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
  DirLockAttempt attempt = LockDir(dir.path());
  EXPECT_EQ(attempt.err, ErrDirLocked);
  EXPECT_EQ(attempt.holderPid, "");
}

TEST(DirLock, RefusesWhatIsNotAPlainLockFileInAFolder) {
  ScratchDir dir("dir_lock_test");
  WriteFile(dir / "linked/target", "someone else's");
  fs::create_symlink(dir / "linked/target", dir / "linked/lock");
  fs::create_directories(dir / "folder/lock");
  fs::create_directories(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo/lock").c_str(), 0600), 0);
  WriteFile(dir / "file", "x");
  const struct {
    const char* name;
    std::string dir;
  } cases[] = {
      {"missing folder", dir / "missing"},
      {"a file, not a folder", dir / "file"},
      {"lock is a symbolic link", dir / "linked"},
      {"lock is a folder", dir / "folder"},
      {"lock is a FIFO", dir / "fifo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirLockAttempt attempt = LockDir(c.dir);
    EXPECT_TRUE(attempt.err);
    EXPECT_NE(attempt.err, ErrDirLocked);
    EXPECT_FALSE(attempt.lock.Held());
  }
  EXPECT_EQ(ReadFile(dir / "linked/target"), "someone else's");
  // LockDir never creates a missing folder.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace platform
