#include "app/task/backup_store.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "app/util/file.h"
#include "app/util/util.h"
#include "platform/base64.h"
#include "platform/fd.h"
#include "platform/regular_file.h"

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
  auto [fd, openErr] = util::OpenRegularFile(path, platform::AccessTime::kKeepWherePermitted);
  if (openErr) return {{}, openErr};
  auto [identity, statErr] = util::IdentityOf(fd, path);
  if (statErr) return {{}, statErr};
  ResultStamp stamp{identity.size, identity.ModTimeNs(), kFnvOffset};
  Error readErr = util::ReadPieces(
      fd, path, [&stamp](std::string_view piece) { stamp.hash = fnv1a(piece, stamp.hash); });
  if (readErr) return {{}, readErr};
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
    // Where the file system has no exclusive rename, RenameNoReplace looks and then renames:
    // compressions of one path never run at once, so the two steps do not race with each other.
    Error renameErr = util::RenameNoReplace(tmp, target);
    if (renameErr == util::ErrDestinationTaken) continue;
    if (renameErr) {
      (void)util::RemoveFile(tmp);  // best effort: the rename's error is what matters
      return {"", renameErr};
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
  // Backups of a failed or rejected compression never got a stamp.
  Error stampErr = util::RemoveFileIfPresent(stampPath(backup));
  return err ? err : stampErr;
}

BackupIndex::BackupIndex(std::string backupDir) : dir_(std::move(backupDir)) {
  // A folder that cannot be listed (none yet, say) holds no backup this run can use.
  const std::vector<std::string> names = util::ListFolder(dir_).first;
  for (const std::string& name : names) {
    std::string_view family;
    if (familyOf(name, family)) families_[std::string(family)].emplace_back(name);
  }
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
    auto [real, err] = util::RealPath(util::DirPath(path));
    if (err) return false;
    const std::string& dir = real;  // a lambda may not capture a structured binding here
    return std::any_of(folders.begin(), folders.end(),
                       [&dir](const std::string& folder) { return util::IsWithin(dir, folder); });
  };
  for (const auto& [family, members] : families_) {
    for (const std::string& member : members) {
      const std::string backup = util::JoinPath(dir_, member);
      StampRecord record;
      if (!ReadResultStamp(backup, record) || record.resultPath.empty() ||
          record.resultPath == record.originalPath || !inFolders(record.resultPath))
        continue;
      if (!util::LinkIdentityOf(record.originalPath).second) continue;  // a file is there
      auto [now, statErr] = StampOf(record.resultPath);
      if (statErr || !(now == record.stamp)) continue;
      found.push_back({record.originalPath, record.resultPath, backup, now.size});
    }
  }
  return found;
}

}  // namespace task
