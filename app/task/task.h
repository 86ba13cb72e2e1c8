#pragma once
// The record of one registered image and the compression driver that moves, replaces, backs up
// and restores the user's files. The one promise above all others: an original is never deleted
// or overwritten unless a complete backup of it exists, and every way out of a compression (an
// error, a crash, kill -9) leaves the original at its path, at its temporary name beside it, or
// in the backup folder.
//
// Locks, in the order they may be taken (never the other way round):
//   manager's registry lock -> thumbnailLock -> TaskImage::mu_ -> queue's lock
//   TaskImage::snapshotMu_ is innermost: held only to copy fields, never while taking another.
//   A compression then claims its input and output paths in a process-wide set (task.cpp) and
//   waits while another compression holds either of them; the set's own lock is a leaf, and
//   the holder it waits for never needs a lock the waiter holds.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/task/errors.h"
#include "app/web/rpcpb/rpc.pb.h"
#include "platform/errors.h"
#include "platform/thread_annotations.h"

namespace task {

// The options of one compression request (output_dir, format, targetSize, targetWidth,
// targetHeight), shared read-only by every record the request queued. Null counts as empty.
using Options = std::shared_ptr<const CompressOptions>;

// The directories a record works with, fixed when the manager creates it: the record keeps its
// own copy, so no call needs them passed in and no reader depends on process-wide settings.
struct Dirs {
  std::string BinDir;    // the external encoders
  std::string CacheDir;  // holds "backup" and "thumbnail"; empty means the working directory
};

// One thumbnail is made at a time in the whole process; taken before any record's lock.
extern platform::Mutex thumbnailLock;

// A consistent copy of a record's mutable fields and the paths that follow from them, taken at
// one instant. Readers in other units (HTTP routes, progress messages) use this: it never waits
// behind a compression, which holds the record's lock for minutes.
struct TaskImageSnapshot {
  bool IsCompressed = false;
  int64_t CompressedSize = 0;  // size of the last result written; 0 after Restore
  std::string BackupPath;      // empty when there is no backup
  std::string ThumbnailPath;   // empty until a thumbnail has been made
  Options Option;              // options of the latest request; null before the first
  // Where the untouched original can be read now, and the finished result ("" when not
  // compressed). Both follow the placement of the compression that succeeded, not later options.
  std::string OriginalImagePath;
  std::string CompressedImagePath;
};

// URL-safe, padded Base64 of the full path: the name of the path's backup and thumbnail files.
std::string cacheFileName(std::string_view path);

// The record of one registered image. ID, Path and OriginalSize never change and may be read
// without a lock; everything else sits behind the record's lock, which Compress holds for the
// whole compression. Shared between the manager, its workers and the HTTP routes through
// std::shared_ptr; a record outlives its registration while someone still works on it.
class TaskImage {
 public:
  TaskImage(uint64_t id, std::string path, int64_t originalSize, Dirs dirs);
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  const uint64_t ID;
  const std::string Path;
  const int64_t OriginalSize;  // at registration; never updated

  // The record's lock.
  void Lock() ACQUIRE(mu_) { mu_.Lock(); }
  void Unlock() RELEASE(mu_) { mu_.Unlock(); }

  // Never waits for the record's lock.
  TaskImageSnapshot Snapshot() const EXCLUDES(snapshotMu_);

  // --- Operations that take the record's lock themselves (waiting for a compression under way).

  // Attaches the options of a new request. A compressed record keeps where its result lives.
  void SetOption(Options option) EXCLUDES(mu_);

  // Compresses the record with its options and carries out the file plan:
  //   replacing (no output_dir, or output_dir is the image's own folder, also under another
  //     name such as a link): back the original up into CacheDir/backup first (keeping its
  //     permission bits), then replace it (WebP: write Path + ".webp" and delete Path); a failed
  //     backup stops the compression with the backup's error;
  //   elsewhere: write output_dir/<base name>[.webp], original untouched, no backup.
  // A result not smaller than the original is rejected with ErrorCompressLarger before it could
  // replace the original, and the backup is dropped. An encoder failure keeps the backup.
  // ALREADY_COMPRESSED for a compressed record (its placement does not move).
  // Errors: the task error values, the file system's and the encoders' own.
  Error Compress() EXCLUDES(mu_, thumbnailLock, snapshotMu_);

  // Undoes a finished compression: puts the backup back at the original's path (one rename, the
  // original's permission bits) and deletes it, and the ".webp" result of an in-place
  // conversion; or deletes a result written elsewhere. errorNotCompressed when there is nothing
  // to undo. When the backup cannot be copied back, that error is returned and the record stays
  // compressed with its backup, so nothing is deleted and Restore can be tried again.
  Error Restore() EXCLUDES(mu_, thumbnailLock, snapshotMu_);

  // The PNG thumbnail in CacheDir/thumbnail, made from OriginalImagePath() on first request
  // (under thumbnailLock, so it waits for a compression of this record under way).
  std::pair<std::string, Error> ThumbnailImagePath() EXCLUDES(mu_, thumbnailLock, snapshotMu_);

  // The manager's clean-up on Remove: deletes the backup and thumbnail files (errors ignored)
  // and forgets them. The result and the image file are not touched.
  void RemoveCacheFiles() EXCLUDES(mu_, snapshotMu_);

  // --- Plain computations; the caller holds the record's lock.

  // Where the next compression writes: output_dir joined with the base name of Path (or Path
  // itself), with ".webp" appended for the two WebP formats.
  std::string OutputPath() const REQUIRES(mu_);
  bool isReplacing() const REQUIRES(mu_);
  bool isReplacingWithDifferentFormat() const REQUIRES(mu_);
  std::string OriginalImagePath() const REQUIRES(mu_);
  std::string CompressedImagePath() const REQUIRES(mu_);

  Error backup() REQUIRES(mu_) EXCLUDES(snapshotMu_);
  Error unbackup() REQUIRES(mu_) EXCLUDES(snapshotMu_);
  Error initThumbnailPath() EXCLUDES(mu_, snapshotMu_);

 private:
  // Where a succeeded compression put its files; Restore and the paths use this rather than
  // options attached later, so the service only ever deletes files its own compression wrote.
  struct Placement {
    std::string outputPath;
    bool replacing = false;
    bool differentFormat = false;  // in-place WebP: the original was deleted, the result is beside
  };

  // The mutable fields, written only with mu_ held.
  struct Fields {
    bool IsCompressed = false;
    int64_t CompressedSize = 0;
    std::string backupPath;
    std::string thumbnailPath;
    Options option;
    Placement placement;  // meaningful while IsCompressed
  };

  std::string backupFilePath() const;
  std::string thumbnailFilePath() const;
  Error compressLocked() REQUIRES(mu_) EXCLUDES(snapshotMu_);
  // Copies the fields into snapshot_; called after every change.
  void publish() REQUIRES(mu_) EXCLUDES(snapshotMu_);

  const Dirs dirs_;

  // The record's lock: guards fields_ and is held for a whole compression. After the manager's
  // lock and thumbnailLock, before the queue's lock.
  mutable platform::Mutex mu_ ACQUIRED_AFTER(thumbnailLock);
  Fields fields_ GUARDED_BY(mu_);

  // Guards snapshot_ only; innermost of all locks, held just long enough to copy.
  mutable platform::Mutex snapshotMu_ ACQUIRED_AFTER(mu_);
  TaskImageSnapshot snapshot_ GUARDED_BY(snapshotMu_);
};

// Compresses inputPath to outputPath with the encoder for the source format (detected by the
// caller: "jpg", "png" or "gif"), toFormat ("" keeps the format; "webp_lossy", "webp_lossless"
// convert) or, when option->targetsize() > 0, the target-size search. The input is moved to a
// fresh UUID name beside itself while the encoder runs and moved back afterwards on every way
// out; the result is written beside outputPath and reaches it by one atomic rename. When the
// input cannot be moved back, that is the error and nothing is moved over outputPath.
// Takes no lock; callers coordinate on their paths (Compress and CompressSync do).
Error doCompress(const std::string& binDir, const std::string& format, const std::string& toFormat,
                 const std::string& inputPath, const std::string& outputPath,
                 const Options& option);

struct CompressSyncResult {
  int64_t compressedSize = 0;
  std::string outputPath;  // output_dir joined with path's base name (relative when no output_dir)
  std::string format;      // the detected source format
  Error err;
};

// Compresses one unregistered file in its own format (target size honoured, WebP ignored), with
// no backup and no size check. Runs on the caller's thread beside the workers: while a worker or
// another CompressSync compresses the same file, it waits for that one to finish first, so the
// two never both move it.
CompressSyncResult CompressSync(const std::string& binDir, const std::string& path,
                                const Options& option);

}  // namespace task
