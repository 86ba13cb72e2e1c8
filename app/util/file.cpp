#include "app/util/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/util/util.h"
#include "platform/fd.h"
#include "platform/regular_file.h"

namespace util {
namespace {

Error errnoError(std::string_view op, const std::string& path) {
  return Error::FromErrno(errno, op, path);
}

FileIdentity identityFrom(const struct stat& info) {
  return {.device = info.st_dev,
          .inode = info.st_ino,
          .size = static_cast<int64_t>(info.st_size),
          .modTime = info.st_mtim,
          .accessTime = info.st_atim,
          .mode = info.st_mode,
          .owner = info.st_uid,
          .group = info.st_gid};
}

struct FolderCloser {
  void operator()(DIR* folder) const { (void)::closedir(folder); }
};

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateFolder = 0700;
constexpr size_t kCopyBuffer = 64 * 1024;

Error writeAll(int fd, const char* data, size_t size, const std::string& path) {
  for (size_t done = 0; done < size;) {
    ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path);
    }
    done += static_cast<size_t>(put);
  }
  return Error();
}

// Creates or truncates path and writes data; when private, path is rw------- before any byte
// lands, even if it existed with a wider mode.
Error writeBytes(const std::string& path, const char* data, size_t size, bool isPrivate) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                               isPrivate ? kPrivateFile : 0666));
  if (!fd) return errnoError("open", path);
  if (isPrivate && ::fchmod(fd.Get(), kPrivateFile) != 0) return errnoError("chmod", path);
  if (Error err = writeAll(fd.Get(), data, size, path)) return err;
  if (fd.Close() != 0) return errnoError("close", path);
  return Error();
}

// What src is, or an error when it is not a regular file: a pipe would make the reads wait.
Error checkRegular(const platform::UniqueFd& src, const std::string& srcName, struct stat& info) {
  if (::fstat(src.Get(), &info) != 0) return errnoError("stat", srcName);
  if (!S_ISREG(info.st_mode)) return platform::NotRegularFileError(srcName, info.st_mode);
  return Error();
}

// Copies src's bytes into dstPath, created (rw-rw-rw- less the umask, or rw------- when private)
// or truncated, and returns dstPath still open so the caller can finish it. A private dstPath is
// rw------- before any byte lands, even if it existed. dstPath's missing folders are made.
std::pair<platform::UniqueFd, Error> copyToOpen(const platform::UniqueFd& src,
                                                const std::string& srcName,
                                                const struct stat& srcInfo,
                                                const std::string& dstPath, bool isPrivate) {
  std::string dir = DirPath(dstPath);
  struct stat dirInfo {};
  if (::stat(dir.c_str(), &dirInfo) != 0 && errno == ENOENT) {
    if (Error err = MkdirAll(dir)) return {platform::UniqueFd(), err};
  }

  // Opened without truncating: a destination that is the source under another name must be
  // recognised before a single byte of it is lost.
  platform::UniqueFd dst(
      ::open(dstPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, isPrivate ? kPrivateFile : 0666));
  if (!dst) return {platform::UniqueFd(), errnoError("open", dstPath)};
  struct stat dstInfo {};
  if (::fstat(dst.Get(), &dstInfo) != 0) return {platform::UniqueFd(), errnoError("stat", dstPath)};
  if (dstInfo.st_dev == srcInfo.st_dev && dstInfo.st_ino == srcInfo.st_ino)
    return {platform::UniqueFd(), ErrSameFile};
  if (isPrivate && ::fchmod(dst.Get(), kPrivateFile) != 0)
    return {platform::UniqueFd(), errnoError("chmod", dstPath)};
  if (::ftruncate(dst.Get(), 0) != 0)
    return {platform::UniqueFd(), errnoError("truncate", dstPath)};

  // pread: the whole file whatever the caller's offset, and the offset left as it was.
  std::vector<char> buffer(kCopyBuffer);
  for (off_t offset = 0;;) {
    ssize_t got = ::pread(src.Get(), buffer.data(), buffer.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {platform::UniqueFd(), errnoError("read", srcName)};
    }
    if (got == 0) break;
    if (Error err = writeAll(dst.Get(), buffer.data(), static_cast<size_t>(got), dstPath))
      return {platform::UniqueFd(), err};
    offset += got;
  }
  return {std::move(dst), Error()};
}

}  // namespace

const Error& ErrSameFile = Error::Constant("source and destination are the same file");
const Error& ErrDestinationTaken = Error::Constant("file exists");

Error MkdirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);  // rwxrwxrwx less the umask
  if (ec) return Error::FromErrno(ec.value(), "mkdir", path);
  return Error();
}

Error MkdirAllPrivate(const std::string& path) {
  // Each prefix in turn, so the parents this makes are private too.
  for (size_t end = path.find_first_not_of('/'); end != std::string::npos;) {
    end = path.find('/', end);
    const std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), kPrivateFolder) == 0) {
      // mkdir's mode is cut by the umask; ours must be exactly rwx------.
      if (::chmod(prefix.c_str(), kPrivateFolder) != 0) return errnoError("chmod", prefix);
    } else if (errno == EEXIST) {
      struct stat info {};
      if (::stat(prefix.c_str(), &info) != 0) return errnoError("mkdir", prefix);
      if (!S_ISDIR(info.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir", prefix);
    } else {
      return errnoError("mkdir", prefix);
    }
    if (end != std::string::npos) end = path.find_first_not_of('/', end);
  }
  return Error();
}

Error CopyFile(const platform::UniqueFd& src, const std::string& srcName,
               const std::string& dstPath) {
  struct stat srcInfo {};
  if (Error err = checkRegular(src, srcName, srcInfo)) return err;
  auto [dst, err] = copyToOpen(src, srcName, srcInfo, dstPath, false);
  if (err) return err;
  // Callers rely on a finished copy (a backup stands in for the original): a failed close may
  // have lost written bytes, so it counts.
  if (dst.Close() != 0) return errnoError("close", dstPath);
  return Error();
}

Error CopyFile(const std::string& srcPath, const std::string& dstPath) {
  auto [src, err] = OpenRegularFile(srcPath);
  if (err) return err;
  return CopyFile(src, srcPath, dstPath);
}

Error ReadPieces(const platform::UniqueFd& fd, const std::string& name,
                 const std::function<void(std::string_view piece)>& onPiece) {
  std::vector<char> buffer(kCopyBuffer);
  // pread: the whole file whatever the caller's offset, and the offset left as it was.
  for (off_t offset = 0;;) {
    ssize_t got = ::pread(fd.Get(), buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errnoError("read", name);
    if (got == 0) return Error();
    onPiece(std::string_view(buffer.data(), static_cast<size_t>(got)));
    offset += got;
  }
}

std::pair<std::vector<uint8_t>, Error> ReadAll(const platform::UniqueFd& fd,
                                               const std::string& name) {
  std::vector<uint8_t> data;
  Error err = ReadPieces(fd, name, [&data](std::string_view piece) {
    data.insert(data.end(), piece.begin(), piece.end());
  });
  if (err) return {{}, err};
  return {std::move(data), Error()};
}

std::pair<std::vector<uint8_t>, Error> ReadFile(const std::string& path) {
  auto [fd, err] = OpenRegularFile(path);
  if (err) return {{}, err};
  return ReadAll(fd, path);  // read-only: a failed close loses nothing
}

Error WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  return writeBytes(path, reinterpret_cast<const char*>(data.data()), data.size(), false);
}

Error WriteFilePrivate(const std::string& path, const std::vector<uint8_t>& data) {
  return writeBytes(path, reinterpret_cast<const char*>(data.data()), data.size(), true);
}

std::pair<FileIdentity, Error> IdentityOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {FileIdentity(), errnoError("stat", path)};
  return {identityFrom(info), Error()};
}

std::pair<FileIdentity, Error> IdentityOf(const platform::UniqueFd& fd, const std::string& name) {
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) return {FileIdentity(), errnoError("stat", name)};
  return {identityFrom(info), Error()};
}

std::pair<FileIdentity, Error> LinkIdentityOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {FileIdentity(), errnoError("stat", path)};
  return {identityFrom(info), Error()};
}

std::pair<std::vector<std::string>, Error> ListFolder(const std::string& dir) {
  std::unique_ptr<DIR, FolderCloser> folder(::opendir(dir.c_str()));
  if (!folder) return {{}, errnoError("opendir", dir)};
  std::vector<std::string> names;
  Error err;
  for (;;) {
    errno = 0;  // readdir tells the end from a failure only by errno
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) {
      if (errno != 0) err = errnoError("readdir", dir);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return {std::move(names), err};
}

std::pair<std::string, Error> RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr)
    return {std::string(), errnoError("realpath", path)};
  return {std::string(resolved), Error()};
}

std::pair<int64_t, Error> FileSize(const std::string& path) {
  auto [identity, err] = IdentityOf(path);
  return {identity.size, err};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errnoError("remove", path);
  return Error();
}

Error RemoveFileIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove", path);
  return Error();
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename", from + " " + to);
  return Error();
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return Error();
  if (errno == EEXIST) return ErrDestinationTaken;
  if (!IsExchangeUnsupported(errno)) return errnoError("rename", from + " " + to);
  // `to` is in place once the link is made; a `from` left behind is only a second name of it.
  if (::link(from.c_str(), to.c_str()) == 0) {
    (void)RemoveFile(from);
    return Error();
  }
  if (errno == EEXIST) return ErrDestinationTaken;
  if (!LinkIdentityOf(to).second) return ErrDestinationTaken;
  return RenameFile(from, to);
}

bool IsAbsent(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

int ExchangeNames(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

bool IsExchangeUnsupported(int error) { return error == EINVAL || error == ENOSYS; }

bool IsOnFuse(const std::string& folder) {
  struct statfs info {};
  return ::statfs(folder.c_str(), &info) == 0 && info.f_type == FUSE_SUPER_MAGIC;
}

int SetOwner(const std::string& path, uid_t owner, gid_t group) {
  return ::lchown(path.c_str(), owner, group) == 0 ? 0 : errno;
}

int SetMode(const std::string& path, mode_t mode) {
  return ::chmod(path.c_str(), mode & 07777) == 0 ? 0 : errno;
}

Error SetFileTimes(const std::string& path, const timespec& accessTime, const timespec& modTime) {
  const timespec times[2] = {accessTime, modTime};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return errnoError("utimensat", path);
  return Error();
}

bool IsSameFile(const std::string& a, const std::string& b) {
  auto [identityA, errA] = IdentityOf(a);
  auto [identityB, errB] = IdentityOf(b);
  return !errA && !errB && identityA.IsSameFile(identityB);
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

Error CopyToDisk(const platform::UniqueFd& src, const std::string& srcName,
                 const std::string& tmp) {
  struct stat srcInfo {};
  if (Error err = checkRegular(src, srcName, srcInfo)) return err;
  // Made rw------- and given src's bits only once whole: the copy never shows more than src does.
  auto [dst, err] = copyToOpen(src, srcName, srcInfo, tmp, true);
  if (err == ErrSameFile) return err;  // tmp is src: removing it would lose the original
  if (!err && ::fchmod(dst.Get(), srcInfo.st_mode & 07777) != 0) err = errnoError("chmod", tmp);
  if (!err && ::fsync(dst.Get()) != 0) err = errnoError("fsync", tmp);
  if (!err && dst.Close() != 0) err = errnoError("close", tmp);
  if (err) (void)RemoveFile(tmp);  // best effort: the copy's error is what matters
  return err;
}

Error CopyToDisk(const std::string& src, const std::string& tmp) {
  auto [fd, err] = OpenRegularFile(src);
  if (err) return err;
  return CopyToDisk(fd, src, tmp);
}

std::pair<platform::UniqueFd, Error> OpenRegularFile(const std::string& path,
                                                     platform::AccessTime accessTime) {
  platform::RegularFile opened = platform::OpenRegularFile(path, accessTime);
  return {std::move(opened.fd), opened.err};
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
  Error err = writeBytes(tmp, data.data(), data.size(), true);
  if (!err) err = SyncToDisk(tmp, false);
  if (err) {
    (void)RemoveFile(tmp);  // best effort: the write's error is what matters
    return err;
  }
  return moveIntoPlace(tmp, path);
}

}  // namespace util
