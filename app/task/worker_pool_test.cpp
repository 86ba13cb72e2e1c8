/*
 * Checks the pool's slot rules through its public calls: Stop ends a blocked Acquire and refuses
 * later ones, WaitIdle with a deadline reports a job that still holds its slot, and a pool asked
 * for 0 slots still has one that can be taken again after Release or a finished job.
 */
#include "app/task/worker_pool.h"

#include <chrono>
#include <future>
#include <optional>

#include <gtest/gtest.h>

namespace task {
namespace {

TEST(WorkerPool, StopEndsAWaitForASlotAndWaitIdleWaitsForTheRunningJob) {
  WorkerPool pool(1);
  ASSERT_TRUE(pool.Acquire());
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  // The job blocks on the shared future, so it keeps the pool's only slot until finish.set_value
  // below.
  pool.Run([finished] { finished.wait(); });

  // The only slot is taken: the wait ends only through Stop.
  std::future<bool> waiting = std::async(std::launch::async, [&pool] { return pool.Acquire(); });
  pool.Stop();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(pool.Acquire());

  // A deadline of now lets WaitUntil time out at once while taken_ is still 1, so WaitIdle returns
  // false.
  EXPECT_FALSE(pool.WaitIdle(std::chrono::steady_clock::now())) << "the job still holds its slot";
  finish.set_value();
  EXPECT_TRUE(pool.WaitIdle(std::nullopt));
}

TEST(WorkerPool, ASlotGivenBackServesTheNextJob) {
  WorkerPool pool(0);  // one slot all the same
  ASSERT_TRUE(pool.Acquire());
  pool.Release();
  ASSERT_TRUE(pool.Acquire());
  std::promise<int> ran;
  pool.Run([&ran] { ran.set_value(7); });
  EXPECT_EQ(ran.get_future().get(), 7);
  EXPECT_TRUE(pool.WaitIdle(std::nullopt));
  ASSERT_TRUE(pool.Acquire());
  pool.Release();
}

}  // namespace
}  // namespace task
