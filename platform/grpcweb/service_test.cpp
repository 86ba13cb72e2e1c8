#include "platform/grpcweb/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/web/rpcpb/rpc.pb.h"
#include "platform/grpcweb/codec.h"
#include "platform/http/server.h"

namespace platform::grpcweb {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const google::protobuf::ServiceDescriptor* rpcService() {
  return EmptyRequest::descriptor()->file()->FindServiceByName("Service");
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string trailer(int code, std::string_view message) {
  return EncodeTrailerFrame(code, message);
}

// ---- A bare HTTP/1.1 client over a blocking socket, so tests see the exact bytes and timing.

struct Response {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ADD_FAILURE() << "connect failed";
  }
  ~RawClient() { Close(); }

  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads the status line and header fields.
  std::optional<Response> ReadHeader(std::chrono::milliseconds timeout = 5s) {
    size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeout)) return std::nullopt;
    }
    Response r;
    std::string head = buffered_.substr(0, end + 2);
    buffered_.erase(0, end + 4);
    r.status = std::stoi(head.substr(9, 3));
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
      const size_t eol = head.find("\r\n", pos);
      const std::string line = head.substr(pos, eol - pos);
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
      pos = eol + 2;
    }
    return r;
  }

  // The payload of the next body chunk; "" for the last one; nullopt when none came in time.
  std::optional<std::string> ReadChunk(std::chrono::milliseconds timeout = 5s) {
    size_t eol;
    while ((eol = buffered_.find("\r\n")) == std::string::npos) {
      if (!fill(timeout)) return std::nullopt;
    }
    const size_t size = std::stoul(buffered_.substr(0, eol), nullptr, 16);
    while (buffered_.size() < eol + 2 + size + 2) {
      if (!fill(timeout)) return std::nullopt;
    }
    std::string chunk = buffered_.substr(eol + 2, size);
    buffered_.erase(0, eol + 2 + size + 2);
    return chunk;
  }

  // Every chunk up to the last one.
  std::vector<std::string> ReadChunks() {
    std::vector<std::string> chunks;
    for (;;) {
      std::optional<std::string> chunk = ReadChunk();
      if (!chunk) {
        ADD_FAILURE() << "body did not end";
        return chunks;
      }
      if (chunk->empty()) return chunks;
      chunks.push_back(*chunk);
    }
  }

 private:
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffered_;
};

std::string post(std::string_view path, std::string_view contentType, std::string_view body,
                 std::string_view extraHeaders = "") {
  std::string req = "POST " + std::string(path) +
                    " HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + std::string(contentType) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                    std::string(extraHeaders) + "\r\n";
  return req + std::string(body);
}

// Splits a binary response body into frames (flags byte + payload).
std::vector<std::pair<uint8_t, std::string>> splitFrames(std::string_view body) {
  std::vector<std::pair<uint8_t, std::string>> frames;
  while (body.size() >= kFrameHeaderSize) {
    auto [header, err] =
        DecodeFrameHeader(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (body.size() < kFrameHeaderSize + header.length) break;
    frames.emplace_back(header.flags, std::string(body.substr(kFrameHeaderSize, header.length)));
    body.remove_prefix(kFrameHeaderSize + header.length);
  }
  EXPECT_TRUE(body.empty()) << "bytes after the last whole frame";
  return frames;
}

// Decodes one text-variant chunk on its own: it must be a whole padded base64 segment.
std::string decodeSegment(const std::string& chunk) {
  EXPECT_EQ(chunk.size() % 4, 0u) << chunk;
  Base64Decoder decoder;
  std::string out;
  Error err = decoder.Decode(chunk, out);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(decoder.AtGroupBoundary());
  return out;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string all;
  for (const auto& c : chunks) all += c;
  return all;
}

// ---- The service under test: real rpc.proto messages, handlers that let tests steer them.

class GrpcWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<Service>(rpcService());
    service_->AddUnary<CompressRequest, SuccessResponse>(
        "Compress",
        [this](ServerContext& ctx,
               const CompressRequest& req) -> std::pair<SuccessResponse, Status> {
          SuccessResponse resp;
          for (uint64_t id : req.ids()) {
            if (id == 2) return {resp, Status{kCodeUnknown, "bad\r\n100% caf\xC3\xA9 \xFF"}};
            if (id == 3) throw std::runtime_error("boom");
            if (id == 4) {  // blocks until the call ends
              ctx.WaitFor(30s);
              blockedEnded_ = true;
              return {resp, ctx.Err()};
            }
          }
          resp.set_success(true);
          return {resp, Status{}};
        });
    service_->AddUnary<CompressSyncRequest, CompressSyncResponse>(
        "CompressSync",
        [](ServerContext&,
           const CompressSyncRequest& req) -> std::pair<CompressSyncResponse, Status> {
          CompressSyncResponse resp;  // all defaults for an empty path: an empty message
          resp.set_compressed_size(static_cast<int64_t>(req.path().size()));
          if (req.path().size() < 100) resp.set_compressed_path(req.path());
          return {resp, Status{}};
        });
    // One message per path; with gating on, message i waits until the test allows it.
    service_->AddServerStreaming<IncludeRequest, IncludeProgressResponse>(
        "Include", [this](ServerContext& ctx, const IncludeRequest& req,
                          ServerWriter<IncludeProgressResponse>& writer) {
          // 4 threads x 20 messages at once, each larger than a socket buffer takes in one write.
          if (req.paths_size() == 1 && req.paths(0) == "threads") {
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
              threads.emplace_back([&writer, t] {
                IncludeProgressResponse msg;
                msg.set_sample_name(std::string(200000, static_cast<char>('a' + t)));
                for (int i = 0; i < 20; ++i) {
                  msg.set_included(static_cast<uint64_t>(t * 1000 + i));
                  writer.Write(msg);
                }
              });
            }
            for (auto& thread : threads) thread.join();
            return Status{};
          }
          for (int i = 0; i < req.paths_size(); ++i) {
            {
              std::unique_lock lock(gateMutex_);
              if (!gateCv_.wait_for(lock, 10s, [&] { return !gated_ || allowed_ > i; }))
                return Status{kCodeAborted, "gate"};
            }
            IncludeProgressResponse msg;
            msg.set_included(static_cast<uint64_t>(i + 1));
            msg.set_sample_name(req.paths(i));
            if (!writer.Write(msg)) return ctx.Err();
          }
          if (req.paths_size() == 1 && req.paths(0) == "fail")
            return Status{kCodeNotFound, "after one"};
          return Status{};
        });
    // One tick, then idle until the call ends: only noticing the departed client can end it.
    service_->AddServerStreaming<EmptyRequest, Tick>(
        "SubscribeTick",
        [this](ServerContext& ctx, const EmptyRequest&, ServerWriter<Tick>& writer) {
          Tick tick;
          tick.set_timestamp(1);
          writer.Write(tick);
          ctx.WaitFor(30s);
          markEnded("SubscribeTick");
          return ctx.Err();
        });
    // A message every 10 ms until a write fails.
    service_->AddServerStreaming<EmptyRequest, CompressProgressResponse>(
        "CompressProgress", [this](ServerContext& ctx, const EmptyRequest&,
                                   ServerWriter<CompressProgressResponse>& writer) {
          CompressProgressResponse msg;
          for (int i = 0; i < 3000; ++i) {
            msg.set_id(static_cast<uint64_t>(i + 1));
            if (!writer.Write(msg)) break;
            std::this_thread::sleep_for(10ms);
          }
          markEnded("CompressProgress");
          return ctx.Err();
        });
    ASSERT_FALSE(service_->Finish());

    server_ = std::make_unique<http::Server>([this](http::Exchange& ex) {
      if (!IsGrpcWebRequest(ex.Method(), ex.Header("Content-Type"))) {
        http::RespondPlainError(ex, 404, "404 page not found");
        return;
      }
      ex.AddHeader("Access-Control-Allow-Origin", "*");
      ex.AddHeader("Access-Control-Allow-Headers", "*");
      service_->Handle(ex);
    });
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    {
      std::scoped_lock lock(gateMutex_);
      gated_ = false;
    }
    gateCv_.notify_all();
    server_->Close();
    serving_.join();
  }

  void markEnded(const std::string& method) {
    {
      std::scoped_lock lock(gateMutex_);
      ended_.insert(method);
    }
    gateCv_.notify_all();
  }

  void allow(int n) {
    {
      std::scoped_lock lock(gateMutex_);
      allowed_ = n;
    }
    gateCv_.notify_all();
  }

  // One call on a fresh connection: the response header and the whole body.
  std::pair<Response, std::string> call(const std::string& request) {
    RawClient client(server_->Port());
    client.Send(request);
    std::optional<Response> r = client.ReadHeader();
    if (!r) {
      ADD_FAILURE() << "no response";
      return {};
    }
    return {*r, joined(client.ReadChunks())};
  }

  std::unique_ptr<Service> service_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::mutex gateMutex_;  // guards gated_, allowed_, ended_
  std::condition_variable gateCv_;
  bool gated_ = false;
  int allowed_ = 0;
  std::set<std::string> ended_;  // streaming handlers that have returned
  std::atomic<bool> blockedEnded_ = false;
};

std::string compressRequest(std::initializer_list<uint64_t> ids) {
  CompressRequest req;
  for (uint64_t id : ids) req.add_ids(id);
  return EncodeDataFrame(req.SerializeAsString());
}

TEST(ServiceRegistration, ChecksHandlersAgainstTheDescriptor) {
  using Unary = std::pair<SuccessResponse, Status>;
  struct Case {
    const char* name;
    std::function<void(Service&)> add;
    std::string wantErr;  // empty: accepted
  };
  const auto ok = [](ServerContext&, const CompressRequest&) { return Unary{}; };
  const Case cases[] = {
      {"matching unary",
       [&](Service& s) { s.AddUnary<CompressRequest, SuccessResponse>("Compress", ok); }, ""},
      {"matching stream",
       [](Service& s) {
         s.AddServerStreaming<EmptyRequest, Tick>(
             "SubscribeTick",
             [](ServerContext&, const EmptyRequest&, ServerWriter<Tick>&) { return Status{}; });
       },
       ""},
      {"unknown method",
       [&](Service& s) { s.AddUnary<CompressRequest, SuccessResponse>("Compres", ok); },
       "method Compres is not part of service Service"},
      {"wrong request type",
       [](Service& s) {
         s.AddUnary<IdsRequest, SuccessResponse>(
             "Compress", [](ServerContext&, const IdsRequest&) { return Unary{}; });
       },
       "method Service.Compress takes CompressRequest, handler takes IdsRequest"},
      {"wrong response type",
       [](Service& s) {
         s.AddUnary<CompressRequest, Tick>("Compress", [](ServerContext&, const CompressRequest&) {
           return std::pair<Tick, Status>{};
         });
       },
       "method Service.Compress returns SuccessResponse, handler returns Tick"},
      {"unary handler for a stream",
       [](Service& s) {
         s.AddUnary<EmptyRequest, Tick>("SubscribeTick", [](ServerContext&, const EmptyRequest&) {
           return std::pair<Tick, Status>{};
         });
       },
       "method Service.SubscribeTick is server-streaming, handler is unary"},
      {"stream handler for a unary method",
       [](Service& s) {
         s.AddServerStreaming<CompressRequest, SuccessResponse>(
             "Compress", [](ServerContext&, const CompressRequest&,
                            ServerWriter<SuccessResponse>&) { return Status{}; });
       },
       "method Service.Compress is unary, handler is server-streaming"},
      {"registered twice",
       [&](Service& s) {
         s.AddUnary<CompressRequest, SuccessResponse>("Compress", ok);
         s.AddUnary<CompressRequest, SuccessResponse>("Compress", ok);
       },
       "method Compress registered twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service service(rpcService());
    c.add(service);
    EXPECT_EQ(service.Finish().Text(), c.wantErr);
  }
}

TEST(CallContext, EndsByDeadlineOrCancel) {
  {
    ServerContext ctx(ServerContext::Clock::now() + 50ms);
    EXPECT_FALSE(ctx.IsCancelled());
    EXPECT_TRUE(ctx.Err().Ok());
    std::atomic<bool> stopped = false;
    std::stop_callback onStop(ctx.StopToken(), [&] { stopped = true; });
    EXPECT_TRUE(ctx.WaitFor(30s));  // returns at the deadline, not after 30 s
    EXPECT_EQ(ctx.Err(), (Status{kCodeDeadlineExceeded, "context deadline exceeded"}));
    for (int i = 0; i < 500 && !stopped; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stopped);
    ctx.Cancel();  // the first cause stays
    EXPECT_EQ(ctx.Err().code, kCodeDeadlineExceeded);
  }
  {
    ServerContext ctx;
    EXPECT_FALSE(ctx.WaitFor(1ms));
    std::thread canceller([&] {
      std::this_thread::sleep_for(20ms);
      ctx.Cancel();
    });
    EXPECT_TRUE(ctx.WaitFor(30s));
    canceller.join();
    EXPECT_EQ(ctx.Err(), (Status{kCodeCancelled, "context canceled"}));
    EXPECT_TRUE(ctx.StopToken().stop_requested());
  }
}

TEST_F(GrpcWebTest, UnaryOkInEveryContentType) {
  const std::string reply = bytes({0x00, 0x00, 0x00, 0x00, 0x02, 0x08, 0x01});
  for (std::string type : {"application/grpc-web", "application/grpc-web+proto",
                           "application/grpc-web-text", "application/grpc-web-text+proto"}) {
    SCOPED_TRACE(type);
    const bool text = type.starts_with("application/grpc-web-text");
    const std::string frame = compressRequest({1});
    RawClient client(server_->Port());
    client.Send(post("/Service/Compress", type, text ? Base64Encode(frame) : frame));
    std::optional<Response> r = client.ReadHeader();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), type);
    EXPECT_EQ(r->header("transfer-encoding"), "chunked");
    EXPECT_EQ(r->header("content-length"), "");
    EXPECT_EQ(r->header("vary"), "Origin");
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    EXPECT_EQ(r->header("access-control-allow-headers"), "*");
    EXPECT_EQ(r->header("grpc-status"), "") << "the status belongs in the body";
    const std::string exposed = r->header("access-control-expose-headers");
    EXPECT_THAT(exposed, HasSubstr("grpc-status"));
    EXPECT_THAT(exposed, HasSubstr("grpc-message"));
    const std::vector<std::string> chunks = client.ReadChunks();
    ASSERT_EQ(chunks.size(), 2u) << "one flush for the message, one for the trailer";
    if (text) {
      EXPECT_EQ(chunks[0], "AAAAAAIIAQ==");
      EXPECT_EQ(chunks[1], "gAAAABBncnBjLXN0YXR1czogMA0K");
    } else {
      EXPECT_EQ(chunks[0], reply);
      EXPECT_EQ(chunks[1], trailer(0, ""));
    }
  }
}

TEST_F(GrpcWebTest, ErrorsAnsweredInTheTrailer) {
  const std::string compressOk = compressRequest({1});
  const std::string garbage = bytes({0x00, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFF});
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
  const Case cases[] = {
      {"no method part", "/Compress", compressOk, 12, "malformed method name: \"/Compress\""},
      {"root path", "/", "", 12, "malformed method name: \"/\""},
      {"unknown service", "/A/B/C", compressOk, 12, "unknown service A/B"},
      {"wrong service case", "/service/Compress", compressOk, 12, "unknown service service"},
      {"unknown method", "/Service/Foo", compressOk, 12, "unknown method Foo for service Service"},
      {"method without a handler", "/Service/Restore", compressOk, 12,
       "unknown method Restore for service Service"},
      {"escaped path", "/Service/Comp%72ess", compressOk, 0, ""},
      {"compressed request", "/Service/Compress", compressOk, 12,
       "grpc: Decompressor is not installed for grpc-encoding \"gzip\"", "grpc-encoding: gzip\r\n"},
      {"empty body, unary", "/Service/Compress", "", 2, "EOF"},
      {"empty body, stream", "/Service/Include", "", 2, "EOF"},
      {"cut in the header, unary", "/Service/Compress", compressOk.substr(0, 3), 2,
       "unexpected EOF"},
      {"cut in the payload, unary", "/Service/Compress", compressOk.substr(0, 6), 2,
       "unexpected EOF"},
      {"cut in the payload, stream", "/Service/Include", bytes({0, 0, 0, 0, 3, 0x0A}), 13,
       "unexpected EOF"},
      {"over the limit", "/Service/Compress", overLimit, 8,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
      {"compressed flag", "/Service/Compress", bytes({0x01, 0, 0, 0, 0}), 13,
       "grpc: compressed flag set with identity or empty encoding"},
      {"unknown flag", "/Service/Compress", bytes({0x02, 0, 0, 0, 0}), 13,
       "grpc: received unexpected payload format 2"},
      {"trailer flag", "/Service/Compress", bytes({0x80, 0, 0, 0, 0}), 13,
       "grpc: received unexpected payload format 128"},
      {"garbage payload, unary", "/Service/Compress", garbage, 13,
       "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"},
      {"garbage payload, stream", "/Service/Include", garbage, 13,
       "grpc: failed to unmarshal the received message: proto: cannot parse invalid wire-format "
       "data"},
      {"handler error, escaped", "/Service/Compress", compressRequest({2}), 2,
       "bad\r\n100% caf\xC3\xA9 \xFF"},
      {"handler exception", "/Service/Compress", compressRequest({3}), 2, "boom"},
      {"stream error after a message", "/Service/Include", EncodeDataFrame([] {
         IncludeRequest r;
         r.add_paths("fail");
         return r.SerializeAsString();
       }()),
       5, "after one"},
      {"bad base64", "/Service/Compress", "AAAA*AAA", 13,
       "grpc: malformed base64 request body: illegal base64 data at input byte 4", "", true},
      {"base64 ending inside a group", "/Service/Compress", "AAAAAAIIAQ", 13,
       "grpc: malformed base64 request body: illegal base64 data at input byte 8", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string type = c.text ? "application/grpc-web-text" : "application/grpc-web";
    // Base64 cases carry their text as is: it is the fault under test.
    auto [r, body] = call(post(c.path, type, c.body, c.extraHeaders));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("grpc-status"), "");
    if (c.text) body = decodeSegment(body);
    auto frames = splitFrames(body);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().first, kFlagTrailer);
    EXPECT_EQ(EncodeFrame(kFlagTrailer, frames.back().second), trailer(c.wantCode, c.wantMessage));
    // Only a successful unary call or a stream carries messages before the trailer.
    EXPECT_EQ(frames.size(),
              c.wantCode == 0 || std::string(c.name) == "stream error after a message" ? 2u : 1u);
  }
}

TEST_F(GrpcWebTest, UnknownMethodIsByteExact) {
  auto [r, body] = call(post("/Service/Foo", "application/grpc-web", compressRequest({1})));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body,
            bytes({0x80, 0x00, 0x00, 0x00, 0x47}) +
                "grpc-message: unknown method Foo for service Service\r\ngrpc-status: 12\r\n");
  auto [r2, body2] =
      call(post("/Service/Foo", "application/grpc-web-text", Base64Encode(compressRequest({1}))));
  EXPECT_EQ(r2.header("content-type"), "application/grpc-web-text");
  EXPECT_EQ(decodeSegment(body2), body);
}

TEST_F(GrpcWebTest, HandlerErrorMessageIsPercentEncoded) {
  auto [r, body] = call(post("/Service/Compress", "application/grpc-web", compressRequest({2})));
  EXPECT_EQ(body,
            EncodeFrame(kFlagTrailer,
                        "grpc-message: bad%0D%0A100%25 caf%C3%A9 %EF%BF%BD\r\ngrpc-status: 2\r\n"));
}

TEST_F(GrpcWebTest, SizeLimitUsesTheDeclaredLengthBeforeTheBody) {
  // 4194305 declared: answered after the header alone, while the rest of the body is still unsent.
  {
    const std::string header = bytes({0x00, 0x00, 0x40, 0x00, 0x01});
    RawClient client(server_->Port());
    std::string request =
        post("/Service/CompressSync", "application/grpc-web", std::string(5 + 4194305, 'x'));
    client.Send(request.substr(0, request.size() - 4194310));
    client.Send(header);
    std::optional<Response> r = client.ReadHeader(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(joined(client.ReadChunks()),
              trailer(8, "grpc: received message larger than max (4194305 vs. 4194304)"));
  }
  // Exactly 4194304: a string field of 4194299 bytes behind a 1-byte tag and a 4-byte length.
  {
    CompressSyncRequest req;
    req.set_path(std::string(4194299, 'p'));
    const std::string payload = req.SerializeAsString();
    ASSERT_EQ(payload.size(), 4194304u);
    auto [r, body] =
        call(post("/Service/CompressSync", "application/grpc-web", EncodeDataFrame(payload)));
    auto frames = splitFrames(body);
    ASSERT_EQ(frames.size(), 2u);
    CompressSyncResponse resp;
    ASSERT_TRUE(resp.ParseFromString(frames[0].second));
    EXPECT_EQ(resp.compressed_size(), 4194299);
    EXPECT_EQ(frames[1].second, "grpc-status: 0\r\n");
  }
}

TEST_F(GrpcWebTest, RequestBodyInPieces) {
  CompressSyncRequest req;
  req.set_path("a/b.png");
  const std::string frame = EncodeDataFrame(req.SerializeAsString());
  const std::string text =
      Base64Encode(frame.substr(0, 4)) + "\r\n" + Base64Encode(frame.substr(4));
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::vector<size_t> cuts;  // chunk boundaries of a chunked body; empty: Content-Length
  };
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
      request = post("/Service/CompressSync", c.type, c.body);
    } else {
      request = "POST /Service/CompressSync HTTP/1.1\r\nHost: x\r\nContent-Type: " + c.type +
                "\r\nTransfer-Encoding: chunked\r\n\r\n";
      size_t from = 0;
      std::vector<size_t> cuts = c.cuts;
      cuts.push_back(c.body.size());
      for (size_t to : cuts) {
        std::ostringstream size;
        size << std::hex << (to - from);
        request += size.str() + "\r\n" + c.body.substr(from, to - from) + "\r\n";
        from = to;
      }
      request += "0\r\n\r\n";
    }
    RawClient client(server_->Port());
    client.Send(request);
    ASSERT_TRUE(client.ReadHeader());
    std::vector<std::string> chunks = client.ReadChunks();
    ASSERT_EQ(chunks.size(), 2u);
    const std::string first = c.type.ends_with("text") ? decodeSegment(chunks[0]) : chunks[0];
    CompressSyncResponse resp;
    ASSERT_TRUE(resp.ParseFromString(splitFrames(first).at(0).second));
    EXPECT_EQ(resp.compressed_path(), "a/b.png");
  }
}

TEST_F(GrpcWebTest, EmptyMessagesBothWays) {
  // An all-default request is a zero-length frame; an all-default reply is sent as 00 00 00 00 00.
  auto [r, body] =
      call(post("/Service/CompressSync", "application/grpc-web", std::string(5, '\0')));
  EXPECT_EQ(body, std::string(5, '\0') + trailer(0, ""));
  auto [rt, bodyText] =
      call(post("/Service/CompressSync", "application/grpc-web-text", "AAAAAAA="));
  EXPECT_EQ(bodyText, "AAAAAAA=gAAAABBncnBjLXN0YXR1czogMA0K");
}

TEST_F(GrpcWebTest, StreamMessagesFlushedOneByOne) {
  IncludeRequest req;
  for (const char* p : {"a.png", "b.jpg", "c.gif"}) req.add_paths(p);
  const std::string frame = EncodeDataFrame(req.SerializeAsString());
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    {
      std::scoped_lock lock(gateMutex_);
      gated_ = true;
      allowed_ = 0;
    }
    RawClient client(server_->Port());
    client.Send(post("/Service/Include",
                     text ? "application/grpc-web-text" : "application/grpc-web",
                     text ? Base64Encode(frame) : frame));
    for (int i = 0; i < 3; ++i) {
      // Nothing arrives before the handler may send; then the message arrives on its own.
      if (i > 0) EXPECT_FALSE(client.ReadChunk(50ms)) << "message " << i << " came early";
      allow(i + 1);
      if (i == 0) ASSERT_TRUE(client.ReadHeader());
      std::optional<std::string> chunk = client.ReadChunk();
      ASSERT_TRUE(chunk);
      const std::string bytes = text ? decodeSegment(*chunk) : *chunk;
      auto frames = splitFrames(bytes);
      ASSERT_EQ(frames.size(), 1u);
      IncludeProgressResponse msg;
      ASSERT_TRUE(msg.ParseFromString(frames[0].second));
      EXPECT_EQ(msg.included(), static_cast<uint64_t>(i + 1));
      EXPECT_EQ(msg.sample_name(), req.paths(i));
    }
    std::optional<std::string> last = client.ReadChunk();
    ASSERT_TRUE(last);
    EXPECT_EQ(text ? decodeSegment(*last) : *last, trailer(0, ""));
    EXPECT_EQ(client.ReadChunk(), "");
  }
}

TEST_F(GrpcWebTest, WritesFromSeveralThreadsStayWhole) {
  IncludeRequest req;
  req.add_paths("threads");
  auto [r, body] = call(
      post("/Service/Include", "application/grpc-web", EncodeDataFrame(req.SerializeAsString())));
  auto frames = splitFrames(body);
  ASSERT_EQ(frames.size(), 81u);
  std::set<uint64_t> seen;
  for (size_t i = 0; i < 80; ++i) {
    IncludeProgressResponse msg;
    ASSERT_TRUE(msg.ParseFromString(frames[i].second));
    const uint64_t thread = msg.included() / 1000;
    EXPECT_EQ(msg.sample_name(), std::string(200000, static_cast<char>('a' + thread)));
    seen.insert(msg.included());
  }
  EXPECT_EQ(seen.size(), 80u);
  EXPECT_EQ(EncodeFrame(frames[80].first, frames[80].second), trailer(0, ""));
}

TEST_F(GrpcWebTest, DeadlineCancelsABlockedHandler) {
  const auto start = std::chrono::steady_clock::now();
  auto [r, body] = call(post("/Service/Compress", "application/grpc-web", compressRequest({4}),
                             "grpc-timeout: 200m\r\n"));
  EXPECT_EQ(body, trailer(4, "context deadline exceeded"));
  EXPECT_TRUE(blockedEnded_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s)
      << "the handler waited out its own timeout";
}

TEST_F(GrpcWebTest, MalformedTimeoutIsAnHttpError) {
  struct Case {
    std::string timeout;
    std::string wantReason;
  };
  const Case cases[] = {
      {"1", "transport: timeout string is too short: \"1\""},
      {"123456789m", "transport: timeout string is too long: \"123456789m\""},
      {"10x", "transport: timeout unit is not recognized: \"10x\""},
      {"1.5S", "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
  };
  for (const Case& c : cases) {
    for (bool text : {false, true}) {
      SCOPED_TRACE(c.timeout + (text ? " text" : " binary"));
      const std::string frame = compressRequest({1});
      auto [r, body] = call(
          post("/Service/Compress", text ? "application/grpc-web-text" : "application/grpc-web",
               text ? Base64Encode(frame) : frame, "grpc-timeout: " + c.timeout + "\r\n"));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      const std::string want =
          "malformed grpc-timeout: " + c.wantReason + "\n" + bytes({0x80, 0, 0, 0, 0});
      EXPECT_EQ(text ? decodeSegment(body) : body, want);
    }
  }
}

TEST_F(GrpcWebTest, ContentTypeThatIsNotGrpcIsRefused) {
  auto [r, body] = call(post("/Service/Compress", "application/grpc-webx", compressRequest({1})));
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(body, "invalid gRPC request content-type \"application/grpcx\"\n" +
                      bytes({0x80, 0, 0, 0, 0}));
}

TEST_F(GrpcWebTest, ClientLeavingMidStreamEndsTheHandler) {
  // One handler idles between messages, the other keeps writing; both must end.
  for (std::string method : {"SubscribeTick", "CompressProgress"}) {
    SCOPED_TRACE(method);
    {
      RawClient client(server_->Port());
      client.Send(post("/Service/" + method, "application/grpc-web", std::string(5, '\0')));
      ASSERT_TRUE(client.ReadHeader());
      ASSERT_TRUE(client.ReadChunk());
    }  // closes the connection
    {
      std::unique_lock lock(gateMutex_);
      EXPECT_TRUE(gateCv_.wait_for(lock, 10s, [&] { return ended_.contains(method); }));
    }
    // The server keeps serving.
    auto [r, body] = call(post("/Service/Compress", "application/grpc-web", compressRequest({1})));
    EXPECT_EQ(body, bytes({0, 0, 0, 0, 2, 8, 1}) + trailer(0, ""));
  }
}

TEST_F(GrpcWebTest, CallsShareAKeepAliveConnection) {
  RawClient client(server_->Port());
  // An unknown method leaves its body unread; the next request on the connection must still parse.
  for (const std::string path : {"/Service/Foo", "/Service/Compress", "/Service/Compress"}) {
    SCOPED_TRACE(path);
    client.Send(post(path, "application/grpc-web", compressRequest({1})));
    std::optional<Response> r = client.ReadHeader();
    ASSERT_TRUE(r);
    const std::string body = joined(client.ReadChunks());
    EXPECT_EQ(splitFrames(body).size(), path.ends_with("Foo") ? 1u : 2u);
  }
}

}  // namespace
}  // namespace platform::grpcweb
