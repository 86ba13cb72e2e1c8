#include "cmd/core/core.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/web/test_http_client.h"
#include "platform/grpcweb/codec.h"

namespace {

namespace bhttp = boost::beast::http;

// The whole front served on a free loopback port.
class FrontServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [front, err] = core::Front::New();
    ASSERT_FALSE(err) << err.Text();
    front_ = std::move(front);
    ASSERT_FALSE(server_.Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  void TearDown() override {
    server_.Close();
    if (serving_.joinable()) serving_.join();
  }

  std::unique_ptr<core::Front> front_;
  platform::http::Server server_{[this](platform::http::Exchange& ex) { front_->Dispatch(ex); }};
  std::thread serving_;
};

size_t count(const bhttp::response<bhttp::string_body>& res, const char* name) {
  auto range = res.equal_range(name);
  return static_cast<size_t>(std::distance(range.first, range.second));
}

TEST_F(FrontServer, OnlyGrpcWebPostsReachTheServiceAndGetCorsHeaders) {
  struct Case {
    const char* name;
    const char* method;
    const char* contentType;  // nullptr: none
    bool grpcWeb;
  };
  const Case cases[] = {
      {"binary", "POST", "application/grpc-web", true},
      {"with suffix", "POST", "application/grpc-web+proto", true},
      {"text variant", "POST", "application/grpc-web-text", true},
      {"native gRPC", "POST", "application/grpc", false},
      {"JSON", "POST", "application/json", false},
      {"type is matched case-sensitively", "POST", "Application/grpc-web", false},
      {"no type", "POST", nullptr, false},
      {"GET", "GET", "application/grpc-web", false},
      {"preflight", "OPTIONS", nullptr, false},
  };
  web::testing::Client client(server_.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web::testing::Client::Headers headers{{"Origin", "http://elsewhere.example"}};
    if (c.contentType) headers.push_back({"Content-Type", c.contentType});
    std::string body = web::testing::DataFrame("");
    if (c.contentType && std::string(c.contentType).ends_with("-text")) {
      body = platform::grpcweb::Base64Encode(body);
    }
    auto res = client.Do(c.method, "/Service/Compress", headers, c.method[0] == 'P' ? body : "");
    ASSERT_TRUE(res.has_value());
    if (c.grpcWeb) {
      EXPECT_EQ(res->result_int(), 200);
      EXPECT_EQ(count(*res, "Access-Control-Allow-Origin"), 1u);
      EXPECT_EQ(count(*res, "Access-Control-Allow-Headers"), 1u);
      EXPECT_EQ((*res)["Access-Control-Allow-Origin"], "*");
      EXPECT_EQ((*res)["Access-Control-Allow-Headers"], "*");
      std::string frames = res->body();
      if (std::string(c.contentType).ends_with("-text")) {
        platform::grpcweb::Base64Decoder decoder;
        frames.clear();
        ASSERT_FALSE(decoder.Decode(res->body(), frames));
      }
      EXPECT_NE(frames.find("unknown method Compress for service Service"), std::string::npos)
          << frames;
    } else {
      EXPECT_EQ(res->result_int(), 404);
      EXPECT_EQ(res->body(), "404 page not found\n");
      EXPECT_EQ(count(*res, "Access-Control-Allow-Origin"), 0u);
      EXPECT_EQ(count(*res, "Access-Control-Allow-Headers"), 0u);
    }
  }
}

TEST_F(FrontServer, PlainRoutesAndTicksShareTheListener) {
  web::testing::Client plain(server_.Port());
  auto info = plain.Do("GET", "/info");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->result_int(), 200);
  EXPECT_EQ(info->body(), R"({"ack":true})");
  EXPECT_EQ(count(*info, "Access-Control-Allow-Origin"), 0u);

  web::testing::Client ticks(server_.Port());
  ASSERT_TRUE(ticks.Send("POST", "/Service/SubscribeTick",
                         {{"Content-Type", "application/grpc-web"}}, web::testing::DataFrame("")));
  ASSERT_TRUE(ticks.ReadHeader());
  EXPECT_EQ(ticks.Response()["Access-Control-Allow-Origin"], "*");
  ASSERT_TRUE(ticks.ReadFrames(1));
  auto frames = web::testing::SplitFrames(ticks.Response().body());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].flags, 0);
  // A stream in progress does not hold up other requests.
  auto again = plain.Do("GET", "/info");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->result_int(), 200);
  ticks.Close();  // the server's Close in TearDown waits for the tick call to notice
}

}  // namespace
