#include "app/web/rpc.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/web/test_http_client.h"
#include "platform/http/server.h"

namespace {

using namespace std::chrono_literals;
using platform::grpcweb::ServerContext;
using platform::grpcweb::ServerWriter;
using platform::grpcweb::Status;
using Clock = std::chrono::steady_clock;

// Runs SubscribeTick on a context without a client, collecting what it sends.
struct DirectCall {
  explicit DirectCall(bool sendSucceeds) : sendSucceeds(sendSucceeds) {}
  Status Run(ServerContext& ctx) {
    web::PelvoRPC rpc;
    ServerWriter<Tick> writer([this](const Tick& tick) {
      std::scoped_lock lock(mutex);
      sent.push_back({Clock::now(), tick.timestamp()});
      return sendSucceeds;
    });
    return rpc.SubscribeTick(ctx, EmptyRequest(), writer);
  }
  bool sendSucceeds;
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, int64_t>> sent;
};

TEST(SubscribeTick, TicksEverySecondInSecondsUntilTheContextEnds) {
  ServerContext ctx(Clock::now() + 2500ms);
  DirectCall call(true);
  auto start = Clock::now();
  Status status = call.Run(ctx);
  auto end = Clock::now();
  EXPECT_EQ(status, Status{}) << "the end of the context is a normal end";
  ASSERT_EQ(call.sent.size(), 2u);
  EXPECT_GE(call.sent[0].first - start, 900ms) << "the first tick waits a second";
  EXPECT_GE(call.sent[1].first - call.sent[0].first, 900ms);
  EXPECT_LT(end - start, 3500ms) << "the call outlived its context";
  for (const auto& [when, timestamp] : call.sent) {
    EXPECT_LE(std::abs(timestamp - static_cast<int64_t>(std::time(nullptr))), 5)
        << timestamp << " is not the current time in seconds";
  }
}

TEST(SubscribeTick, FailedSendsDoNotEndTheStream) {
  ServerContext ctx(Clock::now() + 2500ms);
  DirectCall call(false);
  EXPECT_EQ(call.Run(ctx), Status{});
  EXPECT_EQ(call.sent.size(), 2u) << "ticking must go on after a failed send";
}

TEST(SubscribeTick, CancelBetweenTicksEndsPromptlyWithoutAnotherTick) {
  ServerContext ctx;
  DirectCall call(true);
  std::thread canceller([&] {
    std::this_thread::sleep_for(1100ms);
    ctx.Cancel();
  });
  auto start = Clock::now();
  EXPECT_EQ(call.Run(ctx), Status{});
  auto took = Clock::now() - start;
  canceller.join();
  EXPECT_EQ(call.sent.size(), 1u);
  EXPECT_LT(took, 1800ms) << "the handler kept waiting for the next tick after the cancel";
}

// The registered service behind a real HTTP server; records how each tick call ended.
class TickServer : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.AddServerStreaming<EmptyRequest, Tick>(
        "SubscribeTick",
        [this](ServerContext& ctx, const EmptyRequest& req, ServerWriter<Tick>& w) {
          Status status = rpc_.SubscribeTick(ctx, req, w);
          std::scoped_lock lock(mutex_);
          ended_ = status;
          endedChanged_.notify_all();
          return status;
        });
    ASSERT_FALSE(service_.Finish());
    ASSERT_FALSE(server_.Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  void TearDown() override {
    server_.Close();
    serving_.join();
  }
  std::optional<Status> waitEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    endedChanged_.wait_for(lock, limit, [this] { return ended_.has_value(); });
    return ended_;
  }

  web::PelvoRPC rpc_;
  platform::grpcweb::Service service_{web::ServiceDescriptor()};
  platform::http::Server server_{[this](platform::http::Exchange& ex) { service_.Handle(ex); }};
  std::thread serving_;
  std::mutex mutex_;
  std::condition_variable endedChanged_;
  std::optional<Status> ended_;
};

TEST_F(TickServer, StreamsTicksAndEndsWhenTheClientHangsUp) {
  web::testing::Client client(server_.Port());
  ASSERT_TRUE(client.Send("POST", "/Service/SubscribeTick",
                          {{"Content-Type", "application/grpc-web+proto"}},
                          web::testing::DataFrame("")));
  ASSERT_TRUE(client.ReadHeader());
  EXPECT_EQ(client.Response().result_int(), 200);
  ASSERT_TRUE(client.ReadFrames(2));
  auto frames = web::testing::SplitFrames(client.Response().body());
  ASSERT_GE(frames.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(frames[i].flags, 0) << "a tick arrived as a trailer: the stream ended early";
    Tick tick;
    ASSERT_TRUE(tick.ParseFromString(frames[i].payload));
    EXPECT_LE(std::abs(tick.timestamp() - static_cast<int64_t>(std::time(nullptr))), 5);
  }
  EXPECT_FALSE(waitEnded(0ms).has_value());

  client.Close();
  // Between two ticks: the departure has to be noticed while the stream is idle.
  auto ended = waitEnded(3s);
  ASSERT_TRUE(ended.has_value()) << "the tick call outlived its client";
  EXPECT_EQ(*ended, Status{});
}

TEST(Register, UnregisteredMethodsStayUnknown) {
  web::PelvoRPC rpc;
  platform::grpcweb::Service service(web::ServiceDescriptor());
  ASSERT_FALSE(web::Register(rpc, service));
  platform::http::Server server([&](platform::http::Exchange& ex) { service.Handle(ex); });
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)server.Serve(); });
  web::testing::Client client(server.Port());
  auto res = client.Do("POST", "/Service/Compress", {{"Content-Type", "application/grpc-web"}},
                       web::testing::DataFrame(""));
  server.Close();
  serving.join();
  ASSERT_TRUE(res.has_value());
  auto frames = web::testing::SplitFrames(res->body());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].flags, 0x80);
  EXPECT_NE(frames[0].payload.find("grpc-status: 12"), std::string::npos) << frames[0].payload;
  EXPECT_NE(frames[0].payload.find("unknown method Compress for service Service"),
            std::string::npos);
}

}  // namespace
