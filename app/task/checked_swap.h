#pragma once
// Every change the service makes to a file in a user's folder is checked against what it saw when
// its work began: the user (an editor, a sync tool) may have saved, replaced or deleted the file
// meanwhile, and that newer file must never be the one the service replaces or deletes.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "app/util/file.h"
#include "platform/errors.h"

namespace task {

// What a file was when the service looked at it: kind, identity, size and modification time (ns).
struct SeenFile {
  mode_t kind = 0;  // S_IFREG, S_IFLNK...
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t modTimeNs = 0;
  mode_t mode = 0;  // the permission bits; not part of the identity
  uid_t owner = 0;
  gid_t group = 0;

  static SeenFile Of(const util::FileIdentity& file);
  // Whether the file is still exactly this one: same kind, device, inode, size and modification
  // time.
  bool Matches(const util::FileIdentity& file) const;
};

// The file at path now, a link not followed: a link the user pointed elsewhere is a change too.
std::pair<SeenFile, Error> LookAt(const std::string& path);

// Whether path still holds exactly the file seen. On FUSE (camera cards), whose drivers may number
// a file anew at every lookup, kind, size and modification time decide where the numbers differ.
bool StillSeen(const std::string& path, const SeenFile& seen);

// A last check of a displaced file's content (the stamp's hash, say); true when it is the one.
using ContentCheck = std::function<bool(const std::string& displaced)>;

// Puts replacement (a scratch file in dst's folder) at dst in place of exactly the file seen, and
// deletes what it displaced. Both names are exchanged in one step (renameat2 RENAME_EXCHANGE);
// what was displaced is then checked, and when it is not the seen file (or fails check) the
// names are exchanged back: dst holds the newer file again, replacement is deleted, and the answer
// is ErrorFileChanged. Where the file system has no exchange, dst is checked and then renamed
// over, a window of one system call. Any other failure leaves dst as it was.
Error SwapChecked(const std::string& replacement, const std::string& dst, const SeenFile& seen,
                  const ContentCheck& check = nullptr);

// Deletes path only while it is still the file seen (StillSeen, then unlink); ErrorFileChanged,
// with nothing deleted, when it is not. A path already gone is no error.
Error RemoveChecked(const std::string& path, const SeenFile& seen);

// Moves replacement to dst only when nothing is at dst (RENAME_NOREPLACE); ErrorFileChanged, with
// replacement left where it is, when something is.
Error PlaceIfFree(const std::string& replacement, const std::string& dst);

// Gives a result the original's permission bits and, where the service may, its owner and group:
// in place it keeps them all; elsewhere it only loses bits the original does not have, so a
// private picture never comes out readable by others.
Error MatchOwnership(const std::string& result, const SeenFile& original, bool inPlace);

}  // namespace task
