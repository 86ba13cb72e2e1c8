#include "app/task/file_plan.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "app/task/backup_store.h"
#include "app/util/file.h"
#include "app/util/util.h"
#include "app/util/uuid.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"

namespace task {

namespace plog = platform::log;

namespace {

constexpr std::string_view kPlanSuffix = ".plan";
// What util::WriteFileDurably adds to a record's name while it writes it.
constexpr std::string_view kTmpSuffix = ".tmp";
constexpr std::string_view kHeader = "file-plan 1";
constexpr size_t kUUIDLength = 36;

// The ids of the plans under way in this process. Never destroyed: a worker may settle its plan
// while the process exits.
class OpenPlans {
 public:
  void Add(const std::string& id) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    ids_.insert(id);
  }
  void Remove(const std::string& id) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    ids_.erase(id);
    if (ids_.empty()) settled_.NotifyAll();
  }
  bool Contains(std::string_view id) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return ids_.find(id) != ids_.end();
  }
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    while (!ids_.empty()) {
      if (!settled_.WaitUntil(mu_, deadline)) return ids_.empty();
    }
    return true;
  }

 private:
  platform::Mutex mu_;  // a leaf lock: guards ids_ only
  platform::CondVar settled_;
  std::set<std::string, std::less<>> ids_ GUARDED_BY(mu_);
};

OpenPlans& openPlans() {
  static OpenPlans* const plans = new OpenPlans();
  return *plans;
}

std::string plansDir(const std::string& cacheDir) { return util::JoinPath(cacheDir, "plans"); }

// Paths may hold any byte but NUL; a record keeps one value a line.
std::string escape(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char ch : value) {
    if (ch < 0x20 || ch == '%' || ch == 0x7f) {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

// The value of a record's line; false when an escape is broken.
bool unescape(std::string_view value, std::string& out) {
  std::optional<std::string> decoded = platform::PercentDecode(value, platform::BadEscape::kReject);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

// The names in dir in byte order; none when it cannot be listed (nothing was written there yet).
std::vector<std::string> listNames(const std::string& dir) { return util::ListFolder(dir).first; }

// Whether anything is at path, a dangling link included.
bool exists(const std::string& path) { return !util::LinkIdentityOf(path).second; }

// Returns how many were deleted; logs each one that could not be.
int deleteScratch(const std::string& dir, const std::string& id) {
  int deleted = 0;
  for (const std::string& name : listNames(dir)) {
    if (name.compare(0, id.size(), id) != 0) continue;
    const std::string path = util::JoinPath(dir, name);
    if (Error err = util::RemoveFile(path)) {
      plog::Warn("cannot delete a scratch file", {{"path", path}, {"err", err.Text()}});
    } else {
      ++deleted;
    }
  }
  return deleted;
}

// A backup whose original is back at its path holds nothing the user could lose.
void dropBackupIfOriginalIsBack(const FilePlanRecord& record) {
  if (record.backup.empty() || !exists(record.backup)) return;
  if (!util::HaveSameBytes(record.backup, record.path)) {
    plog::Info("recovery: kept the backup of a replaced original",
               {{"path", record.path}, {"backup", record.backup}});
    return;
  }
  if (Error err = RemoveBackup(record.backup)) {
    plog::Warn("recovery: cannot delete a backup",
               {{"backup", record.backup}, {"err", err.Text()}});
    return;
  }
  plog::Info("recovery: original is at its path, deleted its backup",
             {{"path", record.path}, {"backup", record.backup}});
}

void settle(const FilePlanRecord& record, const std::string& id) {
  for (const std::string& dir : record.scratchDirs) {
    if (int deleted = deleteScratch(dir, id); deleted > 0) {
      plog::Info("recovery: deleted scratch files",
                 {{"folder", dir}, {"count", std::to_string(deleted)}});
    }
  }
  if (record.kind == PlanKind::kCompress) {
    if (record.freshBackup) dropBackupIfOriginalIsBack(record);
    return;
  }
  // A restore ends with the original back: then its backup and the result go, as they would have.
  if (record.backup.empty() || !exists(record.backup)) return;
  if (!util::HaveSameBytes(record.backup, record.path)) {
    plog::Info("recovery: restore had not replaced the result; kept its backup",
               {{"path", record.path}, {"backup", record.backup}});
    return;
  }
  if (!record.output.empty() && record.output != record.path && exists(record.output)) {
    if (Error err = util::RemoveFile(record.output)) {
      plog::Warn("recovery: cannot delete a restored image's result",
                 {{"path", record.output}, {"err", err.Text()}});
    }
  }
  dropBackupIfOriginalIsBack(record);
}

// The id in a name this service gives its records, "<uuid>.plan" or, while it is written,
// "<uuid>.plan.tmp"; empty for any other name.
std::string_view planIdOf(std::string_view name) {
  std::string_view rest = name.substr(std::min(name.size(), kUUIDLength));
  if (rest.ends_with(kTmpSuffix)) rest.remove_suffix(kTmpSuffix.size());
  if (rest != kPlanSuffix || !LooksLikeScratchName(name)) return {};
  return name.substr(0, kUUIDLength);
}

void deleteRecord(const std::string& file, std::string_view what) {
  if (Error err = util::RemoveFile(file)) {
    // Settling it again at the next start changes nothing.
    plog::Warn("recovery: cannot delete a file plan", {{"file", file}, {"err", err.Text()}});
    return;
  }
  plog::Info(what, {{"file", file}});
}

}  // namespace

std::string EncodePlan(const FilePlanRecord& record, std::string_view id) {
  std::string text(kHeader);
  text += '\n';
  auto line = [&text](std::string_view key, std::string_view value) {
    text += key;
    text += ' ';
    text += escape(value);
    text += '\n';
  };
  line("id", id);
  line("kind", record.kind == PlanKind::kCompress ? "compress" : "restore");
  line("path", record.path);
  line("output", record.output);
  line("backup", record.backup);
  line("fresh-backup", record.freshBackup ? "1" : "0");
  for (const std::string& dir : record.scratchDirs) line("scratch-dir", dir);
  text += "end\n";
  return text;
}

bool DecodePlan(std::string_view text, FilePlanRecord& record, std::string& id) {
  record = FilePlanRecord();
  id.clear();
  bool header = false, ended = false, kind = false;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return false;  // a torn last line
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    if (!header) {
      if (line != kHeader) return false;
      header = true;
      continue;
    }
    if (line == "end") {
      ended = true;
      break;
    }
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view key = line.substr(0, space);
    std::string value;
    if (!unescape(line.substr(space + 1), value)) return false;
    if (key == "id") {
      id = value;
    } else if (key == "kind") {
      if (value != "compress" && value != "restore") return false;
      record.kind = value == "compress" ? PlanKind::kCompress : PlanKind::kRestore;
      kind = true;
    } else if (key == "path") {
      record.path = value;
    } else if (key == "output") {
      record.output = value;
    } else if (key == "backup") {
      record.backup = value;
    } else if (key == "fresh-backup") {
      record.freshBackup = value == "1";
    } else if (key == "scratch-dir") {
      record.scratchDirs.push_back(value);
    }  // unknown keys are a newer writer's; what is known still settles safely
  }
  // A scratch prefix shorter than a UUID could match the user's own names.
  return ended && kind && LooksLikeScratchName(id) && id.size() == kUUIDLength &&
         !record.path.empty();
}

std::pair<std::unique_ptr<FilePlan>, Error> FilePlan::Open(const std::string& cacheDir,
                                                           FilePlanRecord record) {
  const std::string dir = plansDir(cacheDir);
  if (Error err = util::MkdirAllPrivate(dir)) return {nullptr, err};
  std::string id = util::NewUUID();
  std::string file = util::JoinPath(dir, id + std::string(kPlanSuffix));
  // Reserved before the record exists, so an Include running meanwhile never registers a
  // scratch file of this plan.
  openPlans().Add(id);
  if (Error err = util::WriteFileDurably(file, EncodePlan(record, id))) {
    openPlans().Remove(id);
    return {nullptr, err};
  }
  return {
      std::unique_ptr<FilePlan>(new FilePlan(std::move(file), std::move(id), std::move(record))),
      Error()};
}

FilePlan::FilePlan(std::string file, std::string id, FilePlanRecord record)
    : file_(std::move(file)), id_(std::move(id)), record_(std::move(record)) {}

FilePlan::~FilePlan() {
  // The plan's own steps have deleted its scratch files by now; a crash before this line leaves
  // the record, and recovery deletes them.
  (void)util::RemoveFile(file_);  // best effort: a settled record left behind settles to nothing
  openPlans().Remove(id_);
}

void FilePlan::DeleteScratchFiles() const {
  for (const std::string& dir : record_.scratchDirs) (void)deleteScratch(dir, id_);
}

Error FilePlan::RecordBackup(const std::string& backup, bool fresh) {
  record_.backup = backup;
  record_.freshBackup = fresh;
  return util::WriteFileDurably(file_, EncodePlan(record_, id_));
}

bool IsScratchName(std::string_view baseName) {
  if (baseName.size() < kUUIDLength) return false;
  return openPlans().Contains(baseName.substr(0, kUUIDLength));
}

bool LooksLikeScratchName(std::string_view baseName) {
  if (baseName.size() < kUUIDLength) return false;
  for (size_t i = 0; i < kUUIDLength; ++i) {
    const char ch = baseName[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? ch != '-' : !((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

void RecoverFilePlans(const std::string& cacheDir) {
  const std::string dir = plansDir(cacheDir);
  for (const std::string& name : listNames(dir)) {
    const std::string file = util::JoinPath(dir, name);
    const std::string_view id = planIdOf(name);
    if (id.empty()) {
      // Not a name this service writes: whoever put it there may still want it.
      plog::Info("recovery: kept a file that is not a file plan", {{"file", file}});
      continue;
    }
    if (name.ends_with(kTmpSuffix)) {
      // A record cut short before its rename: the plan's last whole record, if any, is the
      // .plan beside it.
      deleteRecord(file, "recovery: deleted an unfinished file plan");
      continue;
    }
    auto [bytes, readErr] = util::ReadFile(file);
    FilePlanRecord record;
    std::string recordId;
    if (readErr ||
        !DecodePlan(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    record, recordId) ||
        recordId != id) {
      plog::Error("recovery: unreadable file plan kept", {{"file", file}});
      continue;
    }
    plog::Info("recovery: settling an interrupted " +
                   std::string(record.kind == PlanKind::kCompress ? "compression" : "restore"),
               {{"path", record.path}});
    settle(record, recordId);
    deleteRecord(file, "recovery: deleted a settled file plan");
  }
}

bool WaitForSettledPlans(std::chrono::steady_clock::time_point deadline) {
  return openPlans().WaitEmpty(deadline);
}

}  // namespace task
