#pragma once
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

// An unbuffered channel: Send hands one value to one receiver and returns only once it has been
// taken. Any number of senders and receivers may use it concurrently.
template <typename T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until a receiver takes the value (true) or the channel is closed first (false; the
  // value is dropped).
  bool Send(T value) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    Pending pending{std::move(value)};
    senders_.push_back(&pending);
    changed_.notify_all();
    changed_.wait(lock, [&] { return pending.taken || closed_; });
    if (pending.taken) return true;
    senders_.erase(std::find(senders_.begin(), senders_.end(), &pending));
    return false;
  }

  // Blocks until a sender offers a value; nullopt once the channel is closed and no sender is
  // left waiting.
  std::optional<T> Receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !senders_.empty() || closed_; });
    if (senders_.empty()) return std::nullopt;
    Pending* pending = senders_.front();
    senders_.pop_front();
    std::optional<T> value(std::move(pending->value));
    pending->taken = true;
    changed_.notify_all();
    return value;
  }

  // Wakes every blocked sender and receiver. Closing twice is harmless.
  void Close() {
    std::scoped_lock lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  // Lives on the stack of a blocked Send.
  struct Pending {
    T value;
    bool taken = false;
  };

  std::mutex mutex_;  // guards senders_, closed_ and each Pending::taken
  std::condition_variable changed_;
  std::deque<Pending*> senders_;
  bool closed_ = false;
};

}  // namespace platform
