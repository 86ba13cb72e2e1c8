/*
 * Tests OpenRegularFile against real files in a scratch folder: a regular file and a link to it,
 * each kind it must refuse, paths that fail with a known errno, and an open that must leave the
 * access time alone. The refusal test runs each open on a thread of its own, so a call that waits
 * on the FIFO fails the test instead of hanging the run.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The loop stops when read returns 0 at the end or -1 on an error, so an error gives the bytes
// read so far.
std::string readAll(int fd) {
  std::string bytes;
  char buffer[64];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<size_t>(got));
  return bytes;
}

TEST(OpenRegularFile, OpensARegularFileForPlainBlockingReads) {
  testing::ScratchDir dir("regular_file_test");
  const std::string photo = dir.write("photo.jpg", "the photo");
  const std::string link = dir / "link.jpg";
  fs::create_symlink(photo, link);
  // The link shows that a symbolic link is followed and judged by its target, not refused as a
  // link.
  for (const std::string& path : {photo, link}) {
    SCOPED_TRACE(path);
    RegularFile opened = OpenRegularFile(path);
    ASSERT_EQ(opened.err, Error());
    EXPECT_TRUE(S_ISREG(opened.mode));
    // The descriptor must end up blocking, with close-on-exec kept from the open.
    EXPECT_EQ(::fcntl(opened.fd.Get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(opened.fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(readAll(opened.fd.Get()), "the photo");
  }
}

// Nobody opens the FIFO's other end, so a call that waited on it would never return by itself;
// the guard then frees it and fails the test.
TEST(OpenRegularFile, RefusesAnythingElseAtOnceNamingWhatItIs) {
  testing::ScratchDir dir("regular_file_test");
  const std::string fifo = dir / "pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = dir / "socket.jpg";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  // Binding creates the socket file at socketPath. It is never listened on, because stat alone
  // must refuse it.
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string device = dir / "null.jpg";
  // A link to /dev/null gives a character device without creating one. stat follows the link, so
  // the refusal names a character device, not a symbolic link.
  fs::create_symlink("/dev/null", device);
  const std::string folder = dir / "folder.jpg";
  fs::create_directory(folder);

  const struct {
    std::string path;
    mode_t wantType;
    const char* wantKind;
  } cases[] = {
      {fifo, S_IFIFO, "FIFO"},
      {socketPath, S_IFSOCK, "socket"},
      {device, S_IFCHR, "character device"},
      {folder, S_IFDIR, "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::future<RegularFile> result =
        std::async(std::launch::async, [&c] { return OpenRegularFile(c.path); });
    if (result.wait_for(30s) != std::future_status::ready) {
      // Opening the write end releases a call stuck opening the FIFO for reading, so the future's
      // destructor, which waits for its thread, can return.
      UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      ADD_FAILURE() << "waited on the file";
      continue;
    }
    RegularFile opened = result.get();
    EXPECT_FALSE(opened.fd);
    EXPECT_EQ(opened.err.Text(), "open " + c.path + ": not a regular file (" + c.wantKind + ")");
    // errnoCode 0 together with a mode that has the file's type tells a refusal apart from a
    // failed call.
    EXPECT_EQ(opened.errnoCode, 0);
    EXPECT_EQ(opened.mode & S_IFMT, c.wantType);
  }
}

TEST(OpenRegularFile, ReportsTheFailedCallsErrno) {
  testing::ScratchDir dir("regular_file_test");
  const std::string missing = dir / "missing.jpg";
  const std::string file = dir.write("file.jpg", "a file, not a folder");
  const std::string locked = dir.write("locked.jpg", "secret");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  struct Case {
    std::string path;
    int wantErrno;
  };
  std::vector<Case> cases = {{missing, ENOENT}, {file + "/below.jpg", ENOTDIR}};
  // The EACCES case runs only where mode 0 really stops reading. Root can still read the file, and
  // then both stat and open succeed.
  if (::access(locked.c_str(), R_OK) != 0) cases.push_back({locked, EACCES});  // root reads it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RegularFile opened = OpenRegularFile(c.path);
    EXPECT_FALSE(opened.fd);
    // Each of these paths fails at stat, so the error is reported under "open".
    EXPECT_EQ(opened.err.Text(), Error::FromErrno(c.wantErrno, "open", c.path).Text());
    EXPECT_EQ(opened.errnoCode, c.wantErrno);
  }
}

// An access time older than the modification time is one every mount option but noatime updates
// on a read, so a read that moved it shows.
TEST(OpenRegularFile, LeavesTheAccessTimeWhenAsked) {
  testing::ScratchDir dir("regular_file_test");
  const std::string photo = dir.write("photo.jpg", "the photo");
  // The access time is second 1,000,000 plus 5 ns and the modification time is second 2,000,000
  // plus 7 ns, so the access time is the older one.
  const std::array<timespec, 2> past = {timespec{1'000'000, 5}, timespec{2'000'000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), past.data(), 0), 0);
  {
    RegularFile opened = OpenRegularFile(photo, AccessTime::kKeepWherePermitted);
    ASSERT_EQ(opened.err, Error());
    EXPECT_EQ(readAll(opened.fd.Get()), "the photo");
  }
  struct stat info {};
  ASSERT_EQ(::stat(photo.c_str(), &info), 0);
  // Both the seconds and the nanoseconds must still match the time set above.
  EXPECT_EQ(info.st_atim.tv_sec, past[0].tv_sec);
  EXPECT_EQ(info.st_atim.tv_nsec, past[0].tv_nsec);
}

}  // namespace
}  // namespace platform
