// The real `core` under hostile conditions: a process limit that refuses threads, a standard
// output nobody reads or nobody has, and callers that hold large requests.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/core/testing/core_child.h"
#include "cmd/core/testing/serving.h"
#include "platform/grpcweb/codec.h"
#include "platform/testing/grpcweb_frames.h"
#include "platform/testing/http_client.h"
#include "platform/testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using core::testing::Child;
using core::testing::ServeOnFreePort;
using core::testing::Stdout;
using core::testing::WaitServing;

// Waits for a /proc/PID/status figure to come down to at most `want`.
bool waitStatusAtMost(Child& core, const std::string& field, long want) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    if (core.Status(field) <= want) return true;
  }
  return false;
}

// True when any user may run the binary at `path` (every folder above it searchable by all).
bool othersCanRun(const std::string& path) {
  for (std::string dir = path; !dir.empty() && dir != "/";) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return true;
}

TEST(CoreHardening, ServesAgainAfterTheProcessLimitRefusedThreads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run core as another user under a limit";
  if (getpwuid(65534) == nullptr || !othersCanRun(PELVO_CORE_BINARY)) {
    GTEST_SKIP() << "the unprivileged user cannot run " << PELVO_CORE_BINARY;
  }
  // A cache folder the unprivileged user may make and lock: core refuses to serve without one.
  const platform::testing::ScratchDir scratch("hardening_test");
  ASSERT_EQ(::chown(scratch.path().c_str(), 65534, 65534), 0) << scratch.path();
  constexpr int kProcessLimit = 40;
  auto [core, port] =
      ServeOnFreePort({.args = {"-cacheDir", scratch / "cache"},
                       .wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "prlimit", "--nproc=" + std::to_string(kProcessLimit)}});
  ASSERT_TRUE(WaitServing(core, port)) << core.out << core.err;

  // Idle connections cost a thread each until the limit refuses more.
  std::vector<std::unique_ptr<platform::testing::Client>> held;
  for (int i = 0; i < kProcessLimit + 20; ++i) {
    held.push_back(std::make_unique<platform::testing::Client>(static_cast<std::uint16_t>(port)));
  }
  ASSERT_TRUE(core.WaitOutput("connection closed", 20s)) << core.out << core.err;
  EXPECT_TRUE(core.Running()) << core.err;

  held.clear();
  EXPECT_TRUE(WaitServing(core, port)) << "no longer serving once the connections closed\n"
                                       << core.out << core.err;
}

TEST(CoreHardening, AStandardOutputNobodyReadsHoldsUpNoRequest) {
  auto [core, port] = ServeOnFreePort({.out = Stdout::kNeverRead});
  ASSERT_TRUE(WaitServing(core, port)) << core.err;
  const long idleThreads = core.Status("Threads");
  const auto clientPort = static_cast<std::uint16_t>(port);  // lambdas cannot capture a binding

  // Each request writes a request-log line: far more than the pipe holds.
  constexpr int kClients = 4;
  std::vector<std::thread> clients;
  std::atomic<int> answered = 0;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      platform::testing::Client client(clientPort);
      for (int i = 0; i < 2000 / kClients; ++i) {
        if (client.Do("GET", "/info").status != 200) return;
        ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 2000);
  EXPECT_TRUE(waitStatusAtMost(core, "Threads", idleThreads))
      << core.Status("Threads") << " threads, " << idleThreads << " when idle";
}

TEST(CoreHardening, AStandardOutputThatIsGoneCostsLinesNotTheService) {
  for (Stdout out : {Stdout::kReaderGone, Stdout::kClosed}) {
    SCOPED_TRACE(out == Stdout::kReaderGone ? "reader gone" : "descriptor closed");
    auto [core, port] = ServeOnFreePort({.out = out});
    ASSERT_TRUE(WaitServing(core, port)) << core.err;
    platform::testing::Client client(static_cast<std::uint16_t>(port));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(client.Do("GET", "/info").status, 200) << i;
    EXPECT_TRUE(core.Running()) << core.err;
  }
}

// A request message of `size` bytes that the tick method's empty request type does not know: one
// length-delimited field, number 15.
std::string unknownFieldMessage(std::size_t size) {
  std::string message = "\x7a";  // field 15, wire type 2
  std::size_t length = size - 1 - 4;
  for (int i = 0; i < 4; ++i) {  // a four-byte varint, padded so the total comes out exact
    message.push_back(static_cast<char>((length & 0x7F) | (i < 3 ? 0x80 : 0)));
    length >>= 7;
  }
  message.append(size - message.size(), 'x');
  return message;
}

TEST(CoreHardening, HeldStreamsDoNotHoldTheirRequests) {
  // AddressSanitizer's quarantine keeps freed blocks resident on purpose; what is measured here
  // is what the service itself holds on to.
  auto [core, port] = ServeOnFreePort(
      {.env = {"ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}});
  ASSERT_TRUE(WaitServing(core, port)) << core.err;
  const long idleKb = core.Status("VmRSS");

  const std::string call = platform::testing::GrpcWebCall(
      "/Service/SubscribeTick",
      platform::grpcweb::EncodeDataFrame(unknownFieldMessage(4 * 1024 * 1024)));
  std::vector<std::unique_ptr<platform::testing::Client>> streams;
  for (int i = 0; i < 50; ++i) {
    streams.push_back(
        std::make_unique<platform::testing::Client>(static_cast<std::uint16_t>(port)));
    ASSERT_TRUE(streams.back()->Send(call));
  }
  // A stream's header leaves with its first tick: by then its request has been parsed.
  for (auto& stream : streams) ASSERT_EQ(stream->ReadHeader().status, 200);
  // And 50 that declare a whole frame but send only its header.
  const std::string header = platform::grpcweb::EncodeDataFrame(std::string(4194304, 'x'));
  for (int i = 0; i < 50; ++i) {
    auto client = std::make_unique<platform::testing::Client>(static_cast<std::uint16_t>(port));
    std::string request = platform::testing::GrpcWebCall("/Service/SubscribeTick", header);
    ASSERT_TRUE(client->Send(request.substr(0, request.size() - 4194304 + 16)));
    streams.push_back(std::move(client));
  }
  std::this_thread::sleep_for(500ms);
  const long heldKb = core.Status("VmRSS");
  EXPECT_LT(heldKb - idleKb, 64 * 1024) << idleKb << " kB idle, " << heldKb << " kB held";
}

}  // namespace
