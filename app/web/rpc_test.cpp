#include "app/web/rpc.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/grpcweb/codec.h"
#include "platform/testing/grpcweb_frames.h"
#include "platform/testing/http_client.h"
#include "platform/testing/http_server.h"

namespace {

using namespace std::chrono_literals;
using platform::grpcweb::ServerContext;
using platform::grpcweb::ServerWriter;
using platform::grpcweb::Status;
using Clock = std::chrono::steady_clock;

// Far beyond any tick interval even on a loaded machine: only a handler that never ends misses
// it.
constexpr auto kPatience = 20s;

// A manager with no folders, one for the whole binary; the calls here never give it work.
task::taskManager& sharedManager() {
  static task::taskManager* const manager = new task::taskManager(task::Dirs{}, 1);
  return *manager;
}
task::Dirs noDirs() { return {}; }

bool isCurrentSecond(int64_t timestamp) {
  return std::abs(timestamp - static_cast<int64_t>(std::time(nullptr))) <= 5;
}

// Runs SubscribeTick on a context without a client, collecting what it sends. `onSend` sees the
// number of ticks sent so far and may end the call.
struct DirectCall {
  DirectCall(bool sendSucceeds, std::function<void(size_t)> onSend)
      : sendSucceeds(sendSucceeds), onSend(std::move(onSend)) {}

  Status Run(ServerContext& ctx) {
    web::PelvoRPC rpc(sharedManager(), noDirs);
    ServerWriter<Tick> writer([this](const Tick& tick) {
      size_t count;
      {
        std::scoped_lock lock(mutex);
        sent.push_back({Clock::now(), tick.timestamp()});
        count = sent.size();
      }
      sentChanged.notify_all();
      onSend(count);
      return sendSucceeds;
    });
    return rpc.SubscribeTick(ctx, EmptyRequest(), writer);
  }

  bool WaitSent(size_t count) {
    std::unique_lock lock(mutex);
    return sentChanged.wait_for(lock, kPatience, [&] { return sent.size() >= count; });
  }

  const bool sendSucceeds;
  const std::function<void(size_t)> onSend;
  std::mutex mutex;  // guards sent
  std::condition_variable sentChanged;
  std::vector<std::pair<Clock::time_point, int64_t>> sent;
};

TEST(SubscribeTick, TicksInWholeSecondsAtLeastASecondApartUntilTheContextEnds) {
  // Sends that fail must not end the stream either: only the context decides.
  for (bool sendSucceeds : {true, false}) {
    SCOPED_TRACE(sendSucceeds ? "sends succeed" : "sends fail");
    ServerContext ctx;
    DirectCall call(sendSucceeds, [&](size_t count) {
      if (count == 2) ctx.Cancel();
    });
    const auto start = Clock::now();
    EXPECT_EQ(call.Run(ctx), Status{}) << "the end of the context is a normal end";
    ASSERT_EQ(call.sent.size(), 2u) << "no tick after the context ended";
    // Lower bounds only: a loaded machine can make ticks late, never early.
    EXPECT_GE(call.sent[0].first - start, 900ms) << "the first tick waits a second";
    for (size_t i = 1; i < call.sent.size(); ++i) {
      EXPECT_GE(call.sent[i].first - call.sent[i - 1].first, 900ms) << "tick " << i;
      EXPECT_GE(call.sent[i].second, call.sent[i - 1].second) << "time ran backwards";
    }
    for (const auto& [when, timestamp] : call.sent) {
      EXPECT_TRUE(isCurrentSecond(timestamp)) << timestamp << " is not the current time";
    }
  }
}

TEST(SubscribeTick, CancelBetweenTicksEndsTheCallWithoutAnotherTick) {
  ServerContext ctx;
  DirectCall call(true, [](size_t) {});
  std::optional<Status> status;
  std::thread handler([&] { status = call.Run(ctx); });
  ASSERT_TRUE(call.WaitSent(1));
  ctx.Cancel();
  handler.join();  // a handler that kept waiting for its next tick would hang here
  EXPECT_EQ(status, Status{});
  EXPECT_LE(call.sent.size(), 2u);
}

TEST(SubscribeTick, DeadlineEndsTheCall) {
  ServerContext ctx(Clock::now() + 1500ms);
  DirectCall call(true, [](size_t) {});
  EXPECT_EQ(call.Run(ctx), Status{});  // a handler blind to the deadline never returns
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
    server_ = std::make_unique<platform::testing::TestServer>(
        [this](platform::http::Exchange& ex) { service_.Handle(ex); });
  }
  std::optional<Status> waitEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    endedChanged_.wait_for(lock, limit, [this] { return ended_.has_value(); });
    return ended_;
  }

  web::PelvoRPC rpc_{sharedManager(), noDirs};
  platform::grpcweb::Service service_{web::ServiceDescriptor()};
  std::unique_ptr<platform::testing::TestServer> server_;
  std::mutex mutex_;  // guards ended_
  std::condition_variable endedChanged_;
  std::optional<Status> ended_;
};

TEST_F(TickServer, StreamsTicksAndEndsWhenTheClientHangsUp) {
  platform::testing::Client client(server_->Port());
  ASSERT_TRUE(client.Send(platform::testing::GrpcWebCall("/Service/SubscribeTick",
                                                         platform::grpcweb::EncodeDataFrame(""),
                                                         "application/grpc-web+proto")));
  EXPECT_EQ(client.ReadHeader().status, 200);
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> chunk = client.ReadChunk();
    ASSERT_TRUE(chunk.has_value()) << "tick " << i << " did not come";
    auto frames = platform::testing::SplitFrames(*chunk);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].flags, 0) << "a tick arrived as a trailer: the stream ended early";
    Tick tick;
    ASSERT_TRUE(tick.ParseFromString(frames[0].payload));
    EXPECT_TRUE(isCurrentSecond(tick.timestamp()));
  }
  EXPECT_FALSE(waitEnded(0ms).has_value());

  client.Close();
  // Between two ticks: the departure has to be noticed while the stream is idle.
  auto ended = waitEnded(kPatience);
  ASSERT_TRUE(ended.has_value()) << "the tick call outlived its client";
  EXPECT_EQ(*ended, Status{});
}

TEST(CompressProgress, AnswersAtOnceAndEndsWithOkWhenANewerSubscriberTakesOver) {
  web::PelvoRPC rpc(sharedManager(), noDirs);
  platform::grpcweb::Service service(web::ServiceDescriptor());
  ASSERT_FALSE(web::Register(rpc, service));
  platform::testing::TestServer server([&](platform::http::Exchange& ex) { service.Handle(ex); });
  const std::string subscribe = platform::testing::GrpcWebCall(
      "/Service/CompressProgress", platform::grpcweb::EncodeDataFrame(""));

  // No compression runs: the header alone tells each client its subscription stands.
  platform::testing::Client older(server.Port());
  ASSERT_TRUE(older.Send(subscribe));
  EXPECT_EQ(older.ReadHeader().status, 200);
  platform::testing::Client newer(server.Port());
  ASSERT_TRUE(newer.Send(subscribe));
  EXPECT_EQ(newer.ReadHeader().status, 200);

  std::optional<std::string> ending = older.ReadChunk();
  ASSERT_TRUE(ending.has_value()) << "the replaced call never ended";
  auto frames = platform::testing::SplitFrames(*ending);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].flags, platform::grpcweb::kFlagTrailer);
  EXPECT_EQ(frames[0].payload, "grpc-status: 0\r\n");
  EXPECT_EQ(older.ReadChunk(), "") << "the body goes on after the trailer";
  EXPECT_FALSE(newer.ReadChunk(300ms).has_value()) << "the newest subscriber must stay";
}

// A method left out of the registration answers at once with "unknown method" (grpc-status 12);
// every registered one gets to its handler. The two endless streams are only watched briefly.
TEST(Register, EveryMethodOfTheServiceReachesItsHandler) {
  web::PelvoRPC rpc(sharedManager(), noDirs);
  platform::grpcweb::Service service(web::ServiceDescriptor());
  ASSERT_FALSE(web::Register(rpc, service));
  platform::testing::TestServer server([&](platform::http::Exchange& ex) { service.Handle(ex); });

  IdsRequest noSuchRecord;  // identifiers start at 1
  noSuchRecord.add_ids(0);
  CompressRequest compressNothing;
  compressNothing.add_ids(0);
  struct Case {
    const char* method;
    std::string request;
    const char* trailer;  // the status line of the trailer; null for a stream that stays open
  };
  const Case cases[] = {
      {"Compress", compressNothing.SerializeAsString(), "grpc-status: 0\r\n"},
      {"Restore", noSuchRecord.SerializeAsString(), "grpc-status: 0\r\n"},
      {"Remove", noSuchRecord.SerializeAsString(), "grpc-status: 0\r\n"},
      {"CompressSync", "", "grpc-status: 2\r\n"},  // no path: the compression's own error
      {"Include", "", "grpc-status: 0\r\n"},
      {"CompressProgress", "", nullptr},
      {"SubscribeTick", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    platform::testing::Client client(server.Port(), c.trailer ? 10s : 300ms);
    ASSERT_TRUE(client.Send(platform::testing::GrpcWebCall(
        std::string("/Service/") + c.method, platform::grpcweb::EncodeDataFrame(c.request))));
    if (c.trailer == nullptr) {
      platform::testing::Response head = client.ReadHeader();
      std::string seen = head.status == 0 ? "" : client.ReadChunk().value_or("");
      EXPECT_EQ(seen.find("grpc-status: 12"), std::string::npos) << seen;
      continue;
    }
    auto frames = platform::testing::ResponseFrames(client.Read());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().flags, platform::grpcweb::kFlagTrailer);
    EXPECT_NE(frames.back().payload.find(c.trailer), std::string::npos) << frames.back().payload;
  }
}

}  // namespace
