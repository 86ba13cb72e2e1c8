#include "app/util/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "app/util/util.h"

namespace util {
namespace {

const char* const kImageExtensions[] = {".png", ".jpg", ".jpeg", ".gif"};

// The last path element from its last dot on, lower-cased; empty when it has no dot.
std::string lowerExtension(std::string_view path) {
  std::string ext = Ext(path);
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return ext;
}

bool isImagePath(std::string_view path) {
  std::string ext = lowerExtension(path);
  return std::any_of(std::begin(kImageExtensions), std::end(kImageExtensions),
                     [&](const char* e) { return ext == e; });
}

void fillInfo(const struct stat& st, std::string name, FileInfo& info) {
  info.Name = std::move(name);
  info.Size = static_cast<int64_t>(st.st_size);
  info.Mode = st.st_mode;
  info.ModTime = st.st_mtim;
  info.IsDir = S_ISDIR(st.st_mode);
  info.Device = st.st_dev;
  info.Inode = st.st_ino;
}

bool lstatInfo(const std::string& path, FileInfo& info) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  fillInfo(st, BaseName(path), info);
  return true;
}

// The entries of a directory except "." and "..", sorted by name bytes, each examined through
// the open directory (a lookup of one name, not of the whole path). When an entry cannot be
// examined the list stops before it and complete is false. Returns false when the directory
// cannot be listed.
bool readDirEntries(const std::string& path, std::vector<FileInfo>& entries, bool& complete) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  bool listed = true;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      listed = errno == 0;
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // std::string compares as unsigned char: byte order, capitals before lower case.
  std::sort(names.begin(), names.end());
  complete = true;
  if (listed) {
    entries.reserve(names.size());
    for (std::string& name : names) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        complete = false;
        break;
      }
      fillInfo(st, std::move(name), entries.emplace_back());
    }
  }
  // Closed before descending, so deep trees do not pile up descriptors.
  ::closedir(dir);
  return listed;
}

// cleanDir joined with one plain name: the same as cleaning the joined text, without the work.
std::string childPath(const std::string& cleanDir, std::string_view name) {
  if (cleanDir == ".") return std::string(name);
  std::string path;
  path.reserve(cleanDir.size() + 1 + name.size());
  path += cleanDir;
  if (cleanDir != "/") path += '/';
  path += name;
  return path;
}

enum class WalkResult { kContinue, kEndRoot, kStopAll };

// path is what a found file is sent as; cleanPath is the same path cleaned, which the names
// below it are joined to.
WalkResult walk(const std::string& path, const std::string& cleanPath, const FileInfo& info,
                platform::Chan<std::shared_ptr<PathFileInfo>>& ch) {
  if (!info.IsDir) {
    if (!isImagePath(path)) return WalkResult::kContinue;
    auto found = std::make_shared<PathFileInfo>();
    found->Path = path;
    found->FileInfo = info;
    // A closed channel means nobody listens any more: no point walking on.
    return ch.Send(std::move(found)) ? WalkResult::kContinue : WalkResult::kStopAll;
  }
  std::vector<FileInfo> entries;
  bool complete = true;
  if (!readDirEntries(cleanPath, entries, complete)) return WalkResult::kEndRoot;
  for (const FileInfo& entry : entries) {
    std::string child = childPath(cleanPath, entry.Name);
    WalkResult result = walk(child, child, entry, ch);
    if (result != WalkResult::kContinue) return result;
  }
  return complete ? WalkResult::kContinue : WalkResult::kEndRoot;
}

}  // namespace

void GrepImagesChan(platform::Chan<std::shared_ptr<PathFileInfo>>& ch,
                    const std::vector<std::string>& paths) {
  for (const std::string& root : paths) {
    FileInfo info;
    if (!lstatInfo(root, info)) continue;
    if (walk(root, CleanPath(root), info, ch) == WalkResult::kStopAll) return;
  }
}

}  // namespace util
