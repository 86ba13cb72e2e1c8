#pragma once
// Finding the image files below the paths a user hands in.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/chan.h"

namespace util {

// What lstat tells about one directory entry: the entry itself, never the target of a link.
struct FileInfo {
  std::string Name;  // last path element
  int64_t Size = 0;
  mode_t Mode = 0;  // type and permission bits, as st_mode
  timespec ModTime{};
  bool IsDir = false;
  dev_t Device = 0;  // with Inode: which file this is, however it is named
  ino_t Inode = 0;
};

// One image file found by GrepImagesChan.
struct PathFileInfo {
  std::string Path;  // a given root unchanged, or a root joined with the names below it
  util::FileInfo FileInfo;
};

// Image files in the order found. A large tree is handed over in batches, since one hand-off per
// file costs more than examining the file.
using FoundImages = std::vector<PathFileInfo>;

// Walks each path in turn, depth-first with names in ascending byte order (a folder's name with a
// '/' after it, so that one root's files come out in ascending path order), and sends every
// non-directory whose lower-cased extension is .png, .jpg, .jpeg or .gif on ch, in batches of at
// most kMaxFoundBatch in walk order, each send waiting for its receiver. A batch goes out when it
// is full, when a few milliseconds have passed since the last one (so the first files found are
// reported at once), and at the end.
// A root that is a symbolic link to a folder is walked as that folder; links below a root are
// never followed. A folder that cannot be listed, an entry that cannot be examined, an entry
// whose path is too long to open and an image file or folder whose path is not valid UTF-8 (with
// all below it) are skipped with a log line, and the walk goes on. Does not close ch; stops early
// if it is closed.
void GrepImagesChan(platform::Chan<FoundImages>& ch, const std::vector<std::string>& paths);

inline constexpr std::size_t kMaxFoundBatch = 1024;

}  // namespace util
