// The server under sustained hostile load, phase after phase, against a real `core` process.
//
//   bench_soak [--seconds S]
//
// Phases, S seconds each (default 20): keep-alive GET /info on 64 connections; a new connection
// per request on 16 workers; 3000 held tick streams; keep-alive load while standard output is a
// pipe nobody reads (a core of its own); 50 held streams that each sent a 4 MiB request. For each:
// requests per second and errors, and the core's resident memory, threads and open descriptors
// before, at the peak and 2 s after the load ends. Figures are printed, nothing is asserted.
// Needs a descriptor limit above 3100 (ulimit -n). Run it from a release build.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/core/testing/core_child.h"
#include "platform/grpcweb/codec.h"
#include "platform/testing/grpcweb_frames.h"
#include "platform/testing/http_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::testing::Child;
using core::testing::ServeOnFreePort;
using core::testing::Stdout;
using platform::testing::Client;

struct Sample {
  long rssKb = 0;
  long threads = 0;
  long fds = 0;
};

Sample sample(const Child& core) {
  Sample s{core.Status("VmRSS"), core.Status("Threads"), 0};
  std::string dir = "/proc/" + std::to_string(core.Pid()) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (readdir(d) != nullptr) ++s.fds;
    closedir(d);
    s.fds -= 2;  // "." and ".."
  }
  return s;
}

struct Load {
  std::atomic<long> requests{0};
  std::atomic<long> errors{0};
  std::atomic<bool> stop{false};
};

// Runs `work` for `seconds` while sampling the core; prints one line of figures.
void phase(const char* name, Child& core, double seconds, const std::function<void(Load&)>& work) {
  Load load;
  const Sample before = sample(core);
  Sample peak = before;
  std::thread sampler([&] {
    while (!load.stop) {
      Sample s = sample(core);
      peak.rssKb = std::max(peak.rssKb, s.rssKb);
      peak.threads = std::max(peak.threads, s.threads);
      peak.fds = std::max(peak.fds, s.fds);
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = Clock::now();
  std::thread worker([&] { work(load); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  load.stop = true;
  worker.join();
  sampler.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(2s);
  const Sample after = sample(core);
  std::printf("%-22s %9.0f %7ld | %6ld %6ld %6ld | %5ld %5ld %5ld | %5ld %5ld %5ld%s\n", name,
              load.requests / elapsed, load.errors.load(), before.rssKb / 1024, peak.rssKb / 1024,
              after.rssKb / 1024, before.threads, peak.threads, after.threads, before.fds, peak.fds,
              after.fds, core.Running() ? "" : "  (core died!)");
  std::fflush(stdout);
}

// `clients` keep-alive connections sending GET /info back to back.
void keepAlive(Load& load, std::uint16_t port, int clients) {
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      auto client = std::make_unique<Client>(port, 5s);
      while (!load.stop) {
        if (client->Do("GET", "/info").status == 200) {
          ++load.requests;
        } else {
          ++load.errors;
          client = std::make_unique<Client>(port, 5s);  // a failed exchange ends its connection
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

void connectionPerRequest(Load& load, std::uint16_t port) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      while (!load.stop) {
        Client client(port, 5s);
        if (client.Do("GET", "/info", {{"Connection", "close"}}).status == 200) {
          ++load.requests;
        } else {
          ++load.errors;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Opens `count` tick streams, each sending `call`, and holds them until the phase ends.
void heldStreams(Load& load, std::uint16_t port, int count, const std::string& call) {
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < count && !load.stop; ++i) {
    streams.push_back(std::make_unique<Client>(port, 10s));
    if (!streams.back()->Send(call)) ++load.errors;
  }
  // A stream's header leaves with its first tick, a second after its call: read them all after.
  for (auto& stream : streams) {
    if (stream->ReadHeader().status == 200) {
      ++load.requests;
    } else {
      ++load.errors;
    }
  }
  while (!load.stop) std::this_thread::sleep_for(50ms);
}

// A tick call whose request carries `size` bytes in a field the method does not know.
std::string bigTickCall(std::size_t size) {
  std::string message = "\x7a";  // field 15, length-delimited
  std::size_t length = size - 5;
  for (int i = 0; i < 4; ++i) {
    message.push_back(static_cast<char>((length & 0x7F) | (i < 3 ? 0x80 : 0)));
    length >>= 7;
  }
  message.append(size - message.size(), 'x');
  return platform::testing::GrpcWebCall("/Service/SubscribeTick",
                                        platform::grpcweb::EncodeDataFrame(message));
}

bool waitServing(Child& core, std::uint16_t port) {
  for (int i = 0; i < 200 && core.Running(); ++i) {
    Client client(port, 2s);
    if (client.Connected() && client.Do("GET", "/info").status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
  }
  auto served = ServeOnFreePort({.out = Stdout::kDiscarded});
  Child& core = served.core;
  const auto port = static_cast<std::uint16_t>(served.port);
  if (!waitServing(core, port)) {
    std::fprintf(stderr, "core did not start: %s\n", core.err.c_str());
    return 1;
  }
  std::printf("%-22s %9s %7s | %20s | %17s | %17s\n", "", "", "", "RSS MiB", "threads",
              "descriptors");
  std::printf("%-22s %9s %7s | %6s %6s %6s | %5s %5s %5s | %5s %5s %5s\n", "phase", "req/s",
              "errors", "before", "peak", "after", "befor", "peak", "after", "befor", "peak",
              "after");
  phase("keep-alive x64", core, seconds, [&](Load& l) { keepAlive(l, port, 64); });
  phase("connection/request", core, seconds, [&](Load& l) { connectionPerRequest(l, port); });
  const std::string tick = platform::testing::GrpcWebCall("/Service/SubscribeTick",
                                                          platform::grpcweb::EncodeDataFrame(""));
  phase("3000 held streams", core, seconds, [&](Load& l) { heldStreams(l, port, 3000, tick); });

  auto quiet = ServeOnFreePort({.out = Stdout::kNeverRead});
  Child& unread = quiet.core;
  const auto quietPort = static_cast<std::uint16_t>(quiet.port);
  if (waitServing(unread, quietPort)) {
    phase("stdout never read", unread, seconds, [&](Load& l) { keepAlive(l, quietPort, 64); });
  }

  const std::string big = bigTickCall(4 * 1024 * 1024);
  phase("50 x 4 MiB streams", core, seconds, [&](Load& l) { heldStreams(l, port, 50, big); });
  std::printf("(req/s for held streams: streams opened per second of the phase)\n");
  return 0;
}
