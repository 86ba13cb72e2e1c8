/*
 * Tests the HTTP server end to end by wrapping a handler in a TestServer, connecting raw Client
 * sockets and sending hand-written request bytes. Each test then checks statuses, headers, bodies
 * and whether the server hung up. Handlers run on server threads, so their observations reach the
 * test thread through promises, Gates or per-case outcome slots, each waited on for at most
 * kPatience. Tests that count log lines declare LogCapture before the server and destroy the
 * server before reading the log. The groups cover connection lifetime and framing, request bodies,
 * streams and client departure, and listen errors.
 */
#include "platform/http/server.h"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Upper bound on every wait for a server-side result, so a hung server fails the test instead of
// blocking it; also handed to Client in the slow-request test.
constexpr auto kPatience = std::chrono::seconds(10);
// How often a slow client sends its next piece.
constexpr auto kPieceEvery = std::chrono::milliseconds(100);

// Answers with the method and path, so a reply shows which request it belongs to.
void echo(Exchange& ex) {
  ex.SetHeader("Content-Type", "text/plain");
  // Joins method and path with one space, so "GET /a HTTP/1.1" is answered with the body "GET /a".
  ex.Respond(200, std::string(ex.Method()) + " " + std::string(ex.Path()));
}

// HTTP/1.1 stays open by default and sends no Connection header, while HTTP/1.0 closes by default;
// an explicit value is echoed back. connectionHeader is the expected value, empty when the header
// must be absent.
TEST(Server, KeepsConnectionsAliveUnlessTheRequestSaysOtherwise) {
  struct Case {
    const char* name;
    std::string request;
    bool staysOpen;
    std::string connectionHeader;
  };
  const Case cases[] = {
      {"HTTP/1.1 default", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
      {"HTTP/1.1 close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "close"},
      {"HTTP/1.0 default", "GET /a HTTP/1.0\r\n\r\n", false, ""},
      {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
       "keep-alive"},
  };
  TestServer server(echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One shared server but a fresh connection per case, so a case the server closes cannot affect
    // the next.
    Client client(server.Port());
    ASSERT_TRUE(client.Send(c.request));
    Response first = client.Read();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "GET /a");
    EXPECT_EQ(first.Header("connection"), c.connectionHeader);
    if (c.staysOpen) {
      // The follow-up is always HTTP/1.1, whatever the first request's version, so it only tests
      // that the socket is still being read.
      ASSERT_TRUE(client.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(client.Read().body, "GET /b");
    } else {
      EXPECT_TRUE(client.AtEOF());
    }
  }
}

TEST(Server, AnswersPipelinedRequestsInOrder) {
  TestServer server(echo);
  Client client(server.Port());
  // All three requests arrive in one write, so the server must split the buffer at each blank line
  // and answer in order. A reply lost or reordered fails the body checks below.
  ASSERT_TRUE(
      client.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\nGET /3 "
                  "HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.Read().body, "GET /1");
  EXPECT_EQ(client.Read().body, "GET /2");
  EXPECT_EQ(client.Read().body, "GET /3");
}

// Each malformed request must get its error status, Connection: close and then EOF. The last case
// has a 70 KiB field value, which exceeds the 64 KiB header limit and is answered with 431, not
// 400.
TEST(Server, RejectsMalformedRequestsAndCloses) {
  struct Case {
    const char* name;
    std::string request;
    int wantStatus;
  };
  const Case cases[] = {
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"bad Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"header over 64 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
  };
  TestServer server(echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.Port());
    client.Send(c.request);  // the server may answer and close before it has read everything
    // Read() is still expected to return a full response even though the send may have been cut
    // short.
    Response r = client.Read();
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(client.AtEOF());
  }
  // The failures cost nothing to anyone else.
  Client other(server.Port());
  other.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.Read().body, "GET /after");
}

// Unsupported transfer codings get 501. Missing or duplicate Host and targets that are neither a
// path nor an allowed form get 400. A duplicate Host is refused even in HTTP/1.0, where Host is
// optional. The duplicated Transfer-Encoding case expects 400 rather than 501.
TEST(Server, RefusesRequestsItCannotFrameOrPlaceAndCloses) {
  struct Case {
    const char* name;
    std::string request;
    int wantStatus;
  };
  // Each is followed by a second request: had the first been served, its body or the rest of the
  // bytes could pass for a request of their own.
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"encoding other than chunked",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + next, 501},
      {"chunked not last",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + next, 501},
      {"chunked not last, in two fields (the parser refuses it itself)",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "identity\r\n\r\n" +
           next,
       400},
      {"lookalike coding",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + next, 501},
      {"no Host in HTTP/1.1", "GET /x HTTP/1.1\r\n\r\n" + next, 400},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + next, 400},
      {"two Hosts in HTTP/1.0", "GET /x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n" + next, 400},
      {"target without a slash", "GET info HTTP/1.1\r\nHost: x\r\n\r\n" + next, 400},
      {"target that is a bare name", "GET localhost:80 HTTP/1.1\r\nHost: x\r\n\r\n" + next, 400},
  };
  TestServer server(echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.Port());
    client.Send(c.request);
    Response r = client.Read();
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.Header("connection"), "close");
    // Refusals carry a Date header just as served responses do.
    EXPECT_NE(r.Header("date"), "");
    EXPECT_TRUE(client.AtEOF()) << "the connection stayed open after the refusal";
  }
  // The forms that are allowed still reach the handler.
  const std::string allowed[] = {
      "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET http://x/info HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /info HTTP/1.0\r\n\r\n",
      "POST /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
  };
  // The accepted forms are an asterisk target, an absolute URL, HTTP/1.0 without Host, and a
  // coding list that ends in chunked carrying an empty "0\r\n\r\n" body. Each must reach echo and
  // get 200.
  for (const std::string& request : allowed) {
    SCOPED_TRACE(request);
    Client client(server.Port());
    client.Send(request);
    EXPECT_EQ(client.Read().status, 200);
  }
}

// One handler covers both ways of answering: a stream that is closed only by the handler
// returning, and a plain 204.
TEST(Server, EveryResponseCarriesADate) {
  TestServer server([](Exchange& ex) {
    if (ex.Path() == "/stream") {
      ex.BeginStream(200);
      return;
    }
    ex.Respond(204, "");
  });
  Client client(server.Port());
  // Both requests share a connection, so the stream's response must be complete before the /plain
  // reply can be read after it.
  for (const char* path : {"/stream", "/plain"}) {
    SCOPED_TRACE(path);
    client.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The Date format is a three-letter day name, a two-digit day, a three-letter month, a
    // four-digit year, a 24-hour time and GMT.
    EXPECT_THAT(client.Read().Header("date"),
                ::testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                        "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
  }
}

TEST(Server, AcceptsHeadersJustUnderTheLimit) {
  TestServer server(echo);
  Client client(server.Port());
  // kMaxHeaderBytes - 100 bytes of value plus the request line and the Host field stay under the
  // limit, the counterpart of the 431 case above.
  client.Send("GET /big HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxHeaderBytes - 100, 'a') +
              "\r\n\r\n");
  EXPECT_EQ(client.Read().body, "GET /big");
}

// One connection sends nothing and another sends half a request line. The busy client's answer
// arriving shows that neither stalls the server.
TEST(Server, SilentClientsDoNotHoldUpOthers) {
  TestServer server(echo);
  Client silent(server.Port());
  Client halfway(server.Port());
  halfway.Send("GET /never-fin");  // a request line that never ends
  Client busy(server.Port());
  busy.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(busy.Read().body, "GET /x");
}

TEST(Server, SlowOrSilentClientsLoseTheirConnection) {
  testing::LogCapture log;  // declared first: server threads log until the server is gone
  // With every limit at 500 ms, each stalled client below should be dropped well within the test's
  // run time.
  const ReadLimits limits{.header = std::chrono::milliseconds(500),
                          .bodyWindow = std::chrono::milliseconds(500),
                          .idle = std::chrono::milliseconds(500)};
  auto server = std::make_unique<TestServer>(
      [](Exchange& ex) {
        // Reads at most 1024 bytes and answers with the body or with the error text.
        auto [body, err] = ex.ReadAll(1024);
        ex.Respond(200, err ? err.Text() : body);
      },
      ServerOptions{.limits = limits});
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The expected log lines are: three "header too slow" (silent, half line, header without its
  // end), two "body too slow" (short Content-Length body, stopped chunked body), and none for the
  // idle connection after a served request.
  const Case cases[] = {
      {"silent", ""},
      {"half a request line", "GET /never-fin"},
      {"header without its end", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"body short of its length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
      {"chunked body that stops",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab"},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  // Held through unique_ptr so every stalled connection stays open until its ClosedByServer check.
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<Client>(server->Port()));
    clients.back()->Send(c.bytes);
  }
  Client busy(server->Port());
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  // Answered while six other connections are stalled.
  EXPECT_EQ(busy.Read().body, "ok");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(clients[i]->ClosedByServer());
  }
  // One line per cut connection; an idle one closes quietly. Read once every connection thread
  // has ended, so no line is still being written.
  server.reset();
  const std::string text = log.Text();
  // Restarts each search one past the last hit, so overlapping matches are counted too.
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("connection cut: request header too slow"), 3u) << text;
  EXPECT_EQ(count("connection cut: request body too slow"), 2u) << text;
  // A total of five, the three header cuts plus the two body cuts, confirms the idle connection
  // logged no cut line.
  EXPECT_EQ(count("connection cut"), 5u) << text;
}

// How many times `what` occurs in `text`.
std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Searching again from at + 1 counts overlaps: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Server, SlowRequestsAreCutButLongAnswersAreNot) {
  testing::LogCapture log;    // declared first: server threads log until the server is gone
  constexpr int kTicks = 20;  // one every 250 ms: the stream outlasts every limit below
  // The body must reach 64 bytes within each 1 s window. The whole request must finish within 4 s.
  // Headers alone have no separate bound, so only the 4 s request limit applies to them.
  const ReadLimits limits{.header = std::chrono::milliseconds::zero(),  // headers: request alone
                          .request = std::chrono::seconds(4),
                          .bodyWindow = std::chrono::seconds(1),
                          .bodyMinBytes = 64};
  auto server = std::make_unique<TestServer>(
      [](Exchange& ex) {
        auto [body, err] = ex.ReadAll(1024 * 1024);
        if (err) {
          ex.Respond(400, err.Text());
        } else if (ex.Path() != "/stream") {
          // Answers with the body length in decimal, for example "640".
          ex.Respond(200, std::to_string(body.size()));
        } else {
          ex.BeginStream(200);
          // Twenty ticks 250 ms apart make a 5 s answer, past the 4 s request limit. This shows
          // that time spent answering is not counted.
          for (int i = 0; i < kTicks; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            // A failed write means the client is gone, so the stream stops early.
            if (!ex.Write("tick")) return;
          }
        }
      },
      ServerOptions{.limits = limits});

  struct Case {
    const char* name;
    std::string start;    // sent at once
    std::string piece;    // then one piece every kPieceEvery, until the server hangs up
    int pieces;           // at most
    const char* wantCut;  // the log line of the cut; null when the request is served
    std::string wantBody;
  };
  const std::string post = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: ";
  std::string ticks;
  for (int i = 0; i < kTicks; ++i) ticks += "tick";
  // Body at a byte a time: 1 byte per 100 ms is about 10 bytes per window, under 64, so it is cut.
  // Steady 640: 32 bytes per 100 ms is about 320 per window, and 20 pieces take about 2 s, so it
  // is served. Steady 100000: the rate is fine, but it would need over 300 s and is cut at 4 s.
  // Trickled header: 1 byte per 100 ms is cut by the 4 s request limit. Stream: a 2-byte body
  // followed by the 5 s answer.
  const Case cases[] = {
      {"body at a byte a time", post + "1000\r\n\r\n", "x", 100, "request body too slow", ""},
      {"body that stops", post + "1000\r\n\r\n" + std::string(10, 'x'), "", 0,
       "request body too slow", ""},
      {"steady body above the rate, over several windows", post + "640\r\n\r\n",
       std::string(32, 'x'), 20, nullptr, "640"},
      {"steady body past the whole-request limit", post + "100000\r\n\r\n", std::string(32, 'x'),
       100, "whole request too slow", ""},
      {"header trickled", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", "a", 100,
       "whole request too slow", ""},
      {"stream answered past every limit",
       "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok", "", 0, nullptr, ticks},
  };

  struct Outcome {
    // Each outcome is written only by its own client thread and is read after that thread has been
    // joined.
    bool cut = false;
    Response answer;
    int nextStatus = 0;  // a second request on the same connection
  };
  std::vector<Outcome> outcomes(std::size(cases));
  {
    // The jthreads join when this vector is destroyed at the end of the block, so outcomes are
    // read afterwards without a lock.
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // Captures the case and its outcome by reference and the port by value; the vectors outlive
      // the threads.
      clients.emplace_back([&c = cases[i], &o = outcomes[i], port = server->Port()] {
        Client client(port, kPatience);
        client.Send(c.start);
        for (int n = 0; n < c.pieces && !o.cut; ++n) {
          // Doubles as the pause between pieces: it waits up to kPieceEvery for a hang-up before
          // the next piece is sent.
          o.cut = client.ClosedByServer(kPieceEvery);
          if (!o.cut && !client.Send(c.piece)) break;
        }
        if (c.wantCut != nullptr) {
          // A case with no pieces left, or none at all, still gets the default wait for the server
          // to hang up.
          o.cut = o.cut || client.ClosedByServer();
          return;
        }
        o.answer = client.Read();
        // A second request on the same socket shows the connection outlived a long request or a
        // long answer.
        o.nextStatus = client.Do("GET", "/next").status;
      });
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(c.name);
    if (c.wantCut != nullptr) {
      EXPECT_TRUE(o.cut);
      continue;
    }
    EXPECT_FALSE(o.cut);
    EXPECT_EQ(o.answer.status, 200);
    EXPECT_EQ(o.answer.body, c.wantBody);
    EXPECT_EQ(o.nextStatus, 200) << "the connection did not outlive its request";
  }
  server.reset();  // every connection thread has ended: no line is still being written
  const std::string text = log.Text();
  std::size_t cuts = 0;
  for (const Case& c : cases) {
    if (c.wantCut == nullptr) continue;
    ++cuts;
    SCOPED_TRACE(c.name);
    std::size_t want = 0;
    for (const Case& other : cases) {
      // The expected count for a cut text is the number of cases sharing it: two for "request body
      // too slow" and two for "whole request too slow".
      want += other.wantCut != nullptr && std::string_view(other.wantCut) == c.wantCut;
    }
    EXPECT_EQ(occurrences(text, std::string("connection cut: ") + c.wantCut), want) << text;
  }
  // The total equals the four cut cases, so the two served cases logged no cut line.
  EXPECT_EQ(occurrences(text, "connection cut"), cuts) << text;
}

TEST(Server, ConnectionsPastTheCapAreClosedWithOneLogLinePerBurst) {
  testing::LogCapture log;  // declared first: server threads log until the server is gone
  constexpr std::size_t kCap = 3;
  constexpr int kOverCap = 5;
  // Default limits with room for three connections at a time.
  auto server =
      std::make_unique<TestServer>(echo, ServerOptions{.limits = {}, .maxConnections = kCap});
  std::vector<std::unique_ptr<Client>> holders;
  for (std::size_t i = 0; i < kCap; ++i) {
    holders.push_back(std::make_unique<Client>(server->Port()));
    // A completed request on each holder shows all three slots are taken before the over-cap
    // attempts.
    ASSERT_EQ(holders.back()->Do("GET", "/hold").status, 200);
  }
  for (int i = 0; i < kOverCap; ++i) {
    SCOPED_TRACE(i);
    Client refused(server->Port());
    // Each of the five extra connections is closed by the server.
    EXPECT_TRUE(refused.ClosedByServer());
  }
  // The refusals leave the holders' connections working.
  EXPECT_EQ(holders.front()->Do("GET", "/still").body, "GET /still");

  // Once the holders leave there is room again; a connection made before their threads have
  // ended is refused still, and counted in the same burst.
  holders.clear();
  int refusedLater = 0;
  bool served = false;
  // A slot frees only when a holder's thread ends, so the test retries up to 100 times, 50 ms
  // apart. Each refused try is added to refusedLater.
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    Client next(server->Port());
    served = next.Do("GET", "/after").status == 200;
    if (!served) {
      ++refusedLater;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(served);
  server.reset();
  const std::string text = log.Text();
  EXPECT_EQ(occurrences(text, "connection refused: too many open connections"), 1u) << text;
  EXPECT_EQ(occurrences(text, "connections refused while full"), 1u) << text;
  // The single summary line must count every refusal in the burst; for example, two later refusals
  // make "refused=7".
  EXPECT_THAT(text, HasSubstr("refused=" + std::to_string(kOverCap + refusedLater))) << text;
}

// Returning without answering yields an empty 200. A stream left open is finished as chunked with
// what was written. An exception before any answer becomes a 500 whose body is "Internal Server
// Error\n".
TEST(Server, HandlerEndingsBecomeCompleteResponses) {
  struct Case {
    const char* name;
    Handler handler;
    int wantStatus;
    std::string wantBody;
    bool wantChunked;
  };
  const Case cases[] = {
      {"no response", [](Exchange&) {}, 200, "", false},
      {"stream left open",
       [](Exchange& ex) {
         ex.BeginStream(202);
         ex.Write("part");
       },
       202, "part", true},
      {"throws before answering", [](Exchange&) { throw std::runtime_error("boom"); }, 500,
       "Internal Server Error\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own handler, so each gets its own server.
    TestServer server(c.handler);
    Client client(server.Port());
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    Response r = client.Read();
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(r.chunked, c.wantChunked);
  }
}

TEST(Server, ResponseHeadersAddToOrReplaceValues) {
  TestServer server([](Exchange& ex) {
    ex.SetHeader("X-One", "old");
    ex.SetHeader("X-One", "new");
    ex.SetHeader("X-Many", "a");
    ex.AddHeader("X-Many", "b");
    ex.Respond(204, "");
  });
  Client client(server.Port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  Response r = client.Read();
  EXPECT_EQ(r.status, 204);
  // SetHeader replaces an earlier value. Received header names are lowercase.
  EXPECT_EQ(r.headers.count("x-one"), 1u);
  EXPECT_EQ(r.Header("x-one"), "new");
  auto [from, to] = r.headers.equal_range("x-many");
  std::vector<std::string> many;
  for (auto it = from; it != to; ++it) many.push_back(it->second);
  // AddHeader keeps the earlier value and adds a second field, and the order "a" then "b" is kept.
  EXPECT_THAT(many, ::testing::ElementsAre("a", "b"));
}

TEST(Server, HeadGetsLengthWithoutBody) {
  TestServer server([](Exchange& ex) { ex.Respond(200, "twelve bytes"); });
  Client client(server.Port());
  client.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  // "twelve bytes" is 12 bytes, so Content-Length is 12, but no body follows. toHead makes the
  // client stop after the header instead of waiting for 12 bytes.
  Response r = client.Read(/*toHead=*/true);
  EXPECT_EQ(r.Header("content-length"), "12");
  client.Send(
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n");  // no stray body bytes in front of the next answer
  EXPECT_EQ(client.Read().body, "twelve bytes");
}

// ---- Request bodies.

TEST(Server, ReadsAChunkedBodyAsItArrives) {
  // These promises hand the handler's results to the test thread.
  std::promise<std::string> headerSeen;
  std::promise<std::string> restSeen;
  TestServer server([&](Exchange& ex) {
    char header[5];
    // Five bytes span two chunks, "abc" and "de". The ";ext=1" chunk extension must be skipped and
    // not appear in the data.
    auto [n, err] = ex.ReadFull(header, sizeof header);
    headerSeen.set_value(err ? err.Text() : std::string(header, n));
    auto [rest, restErr] = ex.ReadAll(1024);
    restSeen.set_value(restErr ? restErr.Text() : rest);
    ex.Respond(200, "ok");
  });
  Client client(server.Port());
  client.Send(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n");
  // The rest of the body is sent only after the handler has seen the first five bytes.
  auto first = headerSeen.get_future();
  ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(first.get(), "abcde");
  // Sends the last data chunk and the zero-size terminator; ReadAll must then return only "fghi".
  client.Send("4\r\nfghi\r\n0\r\n\r\n");
  auto rest = restSeen.get_future();
  ASSERT_EQ(rest.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(rest.get(), "fghi");
  EXPECT_EQ(client.Read().body, "ok");
}

TEST(Server, RefusesAHugeDeclaredBodyWithoutReadingIt) {
  TestServer server([](Exchange& ex) {
    char header[5];
    auto [n, err] = ex.ReadFull(header, sizeof header);
    // A missing Content-Length counts as 0; 1073741824 is far over the 1024-byte cap, so the
    // handler answers 413 after reading five bytes.
    if (err || ex.ContentLength().value_or(0) > 1024) {
      ex.Respond(413, "too large");
      return;
    }
    ex.Respond(200, "ok");
  });
  Client client(server.Port());
  // Declares a gigabyte, sends five bytes: the answer must come without the rest.
  client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\nhello");
  Response r = client.Read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.Header("connection"), "close");  // the unread body is not worth draining
  EXPECT_TRUE(client.AtEOF());
}

// SetBodyLimit(8) is tighter than ReadAll's 1024, so it governs. An 8-byte body passes, 9 bytes
// fail, and a chunked 5 + 4 = 9 bytes fail. A malformed chunk size yields an error that starts
// with "read request body: ".
TEST(Server, BodyReadersStopAtLimitsAndEnds) {
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the body read, or the error text
  };
  const std::string tooLarge = ErrBodyTooLarge.Text();
  const Case cases[] = {
      {"length at the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n12345678",
       "12345678"},
      {"length over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789",
       tooLarge},
      {"chunked over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\n12345\r\n4\r\n6789\r\n0\r\n\r\n",
       tooLarge},
      {"no body", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"broken chunk size",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "read request body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> seen;
    // Declared after seen, so the server is destroyed first and its handler never outlives the
    // promise.
    TestServer server([&](Exchange& ex) {
      ex.SetBodyLimit(8);
      auto [body, err] = ex.ReadAll(1024);
      seen.set_value(err ? err.Text() : body);
      ex.Respond(200, "");
    });
    Client client(server.Port());
    client.Send(c.request);
    auto got = seen.get_future();
    ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready);
    EXPECT_THAT(got.get(), ::testing::StartsWith(c.want));
  }
}

TEST(Server, ReadFullReportsAShortBody) {
  std::promise<std::pair<std::size_t, Error>> seen;
  TestServer server([&](Exchange& ex) {
    char frame[5];
    // Asks for five bytes where the body declares three: ReadFull must return 3 and
    // ErrUnexpectedEnd.
    seen.set_value(ex.ReadFull(frame, sizeof frame));
  });
  Client client(server.Port());
  client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready);
  auto [n, err] = got.get();
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(err, ErrUnexpectedEnd);
}

TEST(Server, UnreadSmallBodyIsSkippedBeforeTheNextRequest) {
  TestServer server(echo);
  Client client(server.Port());
  client.Send(
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\nignored bodyGET /b "
      "HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.Read().body, "POST /a");
  EXPECT_EQ(client.Read().body, "GET /b");
}

// ---- Streams and client departure.

// Lets a test hold a handler at a point until the client side has checked something.
class Gate {
 public:
  void Open() {
    // open_ is set under the lock before notifying, so a waiter cannot miss it.
    std::scoped_lock lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mutex_);
    // Returns false if kPatience passes without Open. The predicate also covers an Open that came
    // before Wait, and spurious wakeups.
    return cv_.wait_for(lock, kPatience, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Once set, it is never cleared, so later Waits return at once.
  bool open_ = false;
};

TEST(Server, StreamFlushesEachChunkAtOnce) {
  Gate secondChunk;
  TestServer server([&](Exchange& ex) {
    ex.SetHeader("Content-Type", "application/grpc-web");
    ex.BeginStream(200);
    ex.Write("first");
    // "second" is held back until the client has seen "first", which therefore must have been sent
    // unbuffered.
    secondChunk.Wait();
    ex.Write("second");
    ex.End();
  });
  Client client(server.Port());
  client.Send("POST / HTTP/1.1\r\nHost: x\r\n\r\n");
  // "second" is written only after the client has seen "first" on the wire.
  std::string head = client.ReadUntil("first");
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked"));
  // The chunk size is hex: 5 for "first", and 6 for "second" below.
  EXPECT_THAT(head, ::testing::EndsWith("5\r\nfirst"));
  secondChunk.Open();
  // End writes the zero-size terminating chunk.
  EXPECT_THAT(client.ReadUntil("0\r\n\r\n"), ::testing::EndsWith("\r\n6\r\nsecond\r\n0\r\n\r\n"));
  client.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");  // the stream left the connection usable
  EXPECT_EQ(client.Read().status, 200);
}

// An HTTP/1.0 client gets a raw body with no chunk framing, ended only by the server closing the
// connection.
TEST(Server, StreamToAnHTTP10ClientEndsWithTheConnection) {
  TestServer server([](Exchange& ex) {
    ex.BeginStream(200);
    ex.Write("raw ");
    ex.Write("bytes");
  });
  Client client(server.Port());
  client.Send("GET / HTTP/1.0\r\n\r\n");
  // The marker never appears, so the read ends only when the server closes.
  std::string all = client.ReadUntil("<never>");
  EXPECT_THAT(all, ::testing::StartsWith("HTTP/1.0 200"));
  EXPECT_THAT(all, ::testing::EndsWith("\r\n\r\nraw bytes"));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("chunked")));
}

// How a handler waits for its client to leave: the two ways the exchange offers.
enum class WaitStyle { kWaitCall, kStopToken };

// Runs each ClientGone test once for each WaitStyle.
class ClientGone : public ::testing::TestWithParam<WaitStyle> {};

TEST_P(ClientGone, NoticedWhileTheStreamIsIdle) {
  std::promise<bool> noticed;
  std::promise<bool> writeAfter;
  TestServer server([&](Exchange& ex) {
    ex.BeginStream(200);
    ex.Write("tick");
    bool gone = false;
    if (GetParam() == WaitStyle::kWaitCall) {
      gone = ex.WaitClientGone(kPatience);
    } else {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is always false, so wait_for returns false even when woken by the stop
      // request. stop_requested() tells a departure apart from the timeout.
      gone = cv.wait_for(lock, ex.ClientGone(), kPatience, [] { return false; }) ||
             ex.ClientGone().stop_requested();
    }
    noticed.set_value(gone && ex.IsClientGone());
    // Writes to a departed client fail quietly, whatever the kernel had buffered.
    bool anyWrite = false;
    // 50 writes of 64 KiB, 3200 KiB in all; anyWrite records whether any of them reported success,
    // and none may.
    for (int i = 0; i < 50; ++i) anyWrite = ex.Write(std::string(64 * 1024, 'x')) || anyWrite;
    writeAfter.set_value(anyWrite);
  });
  Client client(server.Port());
  client.Send("POST /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_THAT(client.ReadUntil("tick"), ::testing::EndsWith("tick"));
  client.Close();
  auto gone = noticed.get_future();
  // The handler itself may wait up to kPatience, so the test allows five seconds more.
  ASSERT_EQ(gone.wait_for(kPatience + std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(gone.get());
  auto wrote = writeAfter.get_future();
  ASSERT_EQ(wrote.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(wrote.get());
}

INSTANTIATE_TEST_SUITE_P(Server, ClientGone,
                         ::testing::Values(WaitStyle::kWaitCall, WaitStyle::kStopToken),
                         [](const ::testing::TestParamInfo<WaitStyle>& info) {
                           // Names the instances WaitCall and StopToken.
                           return info.param == WaitStyle::kWaitCall ? "WaitCall" : "StopToken";
                         });

TEST(Server, WritesToAVanishedClientFailWithoutASignal) {
  Gate clientClosed;
  std::promise<bool> anyWriteFailed;
  TestServer server([&](Exchange& ex) {
    ex.BeginStream(200);
    ex.Write("tick");
    clientClosed.Wait();
    // No departure check first: the socket itself must report the failure, not a signal.
    bool failed = false;
    // Up to 200 writes of 64 KiB; the loop stops at the first failed write.
    for (int i = 0; i < 200 && !failed; ++i) failed = !ex.Write(std::string(64 * 1024, 'x'));
    anyWriteFailed.set_value(failed);
  });
  Client client(server.Port());
  client.Send("POST /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_THAT(client.ReadUntil("tick"), ::testing::EndsWith("tick"));
  client.Close();
  clientClosed.Open();
  auto failed = anyWriteFailed.get_future();
  ASSERT_EQ(failed.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(failed.get());
}

// Request bytes arriving on an open stream must not look like the client leaving; the next request
// is answered after the stream ends.
TEST(Server, PipelinedBytesDuringAStreamAreNotADeparture) {
  Gate pipelined;
  std::promise<bool> goneWhileWaiting;
  TestServer server([&](Exchange& ex) {
    if (ex.Path() != "/stream") {
      echo(ex);
      return;
    }
    ex.BeginStream(200);
    ex.Write("open");
    pipelined.Wait();
    // 300 ms without a departure is enough here: false means the pipelined bytes were not taken
    // for a hang-up.
    goneWhileWaiting.set_value(ex.WaitClientGone(std::chrono::milliseconds(300)));
    ex.Write("done");
  });
  Client client(server.Port());
  client.Send("POST /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  client.ReadUntil("open");
  client.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  pipelined.Open();
  auto gone = goneWhileWaiting.get_future();
  ASSERT_EQ(gone.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(gone.get());
  // The stream ends when the handler returns after "done", and only then is the pipelined GET
  // /next answered.
  client.ReadUntil("0\r\n\r\n");
  EXPECT_EQ(client.Read().body, "GET /next");
}

TEST(Server, CloseEndsIdleConnectionsAndWaitingHandlers) {
  std::promise<bool> handlerSawHangUp;
  auto server = std::make_unique<TestServer>([&](Exchange& ex) {
    ex.BeginStream(200);
    ex.Write("x");
    handlerSawHangUp.set_value(ex.WaitClientGone(kPatience));
  });
  // An idle connection that never sends a byte, and a stream whose handler blocks in
  // WaitClientGone.
  Client idle(server->Port());
  Client streaming(server->Port());
  streaming.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  streaming.ReadUntil("x");
  server.reset();  // returns only once both connection threads have ended
  auto saw = handlerSawHangUp.get_future();
  // A zero wait: the promise must already be set when reset returns, and true shows closing the
  // server counted as the client leaving.
  ASSERT_EQ(saw.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(saw.get());
}

// ---- Listening.

TEST(Server, ListenErrorsNameTheAddress) {
  // Holds a port so that binding it again fails.
  TestServer taken(echo);
  const std::string busy = "127.0.0.1:" + std::to_string(taken.Port());
  struct Case {
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {busy, "listen tcp " + busy + ": bind: address already in use"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // A bare Server rather than TestServer, so Listen's own error is observed.
    Server server(echo);
    Error err = server.Listen(c.address);
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(Server, ListenAndServeReturnsTheListenError) {
  TestServer taken(echo);
  // With the port taken, ListenAndServe returns the listen error instead of serving.
  Error err = ListenAndServe("127.0.0.1:" + std::to_string(taken.Port()), echo);
  EXPECT_THAT(err.Text(), HasSubstr("address already in use"));
}

}  // namespace
}  // namespace platform::http
