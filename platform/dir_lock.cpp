#include "platform/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

namespace platform {
namespace {

constexpr std::string_view kLockName = "lock";
// A holder writes its id right after it takes the lock; a reader that comes in between waits this
// long for it before reporting the holder unknown.
constexpr auto kHolderPidWait = std::chrono::seconds(1);
constexpr auto kHolderPidPoll = std::chrono::milliseconds(10);
constexpr size_t kMaxPidText = 32;

// The process id written in the lock file, or "" when it holds no plain number.
std::string readPid(int fd) {
  char text[kMaxPidText];
  ssize_t got;
  do {
    got = ::pread(fd, text, sizeof text, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return "";
  std::string_view pid(text, static_cast<size_t>(got));
  if (pid.ends_with('\n')) pid.remove_suffix(1);
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) return "";
  return std::string(pid);
}

std::string holderPid(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kHolderPidWait;
  for (;;) {
    std::string pid = readPid(fd);
    if (!pid.empty() || std::chrono::steady_clock::now() >= deadline) return pid;
    std::this_thread::sleep_for(kHolderPidPoll);
  }
}

// Replaces whatever an earlier holder wrote with this process's id.
Error writePid(int fd, const std::string& path) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return Error::FromErrno(errno, "truncate", path);
  ssize_t put;
  do {
    put = ::pwrite(fd, pid.data(), pid.size(), 0);
  } while (put < 0 && errno == EINTR);
  if (put < 0) return Error::FromErrno(errno, "write", path);
  if (static_cast<size_t>(put) != pid.size()) return Error::New("short write: " + path);
  return Error();
}

}  // namespace

const Error& ErrDirLocked = Error::Constant("folder is locked by another process");

DirLockAttempt LockDir(const std::string& dir) {
  const std::string path =
      dir.empty() ? std::string(kLockName) : dir + "/" + std::string(kLockName);
  // Not truncated on open: the file may be another holder's, whose id must survive us.
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!file) return {DirLock(), "", Error::FromErrno(errno, "open", path)};
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0)
    return {DirLock(), "", Error::FromErrno(errno, "stat", path)};
  if (!S_ISREG(info.st_mode)) return {DirLock(), "", Error::New("not a regular file: " + path)};

  int rc;
  do {
    rc = ::flock(file.Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return {DirLock(), holderPid(file.Get()), ErrDirLocked};
    return {DirLock(), "", Error::FromErrno(errno, "lock", path)};
  }
  if (Error err = writePid(file.Get(), path)) return {DirLock(), "", err};
  return {DirLock(std::move(file)), "", Error()};
}

}  // namespace platform
