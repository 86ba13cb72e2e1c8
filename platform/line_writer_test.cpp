/*
 * Tests LineWriter against a pipe whose read end each test controls: a reader that starts late
 * loses lines but gets an ordered record that counts them, concurrent pushers with room for every
 * line get each line whole and in per-thread order, and a closed read end costs only the lines.
 * Each test closes the write end after Drain so that the reading thread sees EOF and can be
 * joined.
 */
#include "platform/line_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fd.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A pipe whose reading end the test controls.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
  // Everything written until the write end closes.
  std::string ReadAll() {
    std::string all;
    char buf[65536];
    // Returns only at EOF, which needs every write end closed, so a caller must reset `write`
    // before joining a thread blocked here.
    for (ssize_t n; (n = ::read(read.Get(), buf, sizeof buf)) > 0;) all.append(buf, n);
    return all;
  }
  UniqueFd read, write;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // The writer ends each line with a newline, so the final one leaves no empty entry.
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(LineWriter, AReaderThatStopsReadingCostsLinesInOrderAndSaysHowMany) {
  Pipe pipe;
  std::string got;
  std::uint64_t dropped = 0;
  {
    // Room for 10 lines while nobody reads: 5000 lines must lose some, and no Push may wait.
    LineWriter writer(pipe.write.Get(), 10);
    // No one reads yet, so the pipe fills and the queue of 10 overflows; this loop must still
    // finish without waiting.
    for (int i = 0; i < 5000; ++i) writer.Push(std::to_string(i) + std::string(100, '.'));
    std::thread reader([&] { got = pipe.ReadAll(); });
    ASSERT_TRUE(writer.Drain(20s));
    dropped = writer.Dropped();
    // Drain has returned, so nothing more is coming and closing here lets ReadAll return.
    pipe.write.Reset();
    reader.join();
  }
  std::vector<std::string> all = lines(got);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "0" + std::string(100, '.'));
  std::uint64_t reported = 0;
  long previous = -1;
  for (const std::string& line : all) {
    if (line.starts_with("[log] ")) {
      reported += std::stoull(line.substr(6));
      EXPECT_TRUE(line.ends_with(" lines dropped")) << line;
      continue;
    }
    long number = std::stol(line);
    // Strictly rising numbers show drops leave gaps but never reorder lines.
    EXPECT_GT(number, previous) << "out of order";
    previous = number;
  }
  EXPECT_GT(dropped, 0u);
  // Drain also waits for the notice run queues after its last batch, so every drop is counted.
  EXPECT_EQ(reported, dropped) << "every dropped line is counted in the record";
}

// Pushes from several threads at once, with room for every line: each arrives whole, once, and
// in the order its thread pushed it.
TEST(LineWriter, ConcurrentPushesKeepEachThreadsLinesWholeAndInOrder) {
  constexpr int kThreads = 4, kPerThread = 500;
  Pipe pipe;
  std::string got;
  // Reading from the start keeps the pipe from stalling the writer.
  std::thread reader([&] { got = pipe.ReadAll(); });
  {
    // Capacity equals the total pushed, so no line can be dropped.
    LineWriter writer(pipe.write.Get(), kThreads * kPerThread);
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
      pushers.emplace_back([&writer, t] {
        for (int i = 0; i < kPerThread; ++i) {
          writer.Push(std::to_string(t) + " " + std::to_string(i) + " " + std::string(50, 'x'));
        }
      });
    }
    for (auto& pusher : pushers) pusher.join();
    EXPECT_TRUE(writer.Drain(60s));
    EXPECT_EQ(writer.Dropped(), 0u);
  }
  pipe.write.Reset();
  reader.join();
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines(got)) {
    int thread = -1, number = -1;
    char tail[64] = {};
    // Width 63 leaves room for the terminator in `tail`.
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %63s", &thread, &number, tail), 3) << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    EXPECT_EQ(number, next[thread]++) << "thread " << thread;
    EXPECT_EQ(std::string(tail), std::string(50, 'x')) << line;
  }
  // Each thread's count reaching kPerThread rules out lost lines.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "thread " << t;
}

TEST(LineWriter, AVanishedReaderCostsTheLinesOnly) {
  Pipe pipe;
  pipe.read.Reset();  // writes now fail with EPIPE, once the signal is ignored as core does
  struct sigaction ignore = {};
  struct sigaction previous = {};
  ignore.sa_handler = SIG_IGN;
  // The old disposition is kept so it can be restored once the writer is gone.
  sigaction(SIGPIPE, &ignore, &previous);
  {
    LineWriter writer(pipe.write.Get(), 100);
    for (int i = 0; i < 1000; ++i) writer.Push("line " + std::to_string(i));
    // Drain succeeds although every write fails: writeAll gives up and the batch still leaves the
    // queue.
    EXPECT_TRUE(writer.Drain(20s));
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace platform
