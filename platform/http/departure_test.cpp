#include "platform/http/departure.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = DepartureWatch::Clock;

// What the callbacks of a watch did, in the order they ran.
struct Calls {
  void Add(const std::string& name) {
    {
      std::scoped_lock lock(mutex);
      names.push_back(name);
    }
    changed.notify_all();
  }
  // Waits, bounded only to detect a hang, until `count` callbacks have run.
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return names.size() >= count; });
    return names;
  }
  std::mutex mutex;  // guards names
  std::condition_variable changed;
  std::vector<std::string> names;
};

TEST(DepartureWatch, DeadlinesRunOnceInTimeOrderAndUnwatchedOnesNever) {
  DepartureWatch watch;
  Calls calls;
  const auto now = Clock::now();
  // The later deadline comes first: the watch must wake for the earlier one added after it.
  const std::uint64_t late = watch.WakeAt(now + 400ms, [&] { calls.Add("late"); });
  const std::uint64_t early = watch.WakeAt(now + 50ms, [&] { calls.Add("early"); });
  const std::uint64_t dropped = watch.WakeAt(now + 100ms, [&] { calls.Add("dropped"); });
  const std::uint64_t past = watch.WakeAt(now - 1s, [&] { calls.Add("past"); });
  for (std::uint64_t id : {late, early, dropped, past}) ASSERT_NE(id, 0u);
  watch.Unwatch(dropped);

  // "dropped" was due before "late": had it run, it would show up ahead of it.
  EXPECT_EQ(calls.WaitFor(3), (std::vector<std::string>{"past", "early", "late"}));
  for (std::uint64_t id : {late, early, past}) watch.Unwatch(id);  // after running: harmless
  EXPECT_EQ(calls.WaitFor(3).size(), 3u);
}

TEST(DepartureWatch, UnwatchWaitsForARunningCallback) {
  DepartureWatch watch;
  std::mutex mutex;  // guards the two flags
  std::condition_variable changed;
  bool started = false;
  bool finished = false;
  const std::uint64_t id = watch.WakeAt(Clock::now(), [&] {
    {
      std::scoped_lock lock(mutex);
      started = true;
    }
    changed.notify_all();
    std::this_thread::sleep_for(100ms);  // long enough for Unwatch to arrive while it runs
    std::scoped_lock lock(mutex);
    finished = true;
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return started; }));
  }
  watch.Unwatch(id);
  std::scoped_lock lock(mutex);
  EXPECT_TRUE(finished) << "Unwatch returned while the callback still ran";
}

}  // namespace
}  // namespace platform::http
