#include "platform/http/departure.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "platform/log.h"

namespace platform::http {

namespace {
// The id that marks the wake-up descriptor in epoll's events; watch ids start at 1.
constexpr std::uint64_t kWakeId = 0;
}  // namespace

DepartureWatch::~DepartureWatch() {
  std::thread thread;
  {
    MutexLock lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    wakeLocked();
    thread = std::move(thread_);
  }
  thread.join();
}

bool DepartureWatch::startLocked() {
  if (thread_.joinable()) return true;
  if (startFailed_) return false;
  epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.u64 = kWakeId;
  if (!epoll_ || !wake_ || ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &wakeEvent) != 0) {
    startFailed_ = true;
    log::Warn("http: cannot watch for departing clients", {{"error", std::strerror(errno)}});
    return false;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    // Tried once only: a process out of threads must not pay for a retry on every stream.
    startFailed_ = true;
    log::Warn("http: cannot watch for departing clients", {{"error", e.what()}});
    return false;
  }
  return true;
}

void DepartureWatch::wakeLocked() {
  std::uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);  // a full counter already wakes the thread
}

int DepartureWatch::waitMsLocked() const {
  if (deadlines_.empty()) return -1;
  const auto left = deadlines_.begin()->first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: waking a little early would only spin until the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::uint64_t DepartureWatch::Watch(int fd, std::function<void()> gone) {
  MutexLock lock(mutex_);
  if (!startLocked()) return 0;
  const std::uint64_t id = nextId_++;
  epoll_event event{};
  // One-shot: a hang-up stays readable, and one report is all a watch wants.
  event.events = EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  entries_.emplace(id, Entry{fd, {}, std::move(gone)});
  return id;
}

std::uint64_t DepartureWatch::WakeAt(Clock::time_point when, std::function<void()> due) {
  MutexLock lock(mutex_);
  if (!startLocked()) return 0;
  const std::uint64_t id = nextId_++;
  const bool earliest = deadlines_.empty() || when < deadlines_.begin()->first;
  entries_.emplace(id, Entry{-1, when, std::move(due)});
  deadlines_.emplace(when, id);
  if (earliest) wakeLocked();  // the thread sleeps until the former earliest
  return id;
}

void DepartureWatch::Unwatch(std::uint64_t id) {
  MutexLock lock(mutex_);
  while (dispatching_ == id) dispatchDone_.wait(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.fd >= 0) {
    (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, it->second.fd, nullptr);  // the fd is still open
  } else {
    deadlines_.erase({it->second.when, id});
  }
  entries_.erase(it);
}

void DepartureWatch::dispatch(std::uint64_t id) {
  std::function<void()> call;
  {
    MutexLock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.call) return;  // unwatched meanwhile
    call = std::move(it->second.call);                     // once only
    it->second.call = nullptr;
    dispatching_ = id;
  }
  call();  // outside the lock: it may run stop callbacks that take locks of their own
  {
    MutexLock lock(mutex_);
    dispatching_ = 0;
  }
  dispatchDone_.notify_all();
}

void DepartureWatch::run() {
  int epollFd;
  int wakeFd;
  {
    MutexLock lock(mutex_);
    epollFd = epoll_.Get();  // both stay open until the thread has been joined
    wakeFd = wake_.Get();
  }
  epoll_event events[64];
  for (;;) {
    int waitMs;
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      waitMs = waitMsLocked();
    }
    const int n = ::epoll_wait(epollFd, events, 64, waitMs);
    if (n < 0 && errno != EINTR) {
      log::Error("http: departure watch stopped", {{"error", std::strerror(errno)}});
      return;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        std::uint64_t count;
        (void)!::read(wakeFd, &count, sizeof count);  // resets the counter
        continue;
      }
      dispatch(id);
    }
    for (;;) {
      std::uint64_t due;
      {
        MutexLock lock(mutex_);
        if (stopping_) return;
        if (deadlines_.empty() || deadlines_.begin()->first > Clock::now()) break;
        due = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
      }
      dispatch(due);
    }
  }
}

DepartureWatch& ProcessDepartureWatch() {
  // Never destroyed: a context may still wait on it while the process exits.
  static DepartureWatch* watch = new DepartureWatch;
  return *watch;
}

}  // namespace platform::http
