#pragma once
// The registry of every image the user included, the waiting queue of those to compress and the
// loop that compresses them in the background, several at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/task/output_reservations.h"
#include "app/task/queue.h"
#include "app/task/record_registry.h"
#include "app/task/record_work.h"
#include "app/task/task.h"
#include "app/task/worker_pool.h"
#include "app/util/discovery.h"
#include "platform/chan.h"
#include "platform/errors.h"
#include "platform/thread_annotations.h"

namespace task {

// Identifiers issued so far in this process. A new record takes the value after an atomic
// increment, so the first is 1; identifiers are never reused, also not by another manager.
extern std::atomic<uint64_t> _uuid;

// Compressions that may run at once on a machine with that many logical processors: one fewer,
// so the server keeps a processor, but at least 1 (0, an unknown count, also gives 1).
int parallelism(unsigned logicalProcessors);

// What registering one found file needs, worked out before the registry lock is taken. A file
// that is not there (the original of a result beside it) has an empty FileId.
struct Registration {
  std::string path;
  FileId file;
  int64_t originalSize = 0;
  ReplacedOriginal replaced;
  std::string claimKey;  // ClaimKey(path)
};

// Owns every registered TaskImage and compresses queued ones on worker threads, at most
// `parallelism` at a time, reporting each through the three callbacks.
//
// Its parts: the registry of records with the file index and what is known of records at work
// (record_registry.h, record_work.h), all behind mutex_ so that they agree; the output
// reservations and claim-key owners (output_reservations.h); the waiting queue (queue.h); the
// worker pool (worker_pool.h).
//
// Locks, outermost first: mutex_, then a record's locks, then the queue's lock; the locks of the
// output reservations and claim-key owners and of the worker pool are leaves. mutex_ is held only
// for short steps on the registry: never while waiting for a record's lock (a compression holds
// that for minutes) nor across a scan, so every request naming another image answers at once.
// Nothing asks for mutex_ while holding a record's lock.
class taskManager {
 public:
  using Image = std::shared_ptr<TaskImage>;
  // Called on worker threads, concurrently for different records, outside every lock of the task
  // subsystem: receivers must be safe for concurrent calls.
  using ImageCallback = std::function<void(const Image&)>;
  using FailedCallback = std::function<void(const Image&, const Error&)>;

  // dirs is asked for the tool and cache directories each time records are created.
  taskManager(std::function<Dirs()> dirs, int parallelism);
  taskManager(Dirs dirs, int parallelism);
  // Stops the loop, drops the records still waiting and waits for running compressions, which
  // are let finish: unlike Shutdown it ends no encoder. The service's manager is never destroyed.
  ~taskManager();
  taskManager(const taskManager&) = delete;
  taskManager& operator=(const taskManager&) = delete;

  // Receives the base names of found image files, a batch at a time, outside every lock of the
  // manager. It may block: the walk then waits for it.
  using FoundNames = std::function<void(const std::vector<std::string>& names)>;

  // Scans paths (files or folders) for image files and registers the new ones, numbered in
  // ascending path order. The base name of every image file found, registered already or not, is
  // given to onFound (if set) as the walk goes. Returns the records created by this call.
  // The walk takes no lock of the manager; the files found are registered in short batches, each
  // under mutex_, so other operations are answered during a long Include: as the walk goes when it
  // finds them in path order (one root, or roots given in path order, none inside another), else
  // after it. Each batch checks the registry again: concurrent Includes of overlapping trees
  // register every file once.
  // Paths are registered clean and absolute, and one file (device and inode) once however it is
  // spelled: through "." or "..", doubled slashes, a relative path or a link. Only regular files
  // are registered (a link counts as the file it points to, with that file's size); the scratch
  // files of compressions under way never are. A file that a compression of an earlier run
  // replaced, and that is still exactly that result, starts as compressed in place, with the
  // original's size and its backup.
  std::vector<Image> Include(const FoundNames& onFound, const std::vector<std::string>& paths)
      EXCLUDES(mutex_);
  // As above, sending each name into chName (if given), which is never closed here.
  std::vector<Image> Include(platform::Chan<std::string>* chName,
                             const std::vector<std::string>& paths) EXCLUDES(mutex_);

  // The record registered under id, or null.
  Image GetImage(uint64_t id) EXCLUDES(mutex_);

  // Attaches options to each named record (every registered one when ids is empty, in the order
  // they were registered) and queues it. Unknown ids are skipped. A record being compressed keeps
  // its options until that ends, then takes the newest asked for and is queued again; this never
  // waits for it. A record already waiting keeps its place with the new options.
  void Compress(const std::vector<uint64_t>& ids, Options options) EXCLUDES(mutex_);

  // Takes each named record out of the queue and undoes its compression (waiting for one under way,
  // without holding up requests about other records). Unknown ids and records that are not
  // compressed are skipped silently. Returns the first failure to put an original back (the others
  // are still tried).
  Error Restore(const std::vector<uint64_t>& ids) EXCLUDES(mutex_);

  // Forgets each named record and deletes its thumbnail, and its backup unless that is the only
  // copy of an original a result replaced; the image and a compressed result stay. Queued work of
  // the record is cancelled (also a record the loop has taken but not started: it is never
  // started); a compression or Restore under way is waited for, so when this returns nothing of
  // the record's acts on its file any more. Requests about other records are answered meanwhile.
  void Remove(const std::vector<uint64_t>& ids) EXCLUDES(mutex_);

  // Stops taking work for good: the loop starts no further compression, every running encoder is
  // ended (its compression settles its files, the original untouched, and reports a failure),
  // and waits until the running compressions have ended or the deadline has passed. False when
  // some were still running then.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);

  // For a compression outside the queue (CompressSync) of input into output: ErrorOutputTaken when
  // output is another registered image's original or result, or the output of a compression under
  // way; writing over input itself is the caller's own business.
  Error CheckForeignOutput(const std::string& input, const std::string& output) EXCLUDES(mutex_);
  // The same check, asked again right before a result moves: for CompressSync (self 0) or the
  // record self. Takes only a leaf lock, so a compression may ask it holding its record's lock.
  OutputGuard GuardFor(uint64_t self);

  // Set before the first Compress (the RPC layer does so before it serves); do nothing by default.
  ImageCallback OnCompressStart = [](const Image&) {};
  ImageCallback OnCompressSuccess = [](const Image&) {};
  FailedCallback OnCompressFailed = [](const Image&, const Error&) {};

  // The records waiting for a compression slot; read-only for observers.
  const ImageQueue& WaitingQueue() const { return waitingQueue_; }

 private:
  // claimKey is ClaimKey(image->Path), worked out before the lock was taken.
  void registerImage(const Image& image, std::string claimKey) REQUIRES(mutex_);
  void unregister(const Image& image) REQUIRES(mutex_);
  // Queues image with options, or, while a worker compresses it, keeps them for when it ends.
  void queueImage(const Image& image, const Options& options) EXCLUDES(mutex_);
  // True when image needs no queueing now: removed, or under a worker's compression (options are
  // then kept for when it ends).
  bool deferIfBusy(const Image& image, const Options& options) REQUIRES(mutex_);
  // A worker's compression of image has ended: queues it again with options asked for meanwhile;
  // true when it was removed meanwhile, so its cache files are the worker's to delete.
  bool endInFlight(const Image& image) EXCLUDES(mutex_);
  // endInFlight, deleting the cache files of a record removed meanwhile; once per compression.
  void settleInFlight(const Image& image) EXCLUDES(mutex_);
  // Whether output is another registered image's original or result, or the output of another
  // compression under way; self (null for none) is the image that would write it.
  bool outputTaken(const std::string& output, const TaskImage* self) REQUIRES(mutex_);
  // Claims the output path that a compression of image with options would write, for as long as
  // the result stays; ErrorOutputTaken when it is another registered image's original or result.
  Error reserveOutput(const Image& image, const Options& options) EXCLUDES(mutex_);
  // After a compression attempt: keeps only the claim on the record's current result.
  void settleReservations(const Image& image) EXCLUDES(mutex_);
  // Gives up the record's output claims but the one on kept ("" keeps none).
  void releaseOutputs(uint64_t id, const std::string& kept) REQUIRES(mutex_);
  // One walk of roots, its files registered as they come when the walk finds them in path
  // order, else after it. False, with what was registered kept in newImages, when a Remove left a
  // record at work on one of them: the walk's view of those files is out of date.
  bool walkAndRegister(const std::vector<std::string>& roots, const FoundNames& announce,
                       std::vector<Image>& newImages) EXCLUDES(mutex_);
  // Waits until no removed record whose file is one of these (by claim key) still has work under
  // way; true when it had to wait.
  bool waitForRetiring(const std::vector<Registration>& found) EXCLUDES(mutex_);
  // Registers the new ones, in path order as given, in batches; false, with the rest left, when a
  // Remove since the walk left a record at work on one of them.
  bool registerFound(std::vector<Registration> found, std::vector<Image>& newImages)
      EXCLUDES(mutex_);

  // Takes no more work: the waiting records are dropped and the loop starts nothing further;
  // endEncoders also ends every running encoder of the process, for good. Then waits until the
  // running compressions have ended or the deadline (none: no limit) has passed; false when some
  // were still running then.
  bool stop(std::optional<std::chrono::steady_clock::time_point> deadline, bool endEncoders);
  // The compression loop: pops records and starts each in a worker slot.
  void ForeverDoCompress() EXCLUDES(mutex_);
  // Runs the worker step in the slot the loop took for image.
  void startWorker(Image image) EXCLUDES(mutex_);
  // The worker step: one compression with its log lines and callbacks.
  void doCompress(const Image& image) EXCLUDES(mutex_);

  const std::function<Dirs()> dirs_;

  // Outermost lock of the task subsystem: guards the registry and the indexes that must agree with
  // it, and runs the public operations one at a time.
  platform::Mutex mutex_;
  RecordRegistry registry_ GUARDED_BY(mutex_);
  FileIndex files_ GUARDED_BY(mutex_);
  InFlightRecords inFlight_ GUARDED_BY(mutex_);
  RetiringRecords retiring_ GUARDED_BY(mutex_);
  // Output paths claimed by registered records (a result, or a compression under way); changed
  // under mutex_, so that a claim and the registry agree.
  OutputReservations reservations_;

  // The claim keys of every registered original and claimed output, for the check right before
  // a result moves.
  ClaimKeyOwners owners_;

  ImageQueue waitingQueue_;  // has its own lock, since the loop pops without mutex_

  WorkerPool workers_;  // the compression slots, parallelism of them

  std::thread loop_;  // last, so it starts once everything above exists
};

}  // namespace task
