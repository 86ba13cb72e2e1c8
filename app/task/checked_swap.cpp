#include "app/task/checked_swap.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/task/errors.h"
#include "app/util/file.h"
#include "app/util/util.h"
#include "platform/log.h"

namespace task {

namespace {

// Whether file, what path holds now, is the file seen. FUSE drivers number their files themselves,
// and exFAT's numbers a file anew each time the kernel looks it up again (once it dropped the file
// from its cache, or the card was mounted again): there a file is known by its name, kind, size
// and modification time (and a caller's content check). The folder is asked, not the name, which
// may be a link into another file system.
bool isSeenFile(const std::string& path, const util::FileIdentity& file, const SeenFile& seen) {
  if (seen.Matches(file)) return true;
  return static_cast<mode_t>(file.mode & S_IFMT) == seen.kind && file.size == seen.size &&
         file.ModTimeNs() == seen.modTimeNs && util::IsOnFuse(util::DirPath(path));
}

}  // namespace

SeenFile SeenFile::Of(const util::FileIdentity& file) {
  return SeenFile{
      static_cast<mode_t>(file.mode & S_IFMT), file.device, file.inode, file.size, file.ModTimeNs(),
      static_cast<mode_t>(file.mode & 07777),  file.owner,  file.group};
}

bool SeenFile::Matches(const util::FileIdentity& file) const {
  return static_cast<mode_t>(file.mode & S_IFMT) == kind && file.device == device &&
         file.inode == inode && file.size == size && file.ModTimeNs() == modTimeNs;
}

std::pair<SeenFile, Error> LookAt(const std::string& path) {
  auto [file, err] = util::LinkIdentityOf(path);
  if (err) return {{}, err};
  return {SeenFile::Of(file), Error()};
}

bool StillSeen(const std::string& path, const SeenFile& seen) {
  auto [file, err] = util::LinkIdentityOf(path);
  return !err && isSeenFile(path, file, seen);
}

Error SwapChecked(const std::string& replacement, const std::string& dst, const SeenFile& seen,
                  const ContentCheck& check) {
  const int rc = util::ExchangeNames(replacement, dst);
  if (rc == ENOENT) return ErrorFileChanged;  // dst is gone: the user deleted or moved it
  if (rc != 0 && !util::IsExchangeUnsupported(rc)) {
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
  if (int back = util::ExchangeNames(replacement, dst); back != 0) {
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
  auto [file, err] = util::LinkIdentityOf(path);
  if (err) return util::IsAbsent(path) ? Error() : err;
  if (!isSeenFile(path, file, seen)) return ErrorFileChanged;
  return util::RemoveFile(path);
}

Error PlaceIfFree(const std::string& replacement, const std::string& dst) {
  Error err = util::RenameNoReplace(replacement, dst);
  return err == util::ErrDestinationTaken ? ErrorFileChanged : err;
}

Error MatchOwnership(const std::string& result, const SeenFile& original, bool inPlace) {
  auto [file, err] = util::LinkIdentityOf(result);
  if (err) return err;
  if (inPlace && (file.owner != original.owner || file.group != original.group)) {
    // Only root may give a file away; a user may still set one of his own groups.
    if (int rc = util::SetOwner(result, original.owner, original.group); rc != 0 && rc != EPERM)
      return Error::FromErrno(rc, "chown", result);
  }
  const mode_t mode = inPlace ? original.mode : static_cast<mode_t>(file.mode & original.mode);
  if ((file.mode & 07777) == mode) return Error();
  if (int rc = util::SetMode(result, mode); rc != 0) {
    // A file system without modes (exFAT, FAT) refuses those it cannot show, even to the file's
    // owner; its files, the original too where it is there, all have the modes of the mount.
    if (rc != EPERM && rc != EOPNOTSUPP) return Error::FromErrno(rc, "chmod", result);
    platform::log::Info("the file system keeps no modes; the result has those of its mount",
                        {{"path", result}});
  }
  return Error();
}

}  // namespace task
