// Unary gRPC-Web round trips on loopback against a plain HTTP GET on the same server.
//
//   bench_roundtrip [--seconds S]
//
// One in-process server with the service's dispatcher: a trivial unary handler (Compress answers
// SuccessResponse{success: true} at once) behind gRPC-Web, and GET /info behind the router as the
// baseline. For 1, 4 and 16 concurrent keep-alive clients, each side runs for S seconds (default
// 2); the figures are requests per second and the median and 99th-percentile latency, and the
// ratio gRPC-Web / baseline shows what the gRPC-Web layer costs over plain HTTP.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "app/web/api.h"
#include "app/web/rpc.h"
#include "app/web/rpcpb/rpc.pb.h"
#include "platform/grpcweb/codec.h"
#include "platform/grpcweb/dispatch.h"
#include "platform/grpcweb/service.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Swallows the request log so that printing does not dominate the baseline.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct Result {
  double requestsPerSecond = 0;
  double p50us = 0;
  double p99us = 0;
  size_t failures = 0;
};

// Runs `clients` connections, each sending requests back to back for `seconds`.
Result run(uint16_t port, int clients, double seconds, bool grpcWeb) {
  std::string frame;
  if (grpcWeb) {
    CompressRequest request;
    request.add_ids(1);
    frame = platform::grpcweb::EncodeDataFrame(request.SerializeAsString());
  }
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<size_t> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      platform::httptest::Client client(port);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        auto res = grpcWeb ? client.Do("POST", "/Service/Compress",
                                       {{"Content-Type", "application/grpc-web+proto"}}, frame)
                           : client.Do("GET", "/info");
        auto t1 = Clock::now();
        bool ok = res.status == 200 &&
                  (!grpcWeb || (res.Header("access-control-allow-origin") == "*" &&
                                res.body.find("grpc-status: 0") != std::string::npos));
        if (!ok) {
          failures++;
          return;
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
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.requestsPerSecond = all.size() / elapsed;
  r.p50us = all[all.size() / 2];
  r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
  }

  platform::grpcweb::Service service(web::ServiceDescriptor());
  service.AddUnary<CompressRequest, SuccessResponse>(
      "Compress", [](platform::grpcweb::ServerContext&, const CompressRequest&) {
        SuccessResponse response;
        response.set_success(true);
        return std::pair{response, platform::grpcweb::Status{}};
      });
  if (Error err = service.Finish()) {
    std::fprintf(stderr, "register: %s\n", err.Text().c_str());
    return 1;
  }
  NullBuffer nullBuffer;
  std::ostream nullLog(&nullBuffer);
  platform::http::SetReleaseMode(true);
  platform::log::SetOutput(&nullLog);
  platform::http::Router router;
  (void)router.GET("/info", web::Info);

  // The service's own dispatcher, CORS headers included, so the figures are what clients get.
  platform::grpcweb::Dispatcher dispatcher(service, router);
  platform::http::Server server(std::cref(dispatcher));
  if (Error err = server.Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(); });

  std::printf("%-8s %-10s %12s %10s %10s\n", "clients", "kind", "req/s", "p50 us", "p99 us");
  for (int clients : {1, 4, 16}) {
    Result grpc = run(server.Port(), clients, seconds, true);
    Result plain = run(server.Port(), clients, seconds, false);
    for (auto [name, r] : {std::pair{"grpc-web", grpc}, std::pair{"GET /info", plain}}) {
      std::printf("%-8d %-10s %12.0f %10.1f %10.1f%s\n", clients, name, r.requestsPerSecond,
                  r.p50us, r.p99us, r.failures ? "  (failures!)" : "");
    }
    if (plain.requestsPerSecond > 0 && plain.p50us > 0) {
      std::printf("%-8d ratio grpc-web/baseline: throughput %.2f, p50 latency %.2f\n", clients,
                  grpc.requestsPerSecond / plain.requestsPerSecond, grpc.p50us / plain.p50us);
    }
  }
  server.Close();
  serving.join();
  platform::log::SetOutput(nullptr);
  return 0;
}
