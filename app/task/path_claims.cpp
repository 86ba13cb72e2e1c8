#include "app/task/path_claims.h"

#include <string_view>

#include "app/util/file.h"
#include "app/util/util.h"
#include "platform/thread_annotations.h"

namespace task {

namespace {

// Files being compressed right now, by claim key. Never destroyed: a worker may still release its
// claim while the process exits.
class PathClaims {
 public:
  void Acquire(const std::set<std::string>& paths) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    while (anyHeld(paths)) changed_.Wait(mu_);
    held_.insert(paths.begin(), paths.end());
  }

  void Release(const std::set<std::string>& paths) EXCLUDES(mu_) {
    {
      platform::MutexLock lock(mu_);
      for (const std::string& p : paths) held_.erase(p);
    }
    changed_.NotifyAll();
  }

 private:
  bool anyHeld(const std::set<std::string>& paths) const REQUIRES(mu_) {
    for (const std::string& p : paths)
      if (held_.contains(p)) return true;
    return false;
  }

  // A leaf lock: the holder it waits for never needs a lock the waiter holds.
  platform::Mutex mu_;
  platform::CondVar changed_;
  std::set<std::string> held_ GUARDED_BY(mu_);
};

PathClaims& pathClaims() {
  static PathClaims* const claims = new PathClaims();
  return *claims;
}

}  // namespace

namespace {

// "device:inode/" of folder, or "" when it cannot be examined.
std::string folderPrefix(const std::string& folder) {
  auto [file, err] = util::IdentityOf(folder);
  if (err) return "";
  return std::to_string(file.device) + ":" + std::to_string(file.inode) + "/";
}

std::string keyOf(const std::string& prefix, const std::string& absolute) {
  if (prefix.empty()) return absolute;
  return prefix + util::BaseName(absolute);
}

// Whether path is absolute and clean already (no empty, "." or ".." element, no '/' at its end),
// so that its folder and base name are plain cuts of it: a walk's paths are.
bool cleanAbsolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string ClaimKey(const std::string& path) {
  const std::string absolute = util::AbsoluteCleanPath(path);
  return keyOf(folderPrefix(util::DirPath(absolute)), absolute);
}

std::string ClaimKeys::Of(const std::string& path) {
  if (cleanAbsolute(path)) {
    const std::size_t slash = path.rfind('/');
    const std::string_view folder =
        slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
    if (folder != folder_) {
      folder_ = folder;
      prefix_ = folderPrefix(folder_);
    }
    if (prefix_.empty()) return path;
    std::string key;
    key.reserve(prefix_.size() + path.size() - slash - 1);
    key.append(prefix_).append(path, slash + 1);
    return key;
  }
  const std::string absolute = util::AbsoluteCleanPath(path);
  std::string folder = util::DirPath(absolute);
  if (folder != folder_) {
    prefix_ = folderPrefix(folder);
    folder_ = std::move(folder);
  }
  return keyOf(prefix_, absolute);
}

ClaimedPaths::ClaimedPaths(std::initializer_list<std::string> paths) {
  for (const std::string& path : paths) {
    if (!path.empty()) keys_.insert(ClaimKey(path));
  }
  pathClaims().Acquire(keys_);
}

ClaimedPaths::~ClaimedPaths() { pathClaims().Release(keys_); }

}  // namespace task
