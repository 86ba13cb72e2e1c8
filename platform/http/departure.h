#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "platform/fd.h"
#include "platform/thread_annotations.h"

namespace platform::http {

// Watches many connections for their client's departure (a hang-up or reset), and keeps many
// deadlines, on one thread: a waiting stream or a call with a time limit costs its connection's
// thread alone. Pipelined bytes are not a departure.
class DepartureWatch {
 public:
  using Clock = std::chrono::steady_clock;

  DepartureWatch() = default;
  ~DepartureWatch() EXCLUDES(mutex_);
  DepartureWatch(const DepartureWatch&) = delete;
  DepartureWatch& operator=(const DepartureWatch&) = delete;

  // Calls `gone` once, on the watching thread, when the peer of socket `fd` leaves. Returns the
  // watch's id, or 0 when no watch could be set up (no thread or descriptor to spare): the caller
  // then learns of the departure only from failed writes. The first watch starts the thread.
  std::uint64_t Watch(int fd, std::function<void()> gone) EXCLUDES(mutex_);
  // Calls `due` once, on the watching thread, at `when` (at once when it has passed). Returns
  // the watch's id, or 0 when no watch could be set up: the caller then has no deadline.
  std::uint64_t WakeAt(Clock::time_point when, std::function<void()> due) EXCLUDES(mutex_);
  // Ends a watch of either kind. Once it returns, its callback is not running and never will.
  // Never call it from a callback of the same watch for the same id: it would wait for itself.
  void Unwatch(std::uint64_t id) EXCLUDES(mutex_);

 private:
  struct Entry {
    int fd = -1;                 // the socket watched, -1 for a deadline
    Clock::time_point when;      // the deadline, for fd -1
    std::function<void()> call;  // emptied once it ran
  };
  bool startLocked() REQUIRES(mutex_);
  void run() EXCLUDES(mutex_);
  // Wakes the thread so it sees a new earliest deadline or the end.
  void wakeLocked() REQUIRES(mutex_);
  // Milliseconds until the earliest deadline, rounded up; -1 for none.
  int waitMsLocked() const REQUIRES(mutex_);
  // Runs the callback of `id` unless it was unwatched or has run already.
  void dispatch(std::uint64_t id) EXCLUDES(mutex_);

  // Guards everything below; never held while a callback runs, so callbacks may take locks of
  // their own (and Watch or WakeAt again).
  Mutex mutex_;
  std::condition_variable_any dispatchDone_;
  std::map<std::uint64_t, Entry> entries_ GUARDED_BY(mutex_);
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_ GUARDED_BY(mutex_);
  std::uint64_t nextId_ GUARDED_BY(mutex_) = 1;
  std::uint64_t dispatching_ GUARDED_BY(mutex_) = 0;  // id whose callback runs now, 0 for none
  bool stopping_ GUARDED_BY(mutex_) = false;
  UniqueFd epoll_ GUARDED_BY(mutex_);
  UniqueFd wake_ GUARDED_BY(mutex_);  // an eventfd: a new earliest deadline, or the end
  std::thread thread_ GUARDED_BY(mutex_);
  bool startFailed_ GUARDED_BY(mutex_) = false;
};

// A watch for contexts built without a server (handlers called directly, as in tests); it lives
// as long as the process.
DepartureWatch& ProcessDepartureWatch();

}  // namespace platform::http
