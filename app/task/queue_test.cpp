#include "app/task/queue.h"

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/task/task.h"

namespace task {
namespace {

using namespace std::chrono_literals;

std::vector<std::shared_ptr<TaskImage>> records(int count) {
  std::vector<std::shared_ptr<TaskImage>> made;
  for (int i = 1; i <= count; ++i)
    made.push_back(
        std::make_shared<TaskImage>(i, "/pictures/" + std::to_string(i) + ".jpg", 1, Dirs{}));
  return made;
}

// The queue compares records by identity: a record with the same fields is another record.
TEST(ImageQueue, KeepsOrderAndHoldsEachRecordOnce) {
  auto r = records(4);
  auto twin = std::make_shared<TaskImage>(r[0]->ID, r[0]->Path, 1, Dirs{});
  ImageQueue queue;
  for (int i : {0, 1, 2, 0, 1}) queue.Append(r[i]);
  queue.Append(twin);
  EXPECT_EQ(queue.Length(), 4u);
  EXPECT_EQ(queue.IndexOf(r[0].get()), 0);
  EXPECT_EQ(queue.IndexOf(twin.get()), 3);
  EXPECT_EQ(queue.IndexOf(r[3].get()), -1);

  queue.Remove(r[1].get());
  queue.Remove(r[3].get());  // not waiting: nothing happens
  EXPECT_EQ(queue.IndexOf(r[2].get()), 1);
  EXPECT_EQ(queue.Pop(), r[0]);
  queue.Append(r[0]);  // popped, so it may wait again, at the end
  EXPECT_EQ(queue.Pop(), r[2]);
  EXPECT_EQ(queue.Pop(), twin);
  EXPECT_EQ(queue.Pop(), r[0]);
  EXPECT_EQ(queue.Pop(), nullptr);
  EXPECT_EQ(queue.Length(), 0u);
}

TEST(ImageQueue, WaitPopWakesForAnAppendAndEndsWithClose) {
  auto r = records(1);
  ImageQueue queue;
  auto popped = std::async(std::launch::async, [&] { return queue.WaitPop(); });
  EXPECT_EQ(popped.wait_for(50ms), std::future_status::timeout);
  queue.Append(r[0]);
  EXPECT_EQ(popped.get(), r[0]);

  auto ended = std::async(std::launch::async, [&] { return queue.WaitPop(); });
  queue.Close();
  EXPECT_EQ(ended.get(), nullptr);
  queue.Append(r[0]);  // a closed queue takes nothing
  EXPECT_EQ(queue.Length(), 0u);
}

}  // namespace
}  // namespace task
