/*
 * Drives the router over real loopback connections: the fixture registers six routes in release
 * mode and serves them, and each test sends raw requests and checks status, body, headers or the
 * captured log. The tests cover matching, content types, exceptions before and after an answer
 * begins, the request-log line and its escaping, pattern rejection and the debug-mode route table.
 */
#include "platform/http/router.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/http_client.h"
#include "platform/testing/http_server.h"
#include "platform/testing/log_capture.h"

namespace platform::http {
namespace {

using testing::Client;
using ::testing::HasSubstr;
using testing::Response;
using testing::TestServer;

// The router under test, served on a loopback port, with its log kept in memory.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps route-table lines out of log_, since WritesOneRequestLinePerRequest expects exactly
    // two lines.
    SetReleaseMode(true);
    ASSERT_FALSE(router_.GET("/image/:id/:type", [](Context& c) {
      c.JSON(200, "{\"id\":\"" + std::string(c.Param("id")) + "\",\"type\":\"" +
                      std::string(c.Param("type")) + "\"}");
    }));
    // Same length as the route above but literal where that one has ":id", so it registers without
    // conflict and wins for "latest".
    ASSERT_FALSE(router_.GET("/image/latest/:type", [](Context& c) {
      c.Data(200, "image/png", "latest " + std::string(c.Param("type")));
    }));
    ASSERT_FALSE(router_.GET("/info", [](Context& c) { c.JSON(200, "{\"ack\":true}"); }));
    ASSERT_FALSE(router_.GET("/missing", [](Context& c) {
      c.AttachError("image not found");
      c.AttachError("second note");
      c.Status(404);
    }));
    ASSERT_FALSE(router_.GET("/boom", [](Context&) { throw std::runtime_error("kaput"); }));
    // Throws after the header and part of the body are written, so the router can only close the
    // connection.
    ASSERT_FALSE(router_.GET("/boom-late", [](Context& c) {
      c.Ex().BeginStream(200);
      c.Ex().Write("half");
      throw std::runtime_error("late");
    }));
    server_ = std::make_unique<TestServer>([this](Exchange& ex) { router_.Serve(ex); });
  }

  // One request on a connection of its own; returns once the server hung up, by which time the
  // request-log line has been written.
  Response get(const std::string& target, const std::string& method = "GET") {
    Client client(server_->Port());
    client.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    Response r = client.Read();
    EXPECT_TRUE(client.AtEOF());
    return r;
  }

  testing::LogCapture log_;  // first in, last out: it outlives the server's threads
  Router router_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(RouterTest, MatchesGetRoutesAndTheirParameters) {
  struct Case {
    std::string method;
    std::string target;
    int wantStatus;
    std::string wantBody;
  };
  const std::string notFound = "404 page not found\n";
  // %37 decodes to 7 and %20 to a space, and the query and absolute-form prefix are cut before
  // matching. "/image//thumbnail" leaves ":id" empty and "/info/" adds an empty segment, so both
  // miss. "%zz" cannot be decoded and gets 400, and error bodies end in the newline
  // RespondPlainError adds.
  const Case cases[] = {
      {"GET", "/image/7/thumbnail", 200, R"({"id":"7","type":"thumbnail"})"},
      {"GET", "/image/%37/a%20b", 200, R"({"id":"7","type":"a b"})"},
      {"GET", "/image/7/original?size=2", 200, R"({"id":"7","type":"original"})"},
      {"GET", "/image/latest/original", 200, "latest original"},  // literal beats ":id"
      {"GET", "/info", 200, R"({"ack":true})"},
      {"GET", "http://localhost:8080/info", 200, R"({"ack":true})"},
      {"GET", "/image/7", 404, notFound},
      {"GET", "/image/7/thumbnail/x", 404, notFound},
      {"GET", "/image//thumbnail", 404, notFound},
      {"GET", "/info/", 404, notFound},
      {"GET", "/INFO", 404, notFound},
      {"GET", "/", 404, notFound},
      {"POST", "/info", 404, notFound},
      {"OPTIONS", "/info", 404, notFound},
      {"GET", "/image/%zz/x", 400, "400 Bad Request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = get(c.target, c.method);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.body, c.wantBody);
  }
}

TEST_F(RouterTest, AnswersWithTheRightContentTypes) {
  struct Case {
    std::string target;
    std::string wantType;
  };
  const Case cases[] = {
      {"/info", "application/json; charset=utf-8"},
      {"/image/latest/x", "image/png"},
      {"/nowhere", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(get(c.target).Header("content-type"), c.wantType);
  }
  // The 404 comes from RespondPlainError, which sets this header alongside text/plain.
  EXPECT_EQ(get("/nowhere").Header("x-content-type-options"), "nosniff");
}

TEST_F(RouterTest, AThrowingRouteIsAnswered500AndServingGoesOn) {
  Client client(server_->Port());
  // Pipelined, without "Connection: close": the 500 leaves the connection open, so "/info" is
  // answered on it.
  client.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\nGET /info HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.Read().status, 500);
  EXPECT_EQ(client.Read().body, R"({"ack":true})");  // logged after "/boom"
  // The quoted target is followed by " | " and then "panic: " plus the exception's message.
  EXPECT_THAT(log_.Text(), HasSubstr("\"/boom\" | panic: kaput\n"));

  // Thrown after the answer began: the client learns of it by the hang-up.
  Client late(server_->Port());
  late.Send("GET /boom-late HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer never contains the marker, so whatever arrives before the hang-up is returned; the
  // partial body must be in it.
  EXPECT_THAT(late.ReadUntil("<never>"), HasSubstr("half"));
  EXPECT_EQ(get("/info").status, 200);
}

TEST_F(RouterTest, WritesOneRequestLinePerRequest) {
  get("/missing");
  get("/info");
  std::vector<std::string> lines;
  std::istringstream in(log_.Text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix =
      R"(^\[http\] [0-9]{4}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}:[0-9]{2} \| )";
  // The address is right-aligned in fifteen places, and the duration has three decimals and a µs,
  // ms or s unit.
  const std::string duration = R"( \| +[0-9]+\.[0-9]{3}(µs|ms|s) \| +127\.0\.0\.1 \| )";
  // Both attached errors, joined by "; ", end the 404 line; the 200 line has no error part.
  EXPECT_THAT(lines[0],
              ::testing::ContainsRegex(prefix + "404" + duration +
                                       R"(GET +"/missing" \| image not found; second note$)"));
  EXPECT_THAT(lines[1], ::testing::ContainsRegex(prefix + "200" + duration + R"(GET +"/info"$)"));
}

// Log readers split on the quotes, so quotes and backslashes are escaped; every other byte of the
// target (the parser lets no control through) is logged as it came, even when not valid UTF-8.
TEST_F(RouterTest, TheRequestLineEscapesOnlyQuotesAndBackslashesOfTheTarget) {
  get("/a\"b\\c\xFF\xC2\xA0");
  EXPECT_THAT(log_.Text(), HasSubstr(" \"/a\\\"b\\\\c\xFF\xC2\xA0\"\n"));
}

TEST(Router, RejectsBadOrConflictingPatterns) {
  testing::LogCapture log;
  Router router;
  ASSERT_FALSE(router.GET("/image/:id/:type", [](Context&) {}));
  // These are a pattern with no leading slash, a nameless parameter, and the registered shape
  // under other names; each error text names its pattern.
  const char* bad[] = {"image/:id", "/a/:", "/image/:x/:y"};
  for (const char* pattern : bad) {
    SCOPED_TRACE(pattern);
    Error err = router.GET(pattern, [](Context&) {});
    EXPECT_THAT(err.Text(), HasSubstr(pattern));
  }
  EXPECT_FALSE(router.GET("/image/:id", [](Context&) {}));  // other length, no conflict
}

TEST(Router, PrintsTheRouteTableOnlyInDebugMode) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "debug");
    SetReleaseMode(release);
    testing::LogCapture log;
    Router router;
    ASSERT_FALSE(router.GET("/info", [](Context&) {}));
    ASSERT_FALSE(router.GET("/image/:id/:type", [](Context&) {}));
    // %-6s pads "GET" to six places, so four spaces come before the pattern.
    EXPECT_EQ(log.Text(), release ? "" : "[route] GET    /info\n[route] GET    /image/:id/:type\n");
  }
  // The mode is process-wide, so it goes back to the debug default for later tests.
  SetReleaseMode(false);
}

}  // namespace
}  // namespace platform::http
