#include "app/task/path_claims.h"

#include <sys/stat.h>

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

std::string ClaimKey(const std::string& path) {
  const std::string absolute = util::AbsoluteCleanPath(path);
  struct stat folder {};
  if (::stat(util::DirPath(absolute).c_str(), &folder) != 0) return absolute;
  return std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino) + "/" +
         util::BaseName(absolute);
}

ClaimedPaths::ClaimedPaths(std::initializer_list<std::string> paths) {
  for (const std::string& path : paths) {
    if (!path.empty()) keys_.insert(ClaimKey(path));
  }
  pathClaims().Acquire(keys_);
}

ClaimedPaths::~ClaimedPaths() { pathClaims().Release(keys_); }

}  // namespace task
