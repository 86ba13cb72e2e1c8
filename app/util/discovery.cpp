#include "app/util/discovery.h"

#include <dirent.h>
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

bool lstatInfo(const std::string& path, FileInfo& info) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  info.Name = BaseName(path);
  info.Size = static_cast<int64_t>(st.st_size);
  info.Mode = st.st_mode;
  info.ModTime = st.st_mtim;
  info.IsDir = S_ISDIR(st.st_mode);
  return true;
}

// All names in a directory except "." and "..", sorted by bytes; false when it cannot be read.
bool readDirNames(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool ok = true;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  // std::string compares as unsigned char: byte order, capitals before lower case.
  std::sort(names.begin(), names.end());
  return ok;
}

enum class WalkResult { kContinue, kEndRoot, kStopAll };

WalkResult walk(const std::string& path, const FileInfo& info,
                platform::Chan<std::shared_ptr<PathFileInfo>>& ch) {
  if (!info.IsDir) {
    if (!isImagePath(path)) return WalkResult::kContinue;
    auto found = std::make_shared<PathFileInfo>();
    found->Path = path;
    found->FileInfo = info;
    // A closed channel means nobody listens any more: no point walking on.
    return ch.Send(std::move(found)) ? WalkResult::kContinue : WalkResult::kStopAll;
  }
  std::vector<std::string> names;
  // The directory handle is closed before descending, so deep trees do not pile up descriptors.
  if (!readDirNames(path, names)) return WalkResult::kEndRoot;
  for (const std::string& name : names) {
    std::string child = JoinPath(path, name);
    FileInfo childInfo;
    if (!lstatInfo(child, childInfo)) return WalkResult::kEndRoot;
    WalkResult result = walk(child, childInfo, ch);
    if (result != WalkResult::kContinue) return result;
  }
  return WalkResult::kContinue;
}

}  // namespace

void GrepImagesChan(platform::Chan<std::shared_ptr<PathFileInfo>>& ch,
                    const std::vector<std::string>& paths) {
  for (const std::string& root : paths) {
    FileInfo info;
    if (!lstatInfo(root, info)) continue;
    if (walk(root, info, ch) == WalkResult::kStopAll) return;
  }
}

}  // namespace util
