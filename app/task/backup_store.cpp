#include "app/task/backup_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "app/util/file.h"
#include "app/util/util.h"
#include "platform/base64.h"
#include "platform/fd.h"

namespace task {

namespace {

constexpr std::string_view kStampSuffix = ".result";
// File names end at 255 bytes; room is left for a family number and the stamp suffix.
constexpr size_t kMaxCacheName = 200;
constexpr size_t kShortenedPrefix = 150;

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t fnv1a(std::string_view bytes, uint64_t hash = kFnvOffset) {
  for (unsigned char ch : bytes) {
    hash ^= ch;
    hash *= kFnvPrime;
  }
  return hash;
}

std::string hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

std::string stampPath(const std::string& backup) { return backup + std::string(kStampSuffix); }

std::string familyMember(const std::string& base, int number) {
  return number == 1 ? base : base + "." + std::to_string(number);
}

// Moves tmp to target unless target exists; EEXIST when it does.
int renameNoReplace(const std::string& tmp, const std::string& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: compressions of one path never run at once, so the check
  // and the rename do not race with each other.
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0) return EEXIST;
  return ::rename(tmp.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// The family a name in the backup folder belongs to, when it is a backup (not a stamp or scratch).
bool familyOf(std::string_view name, std::string_view& family) {
  const size_t dot = name.find('.');
  family = name.substr(0, dot);
  if (dot == std::string_view::npos) return !family.empty();
  std::string_view number = name.substr(dot + 1);
  if (number.empty()) return false;
  for (char ch : number) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

bool parseStamp(std::string_view text, ResultStamp& stamp) {
  unsigned long long hash = 0;
  long long size = 0, modTime = 0;
  std::string copy(text);
  if (std::sscanf(copy.c_str(), "size %lld\nmtime-ns %lld\nhash %llx\n", &size, &modTime, &hash) !=
      3)
    return false;
  stamp = ResultStamp{size, modTime, hash};
  return true;
}

int64_t nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

std::string cacheFileName(std::string_view path) {
  std::string name = platform::Base64URLEncode(path);
  if (name.size() <= kMaxCacheName) return name;
  // Two independent hashes of the whole path: a 128-bit suffix.
  name.resize(kShortenedPrefix);
  return name + "~" + hex64(fnv1a(path)) + hex64(fnv1a(path, fnv1a("cache name")));
}

std::pair<ResultStamp, Error> StampOf(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {{}, Error::FromErrno(errno, "open", path)};
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) return {{}, Error::FromErrno(errno, "stat", path)};
  if (!S_ISREG(info.st_mode)) return {{}, Error::New("not a regular file: " + path)};
  ResultStamp stamp{static_cast<int64_t>(info.st_size), nanoseconds(info.st_mtim), kFnvOffset};
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t got = ::read(fd.Get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {{}, Error::FromErrno(errno, "read", path)};
    if (got == 0) break;
    stamp.hash = fnv1a(std::string_view(buffer.data(), static_cast<size_t>(got)), stamp.hash);
  }
  return {stamp, Error()};
}

std::pair<std::string, Error> MakeBackup(const std::string& backupDir, const std::string& original,
                                         const std::string& tmpName) {
  if (Error err = util::MkdirAll(backupDir)) return {"", err};
  const std::string tmp = util::JoinPath(backupDir, tmpName);
  if (Error err = util::CopyToDisk(original, tmp)) return {"", err};
  const std::string base = util::JoinPath(backupDir, cacheFileName(original));
  for (int number = 1;; ++number) {
    const std::string target = familyMember(base, number);
    const int rc = renameNoReplace(tmp, target);
    if (rc == EEXIST) continue;
    if (rc != 0) {
      (void)util::RemoveFile(tmp);
      return {"", Error::FromErrno(rc, "rename", tmp + " " + target)};
    }
    if (Error syncErr = util::SyncToDisk(backupDir, true)) return {target, syncErr};
    return {target, Error()};
  }
}

Error WriteResultStamp(const std::string& backup, const ResultStamp& result) {
  char text[96];
  std::snprintf(text, sizeof text, "size %" PRId64 "\nmtime-ns %" PRId64 "\nhash %016" PRIx64 "\n",
                result.size, result.modTimeNs, result.hash);
  return util::WriteFileDurably(stampPath(backup), text);
}

Error RemoveBackup(const std::string& backup) {
  Error err = util::RemoveFile(backup);
  const std::string stamp = stampPath(backup);
  // Backups of a failed or rejected compression never got a stamp.
  if (::unlink(stamp.c_str()) != 0 && errno != ENOENT && !err) {
    err = Error::FromErrno(errno, "remove", stamp);
  }
  return err;
}

BackupIndex::BackupIndex(std::string backupDir) : dir_(std::move(backupDir)) {
  DIR* dir = ::opendir(dir_.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name), family;
    if (name == "." || name == ".." || !familyOf(name, family)) continue;
    families_[std::string(family)].emplace_back(name);
  }
  ::closedir(dir);
}

std::string BackupIndex::ReplacedBy(const std::string& path, int64_t size,
                                    const timespec& modTime) const {
  auto family = families_.find(cacheFileName(path));
  if (family == families_.end()) return "";
  for (const std::string& member : family->second) {
    const std::string backup = util::JoinPath(dir_, member);
    auto [bytes, err] = util::ReadFile(stampPath(backup));
    ResultStamp stamp;
    if (err ||
        !parseStamp(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    stamp))
      continue;
    if (stamp.size != size || stamp.modTimeNs != nanoseconds(modTime)) continue;
    auto [now, statErr] = StampOf(path);
    if (!statErr && now == stamp) return backup;
  }
  return "";
}

}  // namespace task
