#pragma once
// Crash safety of what a compression or a restore writes into the user's folders. Before the first
// scratch file is made, the plan is recorded on disk in the cache folder (written, synced, its
// folder synced); it is removed once every file is where it belongs. At start-up, before serving,
// RecoverFilePlans settles whatever a killed run left half done, so the user's folders never keep a
// scratch name and no backup outlives its purpose or goes before its original is back.
//
// Originals are never moved aside: encoders read them at their own paths, so a plan only ever has
// scratch files to delete and backups to settle.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace task {

enum class PlanKind { kCompress, kRestore };

struct FilePlanRecord {
  PlanKind kind = PlanKind::kCompress;
  std::string path;    // the original's own path
  std::string output;  // compress: where the result goes; restore: a result to delete, or empty
  std::string backup;  // the backup of the original; empty when there is none
  // compress: the backup was made by this plan, so it goes again unless a result replaced the
  // original.
  bool freshBackup = false;
  // Folders in which every name that begins with the plan's id is one of its scratch files.
  std::vector<std::string> scratchDirs;
};

// One plan under way, recorded in cacheDir/plans until the object is destroyed.
class FilePlan {
 public:
  // Records the plan durably. Nothing may be written into the user's folders unless this
  // succeeded: without a record, a crash would leave scratch files nobody knows of.
  static std::pair<std::unique_ptr<FilePlan>, Error> Open(const std::string& cacheDir,
                                                          FilePlanRecord record);
  // The plan is settled: its record goes, and its scratch names are no longer reserved.
  ~FilePlan();
  FilePlan(const FilePlan&) = delete;
  FilePlan& operator=(const FilePlan&) = delete;

  // A fresh UUID: every scratch name of the plan begins with it.
  const std::string& Id() const { return id_; }
  const FilePlanRecord& Record() const { return record_; }

  // Deletes every file of the plan's scratch folders whose name begins with its id: also those
  // an encoder made beside its output and could not remove itself, because it was stopped.
  void DeleteScratchFiles() const;

  // Records that a backup now exists (made by this plan when fresh).
  Error RecordBackup(const std::string& backup, bool fresh);

 private:
  FilePlan(std::string file, std::string id, FilePlanRecord record);

  const std::string file_;
  const std::string id_;
  FilePlanRecord record_;
};

// Whether a file's base name is a scratch name of a plan under way in this process.
bool IsScratchName(std::string_view baseName);

// Whether a base name has the shape of a scratch name (a version-4 UUID first), under way or not.
bool LooksLikeScratchName(std::string_view baseName);

// Settles every plan an earlier run left in cacheDir/plans, one log line per action, and removes
// its record. Call before serving, while no compression runs.
void RecoverFilePlans(const std::string& cacheDir);

// Waits until no plan of this process is under way, or until the deadline; false on timeout.
bool WaitForSettledPlans(std::chrono::steady_clock::time_point deadline);

// The text form of a record, and back; exposed for tests.
std::string EncodePlan(const FilePlanRecord& record, std::string_view id);
bool DecodePlan(std::string_view text, FilePlanRecord& record, std::string& id);

}  // namespace task
