#pragma once
// The record of one registered image and the compression driver that moves, replaces, backs up
// and restores the user's files. The one promise above all others: an original is never deleted
// or overwritten unless a complete backup of it exists, and every way out of a compression (an
// error, a crash, kill -9) leaves the original at its path or in the backup folder. Encoders read
// the original where it is; everything written beside it carries a scratch name of a file plan
// recorded in the cache folder (file_plan.h), which the next start settles after a crash.
//
// Locks, in the order they may be taken (never the other way round):
//   manager's registry lock -> TaskImage::mu_ -> queue's lock
//   TaskImage::thumbnailMu_ -> snapshotMu_, and -> the thumbnail lanes' lock (thumbnail_lanes.h),
//   with no other task lock: a thumbnail reads the original through the snapshot, so it never
//   waits for a compression, and only for thumbnails of pictures in its own lane.
//   TaskImage::snapshotMu_ is innermost: held only to copy fields, never while taking another.
//   The manager never holds its registry lock while it waits for a record's lock.
//   Every operation that changes a user's file (a compression, Restore, CompressSync) then claims
//   the files it touches, by their folder's identity and name, in a process-wide set
//   (path_claims.h) and waits while another holds any of them; the set's own lock is a leaf, and
//   the holder it waits for never needs a lock the waiter holds. Each change it then makes is a
//   checked swap (checked_swap.h): a file the user changed since the work began is left alone.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/rpcpb/rpc.pb.h"
#include "app/task/backup_store.h"
#include "app/task/checked_swap.h"
#include "app/task/errors.h"
#include "platform/errors.h"
#include "platform/fd.h"
#include "platform/thread_annotations.h"

namespace task {

// The options of one compression request (output_dir, format, targetSize, targetWidth,
// targetHeight, keep_dates), shared read-only by every record the request queued. Null counts as
// empty. format: "" keeps the source's format; "webp_lossy", "webp_lossless" and "avif_lossy"
// convert.
using Options = std::shared_ptr<const CompressOptions>;

// The directories a record works with, fixed when the manager creates it: the record keeps its
// own copy, so no call needs them passed in and no reader depends on process-wide settings.
struct Dirs {
  std::string BinDir;    // the external encoders
  std::string CacheDir;  // holds "backup" and "thumbnail"; empty means the working directory
};

// A consistent copy of a record's mutable fields and the paths that follow from them, taken at
// one instant. Readers in other units (HTTP routes, progress messages) use this: it never waits
// behind a compression, which holds the record's lock for minutes.
struct TaskImageSnapshot {
  bool IsCompressed = false;
  int64_t CompressedSize = 0;  // size of the last result written; 0 after Restore
  // The SSIM of the finished result against its original (1 is identical); none when not
  // compressed, or when the result was resized or either picture gave no luma.
  std::optional<double> Ssim;
  std::string BackupPath;     // empty when there is no backup
  std::string ThumbnailPath;  // empty until a thumbnail has been made
  Options Option;             // options of the latest request; null before the first
  // Where the untouched original can be read now, and the finished result ("" when not
  // compressed). Both follow the placement of the compression that succeeded, not later options.
  std::string OriginalImagePath;
  std::string CompressedImagePath;
};

// Where a compression with these options writes the result for the image at path: output_dir
// (made absolute) joined with the base name of path, or path itself, with ".webp" appended for the
// two WebP formats and ".avif" for AVIF.
std::string OutputPathOf(const std::string& path, const Options& option);

// Whether a compression of the image at path with these options replaces its original (backed up
// first): no output_dir, or output_dir names the image's own folder.
bool ReplacesOriginal(const std::string& path, const Options& option);

// A result that an earlier run of the service left in place of the original, or beside it in
// another format (resultPath, the original's path then free): the record of such a file starts out
// compressed, its original in backupPath.
struct ReplacedOriginal {
  std::string backupPath;
  int64_t compressedSize = 0;
  std::string resultPath;  // empty: the result stands at the record's own path
};

// Asked right before a result is moved to output: an error (ErrorOutputTaken) keeps it from
// replacing another registered image's original or result. Null asks nothing.
using OutputGuard = std::function<Error(const std::string& output)>;

// The record of one registered image. ID, Path and OriginalSize never change and may be read
// without a lock; everything else sits behind the record's lock, which Compress holds for the
// whole compression. Shared between the manager, its workers and the HTTP routes through
// std::shared_ptr; a record outlives its registration while someone still works on it.
class TaskImage {
 public:
  TaskImage(uint64_t id, std::string path, int64_t originalSize, Dirs dirs);
  TaskImage(uint64_t id, std::string path, int64_t originalSize, Dirs dirs,
            const ReplacedOriginal& replaced);
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  const uint64_t ID;
  const std::string Path;
  const int64_t OriginalSize;  // at registration; never updated

  // Never waits for the record's lock.
  TaskImageSnapshot Snapshot() const EXCLUDES(snapshotMu_);

  // Opens the untouched original for reading wherever its bytes are at this instant (its path, or
  // its backup once a result replaced it, also while a compression or a Restore moves files), so
  // a reader never gets the result instead. Refuses anything but a regular file without waiting
  // on it (a FIFO, a device). Never waits for the record's lock.
  std::pair<platform::UniqueFd, Error> OpenOriginal() const EXCLUDES(snapshotMu_);

  // --- Operations that take the record's lock themselves (waiting for a compression under way).

  // Attaches the options of a new request. A compressed record keeps where its result lives.
  void SetOption(Options option) EXCLUDES(mu_);

  // Compresses the record with its options (or with the given ones, which the record does not
  // keep) and carries out the file plan:
  //   replacing (no output_dir, or output_dir is the image's own folder, also under another
  //     name such as a link): back the original up into CacheDir/backup first (keeping its
  //     permission bits, never over another backup), then replace it (WebP or AVIF: write
  //     Path + ".webp" or ".avif" and delete Path); a failed backup stops the compression with the
  //     backup's error;
  //   elsewhere: write output_dir/<base name>[.webp|.avif], original untouched, no backup.
  // The encoders read the original at its own path; the result is written under a scratch name
  // of a recorded file plan, reaches the disk, and takes its place by one rename. A replacing
  // result that is not smaller than the original is rejected with ErrorCompressLarger before it
  // moves. On every failure the original is untouched and a backup made for it is dropped.
  // ALREADY_COMPRESSED for a compressed record (its placement does not move); FORMAT_NOT_SUPPORTED
  // for a target size with a WebP or AVIF format, which no encoder here can aim at, and for a GIF
  // to AVIF (its animation would be lost), both before any file is written.
  // With keep_dates every result takes the original's access and modification times as they were
  // when the work began, before it is stamped and placed.
  // Errors: the task error values, the file system's and the encoders' own.
  // The original is checked at every step against what it was when the compression began (after
  // the claim): a file the user saved, replaced or deleted meanwhile is never replaced or deleted;
  // the compression ends ErrorFileChanged, its result and backup dropped. Every result is decoded
  // whole first (img::ErrResultInvalid), takes the original's permission bits, and guard is asked
  // right before it moves; a kept result's SSIM against its original goes to the snapshot's Ssim
  // (CompressSync measures none). ErrorRemoved once RemoveCacheFiles ran; ErrorOutputInCache for an
  // output folder among the service's own.
  Error Compress() EXCLUDES(mu_, thumbnailMu_, snapshotMu_);
  Error Compress(const Options& option, const OutputGuard& guard = nullptr)
      EXCLUDES(mu_, thumbnailMu_, snapshotMu_);

  // Undoes a finished compression: puts the backup back at the original's path (one checked swap
  // with the result, the original's permission bits; a link the result replaced comes back as a
  // file) and deletes it, and the ".webp" or ".avif" result of an in-place conversion; or deletes a
  // result written elsewhere. A result is replaced or deleted only while it is still exactly the
  // file this record wrote (identity, size, time, the stamp's hash): a newer file the user put
  // there stays, and so does the backup, with ErrorFileChanged; a freed name the user filled again
  // is never written over. ErrorNotCompressed when there is nothing to undo. When the original
  // cannot be put back, that error is returned and the record stays compressed with its backup, so
  // nothing is deleted and Restore can be tried again.
  Error Restore() EXCLUDES(mu_, thumbnailMu_, snapshotMu_);

  // The PNG thumbnail in CacheDir/thumbnail, made from the original (OpenOriginal) on first
  // request, once however many ask at the same time, in the lane of SharedThumbnailLanes() its
  // picture's size decides. Never waits for a compression of this record. ErrorRemoved once
  // RemoveCacheFiles ran.
  std::pair<std::string, Error> ThumbnailImagePath() EXCLUDES(thumbnailMu_, snapshotMu_);

  // The manager's clean-up on Remove: waits for a compression or Restore under way, marks the
  // record removed (no compression starts for it after this), deletes the thumbnail, and the backup
  // unless it is the only copy of an original that a result replaced (it stays, with its stamp, so
  // that including the image again brings the record back as compressed). The result and the image
  // are not touched.
  void RemoveCacheFiles() EXCLUDES(mu_, thumbnailMu_, snapshotMu_);
  // Waits for a compression or Restore under way and marks the record removed, so that no
  // compression starts for it any more; touches no file.
  void Retire() EXCLUDES(mu_, snapshotMu_);

 private:
  // Where a succeeded compression put its files; Restore and the paths use this rather than
  // options attached later, so the service only ever deletes files its own compression wrote.
  struct Placement {
    std::string outputPath;
    bool replacing = false;
    bool differentFormat = false;  // in-place WebP or AVIF: the original was deleted, the result
                                   // is beside
    SeenFile result;               // the result as written, so Restore touches only that file
    std::optional<uint64_t> resultHash;  // its stamp's hash, where it has one
  };

  // The mutable fields, written only with mu_ held.
  struct Fields {
    bool IsCompressed = false;
    int64_t CompressedSize = 0;
    std::optional<double> Ssim;  // of the finished result; none while not compressed
    std::string backupPath;
    Options option;
    Placement placement;   // meaningful while IsCompressed
    bool removed = false;  // by the manager: no compression may start any more
  };

  std::string backupDir() const;
  std::string thumbnailFilePath() const;
  // Where the original's bytes are and where the result is ("" when not compressed), as the
  // snapshot publishes them.
  std::string originalImagePath() const REQUIRES(mu_);
  std::string compressedImagePath() const REQUIRES(mu_);
  // Makes the thumbnail file and publishes its path.
  Error makeThumbnailFile() REQUIRES(thumbnailMu_) EXCLUDES(snapshotMu_);
  Error compressLocked(const Options& option, const OutputGuard& guard) REQUIRES(mu_)
      EXCLUDES(snapshotMu_);
  // Ends a failed compression with err: its backup goes, since a failed compression never moved
  // the original, so the backup holds nothing the user could lose.
  Error abandon(Error err) REQUIRES(mu_) EXCLUDES(snapshotMu_);
  // Whether the file at path is still exactly the result this record wrote.
  bool isOurResult(const std::string& path) const REQUIRES(mu_);
  // Undoes an in-place compression (the original back at Path, or at the name the WebP result's
  // original freed) from the backup; the result goes. ErrorFileChanged when Path holds something
  // else than the result (or anything, for WebP).
  Error restoreFromBackup() REQUIRES(mu_) EXCLUDES(snapshotMu_);
  // Copies the fields into snapshot_; called after every change.
  void publish() REQUIRES(mu_) EXCLUDES(snapshotMu_);
  // Says where the original's bytes are before a rename moves them, ahead of the next publish:
  // OpenOriginal must never pick up a name that the result has just taken.
  void publishOriginalAt(const std::string& path) EXCLUDES(snapshotMu_);

  const Dirs dirs_;

  // The record's lock: guards fields_ and is held for a whole compression. After the manager's
  // lock, before the queue's lock.
  mutable platform::Mutex mu_;
  Fields fields_ GUARDED_BY(mu_);

  // The record's thumbnail lock: held while its thumbnail is made (waiting for a lane included),
  // so concurrent first requests make it once and RemoveCacheFiles cannot race the file being
  // named. Never held with mu_; before snapshotMu_ and the lanes' lock.
  mutable platform::Mutex thumbnailMu_;
  bool thumbnailRetired_ GUARDED_BY(thumbnailMu_) = false;  // by RemoveCacheFiles: none made after

  // Guards snapshot_ only; innermost of all locks, held just long enough to copy. The thumbnail's
  // path lives only here, written with thumbnailMu_ held too: thumbnails are made without the
  // record's lock.
  mutable platform::Mutex snapshotMu_ ACQUIRED_AFTER(mu_, thumbnailMu_);
  TaskImageSnapshot snapshot_ GUARDED_BY(snapshotMu_);
};

struct CompressSyncResult {
  int64_t compressedSize = 0;
  std::string outputPath;  // output_dir joined with path's base name (relative when no output_dir)
  std::string format;      // the detected source format
  Error err;
};

// Compresses one unregistered file in its own format (target size honoured, keep_dates too, a
// conversion format ignored), with no backup. A result that would replace the file itself must be
// smaller (else ErrorCompressLarger, file untouched); one written elsewhere is kept whatever its
// size. Runs on the caller's thread beside the workers: while a worker or another CompressSync
// compresses the same file, it waits for that one to finish first, so the two never write one path
// at once. Its scratch files are recorded in a file plan under dirs.CacheDir, as a worker's are.
// guard is asked right before the result moves, as for a worker.
CompressSyncResult CompressSync(const Dirs& dirs, const std::string& path, const Options& option,
                                const OutputGuard& guard = nullptr);

// Where CompressSync writes: output_dir joined with path's base name (relative when no output_dir).
std::string CompressSyncOutputPath(const std::string& path, const Options& option);

}  // namespace task
