#include "app/task/backup_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>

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

// Paths may hold any byte but NUL; a stamp keeps one value a line.
std::string hexOf(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char ch : bytes) {
    out += kHex[ch >> 4];
    out += kHex[ch & 15];
  }
  return out;
}

bool unhex(std::string_view hex, std::string& out) {
  auto digit = [](char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
  }
  return true;
}

bool parseStamp(std::string_view text, StampRecord& record) {
  unsigned long long hash = 0;
  long long size = 0, modTime = 0;
  std::string copy(text);
  if (std::sscanf(copy.c_str(), "size %lld\nmtime-ns %lld\nhash %llx\n", &size, &modTime, &hash) !=
      3)
    return false;
  record = StampRecord{ResultStamp{size, modTime, hash}, "", ""};
  // The paths, in stamps written since results beside their originals are found again.
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    std::string_view line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    if (line.starts_with("original ")) {
      if (!unhex(line.substr(9), record.originalPath)) return false;
    } else if (line.starts_with("result ")) {
      if (!unhex(line.substr(7), record.resultPath)) return false;
    }
  }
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
  // Read without touching the access time where the owner may, so a result stamped right after it
  // was given its original's dates keeps them.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  platform::UniqueFd fd(::open(path.c_str(), kFlags | O_NOATIME));
  if (!fd && errno == EPERM) fd = platform::UniqueFd(::open(path.c_str(), kFlags));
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
  auto [src, openErr] = util::OpenRegularFile(original);
  if (openErr) return {"", openErr};
  return MakeBackup(backupDir, original, src, tmpName);
}

std::pair<std::string, Error> MakeBackup(const std::string& backupDir, const std::string& original,
                                         const platform::UniqueFd& src,
                                         const std::string& tmpName) {
  if (Error err = util::MkdirAllPrivate(backupDir)) return {"", err};
  const std::string tmp = util::JoinPath(backupDir, tmpName);
  if (Error err = util::CopyToDisk(src, original, tmp)) return {"", err};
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

Error WriteResultStamp(const std::string& backup, const ResultStamp& result,
                       const std::string& originalPath, const std::string& resultPath) {
  char head[96];
  std::snprintf(head, sizeof head, "size %" PRId64 "\nmtime-ns %" PRId64 "\nhash %016" PRIx64 "\n",
                result.size, result.modTimeNs, result.hash);
  const std::string text =
      head + ("original " + hexOf(originalPath) + "\nresult " + hexOf(resultPath) + "\n");
  return util::WriteFileDurably(stampPath(backup), text);
}

bool ReadResultStamp(const std::string& backup, StampRecord& record) {
  auto [bytes, err] = util::ReadFile(stampPath(backup));
  return !err &&
         parseStamp(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    record);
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
    StampRecord record;
    if (!ReadResultStamp(backup, record)) continue;
    // A result beside its original is found through DisplacedIn.
    if (!record.resultPath.empty() && record.resultPath != record.originalPath) continue;
    const ResultStamp& stamp = record.stamp;
    if (stamp.size != size || stamp.modTimeNs != nanoseconds(modTime)) continue;
    auto [now, statErr] = StampOf(path);
    if (!statErr && now == stamp) return backup;
  }
  return "";
}

std::vector<DisplacedOriginal> BackupIndex::DisplacedIn(
    const std::vector<std::string>& folders) const {
  std::vector<DisplacedOriginal> found;
  auto inFolders = [&folders](const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(util::DirPath(path).c_str(), resolved) == nullptr) return false;
    const std::string dir = resolved;
    for (const std::string& folder : folders) {
      if (dir == folder ||
          (dir.starts_with(folder) && (folder == "/" || dir[folder.size()] == '/')))
        return true;
    }
    return false;
  };
  for (const auto& [family, members] : families_) {
    for (const std::string& member : members) {
      const std::string backup = util::JoinPath(dir_, member);
      StampRecord record;
      if (!ReadResultStamp(backup, record) || record.resultPath.empty() ||
          record.resultPath == record.originalPath || !inFolders(record.resultPath))
        continue;
      struct stat original {};
      if (::lstat(record.originalPath.c_str(), &original) == 0) continue;  // a file is there
      auto [now, statErr] = StampOf(record.resultPath);
      if (statErr || !(now == record.stamp)) continue;
      found.push_back({record.originalPath, record.resultPath, backup, now.size});
    }
  }
  return found;
}

}  // namespace task
