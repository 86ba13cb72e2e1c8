#include "platform/thread_annotations.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

// A flag another thread sets under the lock; the waiter re-checks it around CondVar::Wait.
struct Flag {
  Mutex mu;  // a leaf lock
  CondVar changed;
  bool set GUARDED_BY(mu) = false;
};

// Whether another thread could take mu just now (and let it go again).
bool freeForOthers(Mutex& mu) {
  return std::async(std::launch::async,
                    [&mu]() NO_THREAD_SAFETY_ANALYSIS {
                      if (!mu.TryLock()) return false;
                      mu.Unlock();
                      return true;
                    })
      .get();
}

TEST(MutexUnlock, LetsOthersInForTheScopeAndHoldsAgainAfter) {
  Mutex mu;
  MutexLock lock(mu);
  {
    MutexUnlock unlocked(mu);
    // Another thread takes and releases the lock while this scope lasts.
    std::async(std::launch::async, [&] { MutexLock other(mu); }).get();
  }
  EXPECT_FALSE(freeForOthers(mu)) << "the lock must be held again once the scope ends";
}

TEST(CondVar, WaitReturnsHoldingTheLockOnceNotified) {
  Flag flag;
  std::thread setter([&] {
    MutexLock lock(flag.mu);
    flag.set = true;
    flag.changed.NotifyAll();
  });
  {
    MutexLock lock(flag.mu);
    while (!flag.set) flag.changed.Wait(flag.mu);
    // Wait hands the lock back held.
    EXPECT_FALSE(freeForOthers(flag.mu));
  }
  setter.join();
}

TEST(CondVar, WaitUntilTellsATimeoutFromAWakeUp) {
  Flag flag;
  MutexLock lock(flag.mu);
  EXPECT_FALSE(flag.changed.WaitUntil(flag.mu, std::chrono::steady_clock::now() + 10ms));
  // The notifier needs the lock, so it can only notify while this thread waits.
  std::thread notifier([&] {
    MutexLock other(flag.mu);
    flag.set = true;
    flag.changed.NotifyAll();
  });
  EXPECT_TRUE(flag.changed.WaitUntil(flag.mu, std::chrono::steady_clock::now() + 60s));
  {
    MutexUnlock unlocked(flag.mu);  // a wake-up may come before the notifier had the lock
    notifier.join();
  }
  EXPECT_TRUE(flag.set);
}

}  // namespace
}  // namespace platform
