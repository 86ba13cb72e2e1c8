#include "app/task/checked_swap.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "app/task/errors.h"
#include "app/util/file.h"
#include "app/util/util.h"
#include "platform/log.h"

namespace task {

namespace {

int64_t nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool isExchangeUnsupported(int error) { return error == EINVAL || error == ENOSYS; }

int exchange(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// FUSE drivers number their files themselves, and exFAT's numbers a file anew each time the kernel
// looks it up again: once it dropped the file from its cache, or the card was mounted again.
// The folder is asked, not the name, which may be a link into another file system.
bool numbersFilesAnew(const std::string& path) {
  struct statfs info {};
  return ::statfs(util::DirPath(path).c_str(), &info) == 0 && info.f_type == FUSE_SUPER_MAGIC;
}

// Whether info, what path holds now, is the file seen. Where the file system numbers files anew,
// a file is known by its name, kind, size and modification time (and a caller's content check).
bool isSeenFile(const std::string& path, const struct stat& info, const SeenFile& seen) {
  if (seen.Matches(info)) return true;
  return static_cast<mode_t>(info.st_mode & S_IFMT) == seen.kind &&
         static_cast<int64_t>(info.st_size) == seen.size &&
         nanoseconds(info.st_mtim) == seen.modTimeNs && numbersFilesAnew(path);
}

}  // namespace

SeenFile SeenFile::Of(const struct stat& info) {
  return SeenFile{static_cast<mode_t>(info.st_mode & S_IFMT),
                  info.st_dev,
                  info.st_ino,
                  static_cast<int64_t>(info.st_size),
                  nanoseconds(info.st_mtim),
                  static_cast<mode_t>(info.st_mode & 07777),
                  info.st_uid,
                  info.st_gid};
}

SeenFile SeenFile::Of(const util::FileIdentity& file) {
  return SeenFile{
      static_cast<mode_t>(file.mode & S_IFMT), file.device, file.inode, file.size, file.ModTimeNs(),
      static_cast<mode_t>(file.mode & 07777),  file.owner,  file.group};
}

bool SeenFile::Matches(const util::FileIdentity& file) const {
  return static_cast<mode_t>(file.mode & S_IFMT) == kind && file.device == device &&
         file.inode == inode && file.size == size && file.ModTimeNs() == modTimeNs;
}

bool SeenFile::Matches(const struct stat& info) const {
  return static_cast<mode_t>(info.st_mode & S_IFMT) == kind && info.st_dev == device &&
         info.st_ino == inode && static_cast<int64_t>(info.st_size) == size &&
         nanoseconds(info.st_mtim) == modTimeNs;
}

std::pair<SeenFile, Error> LookAt(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {{}, Error::FromErrno(errno, "stat", path)};
  return {SeenFile::Of(info), Error()};
}

bool StillSeen(const std::string& path, const SeenFile& seen) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && isSeenFile(path, info, seen);
}

Error SwapChecked(const std::string& replacement, const std::string& dst, const SeenFile& seen,
                  const ContentCheck& check) {
  const int rc = exchange(replacement, dst);
  if (rc == ENOENT) return ErrorFileChanged;  // dst is gone: the user deleted or moved it
  if (rc != 0 && !isExchangeUnsupported(rc)) {
    return Error::FromErrno(rc, "exchange", replacement + " " + dst);
  }
  if (rc != 0) {
    // No exchange here (FUSE, some network file systems): check, then one rename.
    if (!StillSeen(dst, seen) || (check && !check(dst))) return ErrorFileChanged;
    return util::RenameFile(replacement, dst);
  }
  // replacement now names what dst held.
  if (StillSeen(replacement, seen) && (!check || check(replacement))) {
    (void)util::RemoveFile(replacement);  // best effort: a scratch name the plan settles
    return Error();
  }
  if (int back = exchange(replacement, dst); back != 0) {
    // Never happens in practice (the same two names just swapped); the newer file must not be
    // deleted as a scratch file, so it is left under a name of its own beside dst.
    const std::string kept = dst + ".kept";
    platform::log::Error("cannot swap a changed file back",
                         {{"path", dst}, {"changed file now at", kept}});
    (void)util::RenameFile(replacement, kept);
    return ErrorFileChanged;
  }
  (void)util::RemoveFile(replacement);  // our own file, back under its scratch name
  return ErrorFileChanged;
}

Error RemoveChecked(const std::string& path, const SeenFile& seen) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? Error() : Error::FromErrno(errno, "stat", path);
  }
  if (!isSeenFile(path, info, seen)) return ErrorFileChanged;
  return util::RemoveFile(path);
}

Error PlaceIfFree(const std::string& replacement, const std::string& dst) {
  if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0)
    return Error();
  const int rc = errno;
  if (rc == EEXIST) return ErrorFileChanged;
  if (!isExchangeUnsupported(rc)) return Error::FromErrno(rc, "rename", replacement + " " + dst);
  // No flag here: a link cannot be made over an existing name either, and is atomic.
  if (::link(replacement.c_str(), dst.c_str()) == 0) {
    (void)util::RemoveFile(replacement);
    return Error();
  }
  if (errno == EEXIST) return ErrorFileChanged;
  struct stat info {};
  if (::lstat(dst.c_str(), &info) == 0) return ErrorFileChanged;
  return util::RenameFile(replacement, dst);  // no hard links either (exFAT): check, then rename
}

Error MatchOwnership(const std::string& result, const SeenFile& original, bool inPlace) {
  struct stat info {};
  if (::lstat(result.c_str(), &info) != 0) return Error::FromErrno(errno, "stat", result);
  if (inPlace && (info.st_uid != original.owner || info.st_gid != original.group)) {
    // Only root may give a file away; a user may still set one of his own groups.
    if (::lchown(result.c_str(), original.owner, original.group) != 0 && errno != EPERM) {
      return Error::FromErrno(errno, "chown", result);
    }
  }
  const mode_t mode = inPlace ? original.mode : static_cast<mode_t>(info.st_mode & original.mode);
  if ((info.st_mode & 07777) != mode && ::chmod(result.c_str(), mode & 07777) != 0) {
    // A file system without modes (exFAT, FAT) refuses those it cannot show, even to the file's
    // owner; its files, the original too where it is there, all have the modes of the mount.
    if (errno != EPERM && errno != EOPNOTSUPP) return Error::FromErrno(errno, "chmod", result);
    platform::log::Info("the file system keeps no modes; the result has those of its mount",
                        {{"path", result}});
  }
  return Error();
}

}  // namespace task
