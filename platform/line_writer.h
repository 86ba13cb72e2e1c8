#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
  void Push(std::string_view line);
  // Waits until every queued line has been written, or `timeout` has passed; true when written.
  bool Drain(std::chrono::milliseconds timeout);
  // Lines dropped so far because the queue was full.
  std::uint64_t Dropped() const;

 private:
  void run();
  void writeAll(std::string_view bytes);

  const int fd_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards everything below; never held while writing to fd_
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::uint64_t droppedUnreported_ = 0;
  std::uint64_t droppedTotal_ = 0;
  bool writing_ = false;  // the thread holds lines taken from the queue
  bool stopping_ = false;
  bool threadFailed_ = false;
  std::thread thread_;  // started by the first Push
};

}  // namespace platform
