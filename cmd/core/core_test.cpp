#include "cmd/core/core.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/grpcweb/codec.h"
#include "platform/testing/grpcweb_frames.h"
#include "platform/testing/http_client.h"
#include "platform/testing/http_server.h"

namespace {

// The whole front served on a free loopback port.
class FrontServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [front, err] = core::Front::New(manager_, task::Dirs{});
    ASSERT_FALSE(err) << err.Text();
    front_ = std::move(front);
    server_ = std::make_unique<platform::testing::TestServer>(
        [this](platform::http::Exchange& ex) { front_->Dispatch(ex); });
  }

  task::taskManager manager_{task::Dirs{}, 1};  // outlives the front that serves it
  std::unique_ptr<core::Front> front_;
  std::unique_ptr<platform::testing::TestServer> server_;
};

TEST_F(FrontServer, PlainRoutesAndTicksShareTheListener) {
  platform::testing::Client plain(server_->Port());
  platform::testing::Response info = plain.Do("GET", "/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, R"({"ack":true})");
  EXPECT_EQ(info.Count("access-control-allow-origin"), 0u);

  platform::testing::Client ticks(server_->Port());
  ASSERT_TRUE(ticks.Send(platform::testing::GrpcWebCall("/Service/SubscribeTick",
                                                        platform::grpcweb::EncodeDataFrame(""))));
  platform::testing::Response head = ticks.ReadHeader();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("access-control-allow-origin"), "*");
  std::optional<std::string> chunk = ticks.ReadChunk();
  ASSERT_TRUE(chunk.has_value());
  auto frames = platform::testing::SplitFrames(*chunk);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].flags, 0);
  // A stream in progress does not hold up other requests.
  EXPECT_EQ(plain.Do("GET", "/info").status, 200);
  ticks.Close();  // the server's Close in TearDown waits for the tick call to notice
}

}  // namespace
