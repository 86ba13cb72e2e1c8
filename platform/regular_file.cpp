/*
 * Opens a file for reading only if it is regular. stat refuses any other kind before it is opened,
 * the open itself never waits, and fstat on the new descriptor checks the kind again before the
 * non-blocking flag is cleared. Every failure goes through failed, which keeps the errno, or
 * notRegular, which keeps the mode and sets errnoCode to 0.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

namespace platform {
namespace {

RegularFile failed(int code, std::string_view op, std::string_view path) {
  // The descriptor is empty and the mode is 0, because the file's type was not seen.
  return {UniqueFd(), Error::FromErrno(code, op, path), code, 0};
}

RegularFile notRegular(std::string_view path, mode_t mode) {
  return {UniqueFd(), NotRegularFileError(path, mode), 0, mode};
}

// NONBLOCK: a FIFO put there since the look would hold open() until a writer came. NOCTTY: a
// terminal never becomes ours.
int openNonBlocking(const std::string& path, int extraFlags) {
  int fd;
  // Retried whenever a signal interrupts open, since EINTR says nothing about the file.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extraFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::string_view FileKindName(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symbolic link";
  return "special file";
}

std::string NotRegularFileText(mode_t mode) {
  return "not a regular file (" + std::string(FileKindName(mode)) + ")";
}

Error NotRegularFileError(std::string_view path, mode_t mode) {
  return Error::New("open " + std::string(path) + ": " + NotRegularFileText(mode));
}

RegularFile OpenRegularFile(const std::string& path, AccessTime accessTime) {
  struct stat info {};
  // errno is taken as the argument straight after stat fails, before any other call can change it.
  if (::stat(path.c_str(), &info) != 0) return failed(errno, "open", path);
  if (!S_ISREG(info.st_mode)) return notRegular(path, info.st_mode);

  int fd = -1;
  if (accessTime == AccessTime::kKeepWherePermitted) {
    fd = openNonBlocking(path, O_NOATIME);
    // EPERM means the caller may not ask for O_NOATIME, and the plain open below is tried. Any
    // other errno is a real failure.
    if (fd < 0 && errno != EPERM) return failed(errno, "open", path);
  }
  // Reached for kUpdate, or after EPERM, while fd is still negative.
  if (fd < 0) fd = openNonBlocking(path, 0);
  if (fd < 0) return failed(errno, "open", path);
  UniqueFd file(fd);

  if (::fstat(file.Get(), &info) != 0) return failed(errno, "fstat", path);
  // Refuses a file swapped in between the stat and the open.
  if (!S_ISREG(info.st_mode)) return notRegular(path, info.st_mode);
  // Reads of a regular file never wait anyway; plain blocking reads keep callers simple.
  const int flags = ::fcntl(file.Get(), F_GETFL);
  // Only O_NONBLOCK is cleared. The other status flags are written back as they were read.
  if (flags < 0 || ::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return failed(errno, "fcntl", path);
  return {std::move(file), Error(), 0, info.st_mode};
}

}  // namespace platform
