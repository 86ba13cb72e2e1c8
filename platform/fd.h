#pragma once
// Owners for the two kinds of open file the service handles by hand, so that every return path
// closes them.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace platform {

// A move-only file descriptor, closed on destruction. A failed close there is ignored: callers
// that must know whether their writes reached the file call Close() themselves.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes the held descriptor, if any, and holds fd instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) (void)::close(fd_);  // the destructor's path: nobody left to tell
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes now and reports the result as close(2) does (-1 with errno set on failure); the
  // descriptor is released either way, as POSIX leaves it unusable after a failed close.
  int Close() { return ::close(Release()); }

 private:
  int fd_ = -1;
};

// Deleter for std::FILE streams opened with fopen and friends.
struct FileCloser {
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace platform
