#include "app/task/task_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/global.h"
#include "app/util/discovery.h"
#include "platform/log.h"

namespace task {

namespace plog = platform::log;

std::atomic<uint64_t> _uuid{0};

int parallelism(unsigned logicalProcessors) {
  return logicalProcessors > 1 ? static_cast<int>(logicalProcessors - 1) : 1;
}

namespace {

// A plain line on standard output beside the log; nothing reads it.
void diagnostic(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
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
    : dirs_(std::move(dirs)), parallelism_(parallelism > 0 ? parallelism : 1) {
  loop_ = std::thread([this] { ForeverDoCompress(); });
}

taskManager::taskManager(Dirs dirs, int parallelism)
    : taskManager([dirs = std::move(dirs)] { return dirs; }, parallelism) {}

taskManager::~taskManager() {
  waitingQueue_.Close();
  {
    platform::MutexLock lock(tokensMutex_);
    stopping_ = true;
    tokenReturned_.notify_all();
  }
  loop_.join();
  platform::MutexLock lock(tokensMutex_);
  while (running_ > 0) tokenReturned_.wait(tokensMutex_);
}

std::vector<taskManager::Image> taskManager::Include(platform::Chan<std::string>* chName,
                                                     const std::vector<std::string>& paths) {
  platform::MutexLock lock(mutex_);
  platform::Chan<std::shared_ptr<util::PathFileInfo>> found;
  std::thread scanner;
  try {
    scanner = std::thread([&found, &paths] {
      util::GrepImagesChan(found, paths);
      found.Close();
    });
  } catch (const std::system_error& e) {
    plog::Error(std::string("include: no thread for the scan: ") + e.what());
    return {};
  }

  // Ordered by path bytes, so the new records are numbered in ascending path order.
  std::map<std::string, int64_t> newFiles;  // path -> size
  try {
    while (std::optional<std::shared_ptr<util::PathFileInfo>> item = found.Receive()) {
      util::PathFileInfo& file = **item;  // ours alone once received
      if (chName != nullptr) chName->Send(file.FileInfo.Name);
      if (has(file.Path)) continue;
      newFiles.insert_or_assign(std::move(file.Path), file.FileInfo.Size);
    }
  } catch (...) {
    found.Close();  // ends the scan, so the join below cannot hang
    scanner.join();
    throw;
  }
  scanner.join();

  const Dirs dirs = dirs_();
  std::vector<Image> newImages;
  newImages.reserve(newFiles.size());
  id2image_.reserve(id2image_.size() + newFiles.size());
  path2image_.reserve(path2image_.size() + newFiles.size());
  while (!newFiles.empty()) {
    auto node = newFiles.extract(newFiles.begin());
    auto image = std::make_shared<TaskImage>(++_uuid, std::move(node.key()), node.mapped(), dirs);
    newImages.push_back(image);
    registerImage(image);
  }
  return newImages;
}

taskManager::Image taskManager::GetImage(uint64_t id) {
  platform::MutexLock lock(mutex_);
  auto found = id2image_.find(id);
  return found == id2image_.end() ? nullptr : found->second;
}

void taskManager::Compress(const std::vector<uint64_t>& ids, Options options) {
  platform::MutexLock lock(mutex_);
  if (ids.empty()) {
    for (const auto& [id, image] : id2image_) queueImage(image, options);
    return;
  }
  for (uint64_t id : ids) {
    auto found = id2image_.find(id);
    if (found != id2image_.end()) queueImage(found->second, options);
  }
}

void taskManager::Restore(const std::vector<uint64_t>& ids) {
  platform::MutexLock lock(mutex_);
  for (uint64_t id : ids) {
    auto found = id2image_.find(id);
    if (found == id2image_.end()) continue;
    const Image& image = found->second;
    (void)image->Restore();  // "not compressed" for a waiting record: taking it out is the point
    waitingQueue_.Remove(image.get());
  }
}

void taskManager::Remove(const std::vector<uint64_t>& ids) {
  platform::MutexLock lock(mutex_);
  for (uint64_t id : ids) {
    auto found = id2image_.find(id);
    if (found == id2image_.end()) continue;
    Image image = found->second;  // a copy: unregister erases the map's
    unregister(image);
    diagnostic("remove " + describe(*image));
    image->RemoveCacheFiles();
  }
}

bool taskManager::has(std::string_view path) const { return path2image_.contains(path); }

void taskManager::registerImage(const Image& image) {
  if (has(image->Path)) return;
  id2image_.emplace(image->ID, image);
  path2image_.emplace(image->Path, image);
}

void taskManager::unregister(const Image& image) {
  if (!has(image->Path)) return;
  id2image_.erase(image->ID);
  path2image_.erase(image->Path);
  waitingQueue_.Remove(image.get());
}

void taskManager::queueImage(const Image& image, const Options& options) {
  image->SetOption(options);  // waits for a compression of this record under way
  waitingQueue_.Append(image);
}

void taskManager::ForeverDoCompress() {
  // Waits on the queue rather than polling it, so work starts as soon as it is queued.
  while (Image image = waitingQueue_.WaitPop()) {
    if (!acquireToken()) return;
    startWorker(std::move(image));
  }
}

bool taskManager::acquireToken() {
  platform::MutexLock lock(tokensMutex_);
  while (running_ >= parallelism_ && !stopping_) tokenReturned_.wait(tokensMutex_);
  if (stopping_) return false;
  ++running_;
  return true;
}

void taskManager::releaseToken() {
  // Notified under the lock: once it is released the destructor may run, and nothing here may
  // touch the manager after that.
  platform::MutexLock lock(tokensMutex_);
  --running_;
  tokenReturned_.notify_all();
}

void taskManager::startWorker(Image image) {
  try {
    // Ends when its compression does; the destructor waits for the token it gives back.
    std::thread([this, image] {
      doCompress(image);
      releaseToken();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: compress on the loop's own thread rather than drop the record.
    plog::Warn(std::string("[task] no worker thread, compressing in the loop: ") + e.what());
    doCompress(image);
    releaseToken();
  }
}

void taskManager::doCompress(const Image& image) {
  // Nothing may escape a worker thread, and the token must come back whatever happens.
  try {
    plog::Info("[task] compress ... " + image->Path);
    OnCompressStart(image);
    Error err = image->Compress();
    if (err) {
      plog::Info("[task] compress !!! " + image->Path + " " + err.Text());
      OnCompressFailed(image, err);
      return;
    }
    const std::string compressedPath = image->Snapshot().CompressedImagePath;
    struct stat info {};
    if (::stat(compressedPath.c_str(), &info) != 0) {
      Error statErr = Error::FromErrno(errno, "stat", compressedPath);
      plog::Info("[task] compress !!!! " + image->Path + " " + statErr.Text());
      OnCompressFailed(image, ErrorCompressFileFailed);
      return;
    }
    plog::Info("[task] compress >>> " + image->Path + " " + std::to_string(info.st_size));
    OnCompressSuccess(image);
  } catch (const std::exception& e) {
    plog::Error("[task] compress failed unexpectedly " + image->Path + " " + e.what());
  } catch (...) {
    plog::Error("[task] compress failed unexpectedly " + image->Path);
  }
}

// Never destroyed: the loop runs for the life of the process.
taskManager& Manager = *new taskManager(
    [] {
      return Dirs{global::BinDir, global::CacheDir};
    },
    parallelism(std::thread::hardware_concurrency()));

}  // namespace task
