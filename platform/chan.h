#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "platform/thread_annotations.h"

namespace platform {

// An unbuffered channel: Send hands one value to one receiver and returns only once a receiver
// has taken it. Any number of senders and receivers may use it concurrently; values from one
// sender arrive in the order sent.
//
// A folder scan hands over one value per file, so a hand-off must not cost a thread switch. A
// receiver that is already waiting is given the value directly and the sender goes on at once; only
// a sender that finds nobody waiting has to wait itself. A waiting side first watches for its
// partner for a few microseconds, and is woken through the kernel only when it has gone to sleep.
template <typename T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until a receiver takes the value (true) or the channel is closed first (false; the
  // value is dropped).
  bool Send(T value) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (closed_) return false;
    if (!receivers_.empty()) {
      Waiter* receiver = receivers_.front();
      receivers_.pop_front();
      receiver->value.emplace(std::move(value));
      complete(*receiver);
      return true;
    }
    Waiter self;
    self.value.emplace(std::move(value));
    senders_.push_back(&self);
    if (await(self)) return true;
    senders_.erase(std::find(senders_.begin(), senders_.end(), &self));
    return false;
  }

  // Blocks until a sender hands over a value; nullopt once the channel is closed and no sender
  // is left waiting.
  std::optional<T> Receive() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!senders_.empty()) {
      Waiter* sender = senders_.front();
      senders_.pop_front();
      std::optional<T> value(std::move(sender->value));
      complete(*sender);
      return value;
    }
    if (closed_) return std::nullopt;
    Waiter self;
    receivers_.push_back(&self);
    if (await(self)) return std::move(self.value);
    receivers_.erase(std::find(receivers_.begin(), receivers_.end(), &self));
    return std::nullopt;
  }

  // Wakes every blocked sender and receiver: a receiver returns nullopt, and a sender whose value
  // no receiver took in the meantime returns false. Closing twice is harmless.
  void Close() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    closed_ = true;
    closedFlag_.store(true, std::memory_order_release);
    for (Waiter* sender : senders_) wakeIfSleeping(*sender);
    for (Waiter* receiver : receivers_) wakeIfSleeping(*receiver);
  }

 private:
  // One blocked Send or Receive, on its own stack. value is the sender's offer, or where the
  // receiver is given its value. value and sleeping are guarded by the channel's mutex_ (which
  // the analysis cannot name from here: only the channel's REQUIRES(mutex_) helpers touch them
  // while the waiter is listed).
  struct Waiter {
    std::optional<T> value;
    std::atomic<bool> done{false};
    bool sleeping = false;
    CondVar wake;
  };

  // Called by the partner. A waiter that is not asleep may see done and return (destroying it)
  // at once, so done is the last thing touched unless it sleeps, and a sleeper cannot return
  // before mutex_ is released.
  void complete(Waiter& waiter) REQUIRES(mutex_) {
    bool asleep = waiter.sleeping;
    waiter.done.store(true, std::memory_order_release);
    if (asleep) waiter.wake.NotifyOne();
  }
  void wakeIfSleeping(Waiter& waiter) REQUIRES(mutex_) {
    if (waiter.sleeping) waiter.wake.NotifyOne();
  }

  // Waits, with mutex_ held on entry and on return, until the partner completes self (true) or
  // the channel is closed first (false). Watches without the lock for a while before sleeping.
  bool await(Waiter& self) REQUIRES(mutex_) {
    {
      MutexUnlock unlocked(mutex_);
      awaitBriefly([&] {
        return self.done.load(std::memory_order_acquire) ||
               closedFlag_.load(std::memory_order_acquire);
      });
    }
    if (!self.done.load(std::memory_order_relaxed) && !closed_) {
      self.sleeping = true;
      while (!self.done.load(std::memory_order_relaxed) && !closed_) self.wake.Wait(mutex_);
    }
    return self.done.load(std::memory_order_relaxed);
  }

  // Polls done() for a few microseconds, the usual time a busy partner needs to come round.
  // Yields rather than burns the core, since the partner may be waiting for this very core.
  template <typename Done>
  static void awaitBriefly(Done done) {
    constexpr int kQuickPolls = 64;
    constexpr auto kPatience = std::chrono::microseconds(50);
    for (int i = 0; i < kQuickPolls; ++i) {
      if (done()) return;
      relax();
    }
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (!done() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  }

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // A leaf lock: nothing else is taken while it is held. Also guards each listed waiter's
  // sleeping and value.
  Mutex mutex_;
  // At most one of the two lists is non-empty: a waiting sender is taken by the next receiver,
  // a waiting receiver by the next sender. Oldest first.
  std::deque<Waiter*> senders_ GUARDED_BY(mutex_);
  std::deque<Waiter*> receivers_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> closedFlag_{false};  // closed_, for the watching phase outside the lock
};

}  // namespace platform
