#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "platform/thread_annotations.h"

namespace platform {

// Writes whole lines to a descriptor from a thread of its own, so that a reader that is slow,
// stuck or gone never holds up the thread that has something to say. At most `capacity` lines
// wait; beyond that new lines are dropped, and once there is room again a line
// "[log] N lines dropped" takes their place, so the record stays in order and says what it lost.
// Write errors (EPIPE from a vanished reader, a closed descriptor) cost the lines, nothing more.
// Safe for any number of threads.
class LineWriter {
 public:
  LineWriter(int fd, std::size_t capacity);
  // Writes what is queued, then ends. Waits for the descriptor to take it: destroy a writer only
  // once its reader reads again or is gone (the process's own writer is never destroyed).
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line` (without its newline); never blocks on the descriptor.
  void Push(std::string_view line) EXCLUDES(mutex_);
  // Waits until every queued line has been written, or `timeout` has passed; true when written.
  bool Drain(std::chrono::milliseconds timeout) EXCLUDES(mutex_);
  // Lines dropped so far because the queue was full.
  std::uint64_t Dropped() const EXCLUDES(mutex_);

 private:
  // Queues line for the thread (started here the first time); false when no thread could be
  // started, so the caller writes the line itself.
  bool enqueue(std::string_view line) REQUIRES(mutex_);
  // Queues the notice of the lines dropped since the last one, if any.
  void reportDrops() REQUIRES(mutex_);
  void run() EXCLUDES(mutex_);
  void writeAll(std::string_view bytes);

  const int fd_;
  const std::size_t capacity_;
  // A leaf lock, never held while writing to fd_ (a stuck reader must not hold up Push).
  mutable Mutex mutex_;
  CondVar changed_;  // the queue or writing_ changed, or stopping_ was set
  std::deque<std::string> queue_ GUARDED_BY(mutex_);
  std::uint64_t droppedUnreported_ GUARDED_BY(mutex_) = 0;
  std::uint64_t droppedTotal_ GUARDED_BY(mutex_) = 0;
  bool writing_ GUARDED_BY(mutex_) = false;  // the thread holds lines taken from the queue
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool threadFailed_ GUARDED_BY(mutex_) = false;
  // Started by the first Push; joined by the destructor, when no Push can come any more.
  std::thread thread_ GUARDED_BY(mutex_);
};

}  // namespace platform
