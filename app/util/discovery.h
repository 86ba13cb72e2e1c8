#pragma once
// Finding the image files below the paths a user hands in.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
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

// Walks each path in turn, depth-first with names in ascending byte order, never following a
// symbolic link, and sends every non-directory whose lower-cased extension is .png, .jpg, .jpeg
// or .gif on ch, one at a time, each send waiting for its receiver. A root that cannot be walked
// further ends silently and the next root is walked. Does not close ch; stops early if it is
// closed.
void GrepImagesChan(platform::Chan<std::shared_ptr<PathFileInfo>>& ch,
                    const std::vector<std::string>& paths);

}  // namespace util
