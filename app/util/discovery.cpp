#include "app/util/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/util/util.h"
#include "platform/log.h"

namespace util {
namespace {

namespace plog = platform::log;
using Clock = std::chrono::steady_clock;

// How long found files may wait in an unfilled batch: short enough that progress shows at once.
constexpr auto kSendAfter = std::chrono::milliseconds(10);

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

void logSkipped(std::string_view why, const std::string& path, int code) {
  plog::Warn(why, {{"path", path}, {"error", std::generic_category().message(code)}});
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

// One entry of a folder as its listing tells it.
struct ListedEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // DT_UNKNOWN where the file system does not say
};

// The entries of an open folder except "." and "..", sorted by name bytes (std::string compares
// as unsigned char: capitals before lower case). Returns 0, or the errno of a read that failed
// part way (entries then hold what was read before it).
int listSorted(DIR* dir, std::vector<ListedEntry>& entries) {
  int failure = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return failure;
}

// What the walk does with one entry of a folder.
struct Child {
  enum Kind { kSkip, kFolder, kImage } kind = kSkip;
  std::string path;
  FileInfo info;  // for an image
};

// Sorts out the entries of one listed folder. Only images, and entries whose listing does not
// tell a folder from a file, are examined (through the open folder: a lookup of one name, not of
// the whole path), so other files cost nothing but their name.
std::vector<Child> sortOut(DIR* dir, const std::string& cleanPath,
                           std::vector<ListedEntry>& entries) {
  std::vector<Child> children(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ListedEntry& entry = entries[i];
    Child& child = children[i];
    const bool image = isImagePath(entry.name);
    if (entry.type != DT_DIR && entry.type != DT_UNKNOWN && !image) continue;
    child.path = childPath(cleanPath, entry.name);
    // Nothing can open it, so nothing could compress it.
    if (child.path.size() >= PATH_MAX) {
      logSkipped("include: path too long, skipped", child.path, ENAMETOOLONG);
      continue;
    }
    if (entry.type == DT_DIR) {
      child.kind = Child::kFolder;
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      logSkipped("include: cannot examine, skipped", child.path, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      child.kind = Child::kFolder;
    } else if (image) {
      child.kind = Child::kImage;
      fillInfo(st, std::move(entry.name), child.info);
    }
  }
  return children;
}

// A name that is not UTF-8 (Latin-1 from an old disk, say) cannot travel in a protobuf string: one
// such path in an answer makes a strict client refuse the whole answer. Its file, or its folder
// with everything below, is left out, and the log shows its bytes escaped.
bool unsendable(const std::string& path) {
  if (IsValidUtf8(path)) return false;
  plog::Warn("include: name not UTF-8, skipped", {{"path", path}});
  return true;
}

// The byte at i of path with a '/' after it when it is a folder; -1 past its end.
int keyByte(std::string_view path, bool folder, std::size_t i) {
  if (i < path.size()) return static_cast<unsigned char>(path[i]);
  return i == path.size() && folder ? '/' : -1;
}

// Byte order of the children's paths, a folder's with a '/' after it: the order of the paths
// found below them, so that a walk gives one root's files in ascending path order ("a.jpg" and
// "a b/x.jpg" before "a/x.jpg").
bool beforeInPathOrder(const Child& a, const Child& b) {
  const bool aFolder = a.kind == Child::kFolder, bFolder = b.kind == Child::kFolder;
  const std::size_t common = std::min(a.path.size(), b.path.size());
  if (int c = a.path.compare(0, common, b.path, 0, common); c != 0) return c < 0;
  for (std::size_t i = common;; ++i) {
    const int x = keyByte(a.path, aFolder, i), y = keyByte(b.path, bFolder, i);
    if (x != y) return x < y;
    if (x < 0) return false;
  }
}

// One walk: the batch being filled and the channel it goes to.
class Walker {
 public:
  explicit Walker(platform::Chan<FoundImages>& ch) : ch_(ch) { batch_.reserve(kMaxFoundBatch); }

  // Each returns false once the receiver has closed the channel: nobody listens any more.
  bool WalkRoot(const std::string& root);
  bool Flush();

 private:
  bool walkFolder(const std::string& cleanPath);
  bool add(std::string path, FileInfo info);
  bool due() const { return Clock::now() - lastSent_ >= kSendAfter; }

  platform::Chan<FoundImages>& ch_;
  FoundImages batch_;
  Clock::time_point lastSent_ = Clock::now();
};

bool Walker::WalkRoot(const std::string& root) {
  if (unsendable(root)) return true;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    logSkipped("include: cannot examine, skipped", root, errno);
    return true;
  }
  // A root that links to a folder names that folder, whether or not a slash ends it.
  struct stat target {};
  if (S_ISDIR(st.st_mode) ||
      (S_ISLNK(st.st_mode) && ::stat(root.c_str(), &target) == 0 && S_ISDIR(target.st_mode)))
    return walkFolder(CleanPath(root));
  if (!isImagePath(root)) return true;
  FileInfo info;
  fillInfo(st, BaseName(root), info);
  return add(root, std::move(info));
}

bool Walker::walkFolder(const std::string& cleanPath) {
  DIR* dir = ::opendir(cleanPath.c_str());
  if (dir == nullptr) {
    logSkipped("include: folder cannot be listed, skipped", cleanPath, errno);
    return true;
  }
  std::vector<ListedEntry> entries;
  if (int failure = listSorted(dir, entries))
    logSkipped("include: folder listed in part", cleanPath, failure);
  std::vector<Child> children = sortOut(dir, cleanPath, entries);
  // Closed before descending, so deep trees do not pile up descriptors.
  ::closedir(dir);
  entries.clear();
  std::erase_if(children, [](const Child& child) { return child.kind == Child::kSkip; });
  // Name order already, but for a folder beside names that extend its own with a byte below '/'.
  if (!std::is_sorted(children.begin(), children.end(), beforeInPathOrder))
    std::stable_sort(children.begin(), children.end(), beforeInPathOrder);
  for (Child& child : children) {
    if (child.kind != Child::kSkip && unsendable(child.path)) continue;
    if (child.kind == Child::kImage && !add(std::move(child.path), std::move(child.info)))
      return false;
    if (child.kind == Child::kFolder && !walkFolder(child.path)) return false;
  }
  // Images met sparsely among other files are not held back until the batch fills.
  return batch_.empty() || !due() || Flush();
}

bool Walker::add(std::string path, FileInfo info) {
  batch_.push_back({std::move(path), std::move(info)});
  return (batch_.size() < kMaxFoundBatch && !due()) || Flush();
}

bool Walker::Flush() {
  if (batch_.empty()) return true;
  FoundImages full = std::exchange(batch_, {});
  batch_.reserve(kMaxFoundBatch);
  const bool taken = ch_.Send(std::move(full));
  lastSent_ = Clock::now();
  return taken;
}

}  // namespace

void GrepImagesChan(platform::Chan<FoundImages>& ch, const std::vector<std::string>& paths) {
  Walker walker(ch);
  for (const std::string& root : paths) {
    if (!walker.WalkRoot(root)) return;
  }
  walker.Flush();
}

}  // namespace util
