#include "platform/chan.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using platform::Chan;

TEST(Chan, SendWaitsForItsReceiver) {
  Chan<std::unique_ptr<int>> ch;  // move-only values pass through
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(std::make_unique<int>(7)));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "an unbuffered send must not complete before a receive";
  auto got = ch.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> receivers, senders;
  std::thread r1([&] { EXPECT_FALSE(receivers.Receive().has_value()); });
  std::thread r2([&] { EXPECT_FALSE(receivers.Receive().has_value()); });
  std::thread s([&] { EXPECT_FALSE(senders.Send(1)); });
  std::this_thread::sleep_for(50ms);
  receivers.Close();
  senders.Close();
  r1.join();
  r2.join();
  s.join();
  // After close everything fails at once.
  EXPECT_FALSE(senders.Send(2));
  EXPECT_FALSE(senders.Receive().has_value());
  receivers.Close();  // twice is harmless
}

TEST(Chan, ManyProducersEveryValueDeliveredOnce) {
  constexpr int producers = 8, perProducer = 500;
  Chan<int> ch;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&ch, p] {
      for (int i = 0; i < perProducer; ++i) ASSERT_TRUE(ch.Send(p * perProducer + i));
    });
  }
  std::multiset<int> got;
  std::mutex gotMutex;
  auto consume = [&] {
    while (auto v = ch.Receive()) {
      std::scoped_lock lock(gotMutex);
      got.insert(*v);
    }
  };
  std::thread c1(consume), c2(consume);
  for (auto& t : threads) t.join();
  ch.Close();
  c1.join();
  c2.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(producers * perProducer));
  int expected = 0;
  for (int v : got) EXPECT_EQ(v, expected++);
}

}  // namespace
