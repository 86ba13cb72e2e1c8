#include "app/web/routes.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/web/test_http_client.h"
#include "platform/http/server.h"

namespace {

TEST(Routes, InfoAcknowledgesOnlyGet) {
  auto router = web::Router();
  platform::http::Server server([&](platform::http::Exchange& ex) { router->Serve(ex); });
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)server.Serve(); });
  web::testing::Client client(server.Port());  // one connection: answers keep it alive

  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/info", 200, R"({"ack":true})"},
      {"GET", "/info?x=1", 200, R"({"ack":true})"},
      {"POST", "/info", 404, "404 page not found\n"},
      {"GET", "/info/", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = client.Do(c.method, c.target);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.body);
    if (c.status == 200) {
      EXPECT_EQ((*res)[boost::beast::http::field::content_type], "application/json; charset=utf-8");
    }
  }
  server.Close();
  serving.join();
}

}  // namespace
