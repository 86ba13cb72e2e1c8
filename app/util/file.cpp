#include "app/util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "app/util/util.h"

namespace util {
namespace {

Error errnoError(std::string_view op, const std::string& path) {
  return Error::FromErrno(errno, op, path);
}

}  // namespace

Error CopyFile(const std::string& srcPath, const std::string& dstPath) {
  int src = ::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return errnoError("open", srcPath);

  std::string dir = DirPath(dstPath);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // rwxrwxrwx less the umask
    if (ec) {
      ::close(src);
      return Error::FromErrno(ec.value(), "mkdir", dir);
    }
  }

  // rwxrwxrwx less the umask, the mode backups have always been created with.
  int dst = ::open(dstPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (dst < 0) {
    Error err = errnoError("open", dstPath);
    ::close(src);
    return err;
  }

  Error copyErr;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t got = ::read(src, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      copyErr = errnoError("read", srcPath);
      break;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(dst, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        copyErr = errnoError("write", dstPath);
        break;
      }
      done += put;
    }
    if (copyErr) break;
  }
  (void)::close(dst);  // close errors are ignored, as for every clean-up step
  (void)::close(src);
  return copyErr;
}

std::pair<std::vector<uint8_t>, Error> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::FromErrno(errno, "open", path)};
  std::vector<uint8_t> data;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::FromErrno(errno, "read", path);
      (void)::close(fd);  // the read error is the one that matters
      return {{}, err};
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  (void)::close(fd);  // read-only: a failed close loses nothing
  return {std::move(data), Error()};
}

Error WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::FromErrno(errno, "write", path);
      (void)::close(fd);  // the write error comes first
      return err;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error::FromErrno(errno, "close", path);
  return Error();
}

}  // namespace util
