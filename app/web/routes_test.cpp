/*
 * Checks /info through the real router over one kept-alive connection, with a manager built from
 * default Dirs behind it.
 */
#include "app/web/routes.h"

#include <gtest/gtest.h>

#include "platform/testing/http_client.h"
#include "platform/testing/http_server.h"

namespace {

TEST(Routes, InfoAcknowledgesOnlyGet) {
  task::taskManager manager(task::Dirs{}, 1);
  auto router = web::Router(manager);
  platform::testing::TestServer server([&](platform::http::Exchange& ex) { router->Serve(ex); });
  platform::testing::Client client(server.Port());  // one connection: answers keep it alive

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // A query string does not affect matching. Another method, a trailing slash and the unregistered
  // root all fall through to the router's default 404 body.
  const Case cases[] = {
      {"GET", "/info", 200, R"({"ack":true})"},
      {"GET", "/info?x=1", 200, R"({"ack":true})"},
      {"POST", "/info", 404, "404 page not found\n"},
      {"GET", "/info/", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    platform::testing::Response r = client.Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    }
  }
}

}  // namespace
