#include "platform/line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace platform {

LineWriter::LineWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {}

LineWriter::~LineWriter() {
  std::thread thread;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  changed_.NotifyAll();
  if (thread.joinable()) thread.join();
}

void LineWriter::Push(std::string_view line) {
  bool queued;
  {
    MutexLock lock(mutex_);
    queued = enqueue(line);
  }
  if (!queued) {
    std::string whole(line);
    whole.push_back('\n');
    writeAll(whole);
    return;
  }
  changed_.NotifyAll();
}

bool LineWriter::enqueue(std::string_view line) {
  if (!thread_.joinable() && !threadFailed_) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      threadFailed_ = true;  // no thread to spare: the caller writes on its own thread
    }
  }
  if (threadFailed_) return false;
  if (queue_.size() >= capacity_) {
    ++droppedUnreported_;
    ++droppedTotal_;
    return true;
  }
  // The one line over capacity: the record must say where lines went missing.
  reportDrops();
  queue_.emplace_back(line);
  return true;
}

void LineWriter::reportDrops() {
  if (droppedUnreported_ == 0) return;
  queue_.push_back("[log] " + std::to_string(droppedUnreported_) + " lines dropped");
  droppedUnreported_ = 0;
}

bool LineWriter::Drain(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  while (!queue_.empty() || writing_) {
    if (!changed_.WaitUntil(mutex_, deadline)) return queue_.empty() && !writing_;
  }
  return true;
}

std::uint64_t LineWriter::Dropped() const {
  MutexLock lock(mutex_);
  return droppedTotal_;
}

void LineWriter::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone or the descriptor closed: the lines are lost
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LineWriter::run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && queue_.empty()) changed_.Wait(mutex_);
    if (queue_.empty()) return;  // stopping with nothing left
    // One write for everything queued: a slow reader costs one system call per batch.
    std::string batch;
    while (!queue_.empty()) {
      batch.append(queue_.front()).push_back('\n');
      queue_.pop_front();
    }
    writing_ = true;
    {
      MutexUnlock unlocked(mutex_);
      changed_.NotifyAll();  // room in the queue again
      writeAll(batch);
    }
    writing_ = false;
    // Caught up with no newer line to carry the notice: it closes the record for now. Every line
    // still queued was taken before the drops, so the order holds.
    reportDrops();
    changed_.NotifyAll();
  }
}

}  // namespace platform
