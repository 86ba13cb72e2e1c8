#pragma once
// An exclusive lock on a folder, so that one process at a time owns what is in it.
#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/fd.h"

namespace platform {

// "folder is locked by another process": LockDir found the lock held.
extern const Error& ErrDirLocked;

// The lock, held while the object lives. The kernel drops it when the process ends, however it
// ends, so a killed holder never leaves a stale lock behind. Move-only; single owner.
class DirLock {
 public:
  DirLock() = default;
  explicit DirLock(UniqueFd file) : file_(std::move(file)) {}
  bool Held() const { return static_cast<bool>(file_); }

 private:
  UniqueFd file_;  // dir/lock, open with flock(LOCK_EX) on it
};

struct DirLockAttempt {
  DirLock lock;
  // With ErrDirLocked: the holder's process id as it wrote it into the lock file; empty when it
  // could not be read (a holder that has not written it yet, or a file that is not ours).
  std::string holderPid;
  Error err;
};

// Takes the lock of dir without waiting: flock(LOCK_EX | LOCK_NB) on dir/lock, created rw-------
// when missing, then writes this process's id into it. The file is opened close-on-exec, so child
// processes never inherit the lock; a symbolic link or anything but a regular file at dir/lock is
// refused. dir must exist ("" is the working folder). When another open file holds the lock, in
// this process or any other, returns ErrDirLocked and the holder's id, and writes nothing.
// The lock file is never deleted: removing it would let two processes lock two different files.
DirLockAttempt LockDir(const std::string& dir);

}  // namespace platform
