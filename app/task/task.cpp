#include "app/task/task.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "app/task/file_plan.h"
#include "app/task/path_claims.h"
#include "app/task/target_size.h"
#include "app/util/file.h"
#include "app/util/img/compress.h"
#include "app/util/img/img.h"
#include "app/util/img/picture_limits.h"
#include "app/util/img/png_encode.h"
#include "app/util/util.h"
#include "platform/log.h"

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
  std::string out =
      option.output_dir().empty()
          ? path
          : util::JoinPath(util::AbsoluteCleanPath(option.output_dir()), util::BaseName(path));
  if (isWebp(option.format())) out += ".webp";
  return out;
}

bool isReplacingFor(const std::string& path, const CompressOptions& option) {
  return option.output_dir().empty() || util::AbsoluteCleanPath(option.output_dir()) ==
                                            util::DirPath(util::AbsoluteCleanPath(path));
}

// Runs the encoder, or the target-size search, that writes renamedOutput from renamedInput.
Error encode(const std::string& binDir, const std::string& format, const std::string& toFormat,
             const std::string& renamedInput, const std::string& renamedOutput,
             const Options& option) {
  if (option && option->targetsize() > 0) {
    // Aim 5 % below the request with a 5 % window, so results land at about 90-100 % of it. A
    // request beyond what a file can hold is clamped: converting it would be undefined.
    const double aim = static_cast<double>(option->targetsize()) * 0.95;
    const int64_t targetFileSize =
        aim >= 0x1p63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(aim);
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

// Called with the finished result's scratch path, on the disk, just before it takes its place.
using BeforeMove = std::function<Error(const std::string& result)>;

// Runs the encoder for inputPath, which it reads where it is, into a scratch file of the plan
// beside outputPath, then moves the result onto outputPath by one rename, after it reached the
// disk. With a limit, a result that is not smaller than limit->below never moves (it would
// replace the original for nothing): its size goes to limit->resultSize and the error is
// ErrorCompressLarger. The scratch file is gone on every way out.
Error compressFile(const std::string& binDir, const FilePlan& plan, const std::string& format,
                   const std::string& toFormat, const std::string& inputPath,
                   const std::string& outputPath, const Options& option, SizeLimit* limit,
                   const BeforeMove& beforeMove) {
  const std::string scratchPath =
      util::JoinPath(util::DirPath(outputPath), plan.Id() + util::Ext(inputPath)) + ".out";

  platform::log::Info("doCompress option: " + (option ? option->ShortDebugString() : "<nil>"));
  Error result;
  try {
    result = encode(binDir, format, toFormat, inputPath, scratchPath, option);
  } catch (const std::exception& e) {  // the scratch file must still go
    result = Error::New(std::string("compression failed: ") + e.what());
  }
  auto dropScratch = [&scratchPath](Error err) {
    (void)util::RemoveFile(scratchPath);  // best effort: err is what matters
    return err;
  };
  if (result) {
    // A stopped or failing encoder may leave files of its own beside its output, named after it.
    plan.DeleteScratchFiles();
    return result;
  }
  if (limit != nullptr) {
    auto [size, statErr] = util::FileSize(scratchPath);
    limit->resultSize = size;
    if (statErr || size >= limit->below) {
      limit->rejected = true;
      return dropScratch(statErr ? statErr : ErrorCompressLarger);
    }
  }
  // On the disk before it replaces anything: a power cut must not leave an empty file where the
  // photo was.
  if (Error err = util::SyncToDisk(scratchPath, false)) return dropScratch(err);
  if (beforeMove) {
    if (Error err = beforeMove(scratchPath)) return dropScratch(err);
  }
  // One atomic rename: the destination always holds either the old file or the whole result.
  if (Error err = util::RenameFile(scratchPath, outputPath)) return dropScratch(err);
  if (Error err = util::SyncToDisk(util::DirPath(outputPath), true)) {
    platform::log::Warn("cannot sync the result's folder",
                        {{"path", outputPath}, {"err", err.Text()}});
  }
  return Error();
}

bool sameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::string OutputPathOf(const std::string& path, const Options& option) {
  return outputPathFor(path, orEmpty(option));
}

// ---------------------------------------------------------------------------------------------
// The record

TaskImage::TaskImage(uint64_t id, std::string path, int64_t originalSize, Dirs dirs)
    : TaskImage(id, std::move(path), originalSize, std::move(dirs), ReplacedOriginal()) {}

TaskImage::TaskImage(uint64_t id, std::string path, int64_t originalSize, Dirs dirs,
                     const ReplacedOriginal& replaced)
    : ID(id), Path(std::move(path)), OriginalSize(originalSize), dirs_(std::move(dirs)) {
  platform::MutexLock lock(mu_);
  if (!replaced.backupPath.empty()) {
    // As a compression in place within this run would have left it.
    fields_.IsCompressed = true;
    fields_.CompressedSize = replaced.compressedSize;
    fields_.backupPath = replaced.backupPath;
    fields_.placement.outputPath = Path;
    fields_.placement.replacing = true;
    struct stat info {};
    if (::stat(Path.c_str(), &info) == 0) {
      fields_.placement.resultDevice = info.st_dev;
      fields_.placement.resultInode = info.st_ino;
    }
  }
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
  next.Option = fields_.option;
  next.OriginalImagePath = OriginalImagePath();
  next.CompressedImagePath = CompressedImagePath();
  platform::MutexLock lock(snapshotMu_);
  next.ThumbnailPath = std::move(snapshot_.ThumbnailPath);  // the thumbnail's maker owns it
  snapshot_ = std::move(next);
}

void TaskImage::publishOriginalAt(const std::string& path) {
  platform::MutexLock lock(snapshotMu_);
  snapshot_.OriginalImagePath = path;
}

std::pair<platform::UniqueFd, Error> TaskImage::OpenOriginal() const {
  // The file is pinned once open; it is the original if the snapshot still names it afterwards,
  // since every move of the original's bytes is published before the rename that makes it.
  constexpr int kAttempts = 8;
  std::string path = Snapshot().OriginalImagePath;
  for (int attempt = 1;; ++attempt) {
    auto opened = util::OpenRegularFile(path);
    std::string now = Snapshot().OriginalImagePath;
    if (now == path || attempt == kAttempts) return opened;
    path = std::move(now);
  }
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

std::string TaskImage::backupDir() const { return util::JoinPath(dirs_.CacheDir, "backup"); }

std::string TaskImage::thumbnailFilePath() const {
  return util::JoinPath(util::JoinPath(dirs_.CacheDir, "thumbnail"), cacheFileName(Path));
}

bool TaskImage::isOurResult(const std::string& path) const {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && info.st_dev == fields_.placement.resultDevice &&
         info.st_ino == fields_.placement.resultInode;
}

Error TaskImage::Restore() {
  platform::MutexLock lock(mu_);
  if (!fields_.IsCompressed) return errorNotCompressed;
  const Placement& placement = fields_.placement;
  if (placement.replacing && !fields_.backupPath.empty()) {
    const std::string backup = fields_.backupPath;
    FilePlanRecord record{PlanKind::kRestore,
                          Path,
                          placement.differentFormat ? placement.outputPath : std::string(),
                          backup,
                          false,
                          {util::DirPath(Path)}};
    auto [plan, planErr] = FilePlan::Open(dirs_.CacheDir, std::move(record));
    Error err = planErr;
    if (!err) {
      err = util::CopyKeepingMode(backup, Path,
                                  util::JoinPath(util::DirPath(Path), plan->Id() + ".tmp"));
    }
    if (!err) publishOriginalAt(Path);  // before the backup, its other copy, goes
    if (err) {
      // The backup is now the only copy of the original: keep pointing at it and keep the result.
      platform::log::Error("cannot restore the original from its backup",
                           {{"path", Path}, {"backup", backup}, {"err", err.Text()}});
      return err;
    }
    if (placement.differentFormat && isOurResult(placement.outputPath)) {
      (void)util::RemoveFile(placement.outputPath);  // best effort: the original is back
    }
    if (Error removeErr = RemoveBackup(backup)) {
      platform::log::Warn("cannot delete a restored backup",
                          {{"backup", backup}, {"err", removeErr.Text()}});
    }
    fields_.backupPath.clear();
  } else if (!placement.replacing) {
    if (isOurResult(placement.outputPath)) {
      (void)util::RemoveFile(placement.outputPath);  // best effort: it may be gone already
    } else {
      platform::log::Info("restore: the result was replaced since; kept",
                          {{"path", placement.outputPath}});
    }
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
  auto [original, openErr] = OpenOriginal();
  if (openErr) return openErr;
  // Read through the open descriptor: a compression may move the original's name meanwhile.
  auto [thumbnail, err] = img::MakeThumbnail("/proc/self/fd/" + std::to_string(original.Get()));
  if (err) return err;
  auto [png, encodeErr] = img::PNGImageToBytes(thumbnail);
  if (encodeErr) return encodeErr;
  const std::string target = thumbnailFilePath();
  if (Error dirErr = util::MkdirAll(util::DirPath(target))) return dirErr;
  if (Error writeErr = util::WriteFile(target, png)) return writeErr;
  platform::MutexLock lock(snapshotMu_);
  snapshot_.ThumbnailPath = target;
  return Error();
}

void TaskImage::RemoveCacheFiles() {
  {
    platform::MutexLock lock(mu_);
    const bool originalReplaced = fields_.IsCompressed && fields_.placement.replacing;
    if (!fields_.backupPath.empty() && !originalReplaced) {
      (void)RemoveBackup(fields_.backupPath);  // best effort: the original is at its path
      fields_.backupPath.clear();
    }
    publish();
  }
  // Under thumbnailLock, so a thumbnail being made now cannot name its file after this.
  platform::MutexLock lock(thumbnailLock);
  std::string thumbnail;
  {
    platform::MutexLock snapshotLock(snapshotMu_);
    thumbnail = std::exchange(snapshot_.ThumbnailPath, std::string());
  }
  if (!thumbnail.empty()) (void)util::RemoveFile(thumbnail);  // best effort: a cache file
}

Error TaskImage::Compress() {
  platform::MutexLock lock(mu_);
  const Options option = fields_.option;
  return compressLocked(option);
}

Error TaskImage::Compress(const Options& option) {
  platform::MutexLock lock(mu_);
  return compressLocked(option);
}

void TaskImage::dropBackupAfterFailure(const struct stat& before) {
  if (fields_.backupPath.empty()) return;
  struct stat now {};
  if (::stat(Path.c_str(), &now) != 0 || !sameIdentity(before, now)) {
    platform::log::Warn("the original changed during its compression; kept its backup",
                        {{"path", Path}, {"backup", fields_.backupPath}});
    return;
  }
  (void)RemoveBackup(fields_.backupPath);  // best effort: the original is at its path
  fields_.backupPath.clear();
}

Error TaskImage::compressLocked(const Options& option) {
  if (fields_.IsCompressed) return errorAlreadyCompressed;
  const CompressOptions& options = orEmpty(option);
  // A .webp file must hold WebP, and no encoder here aims WebP at a size: refused before anything.
  if (options.targetsize() > 0 && isWebp(options.format())) return errorFormatNotSupported;
  const std::string outputPath = outputPathFor(Path, options);
  // Before anything may wait on it: an encoder would hang on a FIFO for ever.
  if (auto [file, openErr] = util::OpenRegularFile(Path); openErr) return openErr;
  ClaimedPaths claim(Path, outputPath);

  auto [format, err] = img::DetectFileFormat(Path);
  if (err) return err;
  if (!isCompressible(format)) return errorFormatNotSupported;
  // Before the plan and the backup: a picture too large to compress costs nothing.
  if (auto [size, sizeErr] = img::ReadPictureSize(Path); sizeErr == img::ErrPictureTooLarge)
    return sizeErr;
  struct stat before {};
  if (::stat(Path.c_str(), &before) != 0) return Error::FromErrno(errno, "stat", Path);

  // An output folder that names the image's own folder another way (a link, a relative path)
  // replaces the original just the same, so it gets the same backup.
  const bool overwritesOriginal = outputPath == Path || util::IsSameFile(Path, outputPath);
  const bool replacing = isReplacingFor(Path, options) || overwritesOriginal;

  auto [plan, planErr] =
      FilePlan::Open(dirs_.CacheDir, FilePlanRecord{PlanKind::kCompress,
                                                    Path,
                                                    outputPath,
                                                    "",
                                                    false,
                                                    {util::DirPath(outputPath), backupDir()}});
  if (planErr) return planErr;
  // Back up before replacing: the original must survive whatever follows.
  if (replacing) {
    auto [backup, backupErr] = MakeBackup(backupDir(), Path, plan->Id() + ".tmp");
    if (backupErr) return backupErr;
    fields_.backupPath = backup;
    publish();
    if (Error recordErr = plan->RecordBackup(backup, true)) {
      dropBackupAfterFailure(before);
      publish();
      return recordErr;
    }
  }
  // The result's stamp is on the disk before the result takes the original's place, so a later
  // run knows that file for the result it is.
  BeforeMove stampResult;
  if (overwritesOriginal) {
    stampResult = [this, backup = fields_.backupPath](const std::string& result) {
      auto [stamp, stampErr] = StampOf(result);
      if (stampErr) return stampErr;
      if (Error err = WriteResultStamp(backup, stamp)) return err;
      publishOriginalAt(backup);  // the original's name is about to hold the result
      return Error();
    };
  }
  SizeLimit limit{OriginalSize};
  Error result = compressFile(dirs_.BinDir, *plan, format, options.format(), Path, outputPath,
                              option, replacing ? &limit : nullptr, stampResult);
  if (limit.rejected && result == ErrorCompressLarger) fields_.CompressedSize = limit.resultSize;
  if (!result) {
    platform::log::PrintLine("ti.OutputPath()) " + outputPath);
    struct stat written {};
    if (::stat(outputPath.c_str(), &written) != 0) {
      result = Error::FromErrno(errno, "stat", outputPath);
    } else {
      fields_.CompressedSize = written.st_size;
      // Only a result written elsewhere gets here unmeasured; it stays, as the caller may want it.
      if (written.st_size >= OriginalSize) {
        result = ErrorCompressLarger;
      } else {
        fields_.IsCompressed = true;
        fields_.placement = Placement{outputPath, replacing, replacing && !overwritesOriginal,
                                      written.st_dev, written.st_ino};
      }
    }
  }
  if (result) {
    // The original never moved: a backup made for it holds nothing the user could lose.
    dropBackupAfterFailure(before);
    publish();
    return result;
  }
  publish();  // readers of the original turn to its backup before its name goes
  if (fields_.placement.differentFormat) {
    (void)util::RemoveFile(Path);  // best effort: its backup is on the disk
  }
  return Error();
}

// ---------------------------------------------------------------------------------------------
// The driver

std::string CompressSyncOutputPath(const std::string& path, const Options& option) {
  return util::JoinPath(orEmpty(option).output_dir(), util::BaseName(path));
}

CompressSyncResult CompressSync(const Dirs& dirs, const std::string& path, const Options& option) {
  CompressSyncResult result;
  const std::string outputPath = CompressSyncOutputPath(path, option);
  const std::string input = util::AbsoluteCleanPath(path),
                    output = util::AbsoluteCleanPath(outputPath);
  if (auto [file, openErr] = util::OpenRegularFile(input); openErr) {
    result.err = openErr;
    return result;
  }
  ClaimedPaths claim(input, output);

  auto [format, err] = img::DetectFileFormat(input);
  result.format = format;
  if (err) {
    result.err = err;
    return result;
  }
  if (!isCompressible(format)) {
    result.err = errorFormatNotSupported;
    return result;
  }
  if (auto [size, sizeErr] = img::ReadPictureSize(input); sizeErr == img::ErrPictureTooLarge) {
    result.err = sizeErr;
    return result;
  }
  result.outputPath = outputPath;
  auto [inputSize, sizeErr] = util::FileSize(input);
  if (sizeErr) {
    result.err = sizeErr;
    return result;
  }
  auto [plan, planErr] = FilePlan::Open(
      dirs.CacheDir,
      FilePlanRecord{PlanKind::kCompress, input, output, "", false, {util::DirPath(output)}});
  if (planErr) {
    result.err = planErr;
    return result;
  }
  // Replacing the file itself has no way back, so only a smaller result may do it.
  const bool replacesInput = input == output || util::IsSameFile(input, output);
  SizeLimit limit{inputSize};
  if (Error compressErr = compressFile(dirs.BinDir, *plan, format, "", input, output, option,
                                       replacesInput ? &limit : nullptr, nullptr)) {
    result.err = compressErr;
    return result;
  }
  std::tie(result.compressedSize, result.err) = util::FileSize(output);
  if (result.err) result.compressedSize = 0;
  return result;
}

}  // namespace task
