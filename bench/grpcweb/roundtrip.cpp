// Unary gRPC-Web Compress round trips on loopback through the service's own handler, against a
// plain HTTP GET on the same server.
//
//   bench_roundtrip [--seconds S]
//
// The server is put together as the core executable does it (the RPC implementation registered
// on the service definition, the HTTP router, one dispatcher), over a task manager of the bench's
// own with the service's number of compression slots. The manager holds 400 records whose files
// were deleted once included, so every queued compression fails at once in a worker and is
// reported through the failure callback: the requests do real work but no encoder runs. Each
// client names only records of its own, one after the other, so no request waits behind a
// running compression of the record it names. A CompressProgress subscriber reads the events all
// along, as the front end always has one open. The request log is swallowed (a null stream), so
// writing it costs formatting and the log's lock but no terminal.
//
// For 1, 4 and 16 concurrent keep-alive clients, each row runs for S seconds (default 2):
//   Compress   POST /Service/Compress to the real handler: request parsing, the one-line dump,
//              the manager's lock, queueing, the answer.
//   dispatch   the same call to a second server whose Compress answers at once: what the
//              dispatcher and the gRPC-Web framing cost alone.
//   GET /info  the baseline: a plain route on the service's server.
// The figures are requests per second and the median and 99th-percentile latency; the ratios
// divide each gRPC-Web row by the baseline. Every answer is checked (HTTP 200, the CORS header,
// the success message, grpc-status 0); a client stops at its first bad one and the row is marked.
// The closing lines set the Compress calls against the events the subscriber heard (a record
// still waiting takes the newer call's options, so there are fewer compressions than calls) and
// show the first failure's text.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/rpcpb/rpc.pb.h"
#include "app/task/task_manager.h"
#include "app/web/routes.h"
#include "app/web/rpc.h"
#include "platform/grpcweb/codec.h"
#include "platform/grpcweb/dispatch.h"
#include "platform/grpcweb/service.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "platform/testing/grpcweb_frames.h"
#include "platform/testing/http_client.h"
#include "platform/testing/http_server.h"
#include "platform/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::testing::Client;
using platform::testing::Response;

constexpr int kRecords = 400;  // divisible by every client count, so each gets an equal share
constexpr int kClientCounts[] = {1, 4, 16};

// Swallows the request log so that printing does not dominate the figures.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// One kind of request: the body of a client's n-th request and whether an answer is right.
struct Kind {
  const char* name;
  uint16_t port;
  const char* method;
  const char* target;
  platform::testing::Headers headers;
  std::function<std::string_view(int client, int clients, size_t n)> body;
  std::function<bool(const Response&)> ok;
};

struct Result {
  double requestsPerSecond = 0;
  double p50us = 0;
  double p99us = 0;
  size_t requests = 0;  // answered and right
  size_t failures = 0;
};

// Runs `clients` connections, each sending requests of `kind` back to back for `seconds`.
Result run(const Kind& kind, int clients, double seconds) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<size_t> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Client client(kind.port);
      for (size_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        std::string_view body = kind.body(i, clients, n);
        auto t0 = Clock::now();
        Response res = client.Do(kind.method, kind.target, kind.headers, body);
        auto t1 = Clock::now();
        if (!kind.ok(res)) {
          if (failures++ == 0) {
            std::fprintf(stderr, "%s: bad answer, status %d: %s\n", kind.name, res.status,
                         res.body.c_str());
          }
          return;  // the connection may be unusable now
        }
        latencies[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Result r;
  r.failures = failures;
  r.requests = all.size();
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.requestsPerSecond = all.size() / elapsed;
  r.p50us = all[all.size() / 2];
  r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

// A gRPC-Web unary answer carrying SuccessResponse{success: true}, grpc-status 0 and the CORS
// header a browser page needs.
bool grpcSuccess(const Response& r) {
  if (r.status != 200 || r.Header("access-control-allow-origin") != "*") return false;
  std::vector<platform::testing::Frame> frames = platform::testing::ResponseFrames(r);
  SuccessResponse response;
  return frames.size() == 2 && frames[0].flags == 0 &&
         response.ParseFromString(frames[0].payload) && response.success() &&
         frames[1].flags == platform::grpcweb::kFlagTrailer &&
         frames[1].payload == "grpc-status: 0\r\n";
}

// The front end's CompressProgress subscription: reads events on a thread of its own until the
// server hangs up, counting them by status. The answer's header comes with the first event.
class ProgressSubscriber {
 public:
  explicit ProgressSubscriber(uint16_t port) : client_(port, std::chrono::hours(1)) {
    if (client_.Send(platform::testing::GrpcWebCall("/Service/CompressProgress",
                                                    platform::grpcweb::EncodeDataFrame("")))) {
      reader_ = std::thread([this] { read(); });
    }
  }
  // Both wait for the reader, which ends with the connection: call them once the server is closed.
  ~ProgressSubscriber() { Join(); }
  void Join() {
    if (reader_.joinable()) reader_.join();
  }
  size_t Count(CompressProgressResponse::Status status) const { return counts_[status].load(); }
  // The text of the first failure heard; read after Join.
  const std::string& FirstError() const { return firstError_; }
  size_t Events() const {
    size_t sum = 0;
    for (const auto& count : counts_) sum += count.load();
    return sum;
  }

 private:
  void read() {
    Response head = client_.ReadHeader();
    if (head.status != 200 || !head.chunked) return;
    std::string pending;
    while (std::optional<std::string> chunk = client_.ReadChunk()) {
      if (chunk->empty()) return;  // the stream ended
      pending += *chunk;
      std::string rest;
      for (const auto& frame : platform::testing::SplitFrames(pending, &rest)) {
        CompressProgressResponse event;
        if (frame.flags == 0 && event.ParseFromString(frame.payload) &&
            CompressProgressResponse::Status_IsValid(event.status())) {
          if (event.status() == CompressProgressResponse::FAILED && firstError_.empty()) {
            firstError_ = event.error();
          }
          counts_[event.status()]++;
        }
      }
      pending = std::move(rest);
    }
  }

  Client client_;
  std::atomic<size_t> counts_[CompressProgressResponse::Status_ARRAYSIZE] = {};
  std::string firstError_;  // written by the reader only
  std::thread reader_;
};

// Compresses the first record until the subscriber hears of it, since its call may reach the
// service after a Compress sent later on another connection. Returns the calls sent; false in
// the pair when no event came within five seconds.
std::pair<size_t, bool> awaitSubscription(uint16_t port, const std::string& frame,
                                          const ProgressSubscriber& progress) {
  Client client(port);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  size_t calls = 0;
  while (progress.Events() == 0) {
    if (Clock::now() > deadline) return {calls, false};
    (void)client.Do("POST", "/Service/Compress", {{"Content-Type", "application/grpc-web+proto"}},
                    frame);
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {calls, true};
}

// Waits until the manager has nothing queued and every started compression has reported, so the
// previous row's backlog does not load the next one. Gives up after ten seconds.
void drain(const task::taskManager& manager, const ProgressSubscriber& progress) {
  auto idle = [&] {
    return manager.WaitingQueue().Length() == 0 &&
           progress.Count(CompressProgressResponse::START) ==
               progress.Count(CompressProgressResponse::FAILED) +
                   progress.Count(CompressProgressResponse::SUCCESS);
  };
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Twice in a row: between taking a record and reporting its start, the manager looks idle.
  while (!(idle() && (std::this_thread::sleep_for(std::chrono::milliseconds(20)), idle()))) {
    if (Clock::now() > deadline) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
  }

  NullBuffer nullBuffer;
  std::ostream nullLog(&nullBuffer);
  platform::log::SetOutput(&nullLog);
  platform::http::SetReleaseMode(true);

  // Records whose files are gone: each queued compression fails in the worker straight away.
  // Declared before the manager, so removed after it has stopped, on every way out.
  const platform::testing::ScratchDir scratch("bench_roundtrip");
  const fs::path& root = scratch.path();
  const fs::path photos = root / "photos";
  fs::create_directories(photos);
  for (int i = 0; i < kRecords; ++i) {
    fs::copy_file(fs::path(PELVO_SOURCE_DIR) / "testdata" / "plain.png",
                  photos / (std::to_string(i) + ".png"));
  }
  task::taskManager manager(task::Dirs{"", (root / "cache").string()},
                            task::parallelism(std::thread::hardware_concurrency()));
  std::vector<task::taskManager::Image> images = manager.Include(nullptr, {photos.string()});
  fs::remove_all(photos);
  if (images.size() != kRecords) {
    std::fprintf(stderr, "registered %zu images, not %d\n", images.size(), kRecords);
    return 1;
  }
  // The framed request for each record, made once so the clients only send.
  std::vector<std::string> compressFrames;
  for (const auto& image : images) {
    CompressRequest request;
    request.add_ids(image->ID);
    request.mutable_options()->set_output_dir((root / "out").string());
    compressFrames.push_back(platform::grpcweb::EncodeDataFrame(request.SerializeAsString()));
  }

  // The service's server, built as the core executable builds it.
  web::PelvoRPC rpc(manager, [&root] { return task::Dirs{"", (root / "cache").string()}; });
  platform::grpcweb::Service service(web::ServiceDescriptor());
  if (Error err = web::Register(rpc, service)) {
    std::fprintf(stderr, "register: %s\n", err.Text().c_str());
    return 1;
  }
  std::unique_ptr<platform::http::Router> router = web::Router(manager);
  platform::grpcweb::Dispatcher dispatcher(service, *router);
  auto server = std::make_unique<platform::testing::TestServer>(std::cref(dispatcher));

  // The same dispatcher over a Compress that does nothing.
  platform::grpcweb::Service trivialService(web::ServiceDescriptor());
  trivialService.AddUnary<CompressRequest, SuccessResponse>(
      "Compress", [](platform::grpcweb::ServerContext&, const CompressRequest&) {
        SuccessResponse response;
        response.set_success(true);
        return std::pair{response, platform::grpcweb::Status{}};
      });
  if (Error err = trivialService.Finish()) {
    std::fprintf(stderr, "register: %s\n", err.Text().c_str());
    return 1;
  }
  platform::grpcweb::Dispatcher trivialDispatcher(trivialService, *router);
  platform::testing::TestServer trivialServer(std::cref(trivialDispatcher));

  ProgressSubscriber progress(server->Port());
  auto [compressCalls, subscribed] = awaitSubscription(server->Port(), compressFrames[0], progress);
  if (!subscribed) {
    std::fprintf(stderr, "CompressProgress: no event\n");
    server.reset();  // ends the subscriber's read
    return 1;
  }

  const platform::testing::Headers grpcHeaders = {{"Content-Type", "application/grpc-web+proto"}};
  auto ownRecord = [&](int client, int clients, size_t n) -> std::string_view {
    const size_t share = kRecords / clients;
    return compressFrames[client + clients * (n % share)];
  };
  auto noBody = [](int, int, size_t) { return std::string_view(); };
  const Kind compress{"Compress",  server->Port(), "POST",     "/Service/Compress",
                      grpcHeaders, ownRecord,      grpcSuccess};
  const Kind dispatch{"dispatch", trivialServer.Port(), "POST", "/Service/Compress", grpcHeaders,
                      ownRecord,  grpcSuccess};
  auto httpOk = [](const Response& r) { return r.status == 200; };
  const Kind info{"GET /info", server->Port(), "GET", "/info", {}, noBody, httpOk};

  std::printf("%-8s %-10s %12s %10s %10s\n", "clients", "kind", "req/s", "p50 us", "p99 us");
  for (int clients : kClientCounts) {
    Result real = run(compress, clients, seconds);
    compressCalls += real.requests;
    drain(manager, progress);
    Result alone = run(dispatch, clients, seconds);
    Result plain = run(info, clients, seconds);
    for (auto [name, r] : {std::pair{compress.name, real}, std::pair{dispatch.name, alone},
                           std::pair{info.name, plain}}) {
      std::printf("%-8d %-10s %12.0f %10.1f %10.1f%s\n", clients, name, r.requestsPerSecond,
                  r.p50us, r.p99us, r.failures ? "  (failures!)" : "");
    }
    if (plain.requestsPerSecond > 0 && plain.p50us > 0) {
      for (auto [name, r] : {std::pair{compress.name, real}, std::pair{dispatch.name, alone}}) {
        std::printf("%-8d ratio %s/baseline: throughput %.2f, p50 latency %.2f\n", clients, name,
                    r.requestsPerSecond / plain.requestsPerSecond, r.p50us / plain.p50us);
      }
    }
  }
  drain(manager, progress);
  server.reset();  // hangs up the subscriber too
  progress.Join();
  std::printf("%zu Compress calls; progress events: %zu START, %zu FAILED, %zu SUCCESS\n",
              compressCalls, progress.Count(CompressProgressResponse::START),
              progress.Count(CompressProgressResponse::FAILED),
              progress.Count(CompressProgressResponse::SUCCESS));
  std::printf("first failure: %s\n", progress.FirstError().c_str());
  platform::log::SetOutput(nullptr);
  return 0;
}
