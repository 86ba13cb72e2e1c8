#include "app/util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/util/util.h"
#include "platform/fd.h"

namespace util {
namespace {

Error errnoError(std::string_view op, const std::string& path) {
  return Error::FromErrno(errno, op, path);
}

}  // namespace

const Error& ErrSameFile = Error::Constant("source and destination are the same file");

Error MkdirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);  // rwxrwxrwx less the umask
  if (ec) return Error::FromErrno(ec.value(), "mkdir", path);
  return Error();
}

Error CopyFile(const std::string& srcPath, const std::string& dstPath) {
  platform::UniqueFd src(::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return errnoError("open", srcPath);
  struct stat srcInfo {};
  if (::fstat(src.Get(), &srcInfo) != 0) return errnoError("stat", srcPath);

  std::string dir = DirPath(dstPath);
  struct stat dirInfo {};
  if (::stat(dir.c_str(), &dirInfo) != 0 && errno == ENOENT) {
    if (Error err = MkdirAll(dir)) return err;
  }

  // Opened without truncating: a destination that is the source under another name must be
  // recognised before a single byte of it is lost.
  platform::UniqueFd dst(::open(dstPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!dst) return errnoError("open", dstPath);
  struct stat dstInfo {};
  if (::fstat(dst.Get(), &dstInfo) != 0) return errnoError("stat", dstPath);
  if (dstInfo.st_dev == srcInfo.st_dev && dstInfo.st_ino == srcInfo.st_ino) return ErrSameFile;
  if (::ftruncate(dst.Get(), 0) != 0) return errnoError("truncate", dstPath);

  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t got = ::read(src.Get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errnoError("read", srcPath);
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(dst.Get(), buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errnoError("write", dstPath);
      }
      done += put;
    }
  }
  // Callers rely on a finished copy (a backup stands in for the original): a failed close may
  // have lost written bytes, so it counts.
  if (dst.Close() != 0) return errnoError("close", dstPath);
  return Error();
}

std::pair<std::vector<uint8_t>, Error> ReadFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {{}, errnoError("open", path)};
  std::vector<uint8_t> data;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, errnoError("read", path)};
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  return {std::move(data), Error()};  // read-only: a failed close loses nothing
}

Error WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return errnoError("open", path);
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd.Get(), data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("write", path);
    written += static_cast<size_t>(n);
  }
  if (fd.Close() != 0) return errnoError("close", path);
  return Error();
}

std::pair<int64_t, Error> FileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {0, errnoError("stat", path)};
  return {static_cast<int64_t>(info.st_size), Error()};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errnoError("remove", path);
  return Error();
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename", from + " " + to);
  return Error();
}

bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat infoA {
  }, infoB{};
  return ::stat(a.c_str(), &infoA) == 0 && ::stat(b.c_str(), &infoB) == 0 &&
         infoA.st_dev == infoB.st_dev && infoA.st_ino == infoB.st_ino;
}

bool HaveSameBytes(const std::string& a, const std::string& b) {
  platform::UniqueFd fdA(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  platform::UniqueFd fdB(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fdA || !fdB) return false;
  struct stat infoA {
  }, infoB{};
  if (::fstat(fdA.Get(), &infoA) != 0 || ::fstat(fdB.Get(), &infoB) != 0) return false;
  if (!S_ISREG(infoA.st_mode) || !S_ISREG(infoB.st_mode) || infoA.st_size != infoB.st_size)
    return false;
  std::vector<char> bufA(64 * 1024), bufB(64 * 1024);
  // Reads whole blocks, so a short read on one side cannot misalign the comparison.
  auto fill = [](int fd, std::vector<char>& buf) -> ssize_t {
    size_t have = 0;
    while (have < buf.size()) {
      ssize_t got = ::read(fd, buf.data() + have, buf.size() - have);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      if (got == 0) break;
      have += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(have);
  };
  for (;;) {
    ssize_t gotA = fill(fdA.Get(), bufA), gotB = fill(fdB.Get(), bufB);
    if (gotA < 0 || gotA != gotB) return false;
    if (gotA == 0) return true;
    if (std::memcmp(bufA.data(), bufB.data(), static_cast<size_t>(gotA)) != 0) return false;
  }
}

Error SyncToDisk(const std::string& path, bool isFolder) {
  platform::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (isFolder ? O_DIRECTORY : 0)));
  if (!fd) return errnoError("open", path);
  // Some file systems cannot sync a folder at all (EINVAL); their renames are as safe as they get.
  if (::fsync(fd.Get()) != 0 && !(isFolder && errno == EINVAL)) return errnoError("fsync", path);
  return Error();
}

Error CopyToDisk(const std::string& src, const std::string& tmp) {
  struct stat srcInfo {};
  if (::stat(src.c_str(), &srcInfo) != 0) return errnoError("stat", src);
  Error err = CopyFile(src, tmp);
  if (!err && ::chmod(tmp.c_str(), srcInfo.st_mode & 07777) != 0) err = errnoError("chmod", tmp);
  if (!err) err = SyncToDisk(tmp, false);
  if (err) (void)RemoveFile(tmp);  // best effort: the copy's error is what matters
  return err;
}

std::pair<platform::UniqueFd, Error> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  if (!fd) {
    const int openErrno = errno;
    // A socket cannot be opened at all; say what it is rather than "no such device".
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
      return {platform::UniqueFd(), Error::New("not a regular file: " + path)};
    return {platform::UniqueFd(), Error::FromErrno(openErrno, "open", path)};
  }
  if (::fstat(fd.Get(), &info) != 0)
    return {platform::UniqueFd(), Error::FromErrno(errno, "fstat", path)};
  if (!S_ISREG(info.st_mode))
    return {platform::UniqueFd(), Error::New("not a regular file: " + path)};
  // Reads of a regular file never wait anyway; plain blocking reads keep callers simple.
  if (int flags = ::fcntl(fd.Get(), F_GETFL); flags >= 0)
    (void)::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return {std::move(fd), Error()};
}

namespace {

// tmp, on the disk already, takes dst's place; dst's folder follows it onto the disk.
Error moveIntoPlace(const std::string& tmp, const std::string& dst) {
  if (Error err = RenameFile(tmp, dst)) {
    (void)RemoveFile(tmp);  // best effort: the rename's error is what matters
    return err;
  }
  return SyncToDisk(DirPath(dst), true);
}

}  // namespace

Error CopyKeepingMode(const std::string& src, const std::string& dst, const std::string& tmp) {
  if (Error err = CopyToDisk(src, tmp)) return err;
  return moveIntoPlace(tmp, dst);
}

Error WriteFileDurably(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  Error err = WriteFile(tmp, std::vector<uint8_t>(data.begin(), data.end()));
  if (!err) err = SyncToDisk(tmp, false);
  if (err) {
    (void)RemoveFile(tmp);  // best effort: the write's error is what matters
    return err;
  }
  return moveIntoPlace(tmp, path);
}

}  // namespace util
