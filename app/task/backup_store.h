#pragma once
// The backups of originals in CacheDir/backup, and what replaced each one. A backup is the only
// copy of an original once its result has replaced it, so a backup is never overwritten: a path's
// backups form a family (NAME, NAME.2, NAME.3, ...), and each one made for an in-place result has
// a stamp beside it (NAME.result) that tells that result apart from anything written later. With
// the stamp, a later run of the service recognises a file it compressed itself.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/fd.h"

namespace task {

// The name of a path's backup and thumbnail files: the URL-safe, padded Base64 of the full path.
// A path whose name would pass the file-name limit gets a stable shorter name instead (a prefix of
// that Base64, "~" and a hash of the whole path), which no Base64 name can equal.
std::string cacheFileName(std::string_view path);

// What identifies a result: its size, modification time and a hash of its bytes.
struct ResultStamp {
  int64_t size = 0;
  int64_t modTimeNs = 0;
  uint64_t hash = 0;
  bool operator==(const ResultStamp&) const = default;
};

// The stamp of the file at path now (links followed); its access time is left as it was where the
// file's owner (or a privileged service) reads it.
std::pair<ResultStamp, Error> StampOf(const std::string& path);

// Copies original into the first free name of its family in backupDir, through tmpName (a
// scratch name in backupDir), keeping its permission bits; on disk before this returns. Never
// replaces an existing backup. Returns the backup's path.
std::pair<std::string, Error> MakeBackup(const std::string& backupDir, const std::string& original,
                                         const std::string& tmpName);
// The same from src, the original opened and checked by the caller, so the backup holds exactly
// the file the caller looked at.
std::pair<std::string, Error> MakeBackup(const std::string& backupDir, const std::string& original,
                                         const platform::UniqueFd& src, const std::string& tmpName);

// Records beside the backup that result (the file about to take the original's place) is what
// stands at resultPath, the original's own path or, for a result in another format, the path
// beside it; on disk before this returns. A later run finds the original again through it.
// Without paths the stamp serves an in-place result only, as older runs wrote them.
Error WriteResultStamp(const std::string& backup, const ResultStamp& result,
                       const std::string& originalPath = "", const std::string& resultPath = "");

// The stamp beside a backup; false when it has none or it cannot be read.
struct StampRecord {
  ResultStamp stamp;
  std::string originalPath;  // empty in stamps of older runs, which only served in-place results
  std::string resultPath;
};
bool ReadResultStamp(const std::string& backup, StampRecord& record);

// An original whose path a result in another format freed (NAME.ext.webp beside it): its backup
// is the only way back to it.
struct DisplacedOriginal {
  std::string originalPath;
  std::string resultPath;
  std::string backup;
  int64_t resultSize = 0;
};

// Deletes a backup and its stamp. Callers delete a backup only once its original is back.
Error RemoveBackup(const std::string& backup);

// The backups in one folder by family, read once so that registering many files costs one
// listing; ask it which backup, if any, holds the original of the result now at a path.
class BackupIndex {
 public:
  explicit BackupIndex(std::string backupDir);
  // A backup of path whose stamp matches the file there (size and modification time from the
  // caller's file information, the hash read only when both match); empty when none does.
  std::string ReplacedBy(const std::string& path, int64_t size, const timespec& modTime) const;
  bool Empty() const { return families_.empty(); }
  // The originals whose results in another format still stand, unchanged, beside their free
  // paths in one of folders (absolute, links resolved) or below them.
  std::vector<DisplacedOriginal> DisplacedIn(const std::vector<std::string>& folders) const;

 private:
  std::string dir_;
  std::unordered_map<std::string, std::vector<std::string>> families_;  // family -> members
};

}  // namespace task
