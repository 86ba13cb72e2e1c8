#include "app/task/task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

#include "app/task/target_size.h"
#include "app/util/file.h"
#include "app/util/img/compress.h"
#include "app/util/img/img.h"
#include "app/util/img/png_encode.h"
#include "app/util/util.h"
#include "app/util/uuid.h"
#include "platform/base64.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/path.h"

namespace task {

platform::Mutex thumbnailLock;

namespace {

constexpr std::string_view kWebpLossy = "webp_lossy";
constexpr std::string_view kWebpLossless = "webp_lossless";

bool isWebp(std::string_view format) { return format == kWebpLossy || format == kWebpLossless; }

bool isCompressible(std::string_view format) {
  return format == "jpg" || format == "png" || format == "gif";
}

const CompressOptions& orEmpty(const Options& option) {
  static const CompressOptions* const empty = new CompressOptions();  // never destroyed
  return option ? *option : *empty;
}

std::string outputPathFor(const std::string& path, const CompressOptions& option) {
  std::string out = option.output_dir().empty()
                        ? path
                        : util::JoinPath(option.output_dir(), util::BaseName(path));
  if (isWebp(option.format())) out += ".webp";
  return out;
}

bool isReplacingFor(const std::string& path, const CompressOptions& option) {
  return option.output_dir().empty() || util::CleanPath(option.output_dir()) == util::DirPath(path);
}

Error statSize(const std::string& path, int64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  size = st.st_size;
  return Error();
}

// Whether both paths exist and name one file (same device and inode).
bool isSameFile(const std::string& a, const std::string& b) {
  struct stat infoA {
  }, infoB{};
  return ::stat(a.c_str(), &infoA) == 0 && ::stat(b.c_str(), &infoB) == 0 &&
         infoA.st_dev == infoB.st_dev && infoA.st_ino == infoB.st_ino;
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::FromErrno(errno, "remove", path);
  return Error();
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Error::FromErrno(errno, "rename", from + " " + to);
  return Error();
}

// Forces what was written to path (a file's bytes, or a folder's names) onto the disk.
Error syncToDisk(const std::string& path, bool isFolder) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0)));
  if (!fd) return Error::FromErrno(errno, "open", path);
  // Some file systems cannot sync a folder at all (EINVAL); their renames are as safe as they get.
  if (::fsync(fd.Get()) != 0 && !(isFolder && errno == EINVAL))
    return Error::FromErrno(errno, "fsync", path);
  return Error();
}

// Copies src to dst so that dst is never seen partly written: the bytes go to a fresh name beside
// dst, get src's permission bits, and replace dst by one rename. Used for backups and for putting
// originals back from them, which must keep the original's mode (not the 0666 of other files).
// The copy is on the disk, under its final name, before this returns: a backup must survive a
// power cut before the original it stands for is replaced, and a restored original before its
// backup is deleted.
Error copyKeepingMode(const std::string& src, const std::string& dst) {
  struct stat srcInfo {};
  if (::stat(src.c_str(), &srcInfo) != 0) return Error::FromErrno(errno, "stat", src);
  const std::string tmp = util::JoinPath(util::DirPath(dst), util::NewUUID() + ".tmp");
  Error err = util::CopyFile(src, tmp);
  if (!err && ::chmod(tmp.c_str(), srcInfo.st_mode & 07777) != 0)
    err = Error::FromErrno(errno, "chmod", tmp);
  if (!err) err = syncToDisk(tmp, false);
  if (!err) err = renameFile(tmp, dst);
  if (err) {
    (void)removeFile(tmp);  // best effort: the copy's error is what matters
    return err;
  }
  return syncToDisk(util::DirPath(dst), true);
}

// Files being compressed right now, by absolute path. A compression claims its input and output
// before it touches them, so a CompressSync and a worker never both move the same file. Never
// destroyed: a worker may still release its claim while the process exits.
class PathClaims {
 public:
  void Acquire(const std::set<std::string>& paths) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] {
      for (const std::string& p : paths)
        if (held_.count(p)) return false;
      return true;
    });
    held_.insert(paths.begin(), paths.end());
  }

  void Release(const std::set<std::string>& paths) {
    {
      std::scoped_lock lock(mu_);
      for (const std::string& p : paths) held_.erase(p);
    }
    changed_.notify_all();
  }

 private:
  std::mutex mu_;  // leaf lock: guards held_ only
  std::condition_variable changed_;
  std::set<std::string> held_;
};

PathClaims& pathClaims() {
  static PathClaims* const claims = new PathClaims();
  return *claims;
}

// The key under which a path is claimed: absolute, with its folder resolved through symbolic
// links where it exists, so two spellings of one file meet.
std::string claimKey(const std::string& path) {
  auto [absolute, err] = platform::AbsolutePath(path);
  if (err) absolute = path;  // no working directory: the path as given is still a usable key
  absolute = util::CleanPath(absolute);
  const std::string dir = util::DirPath(absolute);
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) != nullptr)
    return util::JoinPath(resolved, util::BaseName(absolute));
  return absolute;
}

// Holds the claim on a compression's files for its scope; waits while another holds any of them.
class ClaimedPaths {
 public:
  ClaimedPaths(const std::string& input, const std::string& output)
      : keys_{claimKey(input), claimKey(output)} {
    pathClaims().Acquire(keys_);
  }
  ~ClaimedPaths() { pathClaims().Release(keys_); }
  ClaimedPaths(const ClaimedPaths&) = delete;
  ClaimedPaths& operator=(const ClaimedPaths&) = delete;

 private:
  std::set<std::string> keys_;
};

// Runs the encoder, or the target-size search, that writes renamedOutput from renamedInput.
Error encode(const std::string& binDir, const std::string& format, const std::string& toFormat,
             const std::string& renamedInput, const std::string& renamedOutput,
             const Options& option) {
  if (option && option->targetsize() > 0) {
    // Aim 5 % below the request with a 5 % window, so results land at about 90-100 % of it.
    const auto targetFileSize =
        static_cast<int64_t>(static_cast<double>(option->targetsize()) * 0.95);
    const double tolerance = 0.05 / 0.95;
    CompressOption record;
    record.targetWidth = static_cast<int64_t>(option->targetwidth());
    record.targetHeight = static_cast<int64_t>(option->targetheight());
    const TargetSizeStrategy* strategy = nullptr;
    if (format == "jpg") {
      record.initQuality = 67;
      record.minQuality = 20;
      record.maxQuality = 100;
      strategy = &jpgTargetSizeStrategy();
    } else if (format == "png") {
      strategy = &pngTargetSizeStrategy();
    } else if (format == "gif") {
      strategy = &gifTargetSizeStrategy();
    } else {
      return errorFormatNotSupported;
    }
    return CompressTargetSize(binDir, renamedInput, renamedOutput, targetFileSize, tolerance,
                              record, *strategy)
        .second;
  }
  if (!toFormat.empty()) {
    if (toFormat == kWebpLossless)
      return img::CompressWebp(binDir, renamedInput, renamedOutput, true).second;
    if (toFormat == kWebpLossy)
      return img::CompressWebp(binDir, renamedInput, renamedOutput, false).second;
    return errorFormatNotSupported;
  }
  if (format == "gif") return img::Gifsicle(binDir, renamedInput, renamedOutput).second;
  if (format == "jpg") return img::Cjpeg(binDir, renamedInput, renamedOutput).second;
  if (format == "png") return img::CompressPng(binDir, renamedInput, renamedOutput).second;
  return errorFormatNotSupported;
}

struct SizeLimit {
  int64_t below = 0;
  int64_t resultSize = 0;
  bool rejected = false;  // the result was measured and not moved
};

// doCompress, and with a limit: a result that is not smaller than limit->below is never moved
// onto outputPath (it would replace the original for nothing); its size goes to
// limit->resultSize and the error is ErrorCompressLarger.
Error compressFile(const std::string& binDir, const std::string& format,
                   const std::string& toFormat, const std::string& inputPath,
                   const std::string& outputPath, const Options& option, SizeLimit* limit) {
  const std::string filename = util::NewUUID() + util::Ext(inputPath);
  const std::string renamedInputPath = util::JoinPath(util::DirPath(inputPath), filename);
  const std::string renamedOutputPath =
      util::JoinPath(util::DirPath(outputPath), filename) + ".out";

  if (Error err = renameFile(inputPath, renamedInputPath)) {
    platform::log::Error("rename error " + err.Text());
    return errorRenameFilename;
  }

  platform::log::Info("doCompress option: " + (option ? option->ShortDebugString() : "<nil>"));
  Error result;
  try {
    result = encode(binDir, format, toFormat, renamedInputPath, renamedOutputPath, option);
  } catch (const std::exception& e) {  // the input must still go back to its name
    result = Error::New(std::string("compression failed: ") + e.what());
  }

  // The input goes back first; only then may anything be moved onto a path. If it cannot go
  // back, the original sits at its temporary name and nothing may replace its path.
  if (Error backErr = renameFile(renamedInputPath, inputPath)) {
    platform::log::Error(
        "cannot move the input back from its temporary name",
        {{"temporary", renamedInputPath}, {"path", inputPath}, {"err", backErr.Text()}});
    (void)removeFile(renamedOutputPath);  // best effort: the result is not wanted now
    return backErr;
  }
  if (result) {
    (void)removeFile(renamedOutputPath);  // best effort: the encoder's error matters
    return result;
  }
  if (limit != nullptr) {
    Error statErr = statSize(renamedOutputPath, limit->resultSize);
    if (statErr || limit->resultSize >= limit->below) {
      limit->rejected = true;
      (void)removeFile(renamedOutputPath);  // best effort: rejected either way
      return statErr ? statErr : ErrorCompressLarger;
    }
  }
  // One atomic rename: the destination always holds either the old file or the whole result.
  if (Error moveErr = renameFile(renamedOutputPath, outputPath)) {
    (void)removeFile(renamedOutputPath);
    return moveErr;
  }
  return Error();
}

}  // namespace

std::string cacheFileName(std::string_view path) { return platform::Base64URLEncode(path); }

// ---------------------------------------------------------------------------------------------
// The record

TaskImage::TaskImage(uint64_t id, std::string path, int64_t originalSize, Dirs dirs)
    : ID(id), Path(std::move(path)), OriginalSize(originalSize), dirs_(std::move(dirs)) {
  platform::MutexLock lock(mu_);
  publish();
}

TaskImageSnapshot TaskImage::Snapshot() const {
  platform::MutexLock lock(snapshotMu_);
  return snapshot_;
}

void TaskImage::publish() {
  TaskImageSnapshot next;
  next.IsCompressed = fields_.IsCompressed;
  next.CompressedSize = fields_.CompressedSize;
  next.BackupPath = fields_.backupPath;
  next.ThumbnailPath = fields_.thumbnailPath;
  next.Option = fields_.option;
  next.OriginalImagePath = OriginalImagePath();
  next.CompressedImagePath = CompressedImagePath();
  platform::MutexLock lock(snapshotMu_);
  snapshot_ = std::move(next);
}

void TaskImage::SetOption(Options option) {
  platform::MutexLock lock(mu_);
  fields_.option = std::move(option);
  publish();
}

std::string TaskImage::OutputPath() const { return outputPathFor(Path, orEmpty(fields_.option)); }

bool TaskImage::isReplacing() const { return isReplacingFor(Path, orEmpty(fields_.option)); }

bool TaskImage::isReplacingWithDifferentFormat() const {
  return isReplacing() && OutputPath() != Path;
}

std::string TaskImage::OriginalImagePath() const {
  if (!fields_.IsCompressed) return Path;
  return fields_.placement.replacing ? fields_.backupPath : Path;
}

std::string TaskImage::CompressedImagePath() const {
  return fields_.IsCompressed ? fields_.placement.outputPath : std::string();
}

std::string TaskImage::backupFilePath() const {
  return util::JoinPath(util::JoinPath(dirs_.CacheDir, "backup"), cacheFileName(Path));
}

std::string TaskImage::thumbnailFilePath() const {
  return util::JoinPath(util::JoinPath(dirs_.CacheDir, "thumbnail"), cacheFileName(Path));
}

Error TaskImage::backup() {
  const std::string target = backupFilePath();
  if (Error err = util::MkdirAll(util::DirPath(target))) return err;
  if (Error err = copyKeepingMode(Path, target)) return err;
  fields_.backupPath = target;
  publish();
  return Error();
}

Error TaskImage::unbackup() {
  if (fields_.backupPath.empty()) return errorNoBackup;
  // A finished compression answers from where it wrote; a rejected one from its own options.
  const bool differentFormat =
      fields_.IsCompressed ? fields_.placement.differentFormat : isReplacingWithDifferentFormat();
  const std::string result = fields_.IsCompressed ? fields_.placement.outputPath : OutputPath();
  Error err = copyKeepingMode(fields_.backupPath, Path);
  if (err) {
    // The backup is now the only copy of the original: keep pointing at it and keep the result.
    platform::log::Error("cannot restore the original from its backup",
                         {{"path", Path}, {"backup", fields_.backupPath}, {"err", err.Text()}});
    return err;
  }
  err = removeFile(fields_.backupPath);
  fields_.backupPath.clear();
  if (differentFormat) (void)removeFile(result);  // best effort: the original is back
  publish();
  return err;
}

Error TaskImage::Restore() {
  platform::MutexLock lock(mu_);
  if (!fields_.IsCompressed) return errorNotCompressed;
  if (fields_.placement.replacing) {
    if (Error err = unbackup(); err && err != errorNoBackup) return err;
  } else {
    (void)removeFile(fields_.placement.outputPath);  // best effort: it may be gone already
  }
  fields_.IsCompressed = false;
  fields_.CompressedSize = 0;
  fields_.placement = Placement();
  publish();
  return Error();
}

std::pair<std::string, Error> TaskImage::ThumbnailImagePath() {
  if (std::string made = Snapshot().ThumbnailPath; !made.empty()) return {made, Error()};
  platform::MutexLock lock(thumbnailLock);
  // Another request may have made it while this one waited.
  if (std::string made = Snapshot().ThumbnailPath; !made.empty()) return {made, Error()};
  Error err = initThumbnailPath();
  return {Snapshot().ThumbnailPath, err};
}

Error TaskImage::initThumbnailPath() {
  platform::MutexLock lock(mu_);
  auto [thumbnail, err] = img::MakeThumbnail(OriginalImagePath());
  if (err) return err;
  auto [png, encodeErr] = img::PNGImageToBytes(thumbnail);
  if (encodeErr) return encodeErr;
  const std::string target = thumbnailFilePath();
  if (Error dirErr = util::MkdirAll(util::DirPath(target))) return dirErr;
  if (Error writeErr = util::WriteFile(target, png)) return writeErr;
  fields_.thumbnailPath = target;
  publish();
  return Error();
}

void TaskImage::RemoveCacheFiles() {
  platform::MutexLock lock(mu_);
  if (!fields_.backupPath.empty()) {
    (void)removeFile(fields_.backupPath);  // best effort, as the caller asked to forget it
    fields_.backupPath.clear();
  }
  if (!fields_.thumbnailPath.empty()) {
    (void)removeFile(fields_.thumbnailPath);
    fields_.thumbnailPath.clear();
  }
  publish();
}

Error TaskImage::Compress() {
  platform::MutexLock lock(mu_);
  return compressLocked();
}

Error TaskImage::compressLocked() {
  if (fields_.IsCompressed) return errorAlreadyCompressed;
  const Options option = fields_.option;
  const std::string outputPath = OutputPath();
  ClaimedPaths claim(Path, outputPath);

  auto [format, err] = img::DetectFileFormat(OriginalImagePath());
  if (err) return err;
  if (!isCompressible(format)) return errorFormatNotSupported;

  // An output folder that names the image's own folder another way (a link, a relative path)
  // replaces the original just the same, so it gets the same backup.
  const bool replacing = isReplacing() || isSameFile(Path, outputPath);
  // Back up before replacing: the original must survive whatever follows.
  if (replacing) {
    if (Error backupErr = backup()) return backupErr;
  }
  // A result that would take the original's place is measured before it does: a larger one
  // never replaces the original, so the original never depends on copying the backup back.
  const bool overwritesOriginal = replacing && !isReplacingWithDifferentFormat();
  SizeLimit limit{OriginalSize};
  Error result = compressFile(dirs_.BinDir, format, orEmpty(option).format(), Path, outputPath,
                              option, overwritesOriginal ? &limit : nullptr);
  if (limit.rejected) {
    if (result == ErrorCompressLarger) fields_.CompressedSize = limit.resultSize;
  } else if (result) {
    return result;  // the encoder's or a move's error: the backup stays, the original is at Path
  } else {
    platform::log::PrintLine("ti.OutputPath()) " + outputPath);
    int64_t size = 0;
    result = statSize(outputPath, size);
    if (!result) {
      fields_.CompressedSize = size;
      if (size >= OriginalSize) result = ErrorCompressLarger;
    }
  }
  if (result) {
    (void)unbackup();  // drops the backup (and an in-place .webp); nothing to do elsewhere
    publish();
    return result;
  }

  fields_.IsCompressed = true;
  fields_.placement = Placement{outputPath, replacing, isReplacingWithDifferentFormat()};
  if (fields_.placement.differentFormat) (void)removeFile(Path);  // its backup exists
  publish();
  return Error();
}

// ---------------------------------------------------------------------------------------------
// The driver

Error doCompress(const std::string& binDir, const std::string& format, const std::string& toFormat,
                 const std::string& inputPath, const std::string& outputPath,
                 const Options& option) {
  return compressFile(binDir, format, toFormat, inputPath, outputPath, option, nullptr);
}

CompressSyncResult CompressSync(const std::string& binDir, const std::string& path,
                                const Options& option) {
  const CompressOptions& options = orEmpty(option);
  CompressSyncResult result;
  const std::string outputPath = util::JoinPath(options.output_dir(), util::BaseName(path));
  ClaimedPaths claim(path, outputPath);

  auto [format, err] = img::DetectFileFormat(path);
  result.format = format;
  if (err) {
    result.err = err;
    return result;
  }
  if (!isCompressible(format)) {
    result.err = errorFormatNotSupported;
    return result;
  }
  result.outputPath = outputPath;
  if (Error compressErr = doCompress(binDir, format, "", path, outputPath, option)) {
    result.err = compressErr;
    return result;
  }
  result.err = statSize(outputPath, result.compressedSize);
  if (result.err) result.compressedSize = 0;
  return result;
}

}  // namespace task
