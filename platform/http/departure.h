#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fd.h"

namespace platform::http {

// Watches many connections for their client's departure (a hang-up or reset) on one thread, so a
// waiting stream costs its connection's thread alone. Pipelined bytes are not a departure.
class DepartureWatch {
 public:
  DepartureWatch() = default;
  ~DepartureWatch();
  DepartureWatch(const DepartureWatch&) = delete;
  DepartureWatch& operator=(const DepartureWatch&) = delete;

  // Calls `gone` once, on the watching thread, when the peer of socket `fd` leaves. Returns the
  // watch's id, or 0 when no watch could be set up (no thread or descriptor to spare): the caller
  // then learns of the departure only from failed writes. The first watch starts the thread.
  std::uint64_t Watch(int fd, std::function<void()> gone);
  // Ends a watch before its socket closes. Once it returns, `gone` is not running and never will.
  void Unwatch(std::uint64_t id);

 private:
  struct Entry {
    int fd;
    std::function<void()> gone;
  };
  bool startLocked();
  void run();

  std::mutex mutex_;  // guards everything below; never held while a `gone` runs
  std::condition_variable dispatchDone_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t nextId_ = 1;
  std::uint64_t dispatching_ = 0;  // id whose `gone` runs now, 0 for none
  UniqueFd epoll_;
  UniqueFd wake_;  // an eventfd that ends the thread
  std::thread thread_;
  bool startFailed_ = false;
};

}  // namespace platform::http
