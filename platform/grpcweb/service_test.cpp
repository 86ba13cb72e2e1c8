/*
 * Exercises the gRPC-Web service layer end to end: handler registration checked against the probe
 * descriptor, ServerContext ending by deadline or Cancel, and calls served through a Dispatcher on
 * a live test server. The GrpcWebTest fixture registers Check, Size, Walk, Idle and Flood handlers
 * in SetUp, finishes the service, and starts a TestServer that hands each request to the
 * dispatcher, which sends it to the service or to the router. Tests steer the handlers through
 * request contents and through the gate state guarded by gateMutex_ and signalled on gateCv_.
 * Responses are read chunk by chunk, so flushes, frames and trailers can be checked byte for byte.
 */
#include "platform/grpcweb/service.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/grpcweb/codec.h"
#include "platform/grpcweb/dispatch.h"
#include "platform/grpcweb/testpb/probe.pb.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/testing/grpcweb_frames.h"
#include "platform/testing/http_client.h"
#include "platform/testing/http_server.h"
#include "platform/testing/log_capture.h"

namespace platform::grpcweb {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Finds the Probe service in the .proto file that declares probe::Empty; every Service in these
// tests is built on this descriptor.
const google::protobuf::ServiceDescriptor* probeService() {
  return probe::Empty::descriptor()->file()->FindServiceByName("Probe");
}

// Each int is narrowed to one char, so tests can spell frame headers and payloads byte by byte,
// including bytes above 0x7F.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Builds the expected trailer with the codec's own encoder, so comparisons check the framing the
// server sent against the same encoding rules.
std::string trailer(int code, std::string_view message) {
  return EncodeTrailerFrame(code, message);
}

// The helper takes body before content type, unlike this wrapper. extraHeaders must be whole
// header lines, each ending in CRLF, as every caller passes them.
std::string post(std::string_view path, std::string_view contentType, std::string_view body,
                 std::string_view extraHeaders = "") {
  return testing::GrpcWebCall(path, body, contentType, extraHeaders);
}

// Splits a binary response body into frames; nothing may follow the last whole frame.
std::vector<testing::Frame> splitFrames(std::string_view body) {
  // SplitFrames puts any incomplete tail into rest; a non-empty rest means the server flushed part
  // of a frame.
  std::string rest;
  std::vector<testing::Frame> frames = testing::SplitFrames(body, &rest);
  EXPECT_TRUE(rest.empty()) << "bytes after the last whole frame";
  return frames;
}

// Decodes one text-variant chunk on its own: it must be a whole padded base64 segment.
std::string decodeSegment(const std::string& chunk) {
  // In the text variant each flush is encoded on its own with padding, so a chunk whose length is
  // not a multiple of 4 means a segment was cut or merged with another.
  EXPECT_EQ(chunk.size() % 4, 0u) << chunk;
  bool ok = false;
  std::string out = testing::DecodeText(chunk, &ok);
  EXPECT_TRUE(ok) << chunk;
  return out;
}

// Every chunk of a streamed body up to the last one.
std::vector<std::string> readChunks(testing::Client& client) {
  // ReadChunk yields nullopt when the connection fails or stops early, and an empty string for the
  // terminating zero-size chunk. The terminator is left out of the result.
  std::vector<std::string> chunks;
  for (;;) {
    std::optional<std::string> chunk = client.ReadChunk();
    if (!chunk) {
      ADD_FAILURE() << "body did not end";
      return chunks;
    }
    if (chunk->empty()) return chunks;
    chunks.push_back(*chunk);
  }
}

// Concatenates the chunks for tests that check the whole body and not how it was flushed.
std::string joined(const std::vector<std::string>& chunks) {
  std::string all;
  for (const auto& c : chunks) all += c;
  return all;
}

// ---- The service under test: real rpc.proto messages, handlers that let tests steer them.

class GrpcWebTest : public ::testing::Test {
 protected:
  // Check looks at the request values in order and the first special one wins: 2 returns an error
  // status, 3 throws, 4 blocks until the call ends. Any other values give an OK Ack.
  void SetUp() override {
    service_.AddUnary<probe::Numbers, probe::Ack>(
        "Check",
        [this](ServerContext& ctx, const probe::Numbers& req) -> std::pair<probe::Ack, Status> {
          probe::Ack resp;
          for (uint64_t id : req.values()) {
            // The message mixes CR, LF, '%', a valid multi-byte UTF-8 sequence and a lone invalid
            // byte, so that the grpc-message escaping is exercised.
            if (id == 2) return {resp, Status{kCodeUnknown, "bad\r\n100% caf\xC3\xA9 \xFF"}};
            // Handle turns this exception into UNKNOWN with the text "boom", as
            // ErrorsAnsweredInTheTrailer expects.
            if (id == 3) throw std::runtime_error("boom");
            if (id == 4) {  // blocks until the call ends
              // The count lets tests wait until every blocked handler is parked, before they count
              // threads or expect a deadline to end the calls.
              countBlocked(+1);
              // WaitFor returns early when the deadline passes or the client leaves; the 30 s cap
              // only stops a broken context from hanging the test for good.
              ctx.WaitFor(30s);
              countBlocked(-1);
              blockedEnded_ = true;
              // ctx.Err() reports why the call ended, for example DEADLINE_EXCEEDED "context
              // deadline exceeded" after a grpc-timeout.
              return {resp, ctx.Err()};
            }
          }
          resp.set_ok(true);
          return {resp, Status{}};
        });
    service_.AddUnary<probe::Text, probe::Measure>(
        "Size", [](ServerContext&, const probe::Text& req) -> std::pair<probe::Measure, Status> {
          probe::Measure resp;  // all defaults for an empty path: an empty message
          resp.set_size(static_cast<int64_t>(req.text().size()));
          // Only short texts are echoed, so the 4194299-byte request in the size-limit test gets
          // back its size but not its whole text.
          if (req.text().size() < 100) resp.set_text(req.text());
          return {resp, Status{}};
        });
    // One message per path; with gating on, message i waits until the test allows it.
    service_.AddServerStreaming<probe::Names, probe::Progress>(
        "Walk",
        [this](ServerContext& ctx, const probe::Names& req, ServerWriter<probe::Progress>& writer) {
          // 4 threads x 20 messages at once, each larger than a socket buffer takes in one write.
          if (req.names_size() == 1 && req.names(0) == "threads") {
            // Four threads share one ServerWriter. Count t*1000+i tells each message apart across
            // threads, and each name is 200000 copies of that thread's letter, so a frame torn by
            // interleaved writes would show mixed letters or fail to parse.
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
              threads.emplace_back([&writer, t] {
                probe::Progress msg;
                msg.set_name(std::string(200000, static_cast<char>('a' + t)));
                for (int i = 0; i < 20; ++i) {
                  msg.set_count(static_cast<uint64_t>(t * 1000 + i));
                  writer.Write(msg);
                }
              });
            }
            // Every thread is joined before returning, since the writer lives only until the
            // handler returns.
            for (auto& thread : threads) thread.join();
            return Status{};
          }
          for (int i = 0; i < req.names_size(); ++i) {
            {
              std::unique_lock lock(gateMutex_);
              // While gated_ is set, message i waits until allowed_ > i; for example, after
              // allow(2) messages 0 and 1 may go. If nothing allows it within 10 s, the call ends
              // with ABORTED "gate" and does not block for good.
              if (!gateCv_.wait_for(lock, 10s, [&] { return !gated_ || allowed_ > i; }))
                return Status{kCodeAborted, "gate"};
            }
            probe::Progress msg;
            msg.set_count(static_cast<uint64_t>(i + 1));
            msg.set_name(req.names(i));
            // A failed Write means the client is gone or the call is over; ctx.Err() then gives
            // the status.
            if (!writer.Write(msg)) return ctx.Err();
          }
          // A single name "fail" sends its one message first and then ends with NOT_FOUND, so the
          // response holds a data frame followed by an error trailer.
          if (req.names_size() == 1 && req.names(0) == "fail")
            return Status{kCodeNotFound, "after one"};
          return Status{};
        });
    // One tick, then idle until the call ends: only noticing the departed client can end it.
    service_.AddServerStreaming<probe::Empty, probe::Progress>(
        "Idle",
        [this](ServerContext& ctx, const probe::Empty&, ServerWriter<probe::Progress>& writer) {
          probe::Progress tick;
          // The first tick tells the client the stream is open; after it, nothing but the call
          // ending can return from WaitFor.
          tick.set_count(1);
          writer.Write(tick);
          ctx.WaitFor(30s);
          // Recording the end lets ClientLeavingMidStreamEndsTheHandler wait for this handler on
          // gateCv_.
          markEnded("Idle");
          return ctx.Err();
        });
    // A message every 10 ms until a write fails.
    service_.AddServerStreaming<probe::Empty, probe::Progress>(
        "Flood",
        [this](ServerContext& ctx, const probe::Empty&, ServerWriter<probe::Progress>& writer) {
          probe::Progress msg;
          // At most 3000 messages 10 ms apart, about 30 s in all, so a write failing early is what
          // ends the loop when the client leaves.
          for (int i = 0; i < 3000; ++i) {
            msg.set_count(static_cast<uint64_t>(i + 1));
            if (!writer.Write(msg)) break;
            std::this_thread::sleep_for(10ms);
          }
          markEnded("Flood");
          return ctx.Err();
        });
    // Finish yields an error that tests true only on a registration fault; all five handlers match
    // the descriptor, so it must be empty here.
    ASSERT_FALSE(service_.Finish());

    http::SetReleaseMode(true);
    // A plain route next to the service lets the dispatcher tests tell router traffic apart from
    // gRPC-Web calls.
    ASSERT_FALSE(router_.GET("/info", [](http::Context& c) { c.JSON(200, "{}"); }));
    // std::cref hands the server a reference to dispatcher_, so that member must outlive the
    // server; TearDown resets server_ first for that reason.
    server_ = std::make_unique<testing::TestServer>(std::cref(dispatcher_));
  }

  void TearDown() override {
    {
      std::scoped_lock lock(gateMutex_);
      gated_ = false;
    }
    gateCv_.notify_all();
    server_.reset();
  }

  void markEnded(const std::string& method) {
    {
      std::scoped_lock lock(gateMutex_);
      ended_.insert(method);
    }
    gateCv_.notify_all();
  }

  void countBlocked(int change) {
    {
      std::scoped_lock lock(gateMutex_);
      blockedNow_ += change;
    }
    gateCv_.notify_all();
  }

  void allow(int n) {
    {
      std::scoped_lock lock(gateMutex_);
      // Sets the count of messages allowed, not an increment: allow(3) lets messages 0 to 2
      // through.
      allowed_ = n;
    }
    gateCv_.notify_all();
  }

  // One call on a fresh connection: the response header and the whole body.
  std::pair<testing::Response, std::string> call(const std::string& request) {
    // Every call opens a new connection; a status of 0 means no response header could be read.
    testing::Client client(server_->Port());
    client.Send(request);
    testing::Response r = client.ReadHeader();
    if (r.status == 0) {
      ADD_FAILURE() << "no response";
      return {};
    }
    return {r, joined(readChunks(client))};
  }

  // Members are built in declaration order, so service_ and router_ exist before dispatcher_ takes
  // them; server_, declared after dispatcher_, is destroyed before it.
  Service service_{probeService()};
  testing::LogCapture log_;  // keeps the request log out of the test output
  http::Router router_;
  Dispatcher dispatcher_{service_, router_};
  std::unique_ptr<testing::TestServer> server_;
  // Handlers on server threads and the test thread meet only through these four fields and
  // gateCv_.
  std::mutex gateMutex_;  // guards gated_, allowed_, ended_, blockedNow_
  std::condition_variable gateCv_;
  bool gated_ = false;
  int allowed_ = 0;
  int blockedNow_ = 0;           // Check handlers waiting for their call to end
  std::set<std::string> ended_;  // streaming handlers that have returned
  // Atomic because a handler thread sets it and the test thread reads it after the call returns.
  std::atomic<bool> blockedEnded_ = false;
};

// One uncompressed data frame carrying a Numbers message with the given values, the request body
// for Check.
std::string checkRequest(std::initializer_list<uint64_t> ids) {
  probe::Numbers req;
  for (uint64_t id : ids) req.add_values(id);
  return EncodeDataFrame(req.SerializeAsString());
}

// Each case registers on a fresh Service, so the duplicate case does not leak into others; an
// empty wantErr means Finish returns an error with no text.
TEST(ServiceRegistration, ChecksHandlersAgainstTheDescriptor) {
  using Unary = std::pair<probe::Ack, Status>;
  struct Case {
    const char* name;
    std::function<void(Service&)> add;
    std::string wantErr;  // empty: accepted
  };
  // One OK unary handler, shared by the cases whose message types match Check.
  const auto ok = [](ServerContext&, const probe::Numbers&) { return Unary{}; };
  const Case cases[] = {
      {"matching unary", [&](Service& s) { s.AddUnary<probe::Numbers, probe::Ack>("Check", ok); },
       ""},
      {"matching stream",
       [](Service& s) {
         s.AddServerStreaming<probe::Empty, probe::Progress>(
             "Idle", [](ServerContext&, const probe::Empty&, ServerWriter<probe::Progress>&) {
               return Status{};
             });
       },
       ""},
      {"unknown method", [&](Service& s) { s.AddUnary<probe::Numbers, probe::Ack>("Chek", ok); },
       "method Chek is not part of service probe.Probe"},
      {"wrong request type",
       [](Service& s) {
         s.AddUnary<probe::Text, probe::Ack>(
             "Check", [](ServerContext&, const probe::Text&) { return Unary{}; });
       },
       "method probe.Probe.Check takes probe.Numbers, handler takes probe.Text"},
      {"wrong response type",
       [](Service& s) {
         s.AddUnary<probe::Numbers, probe::Progress>("Check",
                                                     [](ServerContext&, const probe::Numbers&) {
                                                       return std::pair<probe::Progress, Status>{};
                                                     });
       },
       "method probe.Probe.Check returns probe.Ack, handler returns probe.Progress"},
      {"unary handler for a stream",
       [](Service& s) {
         s.AddUnary<probe::Empty, probe::Progress>("Idle", [](ServerContext&, const probe::Empty&) {
           return std::pair<probe::Progress, Status>{};
         });
       },
       "method probe.Probe.Idle is server-streaming, handler is unary"},
      {"stream handler for a unary method",
       [](Service& s) {
         s.AddServerStreaming<probe::Numbers, probe::Ack>(
             "Check", [](ServerContext&, const probe::Numbers&, ServerWriter<probe::Ack>&) {
               return Status{};
             });
       },
       "method probe.Probe.Check is unary, handler is server-streaming"},
      {"registered twice",
       [&](Service& s) {
         s.AddUnary<probe::Numbers, probe::Ack>("Check", ok);
         s.AddUnary<probe::Numbers, probe::Ack>("Check", ok);
       },
       "method Check registered twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service service(probeService());
    c.add(service);
    // The error texts use the service's full name when the method exists and the bare name when it
    // is unknown or duplicated.
    EXPECT_EQ(service.Finish().Text(), c.wantErr);
  }
}

TEST(CallContext, EndsByDeadlineOrCancel) {
  {
    // First block: a 50 ms deadline with no client. Asking for StopToken puts the deadline under
    // watch, so the stop callback is fired from the watch.
    ServerContext ctx(ServerContext::Clock::now() + 50ms);
    EXPECT_FALSE(ctx.IsCancelled());
    EXPECT_TRUE(ctx.Err().Ok());
    std::atomic<bool> stopped = false;
    std::stop_callback onStop(ctx.StopToken(), [&] { stopped = true; });
    // WaitFor must come back at the deadline; the 30 s timeout only bounds a failure.
    EXPECT_TRUE(ctx.WaitFor(30s));  // returns at the deadline, not after 30 s
    EXPECT_EQ(ctx.Err(), (Status{kCodeDeadlineExceeded, "context deadline exceeded"}));
    // The stop may be requested on the watch thread, so the flag is polled for up to 500 × 10 ms =
    // 5 s.
    for (int i = 0; i < 500 && !stopped; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stopped);
    // A later Cancel does not replace the cause already recorded.
    ctx.Cancel();  // the first cause stays
    EXPECT_EQ(ctx.Err().code, kCodeDeadlineExceeded);
  }
  {
    // Second block: no deadline and no exchange, so a 1 ms wait times out with false and only
    // Cancel from another thread can end the call.
    ServerContext ctx;
    EXPECT_FALSE(ctx.WaitFor(1ms));
    std::thread canceller([&] {
      std::this_thread::sleep_for(20ms);
      ctx.Cancel();
    });
    EXPECT_TRUE(ctx.WaitFor(30s));
    canceller.join();
    EXPECT_EQ(ctx.Err(), (Status{kCodeCancelled, "context canceled"}));
    // Cancel also stops the token, so its waiters and callbacks see the end.
    EXPECT_TRUE(ctx.StopToken().stop_requested());
  }
}

TEST_F(GrpcWebTest, UnaryOkInEveryContentType) {
  // The exact first chunk expected from a successful Check with value 1 in the binary variants.
  const std::string reply = bytes({0x00, 0x00, 0x00, 0x00, 0x02, 0x08, 0x01});
  for (std::string type : {"application/grpc-web", "application/grpc-web+proto",
                           "application/grpc-web-text", "application/grpc-web-text+proto"}) {
    SCOPED_TRACE(type);
    // Both "-text" types send their body as base64 and get their chunks back as base64.
    const bool text = type.starts_with("application/grpc-web-text");
    const std::string frame = checkRequest({1});
    testing::Client client(server_->Port());
    client.Send(post("/probe.Probe/Check", type, text ? Base64Encode(frame) : frame));
    testing::Response r = client.ReadHeader();
    ASSERT_NE(r.status, 0);
    EXPECT_EQ(r.status, 200);
    // The response Content-Type repeats the request's, suffix included.
    EXPECT_EQ(r.Header("content-type"), type);
    EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
    EXPECT_EQ(r.Header("content-length"), "");
    EXPECT_EQ(r.Header("vary"), "Origin");
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.Header("access-control-allow-headers"), "*");
    // The status travels only in the trailer frame of the body, never as an HTTP header, even
    // though grpc-status and grpc-message are exposed for CORS.
    EXPECT_EQ(r.Header("grpc-status"), "") << "the status belongs in the body";
    const std::string exposed = r.Header("access-control-expose-headers");
    EXPECT_THAT(exposed, HasSubstr("grpc-status"));
    EXPECT_THAT(exposed, HasSubstr("grpc-message"));
    const std::vector<std::string> chunks = readChunks(client);
    // Exactly two chunks: the message and the trailer are flushed separately.
    ASSERT_EQ(chunks.size(), 2u) << "one flush for the message, one for the trailer";
    if (text) {
      // Text chunks are checked against fixed base64 literals, each a whole padded segment.
      EXPECT_EQ(chunks[0], "AAAAAAIIAQ==");
      EXPECT_EQ(chunks[1], "gAAAABBncnBjLXN0YXR1czogMA0K");
    } else {
      EXPECT_EQ(chunks[0], reply);
      EXPECT_EQ(chunks[1], trailer(0, ""));
    }
  }
}

TEST_F(GrpcWebTest, ErrorsAnsweredInTheTrailer) {
  // A valid uncompressed frame; paired with a grpc-encoding header it checks that a declared
  // compression is refused before the body is read.
  const std::string compressOk = checkRequest({1});
  const std::string garbage = bytes({0x00, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFF});
  // The same header bytes the size-limit test sends alone, declaring 4194305 payload bytes with
  // none following.
  const std::string overLimit = bytes({0x00, 0x00, 0x40, 0x00, 0x01});
  struct Case {
    const char* name;
    std::string path;
    std::string body;  // binary; sent base64-encoded when `text`
    int wantCode;
    std::string wantMessage;
    std::string extraHeaders = "";
    bool text = false;
  };
  // Every case gets HTTP 200 with the outcome only in the trailer. An escaped path is decoded and
  // succeeds, while a bad escape is kept literally. Truncated bodies give UNKNOWN for unary calls
  // but INTERNAL for a stream cut inside its payload.
  const Case cases[] = {
      {"no method part", "/Check", compressOk, 12, "malformed method name: \"/Check\""},
      {"root path", "/", "", 12, "malformed method name: \"/\""},
      {"unknown service", "/A/B/C", compressOk, 12, "unknown service A/B"},
      {"wrong service case", "/probe.probe/Check", compressOk, 12, "unknown service probe.probe"},
      {"unknown method", "/probe.Probe/Foo", compressOk, 12,
       "unknown method Foo for service probe.Probe"},
      {"method without a handler", "/probe.Probe/Unserved", compressOk, 12,
       "unknown method Unserved for service probe.Probe"},
      {"escaped path", "/probe.Probe/Ch%65ck", compressOk, 0, ""},
      {"bad escape kept as sent", "/probe.Probe/Check%zz", compressOk, 12,
       "unknown method Check%zz for service probe.Probe"},
      {"compressed request", "/probe.Probe/Check", compressOk, 12,
       "grpc: Decompressor is not installed for grpc-encoding \"gzip\"", "grpc-encoding: gzip\r\n"},
      {"empty body, unary", "/probe.Probe/Check", "", 2, "EOF"},
      {"empty body, stream", "/probe.Probe/Walk", "", 2, "EOF"},
      {"cut in the header, unary", "/probe.Probe/Check", compressOk.substr(0, 3), 2,
       "unexpected EOF"},
      {"cut in the payload, unary", "/probe.Probe/Check", compressOk.substr(0, 6), 2,
       "unexpected EOF"},
      {"cut in the payload, stream", "/probe.Probe/Walk", bytes({0, 0, 0, 0, 3, 0x0A}), 13,
       "unexpected EOF"},
      {"over the limit", "/probe.Probe/Check", overLimit, 8,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
      {"compressed flag", "/probe.Probe/Check", bytes({0x01, 0, 0, 0, 0}), 13,
       "grpc: compressed flag set with identity or empty encoding"},
      {"unknown flag", "/probe.Probe/Check", bytes({0x02, 0, 0, 0, 0}), 13,
       "grpc: received unexpected payload format 2"},
      {"trailer flag", "/probe.Probe/Check", bytes({0x80, 0, 0, 0, 0}), 13,
       "grpc: received unexpected payload format 128"},
      {"garbage payload, unary", "/probe.Probe/Check", garbage, 13,
       "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"},
      {"garbage payload, stream", "/probe.Probe/Walk", garbage, 13,
       "grpc: failed to unmarshal the received message: proto: cannot parse invalid wire-format "
       "data"},
      {"handler error, escaped", "/probe.Probe/Check", checkRequest({2}), 2,
       "bad\r\n100% caf\xC3\xA9 \xFF"},
      {"handler exception", "/probe.Probe/Check", checkRequest({3}), 2, "boom"},
      {"stream error after a message", "/probe.Probe/Walk", EncodeDataFrame([] {
         probe::Names r;
         r.add_names("fail");
         return r.SerializeAsString();
       }()),
       5, "after one"},
      {"bad base64", "/probe.Probe/Check", "AAAA*AAA", 13,
       "grpc: malformed base64 request body: illegal base64 data at input byte 4", "", true},
      {"base64 ending inside a group", "/probe.Probe/Check", "AAAAAAIIAQ", 13,
       "grpc: malformed base64 request body: illegal base64 data at input byte 8", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string type = c.text ? "application/grpc-web-text" : "application/grpc-web";
    // Base64 cases carry their text as is: it is the fault under test.
    auto [r, body] = call(post(c.path, type, c.body, c.extraHeaders));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("grpc-status"), "");
    // A text response body comes back as one padded segment, since the error trailer is its only
    // flush.
    if (c.text) body = decodeSegment(body);
    auto frames = splitFrames(body);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().flags, kFlagTrailer);
    // Re-encoding the last payload with the trailer flag compares the whole trailer frame, length
    // prefix included.
    EXPECT_EQ(EncodeFrame(kFlagTrailer, frames.back().payload), trailer(c.wantCode, c.wantMessage));
    // Only a successful unary call or a stream carries messages before the trailer.
    EXPECT_EQ(frames.size(),
              c.wantCode == 0 || std::string(c.name) == "stream error after a message" ? 2u : 1u);
  }
}

TEST_F(GrpcWebTest, UnknownMethodIsByteExact) {
  auto [r, body] = call(post("/probe.Probe/Foo", "application/grpc-web", checkRequest({1})));
  EXPECT_EQ(r.status, 200);
  // The five frame-header bytes shown, then the grpc-message and grpc-status lines each ending in
  // CRLF.
  EXPECT_EQ(body,
            bytes({0x80, 0x00, 0x00, 0x00, 0x4B}) +
                "grpc-message: unknown method Foo for service probe.Probe\r\ngrpc-status: 12\r\n");
  auto [r2, body2] =
      call(post("/probe.Probe/Foo", "application/grpc-web-text", Base64Encode(checkRequest({1}))));
  EXPECT_EQ(r2.Header("content-type"), "application/grpc-web-text");
  // The text variant must carry exactly the same frame, base64-encoded in one segment.
  EXPECT_EQ(decodeSegment(body2), body);
}

TEST_F(GrpcWebTest, HandlerErrorMessageIsPercentEncoded) {
  auto [r, body] = call(post("/probe.Probe/Check", "application/grpc-web", checkRequest({2})));
  // CR, LF and '%' become percent escapes, the UTF-8 sequence is escaped byte by byte, and the
  // lone invalid byte becomes the three escaped bytes shown.
  EXPECT_EQ(body,
            EncodeFrame(kFlagTrailer,
                        "grpc-message: bad%0D%0A100%25 caf%C3%A9 %EF%BF%BD\r\ngrpc-status: 2\r\n"));
}

TEST_F(GrpcWebTest, SizeLimitUsesTheDeclaredLengthBeforeTheBody) {
  // 4194305 declared: answered after the header alone, while the rest of the body is still unsent.
  {
    const std::string header = bytes({0x00, 0x00, 0x40, 0x00, 0x01});
    testing::Client client(server_->Port());
    // The body is 4194310 bytes: a 5-byte header plus 4194305 payload bytes.
    std::string request =
        post("/probe.Probe/Size", "application/grpc-web", std::string(5 + 4194305, 'x'));
    // Cutting the whole body off sends only the request head, whose Content-Length still announces
    // the full body.
    client.Send(request.substr(0, request.size() - 4194310));
    // Only the frame header follows; the server must answer from the declared length while the
    // payload is never sent.
    client.Send(header);
    testing::Response r = client.ReadHeader();
    ASSERT_NE(r.status, 0);
    EXPECT_EQ(joined(readChunks(client)),
              trailer(8, "grpc: received message larger than max (4194305 vs. 4194304)"));
  }
  // Exactly 4194304: a string field of 4194299 bytes behind a 1-byte tag and a 4-byte length.
  {
    probe::Text req;
    // 4194299 text bytes plus a 1-byte tag and a 4-byte length make a payload of exactly 4194304
    // bytes, the largest accepted.
    req.set_text(std::string(4194299, 'p'));
    const std::string payload = req.SerializeAsString();
    ASSERT_EQ(payload.size(), 4194304u);
    auto [r, body] =
        call(post("/probe.Probe/Size", "application/grpc-web", EncodeDataFrame(payload)));
    auto frames = splitFrames(body);
    ASSERT_EQ(frames.size(), 2u);
    probe::Measure resp;
    ASSERT_TRUE(resp.ParseFromString(frames[0].payload));
    EXPECT_EQ(resp.size(), 4194299);
    // With more than 100 text bytes the reply carries only its size, and the call ends OK.
    EXPECT_EQ(frames[1].payload, "grpc-status: 0\r\n");
  }
}

TEST_F(GrpcWebTest, RequestBodyInPieces) {
  probe::Text req;
  req.set_text("a/b.png");
  const std::string frame = EncodeDataFrame(req.SerializeAsString());
  // Two separately padded base64 segments joined by CRLF: the decoder must accept padding mid-body
  // and skip the line break.
  const std::string text =
      Base64Encode(frame.substr(0, 4)) + "\r\n" + Base64Encode(frame.substr(4));
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::vector<size_t> cuts;  // chunk boundaries of a chunked body; empty: Content-Length
  };
  // Each cut list gives chunk boundaries; for example {2, 3} sends chunks of 2 bytes, 1 byte and
  // the rest, cutting the 5-byte frame header.
  const Case cases[] = {
      {"one piece", "application/grpc-web", frame, {}},
      {"chunked, cut inside the frame header", "application/grpc-web", frame, {2, 3}},
      {"chunked, one byte per chunk", "application/grpc-web", frame,
       [&] {
         std::vector<size_t> cuts;
         for (size_t i = 1; i < frame.size(); ++i) cuts.push_back(i);
         return cuts;
       }()},
      {"text, two padded segments with CRLF", "application/grpc-web-text", text, {}},
      {"text, chunked mid-group", "application/grpc-web-text", text, {3, 9, 10}},
      {"trailing bytes after the frame ignored", "application/grpc-web", frame + "junk", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request;
    if (c.cuts.empty()) {
      request = post("/probe.Probe/Size", c.type, c.body);
    } else {
      // A chunked body is built by hand here; the other cases go through post with a
      // Content-Length.
      request = "POST /probe.Probe/Size HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + c.type +
                "\r\nTransfer-Encoding: chunked\r\n\r\n";
      size_t from = 0;
      std::vector<size_t> cuts = c.cuts;
      cuts.push_back(c.body.size());
      for (size_t to : cuts) {
        std::ostringstream size;
        // Chunk sizes are written in hex, as HTTP/1.1 chunked encoding requires; the zero-size
        // chunk ends the body.
        size << std::hex << (to - from);
        request += size.str() + "\r\n" + c.body.substr(from, to - from) + "\r\n";
        from = to;
      }
      request += "0\r\n\r\n";
    }
    testing::Client client(server_->Port());
    client.Send(request);
    ASSERT_NE(client.ReadHeader().status, 0);
    std::vector<std::string> chunks = readChunks(client);
    ASSERT_EQ(chunks.size(), 2u);
    // Only the first chunk is parsed: whatever the request's cuts, the reply is one message chunk
    // and one trailer chunk.
    const std::string first = c.type.ends_with("text") ? decodeSegment(chunks[0]) : chunks[0];
    probe::Measure resp;
    ASSERT_TRUE(resp.ParseFromString(splitFrames(first).at(0).payload));
    EXPECT_EQ(resp.text(), "a/b.png");
  }
}

TEST_F(GrpcWebTest, EmptyMessagesBothWays) {
  // An all-default request is a zero-length frame; an all-default reply is sent as 00 00 00 00 00.
  auto [r, body] = call(post("/probe.Probe/Size", "application/grpc-web", std::string(5, '\0')));
  EXPECT_EQ(body, std::string(5, '\0') + trailer(0, ""));
  auto [rt, bodyText] = call(post("/probe.Probe/Size", "application/grpc-web-text", "AAAAAAA="));
  // In the text variant the two flushes come back as two padded segments, concatenated here in one
  // body.
  EXPECT_EQ(bodyText, "AAAAAAA=gAAAABBncnBjLXN0YXR1czogMA0K");
}

TEST_F(GrpcWebTest, StreamMessagesFlushedOneByOne) {
  probe::Names req;
  for (const char* p : {"a.png", "b.jpg", "c.gif"}) req.add_names(p);
  const std::string frame = EncodeDataFrame(req.SerializeAsString());
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    {
      // The gate is armed before each send, so the handler cannot write before the test allows it.
      std::scoped_lock lock(gateMutex_);
      gated_ = true;
      allowed_ = 0;
    }
    testing::Client client(server_->Port());
    client.Send(post("/probe.Probe/Walk",
                     text ? "application/grpc-web-text" : "application/grpc-web",
                     text ? Base64Encode(frame) : frame));
    for (int i = 0; i < 3; ++i) {
      // Nothing arrives before the handler may send; then the message arrives on its own.
      if (i > 0) {
        // With message i not yet allowed, a 50 ms read must find nothing, which shows the earlier
        // message was flushed alone and not held back with this one.
        EXPECT_FALSE(client.ReadChunk(50ms)) << "message " << i << " came early";
      }
      allow(i + 1);
      if (i == 0) {
        // The response header is read only after the first message may go out.
        ASSERT_NE(client.ReadHeader().status, 0);
      }
      std::optional<std::string> chunk = client.ReadChunk();
      ASSERT_TRUE(chunk);
      const std::string bytes = text ? decodeSegment(*chunk) : *chunk;
      auto frames = splitFrames(bytes);
      ASSERT_EQ(frames.size(), 1u);
      probe::Progress msg;
      ASSERT_TRUE(msg.ParseFromString(frames[0].payload));
      EXPECT_EQ(msg.count(), static_cast<uint64_t>(i + 1));
      EXPECT_EQ(msg.name(), req.names(i));
    }
    std::optional<std::string> last = client.ReadChunk();
    ASSERT_TRUE(last);
    EXPECT_EQ(text ? decodeSegment(*last) : *last, trailer(0, ""));
    // After the trailer comes the terminating empty chunk.
    EXPECT_EQ(client.ReadChunk(), "");
  }
}

TEST_F(GrpcWebTest, WritesFromSeveralThreadsStayWhole) {
  probe::Names req;
  req.add_names("threads");
  auto [r, body] = call(
      post("/probe.Probe/Walk", "application/grpc-web", EncodeDataFrame(req.SerializeAsString())));
  auto frames = splitFrames(body);
  // 80 messages from 4 threads × 20, plus the trailer.
  ASSERT_EQ(frames.size(), 81u);
  std::set<uint64_t> seen;
  for (size_t i = 0; i < 80; ++i) {
    probe::Progress msg;
    ASSERT_TRUE(msg.ParseFromString(frames[i].payload));
    const uint64_t thread = msg.count() / 1000;
    EXPECT_EQ(msg.name(), std::string(200000, static_cast<char>('a' + thread)));
    seen.insert(msg.count());
  }
  // 80 distinct counts with whole single-letter names mean every message arrived once and untorn.
  EXPECT_EQ(seen.size(), 80u);
  EXPECT_EQ(EncodeFrame(frames[80].flags, frames[80].payload), trailer(0, ""));
}

TEST_F(GrpcWebTest, DeadlineCancelsABlockedHandler) {
  const auto start = std::chrono::steady_clock::now();
  // "200m" is a 200 ms grpc-timeout; the blocked Check must end at it with DEADLINE_EXCEEDED.
  auto [r, body] = call(post("/probe.Probe/Check", "application/grpc-web", checkRequest({4}),
                             "grpc-timeout: 200m\r\n"));
  EXPECT_EQ(body, trailer(4, "context deadline exceeded"));
  EXPECT_TRUE(blockedEnded_);
  // 20 s is far below the handler's own 30 s wait, so passing shows the deadline ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s)
      << "the handler waited out its own timeout";
}

TEST_F(GrpcWebTest, DeadlinesShareTheServersWatchInsteadOfAThreadEach) {
  constexpr int kCalls = 16;
  const auto threadCount = [] {
    long count = 0;
    // Counts the process's threads through the Linux /proc task directory.
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
      ++count;
    return count;
  };
  const long before = threadCount();
  std::vector<std::unique_ptr<testing::Client>> clients;
  for (int i = 0; i < kCalls; ++i) {
    clients.push_back(std::make_unique<testing::Client>(server_->Port()));
    clients.back()->Send(post("/probe.Probe/Check", "application/grpc-web", checkRequest({4}),
                              "grpc-timeout: 4S\r\n"));
  }
  {
    std::unique_lock lock(gateMutex_);
    // Waits until all 16 handlers are parked in WaitFor, each holding its call open with a 4 s
    // deadline.
    ASSERT_TRUE(gateCv_.wait_for(lock, 20s, [&] { return blockedNow_ == kCalls; }));
  }
  // Each call holds its connection's thread; every deadline is kept by the one watch thread
  // (started meanwhile), with one thread to spare for a lazily started helper such as the
  // logger's. A thread per deadline would need kCalls more.
  EXPECT_LE(threadCount() - before, kCalls + 2);
  for (auto& client : clients) {
    ASSERT_NE(client->ReadHeader().status, 0);
    // Once the 4 s deadlines pass, each call ends with the same deadline trailer.
    EXPECT_EQ(joined(readChunks(*client)), trailer(4, "context deadline exceeded"));
  }
}

TEST_F(GrpcWebTest, MalformedTimeoutIsAnHttpError) {
  struct Case {
    std::string timeout;
    std::string wantReason;
  };
  // Too short, too long, an unknown unit and a non-integer value are each rejected before any
  // handler runs.
  const Case cases[] = {
      {"1", "transport: timeout string is too short: \"1\""},
      {"123456789m", "transport: timeout string is too long: \"123456789m\""},
      {"10x", "transport: timeout unit is not recognized: \"10x\""},
      {"1.5S", "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
  };
  for (const Case& c : cases) {
    for (bool text : {false, true}) {
      SCOPED_TRACE(c.timeout + (text ? " text" : " binary"));
      const std::string frame = checkRequest({1});
      auto [r, body] = call(
          post("/probe.Probe/Check", text ? "application/grpc-web-text" : "application/grpc-web",
               text ? Base64Encode(frame) : frame, "grpc-timeout: " + c.timeout + "\r\n"));
      // A malformed timeout is answered as a plain-text HTTP 400, not through a gRPC trailer.
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
      // After the text comes an empty frame with the trailer flag; in the text variant the whole
      // body, text included, is one base64 segment.
      const std::string want =
          "malformed grpc-timeout: " + c.wantReason + "\n" + bytes({0x80, 0, 0, 0, 0});
      EXPECT_EQ(text ? decodeSegment(body) : body, want);
    }
  }
}

TEST_F(GrpcWebTest, ContentTypeThatIsNotGrpcIsRefused) {
  // "application/grpc-webx" passes the dispatcher's prefix test, so the service sees it and
  // answers 415, naming the type in the form shown.
  auto [r, body] = call(post("/probe.Probe/Check", "application/grpc-webx", checkRequest({1})));
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(body, "invalid gRPC request content-type \"application/grpcx\"\n" +
                      bytes({0x80, 0, 0, 0, 0}));
}

// Idle shows departure noticed while the handler only waits; Flood shows it noticed through
// failing writes.
TEST_F(GrpcWebTest, ClientLeavingMidStreamEndsTheHandler) {
  // One handler idles between messages, the other keeps writing; both must end.
  for (std::string method : {"Idle", "Flood"}) {
    SCOPED_TRACE(method);
    {
      testing::Client client(server_->Port());
      client.Send(post("/probe.Probe/" + method, "application/grpc-web", std::string(5, '\0')));
      ASSERT_NE(client.ReadHeader().status, 0);
      // The first message proves the handler is running before the client leaves.
      ASSERT_TRUE(client.ReadChunk());
    }  // closes the connection
    {
      std::unique_lock lock(gateMutex_);
      // Each handler marks its end after returning from its wait or loop; 10 s bounds the wait for
      // that.
      EXPECT_TRUE(gateCv_.wait_for(lock, 10s, [&] { return ended_.contains(method); }));
    }
    // The server keeps serving.
    auto [r, body] = call(post("/probe.Probe/Check", "application/grpc-web", checkRequest({1})));
    // A fresh call on a new connection must still succeed after the abandoned ones.
    EXPECT_EQ(body, bytes({0, 0, 0, 0, 2, 8, 1}) + trailer(0, ""));
  }
}

TEST_F(GrpcWebTest, CallsShareAKeepAliveConnection) {
  testing::Client client(server_->Port());
  // An unknown method leaves its body unread; the next request on the connection must still parse.
  for (const std::string path : {"/probe.Probe/Foo", "/probe.Probe/Check", "/probe.Probe/Check"}) {
    SCOPED_TRACE(path);
    client.Send(post(path, "application/grpc-web", checkRequest({1})));
    testing::Response r = client.ReadHeader();
    ASSERT_NE(r.status, 0);
    const std::string body = joined(readChunks(client));
    EXPECT_EQ(splitFrames(body).size(), path.ends_with("Foo") ? 1u : 2u);
  }
}

TEST_F(GrpcWebTest, DispatcherSendsOnlyGrpcWebPostsToTheServiceWithCorsHeaders) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* contentType;  // nullptr: none
    int wantStatus;
    bool grpcWeb;
  };
  const Case cases[] = {
      {"binary", "POST", "/probe.Probe/Unserved", "application/grpc-web", 200, true},
      {"with suffix", "POST", "/probe.Probe/Unserved", "application/grpc-web+proto", 200, true},
      {"text variant", "POST", "/probe.Probe/Unserved", "application/grpc-web-text", 200, true},
      {"native gRPC", "POST", "/probe.Probe/Unserved", "application/grpc", 404, false},
      {"JSON", "POST", "/probe.Probe/Unserved", "application/json", 404, false},
      {"type is matched case-sensitively", "POST", "/probe.Probe/Unserved", "Application/grpc-web",
       404, false},
      {"no type", "POST", "/probe.Probe/Unserved", nullptr, 404, false},
      {"GET of a call path", "GET", "/probe.Probe/Unserved", "application/grpc-web", 404, false},
      {"preflight", "OPTIONS", "/probe.Probe/Unserved", nullptr, 404, false},
      {"plain route", "GET", "/info", nullptr, 200, false},
  };
  // Every case, routed or not, goes over the same keep-alive connection, so each response must
  // leave it fit for the next request.
  testing::Client client(server_->Port());  // one keep-alive connection for every case
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Headers headers{{"Origin", "http://elsewhere.example"}};
    if (c.contentType) headers.push_back({"Content-Type", c.contentType});
    // POST bodies are one empty data frame, base64-encoded for the text variant, so every served
    // call reaches the method lookup.
    std::string body = c.method == std::string("POST") ? EncodeDataFrame("") : "";
    if (c.contentType && std::string(c.contentType).starts_with("application/grpc-web-text")) {
      body = Base64Encode(body);
    }
    testing::Response r = client.Do(c.method, c.target, headers, body);
    EXPECT_EQ(r.status, c.wantStatus);
    // CORS headers appear exactly once on gRPC-Web replies and never on router replies or 404s.
    EXPECT_EQ(r.Count("access-control-allow-origin"), c.grpcWeb ? 1u : 0u);
    EXPECT_EQ(r.Count("access-control-allow-headers"), c.grpcWeb ? 1u : 0u);
    if (c.grpcWeb) {
      EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
      EXPECT_EQ(r.Header("access-control-allow-headers"), "*");
      // The unserved method ends in one trailer frame with UNIMPLEMENTED (12).
      std::vector<testing::Frame> frames = testing::ResponseFrames(r);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].payload,
                "grpc-message: unknown method Unserved for service probe.Probe\r\n"
                "grpc-status: 12\r\n");
    } else if (c.wantStatus == 404) {
      // Requests that are not gRPC-Web fall through to the router, whose miss gives this fixed
      // body.
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

TEST(LoopbackHost, OnlyLoopbackNamesPass) {
  struct Case {
    const char* host;
    bool want;
  };
  // A loopback name or address passes only with an empty or numeric port: IPv6 must be bracketed,
  // the whole 127.x.x.x range counts, an IPv4-mapped loopback counts, and names that merely begin
  // like a loopback name fail.
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:80", true},
      {"127.1.2.3:9", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[::ffff:127.0.0.1]", true},
      {"", false},
      {"example.com", false},
      {"localhost.evil.com", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"[::]", false},
      {"::1", false},
      {"127.0.0.1:x", false},
      {"localhost:", false},
      {"[::1", false},
      {"[::1]x", false},
      {"127.0.0.1.nip.io", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.want);
  }
}

TEST_F(GrpcWebTest, DispatcherRefusesForeignHostsBeforeRouting) {
  struct Case {
    const char* name;
    std::string request;
    int wantStatus;
  };
  // An empty data frame, so the call case would be a complete gRPC-Web request if its Host were
  // accepted.
  const std::string call = EncodeDataFrame("");
  // The Host check runs before routing and before the gRPC-Web dispatch: a missing Host under
  // HTTP/1.0 and a non-loopback host in an absolute target are refused even when the Host header
  // itself is loopback.
  const Case cases[] = {
      {"route, rebound name", "GET /info HTTP/1.1\r\nHost: attacker.example:8080\r\n\r\n", 403},
      {"call, rebound name",
       "POST /probe.Probe/Unserved HTTP/1.1\r\nHost: attacker.example\r\nContent-Type: "
       "application/grpc-web\r\nContent-Length: 5\r\n\r\n" +
           call,
       403},
      {"no Host in HTTP/1.0", "GET /info HTTP/1.0\r\n\r\n", 403},
      {"absolute target naming another host",
       "GET http://attacker.example/info HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
      {"route, loopback name", "GET /info HTTP/1.1\r\nHost: localhost:1234\r\n\r\n", 200},
      {"absolute target on loopback",
       "GET http://127.0.0.1:1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Client client(server_->Port());
    client.Send(c.request);
    testing::Response r = client.Read();
    EXPECT_EQ(r.status, c.wantStatus);
    if (c.wantStatus == 403) {
      // Refusals carry a fixed plain body and no CORS headers.
      EXPECT_EQ(r.body, "403 Forbidden: not a local host name\n");
      EXPECT_EQ(r.Count("access-control-allow-origin"), 0u);
    }
  }
}

}  // namespace
}  // namespace platform::grpcweb
