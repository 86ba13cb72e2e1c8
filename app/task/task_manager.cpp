#include "app/task/task_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/task/file_plan.h"
#include "app/task/path_claims.h"
#include "app/util/discovery.h"
#include "app/util/file.h"
#include "app/util/util.h"
#include "platform/log.h"
#include "platform/process.h"

namespace task {

namespace plog = platform::log;

std::atomic<uint64_t> _uuid{0};

int parallelism(unsigned logicalProcessors) {
  return logicalProcessors > 1 ? static_cast<int>(logicalProcessors - 1) : 1;
}

namespace {

// Whether a found file may become a record: a regular file (a link counts as the file it points
// to, whose information replaces the link's own), and never a scratch file of ours.
bool registrable(util::PathFileInfo& file) {
  const std::string& name = file.FileInfo.Name;
  if (LooksLikeScratchName(name)) {
    // Checked before the file: a plan ends by deleting its files, then releasing their names.
    if (IsScratchName(name)) return false;
    if (util::LinkIdentityOf(file.Path).second) return false;  // a scratch file gone since
  }
  if (S_ISLNK(file.FileInfo.Mode)) {
    auto [target, err] = util::IdentityOf(file.Path);
    if (err) return false;  // a dangling link
    file.FileInfo.Size = target.size;
    file.FileInfo.Mode = target.mode;
    file.FileInfo.ModTime = target.modTime;
    file.FileInfo.Device = target.device;
    file.FileInfo.Inode = target.inode;
  }
  if (!S_ISREG(file.FileInfo.Mode)) {
    plog::Info("include: not a regular file, skipped", {{"path", file.Path}});
    return false;
  }
  return true;
}

std::string describe(const TaskImage& image) {
  TaskImageSnapshot s = image.Snapshot();
  return "{ID:" + std::to_string(image.ID) + " Path:" + image.Path +
         " OriginalSize:" + std::to_string(image.OriginalSize) +
         " CompressedSize:" + std::to_string(s.CompressedSize) +
         " IsCompressed:" + (s.IsCompressed ? "true" : "false") + " backupPath:" + s.BackupPath +
         " thumbnailPath:" + s.ThumbnailPath + "}";
}

}  // namespace

taskManager::taskManager(std::function<Dirs()> dirs, int parallelism)
    : dirs_(std::move(dirs)), workers_(parallelism) {
  loop_ = std::thread([this] { ForeverDoCompress(); });
}

taskManager::taskManager(Dirs dirs, int parallelism)
    : taskManager([dirs = std::move(dirs)] { return dirs; }, parallelism) {}

taskManager::~taskManager() {
  (void)stop(std::nullopt, /*endEncoders=*/false);
  loop_.join();
}

bool taskManager::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return stop(deadline, /*endEncoders=*/true);
}

bool taskManager::stop(std::optional<std::chrono::steady_clock::time_point> deadline,
                       bool endEncoders) {
  waitingQueue_.Close();
  workers_.Stop();
  if (endEncoders) platform::TerminateChildren();
  return workers_.WaitIdle(deadline);
}

namespace {

// Found files are registered this many at a time, each batch under one hold of the registry lock,
// so that other requests are answered between batches of a large Include.
constexpr std::size_t kRegisterBatch = 512;

// Clean and absolute, so that every path found below is registered as one key per spelling.
std::vector<std::string> cleanRoots(const std::vector<std::string>& paths) {
  std::vector<std::string> roots;
  roots.reserve(paths.size());
  for (const std::string& path : paths) {
    if (!path.empty()) roots.push_back(util::AbsoluteCleanPath(path));  // "" names no file
  }
  return roots;
}

// Recognises a file that a compression of an earlier run replaced (its backup may be read).
Registration prepareRegistration(util::PathFileInfo& file, const BackupIndex& backups) {
  const util::FileInfo& info = file.FileInfo;
  Registration reg{std::move(file.Path), FileId{info.Device, info.Inode}, info.Size, {}, {}};
  if (backups.Empty()) return reg;
  reg.replaced.backupPath = backups.ReplacedBy(reg.path, info.Size, info.ModTime);
  if (reg.replaced.backupPath.empty()) return reg;
  auto [backupSize, err] = util::FileSize(reg.replaced.backupPath);
  if (err) {
    reg.replaced = ReplacedOriginal();  // an unreadable backup cannot be restored from
  } else {
    reg.replaced.compressedSize = info.Size;
    reg.originalSize = backupSize;
  }
  return reg;
}

// Walks roots and hands the files that may become records to onBatch as each batch of the walk
// arrives, in walk order, ready to register (claim keys included), telling onFound (if set) the
// name of every image file found first. Takes no lock of the manager.
void findRegistrable(const std::vector<std::string>& roots, const taskManager::FoundNames& onFound,
                     const BackupIndex& backups,
                     const std::function<void(std::vector<Registration>)>& onBatch) {
  platform::Chan<util::FoundImages> found;
  std::thread scanner;
  try {
    scanner = std::thread([&found, &roots] {
      util::GrepImagesChan(found, roots);
      found.Close();
    });
  } catch (const std::system_error& e) {
    plog::Error(std::string("include: no thread for the scan: ") + e.what());
    return;
  }
  try {
    std::vector<std::string> names;
    // The walk gives the files of a folder one after another: it is looked up once.
    ClaimKeys claimKeys;
    while (std::optional<util::FoundImages> batch = found.Receive()) {
      if (onFound) {
        names.clear();
        for (const util::PathFileInfo& file : *batch) names.push_back(file.FileInfo.Name);
        onFound(names);
      }
      std::vector<Registration> registrations;
      registrations.reserve(batch->size());
      for (util::PathFileInfo& file : *batch) {
        if (!registrable(file)) continue;
        registrations.push_back(prepareRegistration(file, backups));
        registrations.back().claimKey = claimKeys.Of(registrations.back().path);
      }
      onBatch(std::move(registrations));
    }
  } catch (...) {
    found.Close();  // ends the scan, so the join below cannot hang
    scanner.join();
    throw;
  }
  scanner.join();
}

bool byPath(const Registration& a, const Registration& b) { return a.path < b.path; }

// In ascending path bytes, so the new records are numbered in that order; a path found twice
// (roots that overlap) once.
void sortByPathOnce(std::vector<Registration>& found) {
  // A walk mostly finds them in this order already; sorting would move every one.
  if (!std::is_sorted(found.begin(), found.end(), byPath))
    std::stable_sort(found.begin(), found.end(), byPath);
  auto last =
      std::unique(found.begin(), found.end(),
                  [](const Registration& a, const Registration& b) { return a.path == b.path; });
  found.erase(last, found.end());
}

// Whether the walk of roots, one after another, finds their files in ascending path order: each
// root's files come out in that order (GrepImagesChan), so it holds when every root's files sort
// before the next root's, that is when each root with a '/' after it sorts before the next and
// is not the start of it (roots inside one another, or the same root twice, fail).
bool walkedInPathOrder(const std::vector<std::string>& roots) {
  for (std::size_t i = 1; i < roots.size(); ++i) {
    const std::string before = roots[i - 1] == "/" ? "/" : roots[i - 1] + "/";
    const std::string after = roots[i] == "/" ? "/" : roots[i] + "/";
    if (!(before < after) || after.starts_with(before)) return false;
  }
  return true;
}

// The roots that are folders, absolute with links resolved, as backup stamps are compared with.
std::vector<std::string> realFolders(const std::vector<std::string>& roots) {
  std::vector<std::string> folders;
  for (const std::string& root : roots) {
    if (auto [file, err] = util::IdentityOf(root); err || !file.IsFolder()) continue;
    if (auto [real, err] = util::RealPath(root); !err) folders.push_back(std::move(real));
  }
  return folders;
}

// Originals in roots whose paths a result in another format freed (the walk cannot see them), in
// path order, ready to register.
std::vector<Registration> displacedOriginals(const BackupIndex& backups,
                                             const std::vector<std::string>& roots) {
  std::vector<Registration> found;
  if (backups.Empty()) return found;
  for (DisplacedOriginal& displaced : backups.DisplacedIn(realFolders(roots))) {
    // Stamped by an earlier run that let such names through; no client could be told of it.
    if (!util::IsValidUtf8(displaced.originalPath)) {
      plog::Warn("include: name not UTF-8, skipped", {{"path", displaced.originalPath}});
      continue;
    }
    auto [backupSize, err] = util::FileSize(displaced.backup);
    if (err) continue;  // an unreadable backup cannot be restored from
    std::string claimKey = ClaimKey(displaced.originalPath);
    found.push_back(
        Registration{std::move(displaced.originalPath), FileId{}, backupSize,
                     ReplacedOriginal{displaced.backup, displaced.resultSize, displaced.resultPath},
                     std::move(claimKey)});
  }
  std::sort(found.begin(), found.end(), byPath);
  return found;
}

// Moves the entries of from[next...] whose paths sort up to `upTo` (all of them when null) into
// into, keeping into in path order.
void mergeUpTo(std::vector<Registration>& from, std::size_t& next, const std::string* upTo,
               std::vector<Registration>& into) {
  std::size_t end = next;
  while (end < from.size() && (upTo == nullptr || from[end].path <= *upTo)) ++end;
  if (end == next) return;
  const std::size_t middle = into.size();
  into.insert(into.end(), std::make_move_iterator(from.begin() + next),
              std::make_move_iterator(from.begin() + end));
  std::inplace_merge(into.begin(), into.begin() + middle, into.end(), byPath);
  next = end;
}

}  // namespace

std::vector<taskManager::Image> taskManager::Include(platform::Chan<std::string>* chName,
                                                     const std::vector<std::string>& paths) {
  if (chName == nullptr) return Include(FoundNames(), paths);
  return Include(
      [chName](const std::vector<std::string>& names) {
        for (const std::string& name : names) chName->Send(name);
      },
      paths);
}

std::vector<taskManager::Image> taskManager::Include(const FoundNames& onFound,
                                                     const std::vector<std::string>& paths) {
  const std::vector<std::string> roots = cleanRoots(paths);
  std::vector<Image> newImages;
  // Names are announced by the first walk only; a later one looks again at files whose removed
  // record was still at work on them, since what a walk saw of such a file is out of date.
  for (FoundNames announce = onFound;; announce = nullptr) {
    if (walkAndRegister(roots, announce, newImages)) return newImages;
  }
}

bool taskManager::walkAndRegister(const std::vector<std::string>& roots, const FoundNames& announce,
                                  std::vector<Image>& newImages) {
  const BackupIndex backups(util::JoinPath(dirs_().CacheDir, "backup"));
  std::vector<Registration> displaced = displacedOriginals(backups, roots);
  std::size_t nextDisplaced = 0;
  // When the walk finds the files in path order, each batch is registered as it comes, while the
  // walk goes on: numbering in path order needs nothing found later. Otherwise, and after a batch
  // out of order, files wait for the end of the walk and its sort.
  bool inOrder = walkedInPathOrder(roots);
  std::string lastPath;  // of the files registered as they came
  std::vector<Registration> later;
  bool outOfDate = false;  // a removed record was at work on a found file: walk again
  findRegistrable(roots, announce, backups, [&](std::vector<Registration> batch) {
    if (outOfDate || batch.empty()) return;
    auto notAfter = [](const Registration& a, const Registration& b) { return !byPath(a, b); };
    inOrder = inOrder && (lastPath.empty() || lastPath < batch.front().path) &&
              std::adjacent_find(batch.begin(), batch.end(), notAfter) == batch.end();
    if (!inOrder) {
      later.insert(later.end(), std::make_move_iterator(batch.begin()),
                   std::make_move_iterator(batch.end()));
      return;
    }
    if (waitForRetiring(batch)) {
      outOfDate = true;
      return;
    }
    lastPath = batch.back().path;
    mergeUpTo(displaced, nextDisplaced, &lastPath, batch);
    if (!registerFound(std::move(batch), newImages)) outOfDate = true;
  });
  if (outOfDate) return false;
  sortByPathOnce(later);
  mergeUpTo(displaced, nextDisplaced, nullptr, later);
  if (waitForRetiring(later)) return false;
  return registerFound(std::move(later), newImages);
}

bool taskManager::registerFound(std::vector<Registration> found, std::vector<Image>& newImages) {
  const Dirs dirs = dirs_();
  for (std::size_t begin = 0; begin < found.size(); begin += kRegisterBatch) {
    const std::size_t end = std::min(found.size(), begin + kRegisterBatch);
    // Checked again under the lock: a concurrent Include may have registered the same files.
    platform::MutexLock lock(mutex_);
    // A Remove since the walk: its record may still be at work on one of these files.
    for (std::size_t i = begin; i < end && !retiring_.Empty(); ++i) {
      if (retiring_.HasKey(found[i].claimKey)) return false;
    }
    for (std::size_t i = begin; i < end; ++i) {
      Registration& reg = found[i];
      // A registered path, or another spelling of a registered file (this call's included).
      if (registry_.HasPath(reg.path) || files_.Find(reg.file) != nullptr) continue;
      auto image = std::make_shared<TaskImage>(++_uuid, std::move(reg.path), reg.originalSize, dirs,
                                               reg.replaced);
      newImages.push_back(image);
      registerImage(image, std::move(reg.claimKey));
      if (reg.file != FileId{}) files_.Index(image, reg.file);
    }
  }
  return true;
}

bool taskManager::waitForRetiring(const std::vector<Registration>& found) {
  std::vector<Image> busy;
  {
    platform::MutexLock lock(mutex_);
    if (retiring_.Empty()) return false;
    for (const Registration& reg : found) retiring_.CollectOn(reg.claimKey, busy);
  }
  if (busy.empty()) return false;
  for (const Image& image : busy) image->Retire();  // waits for its work to end
  platform::MutexLock lock(mutex_);
  for (const Image& image : busy) retiring_.Erase(image);
  return true;
}

taskManager::Image taskManager::GetImage(uint64_t id) {
  platform::MutexLock lock(mutex_);
  return registry_.ById(id);
}

void taskManager::Compress(const std::vector<uint64_t>& ids, Options options) {
  std::vector<Image> images;
  {
    platform::MutexLock lock(mutex_);
    if (ids.empty()) {
      images = registry_.AllInIdOrder();
    } else {
      for (uint64_t id : ids) {
        if (Image image = registry_.ById(id)) images.push_back(std::move(image));
      }
    }
  }
  for (const Image& image : images) queueImage(image, options);
}

Error taskManager::Restore(const std::vector<uint64_t>& ids) {
  std::vector<Image> images;
  {
    platform::MutexLock lock(mutex_);
    for (uint64_t id : ids) {
      Image image = registry_.ById(id);
      if (image == nullptr) continue;
      inFlight_.DropDeferred(id);
      waitingQueue_.Remove(image.get());
      images.push_back(std::move(image));
    }
  }
  Error first;
  for (const Image& image : images) {
    // "not compressed" for a waiting record: taking it out was the point.
    if (Error err = image->Restore(); err && err != ErrorNotCompressed && !first) first = err;
    if (image->Snapshot().IsCompressed) continue;
    platform::MutexLock lock(mutex_);
    // A compression that began after the restore holds claims of its own.
    if (!inFlight_.Contains(image->ID)) releaseOutputs(image->ID, "");
  }
  return first;
}

void taskManager::Remove(const std::vector<uint64_t>& ids) {
  std::vector<Image> removed;
  std::vector<std::string> lines;
  {
    platform::MutexLock lock(mutex_);
    for (uint64_t id : ids) {
      Image image = registry_.ById(id);
      if (image == nullptr) continue;
      unregister(image);
      inFlight_.DropDeferred(id);
      lines.push_back("remove " + describe(*image));
      retiring_.Add(ClaimKey(image->Path), image);
      removed.push_back(std::move(image));
    }
  }
  for (const std::string& line : lines) plog::PrintLine(line);
  // Waits for a compression or Restore of each under way; none starts after this.
  for (const Image& image : removed) image->RemoveCacheFiles();
  platform::MutexLock lock(mutex_);
  for (const Image& image : removed) retiring_.Erase(image);
}

void taskManager::registerImage(const Image& image, std::string claimKey) {
  if (registry_.Add(image)) owners_.Set(std::move(claimKey), image->ID);
}

void taskManager::unregister(const Image& image) {
  if (!registry_.Drop(image)) return;
  owners_.Drop(ClaimKey(image->Path), image->ID);
  files_.Forget(image);
  releaseOutputs(image->ID, "");
  waitingQueue_.Remove(image.get());
}

bool taskManager::outputTaken(const std::string& output, const TaskImage* self) {
  auto foreign = [self](const Image& other) { return other != nullptr && other.get() != self; };
  // Another image's original, by name or as the same file under another name.
  if (foreign(registry_.ByPath(output))) return true;
  if (auto [file, err] = util::IdentityOf(output);
      !err && foreign(files_.Find(FileId{file.device, file.inode})))
    return true;
  // Another registered image's result, or its compression under way, by any spelling of its
  // folder.
  const uint64_t owner = reservations_.OwnerOf(output);
  if (owner != 0 && (self == nullptr || owner != self->ID) && registry_.Contains(owner))
    return true;
  return owners_.TakenByOther(ClaimKey(output), self == nullptr ? 0 : self->ID);
}

Error taskManager::reserveOutput(const Image& image, const Options& options) {
  const std::string output = OutputPathOf(image->Path, options);
  if (output == image->Path) return Error();  // in place: the image's own file
  platform::MutexLock lock(mutex_);
  if (outputTaken(output, image.get())) return ErrorOutputTaken;
  if (!registry_.Contains(image->ID)) return Error();  // removed: it claims nothing
  reservations_.Claim(output, image->ID);
  owners_.Set(ClaimKey(output), image->ID);
  return Error();
}

OutputGuard taskManager::GuardFor(uint64_t self) {
  return [this, self](const std::string& output) {
    return owners_.TakenByOther(ClaimKey(output), self) ? ErrorOutputTaken : Error();
  };
}

Error taskManager::CheckForeignOutput(const std::string& input, const std::string& output) {
  const std::string in = util::AbsoluteCleanPath(input), out = util::AbsoluteCleanPath(output);
  if (in == out || util::IsSameFile(in, out)) return Error();
  platform::MutexLock lock(mutex_);
  return outputTaken(out, nullptr) ? ErrorOutputTaken : Error();
}

void taskManager::settleReservations(const Image& image) {
  const std::string result = image->Snapshot().CompressedImagePath;
  platform::MutexLock lock(mutex_);
  if (reservations_.HasClaims(image->ID)) releaseOutputs(image->ID, result);
  // The compressed file is a new one: a later spelling of it must still meet this record. An
  // in-place result claims no output, so this does not depend on a claim.
  if (result.empty() || result != image->Path || !registry_.Contains(image->ID)) return;
  if (auto [file, err] = util::IdentityOf(result); !err)
    files_.Index(image, FileId{file.device, file.inode});
}

void taskManager::releaseOutputs(uint64_t id, const std::string& kept) {
  for (const std::string& output : reservations_.KeepOnly(id, kept)) {
    owners_.Drop(ClaimKey(output), id);
  }
}

void taskManager::queueImage(const Image& image, const Options& options) {
  {
    platform::MutexLock lock(mutex_);
    if (deferIfBusy(image, options)) return;
  }
  image->SetOption(options);  // no compression holds the record; a Restore may, briefly
  platform::MutexLock lock(mutex_);
  if (deferIfBusy(image, options)) return;  // removed or taken by a worker meanwhile
  waitingQueue_.Append(image);
}

bool taskManager::deferIfBusy(const Image& image, const Options& options) {
  if (!registry_.Contains(image->ID)) return true;  // removed: nothing to queue
  return inFlight_.Defer(image->ID, options);
}

void taskManager::settleInFlight(const Image& image) {
  if (endInFlight(image)) image->RemoveCacheFiles();  // removed while it was compressed
}

bool taskManager::endInFlight(const Image& image) {
  std::optional<Options> again;
  {
    platform::MutexLock lock(mutex_);
    again = inFlight_.End(image->ID);
    if (!registry_.Contains(image->ID)) return true;
  }
  if (again) queueImage(image, *again);
  return false;
}

void taskManager::ForeverDoCompress() {
  // Waits on the queue rather than polling it, so work starts as soon as it is queued.
  while (Image image = waitingQueue_.WaitPop()) {
    if (!workers_.Acquire()) return;
    startWorker(std::move(image));
  }
}

void taskManager::startWorker(Image image) {
  {
    platform::MutexLock lock(mutex_);
    // Removed after the loop took it: its queued work is cancelled.
    if (!registry_.Contains(image->ID)) {
      workers_.Release();
      return;
    }
    inFlight_.Begin(image->ID);
  }
  workers_.Run([this, image = std::move(image)] { doCompress(image); });
}

namespace {

// The result's quality for its success line, ssim=0.9871; nothing when it was not measured.
plog::Fields qualityFields(const TaskImageSnapshot& fields) {
  if (!fields.Ssim) return {};
  char text[16];
  std::snprintf(text, sizeof text, "%.4f", *fields.Ssim);
  return {{"ssim", text}};
}

}  // namespace

void taskManager::doCompress(const Image& image) {
  // Nothing may escape a worker thread, the token must come back whatever happens, and the front
  // end must hear how every started compression ended.
  bool reported = false;
  bool settled = false;
  try {
    plog::Info("[task] compress ... " + image->Path);
    OnCompressStart(image);
    // The options as they are now; a request that changes them queues the record again.
    const TaskImageSnapshot fields = image->Snapshot();
    const Options options = fields.Option;
    // A compressed record is refused as such before its output is looked at.
    Error err = fields.IsCompressed ? ErrorAlreadyCompressed : reserveOutput(image, options);
    if (!err) err = image->Compress(options, GuardFor(image->ID));
    // Read before anything else may wait for the registry: a Restore waiting there would get
    // the record first.
    const std::string compressedPath = image->Snapshot().CompressedImagePath;
    settleReservations(image);
    // Before the front end hears of the end: a request it sends then finds the record settled.
    settleInFlight(image);
    settled = true;
    if (err == ErrorRemoved) {
      // Removed between its start and its compression: the front end forgot it already.
      plog::Info("[task] compress cancelled, removed " + image->Path);
      reported = true;
      return;
    }
    if (err) {
      plog::Info("[task] compress !!! " + image->Path + " " + err.Text());
      reported = true;
      OnCompressFailed(image, err);
      return;
    }
    auto [written, statErr] = util::IdentityOf(compressedPath);
    if (statErr) {
      plog::Info("[task] compress !!!! " + image->Path + " " + statErr.Text());
      reported = true;
      OnCompressFailed(image, ErrorCompressFileFailed);
      return;
    }
    plog::Info("[task] compress >>> " + image->Path + " " + std::to_string(written.size),
               qualityFields(image->Snapshot()));
    reported = true;
    OnCompressSuccess(image);
  } catch (const std::exception& e) {
    plog::Error("[task] compress failed unexpectedly " + image->Path + " " + e.what());
  } catch (...) {
    plog::Error("[task] compress failed unexpectedly " + image->Path);
  }
  if (!settled) settleInFlight(image);  // a compression that threw before it got there
  if (reported) return;                 // a callback that threw has had its say
  try {
    OnCompressFailed(image, ErrorCompressInternal);
  } catch (...) {
    plog::Error("[task] cannot report a failed compression " + image->Path);
  }
}

}  // namespace task
