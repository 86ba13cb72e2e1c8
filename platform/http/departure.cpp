#include "platform/http/departure.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/log.h"

namespace platform::http {

namespace {
// The id that marks the wake-up descriptor in epoll's events; watch ids start at 1.
constexpr std::uint64_t kWakeId = 0;
}  // namespace

DepartureWatch::~DepartureWatch() {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);  // an eventfd write of 1 cannot fail here
  lock.unlock();
  thread_.join();
}

bool DepartureWatch::startLocked() {
  if (thread_.joinable()) return true;
  if (startFailed_) return false;
  epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  wake_.Reset(::eventfd(0, EFD_CLOEXEC));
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

std::uint64_t DepartureWatch::Watch(int fd, std::function<void()> gone) {
  std::scoped_lock lock(mutex_);
  if (!startLocked()) return 0;
  const std::uint64_t id = nextId_++;
  epoll_event event{};
  // One-shot: a hang-up stays readable, and one report is all a watch wants.
  event.events = EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  entries_.emplace(id, Entry{fd, std::move(gone)});
  return id;
}

void DepartureWatch::Unwatch(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  dispatchDone_.wait(lock, [&] { return dispatching_ != id; });
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, it->second.fd, nullptr);  // the fd is still open
  entries_.erase(it);
}

void DepartureWatch::run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_.Get(), events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == kWakeId) return;
      std::function<void()> gone;
      {
        std::scoped_lock lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || !it->second.gone) continue;  // unwatched meanwhile
        gone = std::move(it->second.gone);                       // once only
        dispatching_ = id;
      }
      gone();  // outside the lock: it may run stop callbacks that take locks of their own
      {
        std::scoped_lock lock(mutex_);
        dispatching_ = 0;
      }
      dispatchDone_.notify_all();
    }
  }
}

}  // namespace platform::http
