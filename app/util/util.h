#pragma once
// Image file discovery and small file and text helpers shared across the service.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/chan.h"
#include "platform/errors.h"

namespace util {

// What lstat tells about one directory entry: the entry itself, never the target of a link.
struct FileInfo {
  std::string Name;  // last path element
  int64_t Size = 0;
  mode_t Mode = 0;  // type and permission bits, as st_mode
  timespec ModTime{};
  bool IsDir = false;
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

// Copies srcPath's bytes to dstPath, creating dstPath's missing folders and truncating an existing
// dstPath (which keeps its mode). Returns the first failure; a failed copy may leave dstPath
// partly written.
Error CopyFile(const std::string& srcPath, const std::string& dstPath);

// The whole content of path.
std::pair<std::vector<uint8_t>, Error> ReadFile(const std::string& path);

// Creates or truncates path (rw-rw-rw- less the umask) and writes data to it. Returns the first
// failure, a failed close included: a short file must not pass for a written one.
Error WriteFile(const std::string& path, const std::vector<uint8_t>& data);

// True when some entry equals a byte for byte.
bool StringInSlice(std::string_view a, const std::vector<std::string>& list);

// s with every byte that does not begin a well-formed UTF-8 sequence, and every U+FFFD, replaced by
// "?". Linear time.
std::string MakeUtf8Valid(std::string_view s);

// Lexical path helpers with the usual semantics: one separator between elements, "." and ".."
// resolved where possible, no trailing separator; "." for an empty result.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view name);
// Everything before the last separator, cleaned; "." when there is none.
std::string DirPath(std::string_view path);

}  // namespace util
