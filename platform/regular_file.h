#pragma once
// The one way the service opens a file it reads: only a regular file, and never waiting in open().
// A FIFO would hold open() or read() until a writer came, a device may act on being opened (a tape
// rewinds, a watchdog starts), and a socket cannot be opened at all, which would hide what it is.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/fd.h"

namespace platform {

// What a file of type mode (st_mode) is called when it is refused: "FIFO", "socket",
// "character device", "block device", "directory", "symbolic link" or "special file".
std::string_view FileKindName(mode_t mode);

// "not a regular file (KIND)": the reason every refusal of such a file gives.
std::string NotRegularFileText(mode_t mode);

// "open PATH: not a regular file (KIND)".
Error NotRegularFileError(std::string_view path, mode_t mode);

// Whether reading the file may update its access time.
enum class AccessTime {
  kUpdate,
  // Left as it was (O_NOATIME) where the caller may ask for that: it owns the file or is
  // privileged. Elsewhere the file is opened as with kUpdate.
  kKeepWherePermitted,
};

// The outcome of OpenRegularFile. On success fd is open for reading with blocking reads and mode
// is the file's. On failure fd is empty and err says why; errnoCode is the failed call's errno,
// or 0 when the file is not a regular one; mode is the file's type when it was seen, else 0.
struct RegularFile {
  UniqueFd fd;
  Error err;
  int errnoCode = 0;
  mode_t mode = 0;
};

// Opens path (a link followed) for reading. The file is looked at before it is opened, and
// anything but a regular file is refused untouched with NotRegularFileError; it is opened without
// waiting and looked at again through the descriptor, so a file swapped in between is refused
// too. Errors: "open PATH: strerror" when path cannot be looked at or opened, "fstat PATH: ..."
// and "fcntl PATH: ..." for the descriptor.
RegularFile OpenRegularFile(const std::string& path, AccessTime accessTime = AccessTime::kUpdate);

}  // namespace platform
