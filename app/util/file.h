#pragma once
// Whole-file reading, writing and copying, each opening and closing its files within the call.
// Every form that reads a path opens it the way OpenRegularFile does: without waiting, and only
// when it is a regular file. The forms that take a descriptor read the very file a caller opened
// and checked, so nothing can be swapped in between.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/fd.h"
#include "platform/regular_file.h"

namespace util {

// "source and destination are the same file": CopyFile refuses to copy a file onto itself, which
// would truncate it to nothing.
extern const Error& ErrSameFile;

// Copies srcPath's bytes to dstPath, creating dstPath's missing folders. A new dstPath is created
// rw-rw-rw- less the umask; an existing one is truncated and keeps its mode. ErrSameFile, with
// nothing touched, when dstPath is srcPath (same device and inode, by any name). Returns the first
// failure, a failed close of dstPath included; a failed copy may leave dstPath partly written.
Error CopyFile(const std::string& srcPath, const std::string& dstPath);
// The same from src, a regular file open for reading (OpenRegularFile's), from its first byte
// whatever its offset; srcName names it in errors.
Error CopyFile(const platform::UniqueFd& src, const std::string& srcName,
               const std::string& dstPath);

// Creates path and every missing parent, rwxrwxrwx less the umask. An existing folder is fine;
// anything else in the way is an error.
Error MkdirAll(const std::string& path);

// As MkdirAll, but every folder this call creates, missing parents included, is rwx------
// whatever the umask: for the service's own folders. Folders that already exist keep their mode.
Error MkdirAllPrivate(const std::string& path);

// The whole content of path.
std::pair<std::vector<uint8_t>, Error> ReadFile(const std::string& path);
// The whole content of fd, a regular file open for reading, from its first byte whatever its
// offset; name names it in errors.
std::pair<std::vector<uint8_t>, Error> ReadAll(const platform::UniqueFd& fd,
                                               const std::string& name);
// The same in pieces of at most 64 KiB, each handed to onPiece in file order as it is read, so a
// large file costs one buffer. Returns the first read error, after the pieces before it.
Error ReadPieces(const platform::UniqueFd& fd, const std::string& name,
                 const std::function<void(std::string_view piece)>& onPiece);

// Creates or truncates path (rw-rw-rw- less the umask) and writes data to it. Returns the first
// failure, a failed close included: a short file must not pass for a written one.
Error WriteFile(const std::string& path, const std::vector<uint8_t>& data);

// As WriteFile, but path is rw------- afterwards, whether new or not: for the service's own files
// (thumbnails, records) that show what the user has on disk.
Error WriteFilePrivate(const std::string& path, const std::vector<uint8_t>& data);

}  // namespace util

namespace util {

// Opens path (a link followed) for reading as platform::OpenRegularFile does: without ever waiting
// on it, and refusing anything but a regular file with "open PATH: not a regular file (KIND)".
std::pair<platform::UniqueFd, Error> OpenRegularFile(
    const std::string& path, platform::AccessTime accessTime = platform::AccessTime::kUpdate);

// What a look at a file tells: which file it is (device and inode, whatever its name), its size,
// dates, type and permissions.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  timespec modTime{};
  timespec accessTime{};
  mode_t mode = 0;  // type and permission bits, as st_mode
  uid_t owner = 0;
  gid_t group = 0;

  bool IsRegularFile() const { return S_ISREG(mode); }
  bool IsFolder() const { return S_ISDIR(mode); }
  bool IsLink() const { return S_ISLNK(mode); }
  int64_t ModTimeNs() const { return int64_t{modTime.tv_sec} * 1'000'000'000 + modTime.tv_nsec; }
  // Whether both name one file: same device and inode.
  bool IsSameFile(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The file at path, a link followed; "stat PATH: strerror" when it cannot be looked at (a
// dangling link included).
std::pair<FileIdentity, Error> IdentityOf(const std::string& path);
// The same for the open file fd; name names it in errors.
std::pair<FileIdentity, Error> IdentityOf(const platform::UniqueFd& fd, const std::string& name);
// The same, a link not followed: a link is looked at itself.
std::pair<FileIdentity, Error> LinkIdentityOf(const std::string& path);

// Whether nothing at all is at path, not even a dangling link; false when that cannot be told.
bool IsAbsent(const std::string& path);

// The names in the folder dir, without "." and "..", in ascending byte order. On failure the
// error ("opendir DIR: strerror", or "readdir DIR: ..." with the names read before it).
std::pair<std::vector<std::string>, Error> ListFolder(const std::string& dir);

// path absolute with every link, "." and ".." resolved: the one spelling under which two paths of
// one folder compare equal. "realpath PATH: strerror" when some part of it cannot be looked at.
std::pair<std::string, Error> RealPath(const std::string& path);

// The size of the file at path, following a symbolic link.
std::pair<int64_t, Error> FileSize(const std::string& path);

// unlink and rename with the path(s) in the error text.
Error RemoveFile(const std::string& path);
Error RenameFile(const std::string& from, const std::string& to);
// As RemoveFile, but a path already gone is no error.
Error RemoveFileIfPresent(const std::string& path);

// "file exists": RenameNoReplace found something at its destination.
extern const Error& ErrDestinationTaken;

// Moves from to `to` only when nothing is at `to`, not even a dangling link: ErrDestinationTaken,
// with nothing moved, when something is; other failures as RenameFile's. A file system without
// the exclusive rename (some FUSE drivers, network shares) gets a hard link, which cannot be made
// over a name either (from may then stay as a second name of `to` when it cannot be removed);
// one without both (exFAT) a look, then a plain rename: two steps, so only for callers that
// nobody else races to create `to`.
Error RenameNoReplace(const std::string& from, const std::string& to);

// Exchanges the names a and b in one step (renameat2 RENAME_EXCHANGE): 0, or the failure's errno,
// with nothing changed (ENOENT when either is gone; EINVAL or ENOSYS where the file system has no
// exchange, see IsExchangeUnsupported).
int ExchangeNames(const std::string& a, const std::string& b);
bool IsExchangeUnsupported(int error);

// Whether the folder is on a FUSE file system, whose drivers number their files themselves and
// may number one file anew at every lookup.
bool IsOnFuse(const std::string& folder);

// Gives path the owner and group (a link itself, not its target), and sets its permission bits
// (the low 12 bits of mode): 0, or the failure's errno, which callers judge (EPERM for a user who
// may not give a file away; EOPNOTSUPP on a file system without modes).
int SetOwner(const std::string& path, uid_t owner, gid_t group);
int SetMode(const std::string& path, mode_t mode);

// Gives the file at path, a link itself rather than its target, these dates;
// "utimensat PATH: strerror" on failure.
Error SetFileTimes(const std::string& path, const timespec& accessTime, const timespec& modTime);

// Whether both paths exist and name one file (same device and inode), links followed.
bool IsSameFile(const std::string& a, const std::string& b);

// Whether both files exist and hold the same bytes.
bool HaveSameBytes(const std::string& a, const std::string& b);

// Forces what was written to path (a file's bytes, or a folder's names) onto the disk.
Error SyncToDisk(const std::string& path, bool isFolder);

// Copies src to tmp with src's permission bits, on the disk before this returns; tmp is gone
// again when this fails (unless it is src itself: ErrSameFile). tmp is never readable by more
// users than src while it is written.
Error CopyToDisk(const std::string& src, const std::string& tmp);
// The same from src, a regular file open for reading (OpenRegularFile's), from its first byte
// whatever its offset; srcName names it in errors.
Error CopyToDisk(const platform::UniqueFd& src, const std::string& srcName, const std::string& tmp);

// Copies src to dst so that dst is never seen partly written: CopyToDisk to tmp (a fresh name of
// the caller's, in dst's folder), then one rename over dst; dst's folder is synced after. tmp is
// gone on every way out.
Error CopyKeepingMode(const std::string& src, const std::string& dst, const std::string& tmp);

// Writes data to path the same way, through path + ".tmp": path holds the old content or all of
// data, on the disk, never a part. path ends rw-------, as WriteFilePrivate leaves it: it is for
// the service's own records.
Error WriteFileDurably(const std::string& path, std::string_view data);

}  // namespace util
