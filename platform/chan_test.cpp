/*
 * Tests the unbuffered channel's blocking send, close waking both sides, exactly-once delivery
 * from many producers, and per-sender order. It also checks that a close amid hand-offs neither
 * loses nor duplicates a value.
 */
#include "platform/chan.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread_annotations.h"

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
  // The pause gives a Send that did not block time to finish, so sent still being false afterwards
  // shows the sender is waiting for a receiver.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "an unbuffered send must not complete before a receive";
  auto got = ch.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  // Two channels, because on one channel the blocked sender would simply hand its value to a
  // waiting receiver and neither would stay blocked until close.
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
  // Receive after close returns nullopt at once because no sender is left waiting.
  EXPECT_FALSE(senders.Receive().has_value());
  receivers.Close();  // twice is harmless
}

// Two threads that receive until the channel is closed and drained; Join gives all they got.
class TwoReceivers {
 public:
  // Both threads start receiving in the initializer list; members are built in declaration order,
  // so ch_, mutex_ and got_ exist before either drain runs.
  explicit TwoReceivers(Chan<int>& ch)
      : ch_(ch), first_([this] { drain(); }), second_([this] { drain(); }) {}
  std::multiset<int> Join() EXCLUDES(mutex_) {
    first_.join();
    second_.join();
    platform::MutexLock lock(mutex_);
    return got_;
  }

 private:
  void drain() EXCLUDES(mutex_) {
    while (auto v = ch_.Receive()) {
      platform::MutexLock lock(mutex_);
      got_.insert(*v);
    }
  }
  Chan<int>& ch_;
  platform::Mutex mutex_;  // a leaf lock
  std::multiset<int> got_ GUARDED_BY(mutex_);
  std::thread first_, second_;
};

TEST(Chan, ManyProducersEveryValueDeliveredOnce) {
  constexpr int kProducers = 8, kPerProducer = 500;
  Chan<int> ch;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&ch, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
    });
  }
  TwoReceivers receivers(ch);
  for (auto& t : threads) t.join();
  // Closing only after every producer has joined means every Send has already returned true, so no
  // value is dropped.
  ch.Close();
  std::multiset<int> got = receivers.Join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kProducers * kPerProducer));
  int expected = 0;
  // Values run from 0 to 3999 (8 producers × 500), so the sorted multiset must be exactly that
  // sequence with no gap or repeat.
  for (int v : got) EXPECT_EQ(v, expected++);
}

// Close lands while values are changing hands with both sides arriving first in turn: a Send
// that reported success was received exactly once, and a failed one was not received at all.
TEST(Chan, CloseAmidHandOffsLosesAndDuplicatesNothing) {
  for (int round = 0; round < 20; ++round) {
    Chan<int> ch;
    constexpr int kProducers = 3;
    std::vector<std::vector<int>> delivered(kProducers);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0;; ++i) {
          if (!ch.Send(p * 1000000 + i)) return;
          delivered[p].push_back(p * 1000000 + i);
        }
      });
    }
    TwoReceivers receivers(ch);
    // Sleeps 0, 200, 400, 600 or 800 microseconds, varying how far the hand-offs have got when
    // Close lands.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    ch.Close();
    for (auto& t : threads) t.join();
    std::multiset<int> received = receivers.Join();
    std::multiset<int> sent;
    for (const auto& values : delivered) sent.insert(values.begin(), values.end());
    EXPECT_EQ(received, sent) << "round " << round;
  }
}

TEST(Chan, ValuesFromOneSenderArriveInOrder) {
  Chan<int> ch;
  std::thread sender([&] {
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  });
  int expected = 0;
  while (auto v = ch.Receive()) EXPECT_EQ(*v, expected++);
  sender.join();
  EXPECT_EQ(expected, 2000);
}

}  // namespace
