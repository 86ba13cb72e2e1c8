#include "app/task/task.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "app/img/compress.h"
#include "app/img/img.h"
#include "app/img/luma.h"
#include "app/img/picture_limits.h"
#include "app/img/png_encode.h"
#include "app/img/result_check.h"
#include "app/task/checked_swap.h"
#include "app/task/file_plan.h"
#include "app/task/path_claims.h"
#include "app/task/target_size.h"
#include "app/task/thumbnail_lanes.h"
#include "app/util/file.h"
#include "app/util/util.h"
#include "platform/log.h"

namespace task {

namespace {

constexpr std::string_view kWebpLossy = "webp_lossy";
constexpr std::string_view kWebpLossless = "webp_lossless";
constexpr std::string_view kAvifLossy = "avif_lossy";

bool isWebp(std::string_view format) { return format == kWebpLossy || format == kWebpLossless; }

// What a conversion to another format appends to the whole file name; "" for none.
std::string_view convertedSuffix(std::string_view format) {
  if (isWebp(format)) return ".webp";
  if (format == kAvifLossy) return ".avif";
  return "";
}

bool convertsFormat(std::string_view format) { return !convertedSuffix(format).empty(); }

bool isCompressible(std::string_view format) {
  return format == "jpg" || format == "png" || format == "gif";
}

const CompressOptions& orEmpty(const Options& option) {
  static const CompressOptions* const kEmpty = new CompressOptions();  // never destroyed
  return option ? *option : *kEmpty;
}

std::string outputPathFor(const std::string& path, const CompressOptions& option) {
  std::string out =
      option.output_dir().empty()
          ? path
          : util::JoinPath(util::AbsoluteCleanPath(option.output_dir()), util::BaseName(path));
  out += convertedSuffix(option.format());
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
    // A request beyond what a file can hold is clamped: converting it would be undefined.
    const double aim = static_cast<double>(option->targetsize()) * kTargetSizeAim;
    const int64_t targetFileSize =
        aim >= 0x1p63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(aim);
    CompressOption record;
    record.targetWidth = static_cast<int64_t>(option->targetwidth());
    record.targetHeight = static_cast<int64_t>(option->targetheight());
    const TargetSizeStrategy* strategy = nullptr;
    if (format == "jpg") {
      record.initQuality = img::kNormalJpegQuality;
      record.minQuality = kJpegSearchMinQuality;
      record.maxQuality = kJpegSearchMaxQuality;
      strategy = &jpgTargetSizeStrategy();
    } else if (format == "png") {
      strategy = &pngTargetSizeStrategy();
    } else if (format == "gif") {
      strategy = &gifTargetSizeStrategy();
    } else {
      return ErrorFormatNotSupported;
    }
    return CompressTargetSize(binDir, renamedInput, renamedOutput, targetFileSize,
                              kTargetSizeTolerance, record, *strategy)
        .second;
  }
  if (!toFormat.empty()) {
    if (toFormat == kWebpLossless)
      return img::CompressWebp(binDir, renamedInput, renamedOutput, true).second;
    if (toFormat == kWebpLossy)
      return img::CompressWebp(binDir, renamedInput, renamedOutput, false).second;
    if (toFormat == kAvifLossy)
      return img::CompressAvif(binDir, renamedInput, renamedOutput).second;
    return ErrorFormatNotSupported;
  }
  if (format == "gif") return img::Gifsicle(binDir, renamedInput, renamedOutput).second;
  if (format == "jpg") return img::Cjpeg(binDir, renamedInput, renamedOutput).second;
  if (format == "png") return img::CompressPng(binDir, renamedInput, renamedOutput).second;
  return ErrorFormatNotSupported;
}

struct SizeLimit {
  int64_t below = 0;
  int64_t resultSize = 0;
  bool rejected = false;  // the result was measured and not moved
};

// Puts the finished result, on the disk under its scratch name, at its destination; the scratch
// name is gone afterwards on success. Nothing may fail after it succeeded.
using Commit = std::function<Error(const std::string& scratch, const SeenFile& result)>;

// A file's access and modification times.
struct FileDates {
  timespec access{};
  timespec modification{};
  static FileDates Of(const util::FileIdentity& file) {
    return FileDates{file.accessTime, file.modTime};
  }
};

// How a result is placed: whose permission bits it takes, and how it takes its place.
struct Placing {
  const SeenFile* original = nullptr;  // the file it was made from, as seen when the work began
  bool inPlace = false;                // it replaces or sits beside that file in its folder
  Commit commit;
  const FileDates* dates = nullptr;  // the original's, when the result keeps them; null: its own
};

// The commit of a result written elsewhere: over whatever is at output, unless guard refuses it
// (another registered image's file); the original is not touched.
Commit moveElsewhere(const std::string& output, const OutputGuard& guard) {
  return [&output, &guard](const std::string& scratch, const SeenFile&) {
    if (guard) {
      if (Error err = guard(output)) return err;
    }
    return util::RenameFile(scratch, output);
  };
}

// What the result must be: the format it was made in and the dimensions it may have.
img::ExpectedResult expectedResult(const std::string& format, const std::string& toFormat,
                                   const img::PictureSize& picture, const Options& option) {
  const bool targetSize = option && option->targetsize() > 0;
  img::ImageFormat made = format == "jpg"   ? img::ImageFormat::kJpeg
                          : format == "png" ? img::ImageFormat::kPng
                          : format == "gif" ? img::ImageFormat::kGif
                                            : img::ImageFormat::kUnknown;
  if (isWebp(toFormat) && !targetSize) made = img::ImageFormat::kWebp;
  if (toFormat == kAvifLossy && !targetSize) made = img::ImageFormat::kAvif;
  if (picture.width <= 0 || picture.height <= 0) {
    // A header the size reader could not take: the decode alone judges the result.
    constexpr int64_t kAnySide = 1 << 30;
    return img::ExpectedResult::Within(made, kAnySide, kAnySide);
  }
  if (!targetSize) return img::ExpectedResult::Exact(made, picture.width, picture.height);
  // A size search may scale down, and a resize to target dimensions may change the shape.
  int64_t width = picture.width, height = picture.height;
  if (option->targetwidth() > 0 && option->targetheight() > 0) {
    width = std::max(width, static_cast<int64_t>(option->targetwidth()));
    height = std::max(height, static_cast<int64_t>(option->targetheight()));
  }
  return img::ExpectedResult::Within(made, width, height);
}

// Runs the encoder for inputPath, which it reads where it is, into a scratch file of the plan
// beside outputPath; decodes the result whole; with a limit, a result that is not smaller than
// limit->below never moves (it would replace the original for nothing): its size goes to
// limit->resultSize and the error is ErrorCompressLarger. Otherwise the result reaches the disk,
// takes the original's permission bits (and its dates, when asked) and is committed; what it was
// then is in *result. The scratch file is gone on every way out. With ssim, the result's SSIM
// against inputPath goes there, or nothing when there is no figure (other dimensions, a picture
// either side that gives no luma); it never fails the compression.
Error compressFile(const std::string& binDir, const FilePlan& plan, const std::string& format,
                   const std::string& toFormat, const std::string& inputPath,
                   const std::string& outputPath, const Options& option,
                   const img::PictureSize& picture, SizeLimit* limit, const Placing& placing,
                   SeenFile* result, std::optional<double>* ssim = nullptr) {
  const std::string scratchPath =
      util::JoinPath(util::DirPath(outputPath), plan.Id() + util::Ext(inputPath)) + ".out";

  platform::log::Info("doCompress option: " + (option ? option->ShortDebugString() : "<nil>"));
  // The original's luma is decoded while the encoder runs, which leaves this thread waiting: the
  // figure then adds only the result's side to the compression's time. Not when a target size
  // may resize the result, which the figure would skip.
  std::future<std::pair<img::LumaPlane, Error>> originalLuma;
  if (ssim != nullptr && !(option && option->targetsize() > 0)) {
    try {
      originalLuma =
          std::async(std::launch::async, [inputPath] { return img::DecodeLuma(inputPath); });
    } catch (const std::system_error&) {
      // No thread to be had: the original is decoded after the encoder instead.
    }
  }
  Error err;
  try {
    err = encode(binDir, format, toFormat, inputPath, scratchPath, option);
  } catch (const std::exception& e) {  // the scratch file must still go
    err = Error::New(std::string("compression failed: ") + e.what());
  }
  auto dropScratch = [&scratchPath](Error err) {
    (void)util::RemoveFile(scratchPath);  // best effort: err is what matters
    return err;
  };
  if (err) {
    // A stopped or failing encoder may leave files of its own beside its output, named after it.
    plan.DeleteScratchFiles();
    return err;
  }
  // An encoder that exited 0 after a failed write leaves a short file: never let it replace
  // anything. The same decode keeps the result's luma for its quality figure.
  img::LumaPlane resultLuma;
  if (Error invalid =
          img::VerifyResult(scratchPath, expectedResult(format, toFormat, picture, option),
                            ssim != nullptr ? &resultLuma : nullptr)) {
    return dropScratch(invalid);
  }
  if (limit != nullptr) {
    auto [size, statErr] = util::FileSize(scratchPath);
    limit->resultSize = size;
    if (statErr || size >= limit->below) {
      limit->rejected = true;
      return dropScratch(statErr ? statErr : ErrorCompressLarger);
    }
  }
  // Only for a result that is kept: the original's decode is the figure's main cost.
  if (ssim != nullptr) {
    if (originalLuma.valid()) {
      auto [original, decodeErr] = originalLuma.get();
      if (!decodeErr) *ssim = img::SsimOfPlanes(original, resultLuma);
    } else {
      *ssim = img::SsimAgainstOriginal(inputPath, resultLuma);
    }
    resultLuma = img::LumaPlane();
  }
  if (placing.original != nullptr) {
    if (Error ownErr = MatchOwnership(scratchPath, *placing.original, placing.inPlace))
      return dropScratch(ownErr);
  }
  // Last of the changes to the scratch file, after every read of it but the stamp's (which leaves
  // the access time alone): what is looked at and stamped below is the file as it will stand.
  if (placing.dates != nullptr) {
    if (Error datesErr =
            util::SetFileTimes(scratchPath, placing.dates->access, placing.dates->modification))
      return dropScratch(datesErr);
  }
  // On the disk before it replaces anything: a power cut must not leave an empty file where the
  // photo was.
  if (Error syncErr = util::SyncToDisk(scratchPath, false)) return dropScratch(syncErr);
  auto [written, lookErr] = LookAt(scratchPath);
  if (lookErr) return dropScratch(lookErr);
  if (Error commitErr = placing.commit(scratchPath, written)) return dropScratch(commitErr);
  if (Error syncErr = util::SyncToDisk(util::DirPath(outputPath), true)) {
    platform::log::Warn("cannot sync the result's folder",
                        {{"path", outputPath}, {"err", syncErr.Text()}});
  }
  *result = written;
  return Error();
}

// A file opened for its work: what its content is (the open file) and what its path holds (the
// same file, or a link to it), which every later step checks the path against; and its dates
// before anything of this work read it.
struct Opened {
  SeenFile content;
  SeenFile atPath;
  FileDates dates;
  Error err;
};

Opened lookAtOpened(const platform::UniqueFd& file, const std::string& path) {
  auto [opened, statErr] = util::IdentityOf(file, path);
  if (statErr) return {{}, {}, {}, statErr};
  const SeenFile content = SeenFile::Of(opened);
  auto [atPath, lookErr] = LookAt(path);
  if (lookErr) return {{}, {}, {}, lookErr};
  // Replaced between the open and the look: not the file opened.
  if (atPath.kind == S_IFREG && (atPath.inode != content.inode || atPath.device != content.device))
    return {{}, {}, {}, ErrorFileChanged};
  return {content, atPath, FileDates::Of(opened), Error()};
}

// The source of a compression as it stood when the work began, after the claim on its files:
// opened before anything may wait on it (an encoder would hang on a FIFO for ever), what it was
// then (every later step checks the path against that), its format and its declared size.
struct CompressionSource {
  platform::UniqueFd file;
  Opened opened;
  std::string format;  // "" until it is known
  img::PictureSize picture;
};

// Opens path for a compression into toFormat ("" keeps its own) and learns what the compression
// needs of it, refusing before any plan, backup or encoder what cannot be compressed: anything but
// a regular file, a format no encoder here takes, a GIF to AVIF (the AVIF encoder reads no GIF,
// and a still picture would lose its animation), a picture too large to compress.
Error openSource(const std::string& path, std::string_view toFormat, CompressionSource& source) {
  auto [file, openErr] = util::OpenRegularFile(path);
  if (openErr) return openErr;
  source.file = std::move(file);
  source.opened = lookAtOpened(source.file, path);
  if (source.opened.err) return source.opened.err;
  auto [format, err] = img::DetectFileFormat(path);
  source.format = format;
  if (err) return err;
  if (!isCompressible(format)) return ErrorFormatNotSupported;
  if (toFormat == kAvifLossy && format == "gif") return ErrorFormatNotSupported;
  auto [picture, sizeErr] = img::ReadPictureSize(path);
  if (sizeErr == img::ErrPictureTooLarge) return sizeErr;
  source.picture = picture;  // another fault of the header is left to the encoder and the check
  return Error();
}

// Whether a result written to outputPath would land among the service's own files.
bool insideCache(const std::string& cacheDir, const std::string& outputPath) {
  auto real = [](const std::string& path) {
    auto [resolved, err] = util::RealPath(path);
    return err ? util::AbsoluteCleanPath(path) : resolved;
  };
  const std::string dir = real(util::DirPath(util::AbsoluteCleanPath(outputPath)));
  if (!cacheDir.empty()) return util::IsWithin(dir, real(cacheDir));
  // No cache folder named: the service's folders sit in the working directory.
  for (const char* own : {"backup", "thumbnail", "plans"}) {
    if (util::IsWithin(dir, real(own))) return true;
  }
  return false;
}

}  // namespace

std::string OutputPathOf(const std::string& path, const Options& option) {
  return outputPathFor(path, orEmpty(option));
}

bool ReplacesOriginal(const std::string& path, const Options& option) {
  return isReplacingFor(path, orEmpty(option));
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
    // As a compression within this run would have left it.
    const std::string result = replaced.resultPath.empty() ? Path : replaced.resultPath;
    fields_.IsCompressed = true;
    fields_.CompressedSize = replaced.compressedSize;
    fields_.backupPath = replaced.backupPath;
    fields_.placement.outputPath = result;
    fields_.placement.replacing = true;
    fields_.placement.differentFormat = result != Path;
    if (auto [seen, err] = LookAt(result); !err) fields_.placement.result = seen;
    if (StampRecord stamp; ReadResultStamp(replaced.backupPath, stamp))
      fields_.placement.resultHash = stamp.stamp.hash;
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
  next.Ssim = fields_.Ssim;
  next.BackupPath = fields_.backupPath;
  next.Option = fields_.option;
  next.OriginalImagePath = originalImagePath();
  next.CompressedImagePath = compressedImagePath();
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

std::string TaskImage::originalImagePath() const {
  if (!fields_.IsCompressed) return Path;
  return fields_.placement.replacing ? fields_.backupPath : Path;
}

std::string TaskImage::compressedImagePath() const {
  return fields_.IsCompressed ? fields_.placement.outputPath : std::string();
}

std::string TaskImage::backupDir() const { return util::JoinPath(dirs_.CacheDir, "backup"); }

std::string TaskImage::thumbnailFilePath() const {
  return util::JoinPath(util::JoinPath(dirs_.CacheDir, "thumbnail"), cacheFileName(Path));
}

bool TaskImage::isOurResult(const std::string& path) const {
  auto [now, err] = util::LinkIdentityOf(path);
  return !err && fields_.placement.result.Matches(now);
}

// The check of a result's content against its stamp, where it has one.
ContentCheck hashCheck(std::optional<uint64_t> hash) {
  if (!hash) return nullptr;
  return [hash](const std::string& path) {
    auto [stamp, err] = StampOf(path);
    return !err && stamp.hash == *hash;
  };
}

Error TaskImage::restoreFromBackup() {
  const Placement& placement = fields_.placement;
  const std::string backup = fields_.backupPath;
  FilePlanRecord record{PlanKind::kRestore,
                        Path,
                        placement.differentFormat ? placement.outputPath : std::string(),
                        backup,
                        false,
                        {util::DirPath(Path)}};
  auto [plan, planErr] = FilePlan::Open(dirs_.CacheDir, std::move(record));
  if (planErr) return planErr;
  const std::string copy = util::JoinPath(util::DirPath(Path), plan->Id() + ".tmp");
  if (Error err = util::CopyToDisk(backup, copy)) return err;
  // The original goes back only in place of the very result this record wrote, or at the name its
  // WebP result freed if nobody filled it since.
  Error err = placement.differentFormat
                  ? PlaceIfFree(copy, Path)
                  : SwapChecked(copy, Path, placement.result, hashCheck(placement.resultHash));
  if (err) {
    (void)util::RemoveFile(copy);  // best effort: a scratch name the plan settles
    return err;
  }
  publishOriginalAt(Path);  // before the backup, its other copy, goes
  if (Error syncErr = util::SyncToDisk(util::DirPath(Path), true)) {
    platform::log::Warn("cannot sync the restored original's folder",
                        {{"path", Path}, {"err", syncErr.Text()}});
  }
  if (placement.differentFormat) {
    if (Error removeErr = RemoveChecked(placement.outputPath, placement.result)) {
      platform::log::Info("restore: the result was changed since; kept",
                          {{"path", placement.outputPath}});
    }
  }
  if (Error removeErr = RemoveBackup(backup)) {
    platform::log::Warn("cannot delete a restored backup",
                        {{"backup", backup}, {"err", removeErr.Text()}});
  }
  fields_.backupPath.clear();
  return Error();
}

Error TaskImage::Restore() {
  platform::MutexLock lock(mu_);
  if (!fields_.IsCompressed) return ErrorNotCompressed;
  const Placement& placement = fields_.placement;
  ClaimedPaths claim{Path, placement.outputPath};
  if (placement.replacing && !fields_.backupPath.empty()) {
    if (Error err = restoreFromBackup()) {
      // The backup is now the only copy of the original: keep pointing at it and keep the result.
      platform::log::Error(err == ErrorFileChanged
                               ? "restore: the file at the original's path changed since its "
                                 "compression; kept it and the backup"
                               : "cannot restore the original from its backup",
                           {{"path", Path}, {"backup", fields_.backupPath}, {"err", err.Text()}});
      return err;
    }
  } else if (!placement.replacing) {
    if (Error err = RemoveChecked(placement.outputPath, placement.result)) {
      platform::log::Info("restore: the result was replaced since; kept",
                          {{"path", placement.outputPath}});
    }
  }
  fields_.IsCompressed = false;
  fields_.CompressedSize = 0;
  fields_.Ssim.reset();
  fields_.placement = Placement();
  publish();
  return Error();
}

std::pair<std::string, Error> TaskImage::ThumbnailImagePath() {
  if (std::string made = Snapshot().ThumbnailPath; !made.empty()) return {made, Error()};
  platform::MutexLock lock(thumbnailMu_);
  if (thumbnailRetired_) return {std::string(), ErrorRemoved};
  // Another request may have made it while this one waited.
  if (std::string made = Snapshot().ThumbnailPath; !made.empty()) return {made, Error()};
  Error err = makeThumbnailFile();
  return {Snapshot().ThumbnailPath, err};
}

Error TaskImage::makeThumbnailFile() {
  auto [original, openErr] = OpenOriginal();
  if (openErr) return openErr;
  // Read through the open descriptor: a compression may move the original's name meanwhile.
  const std::string originalPath = "/proc/self/fd/" + std::to_string(original.Get());
  // A header that cannot be read, or one beyond every limit, is refused by MakeThumbnail at once:
  // no lane to wait in.
  std::optional<ThumbnailLanes::Pass> pass;
  if (auto [picture, sizeErr] = img::ReadPictureSize(originalPath); !sizeErr)
    pass.emplace(SharedThumbnailLanes().Enter(ThumbnailCostOf(picture.Pixels())));
  auto [thumbnail, err] = img::MakeThumbnail(originalPath);
  pass.reset();  // the rest holds a 120-pixel picture at most
  if (err) return err;
  auto [png, encodeErr] = img::PNGImageToBytes(thumbnail);
  if (encodeErr) return encodeErr;
  const std::string target = thumbnailFilePath();
  if (Error dirErr = util::MkdirAllPrivate(util::DirPath(target))) return dirErr;
  if (Error writeErr = util::WriteFilePrivate(target, png)) return writeErr;
  platform::MutexLock lock(snapshotMu_);
  snapshot_.ThumbnailPath = target;
  return Error();
}

void TaskImage::Retire() {
  platform::MutexLock lock(mu_);
  fields_.removed = true;
}

void TaskImage::RemoveCacheFiles() {
  {
    platform::MutexLock lock(mu_);
    fields_.removed = true;
    const bool originalReplaced = fields_.IsCompressed && fields_.placement.replacing;
    if (!fields_.backupPath.empty() && !originalReplaced) {
      (void)RemoveBackup(fields_.backupPath);  // best effort: the original is at its path
      fields_.backupPath.clear();
    }
    publish();
  }
  // Under the record's thumbnail lock, so a thumbnail being made now cannot name its file after
  // this, and none is made later.
  platform::MutexLock lock(thumbnailMu_);
  thumbnailRetired_ = true;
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
  return compressLocked(option, nullptr);
}

Error TaskImage::Compress(const Options& option, const OutputGuard& guard) {
  platform::MutexLock lock(mu_);
  return compressLocked(option, guard);
}

Error TaskImage::abandon(Error err) {
  if (!fields_.backupPath.empty()) {
    (void)RemoveBackup(fields_.backupPath);  // best effort: the original never moved
    fields_.backupPath.clear();
  }
  publish();
  return err;
}

Error TaskImage::compressLocked(const Options& option, const OutputGuard& guard) {
  if (fields_.removed) return ErrorRemoved;
  if (fields_.IsCompressed) return ErrorAlreadyCompressed;
  const CompressOptions& options = orEmpty(option);
  // A .webp or .avif file must hold that format, and no encoder here aims one at a size: refused
  // before anything.
  if (options.targetsize() > 0 && convertsFormat(options.format())) return ErrorFormatNotSupported;
  const std::string outputPath = outputPathFor(Path, options);
  if (insideCache(dirs_.CacheDir, outputPath)) return ErrorOutputInCache;
  // From here no other operation of the service changes these files.
  ClaimedPaths claim{Path, outputPath};
  CompressionSource source;
  if (Error err = openSource(Path, options.format(), source)) return err;
  const platform::UniqueFd& original = source.file;
  const Opened& opened = source.opened;
  const SeenFile& content = opened.content;
  const SeenFile& seen = opened.atPath;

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
  // Back up before replacing: the original must survive whatever follows. Copied from the file
  // looked at, which must still be that file afterwards: a copy torn by an edit is no backup.
  if (replacing) {
    auto [backup, backupErr] = MakeBackup(backupDir(), Path, original, plan->Id() + ".tmp");
    if (backupErr) return backupErr;
    fields_.backupPath = backup;
    publish();
    if (Error recordErr = plan->RecordBackup(backup, true)) return abandon(recordErr);
    if (auto [now, statErr] = util::IdentityOf(original, Path); statErr || !content.Matches(now))
      return abandon(ErrorFileChanged);
  }
  const std::string backup = fields_.backupPath;
  // How the result takes its place. The stamp is on the disk before, so a later run knows that
  // file for the result it is; readers of the original turn to the backup before its name goes.
  Placing placing{&content, replacing, nullptr, options.keep_dates() ? &opened.dates : nullptr};
  if (overwritesOriginal) {
    placing.commit = [this, &backup, &seen](const std::string& scratch, const SeenFile&) {
      auto [stamp, stampErr] = StampOf(scratch);
      if (stampErr) return stampErr;
      if (Error err = WriteResultStamp(backup, stamp, Path, Path)) return err;
      publishOriginalAt(backup);
      if (Error err = SwapChecked(scratch, Path, seen)) {
        publishOriginalAt(Path);
        return err;
      }
      return Error();
    };
  } else if (replacing) {
    // In another format beside the original, which then goes.
    placing.commit = [this, &backup, &seen, &outputPath, &guard](const std::string& scratch,
                                                                 const SeenFile& result) {
      auto [stamp, stampErr] = StampOf(scratch);
      if (stampErr) return stampErr;
      if (Error err = WriteResultStamp(backup, stamp, Path, outputPath)) return err;
      if (!StillSeen(Path, seen)) return ErrorFileChanged;
      if (guard) {
        if (Error err = guard(outputPath)) return err;
      }
      publishOriginalAt(backup);
      if (Error err = util::RenameFile(scratch, outputPath)) {
        publishOriginalAt(Path);
        return err;
      }
      if (Error err = RemoveChecked(Path, seen)) {
        // The user saved the original at the last moment: it stays, and our result goes.
        (void)RemoveChecked(outputPath, result);
        publishOriginalAt(Path);
        return err;
      }
      return Error();
    };
  } else {
    placing.commit = moveElsewhere(outputPath, guard);
  }
  SizeLimit limit{content.size};
  SeenFile result;
  std::optional<double> ssim;
  Error compressErr =
      compressFile(dirs_.BinDir, *plan, source.format, options.format(), Path, outputPath, option,
                   source.picture, replacing ? &limit : nullptr, placing, &result, &ssim);
  if (limit.rejected && compressErr == ErrorCompressLarger)
    fields_.CompressedSize = limit.resultSize;
  if (compressErr) return abandon(compressErr);
  platform::log::PrintLine("ti.OutputPath()) " + outputPath);
  fields_.CompressedSize = result.size;
  // Only a result written elsewhere gets here unmeasured; it stays, as the caller may want it.
  if (!replacing && result.size >= OriginalSize) return abandon(ErrorCompressLarger);
  fields_.IsCompressed = true;
  fields_.Ssim = ssim;
  fields_.placement =
      Placement{outputPath, replacing, replacing && !overwritesOriginal, result, std::nullopt};
  if (replacing) {
    if (StampRecord stamp; ReadResultStamp(backup, stamp))
      fields_.placement.resultHash = stamp.stamp.hash;
  }
  publish();
  return Error();
}

// ---------------------------------------------------------------------------------------------
// The driver

std::string CompressSyncOutputPath(const std::string& path, const Options& option) {
  return util::JoinPath(orEmpty(option).output_dir(), util::BaseName(path));
}

CompressSyncResult CompressSync(const Dirs& dirs, const std::string& path, const Options& option,
                                const OutputGuard& guard) {
  CompressSyncResult result;
  auto failed = [&result](Error err) {
    result.err = std::move(err);
    return result;
  };
  const std::string outputPath = CompressSyncOutputPath(path, option);
  const std::string input = util::AbsoluteCleanPath(path),
                    output = util::AbsoluteCleanPath(outputPath);
  if (insideCache(dirs.CacheDir, output)) return failed(ErrorOutputInCache);
  // As a worker: no other operation of the service changes these files meanwhile.
  ClaimedPaths claim{input, output};
  // In its own format: the conversion a record's compression makes is not for this one.
  CompressionSource source;
  Error openErr = openSource(input, "", source);
  result.format = source.format;
  if (openErr) return failed(openErr);
  const Opened& opened = source.opened;
  const SeenFile& content = opened.content;
  const SeenFile& seen = opened.atPath;
  result.outputPath = outputPath;
  auto [plan, planErr] = FilePlan::Open(
      dirs.CacheDir,
      FilePlanRecord{PlanKind::kCompress, input, output, "", false, {util::DirPath(output)}});
  if (planErr) return failed(planErr);
  // Replacing the file itself has no way back, so only a smaller result may do it, and only in
  // place of the very file it was made from.
  const bool replacesInput = input == output || util::IsSameFile(input, output);
  Placing placing{&content, replacesInput, nullptr,
                  orEmpty(option).keep_dates() ? &opened.dates : nullptr};
  if (replacesInput) {
    placing.commit = [&input, &seen](const std::string& scratch, const SeenFile&) {
      return SwapChecked(scratch, input, seen);
    };
  } else {
    placing.commit = moveElsewhere(output, guard);
  }
  SizeLimit limit{content.size};
  SeenFile written;
  if (Error compressErr =
          compressFile(dirs.BinDir, *plan, source.format, "", input, output, option, source.picture,
                       replacesInput ? &limit : nullptr, placing, &written)) {
    return failed(compressErr);
  }
  result.compressedSize = written.size;
  return result;
}

}  // namespace task
