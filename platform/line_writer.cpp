#include "platform/line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace platform {

LineWriter::LineWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {}

LineWriter::~LineWriter() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LineWriter::Push(std::string_view line) {
  {
    std::scoped_lock lock(mutex_);
    if (!thread_.joinable() && !threadFailed_) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        threadFailed_ = true;  // no thread to spare: write on the caller's thread below
      }
    }
    if (!threadFailed_) {
      if (queue_.size() >= capacity_) {
        ++droppedUnreported_;
        ++droppedTotal_;
        return;
      }
      if (droppedUnreported_ > 0) {
        // The one line over capacity: the record must say where lines went missing.
        queue_.push_back("[log] " + std::to_string(droppedUnreported_) + " lines dropped");
        droppedUnreported_ = 0;
      }
      queue_.emplace_back(line);
    }
  }
  if (threadFailed_) {
    std::string whole(line);
    whole.push_back('\n');
    writeAll(whole);
    return;
  }
  changed_.notify_all();
}

bool LineWriter::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
}

std::uint64_t LineWriter::Dropped() const {
  std::scoped_lock lock(mutex_);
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
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    // One write for everything queued: a slow reader costs one system call per batch.
    std::string batch;
    while (!queue_.empty()) {
      batch.append(queue_.front()).push_back('\n');
      queue_.pop_front();
    }
    writing_ = true;
    lock.unlock();
    changed_.notify_all();  // room in the queue again
    writeAll(batch);
    lock.lock();
    writing_ = false;
    if (droppedUnreported_ > 0) {
      // Caught up with no newer line to carry the notice: it closes the record for now. Every
      // line still queued was taken before the drops, so the order holds.
      queue_.push_back("[log] " + std::to_string(droppedUnreported_) + " lines dropped");
      droppedUnreported_ = 0;
    }
    changed_.notify_all();
  }
}

}  // namespace platform
