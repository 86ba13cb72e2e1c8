// Include of a large folder tree through the service, against `find` on the same tree.
//
//   bench_include_tree [FILES | DIR]
//
// The tree (100,000 files in 1,000 folders by default, or FILES files) is made in the system temp
// directory and removed; an existing DIR is walked as it is and kept (for profiling). The Include
// call goes over loopback HTTP to the service's own dispatcher, as the front end's does, and its
// stream is read to the end. Two baselines on the same tree: `find DIR -type f`, which reads only
// the directories, and `find DIR -type f -printf '%s'`, which also examines every file, as a
// registration that needs each file's size must. The walk alone and the manager's Include without
// names show where the time goes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include "app/util/discovery.h"
#include "app/web/routes.h"
#include "app/web/rpc.h"
#include "platform/grpcweb/codec.h"
#include "platform/grpcweb/dispatch.h"
#include "platform/grpcweb/service.h"
#include "platform/log.h"
#include "platform/testing/grpcweb_frames.h"
#include "platform/testing/http_client.h"
#include "platform/testing/http_server.h"
#include "platform/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Swallows the request log and the request dumps.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The best of three runs of a shell command, so both sides see a warm directory cache.
double bestOfThree(const std::string& command) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    best = std::min(best, seconds(start));
  }
  return best;
}

struct IncludeRun {
  double seconds = 0;
  double firstMessageSeconds = 0;  // from the request sent to the first stream message read
  std::size_t messages = 0;
  uint64_t registered = 0;
};

// One Include of root through a fresh manager and service, over HTTP, its body read as it comes.
IncludeRun includeOverHttp(const fs::path& root, const std::string& cacheDir) {
  task::taskManager manager(task::Dirs{"", cacheDir}, 1);
  web::PelvoRPC rpc(manager, [] { return task::Dirs{}; });
  platform::grpcweb::Service service(web::ServiceDescriptor());
  if (Error err = web::Register(rpc, service)) {
    std::fprintf(stderr, "register: %s\n", err.Text().c_str());
    std::exit(1);
  }
  auto router = web::Router(manager);
  platform::grpcweb::Dispatcher dispatcher(service, *router);
  platform::testing::TestServer server(std::cref(dispatcher));
  platform::testing::Client client(server.Port(), std::chrono::minutes(5));

  IncludeRequest request;
  request.add_paths(root.string());
  std::string frame = platform::grpcweb::EncodeDataFrame(request.SerializeAsString());
  IncludeRun run;
  auto start = Clock::now();
  client.Send(platform::testing::RequestBytes(
      "POST", "/Service/Include", {{"Content-Type", std::string(platform::testing::kGrpcWebType)}},
      frame));
  platform::testing::Response response = client.ReadHeader();
  while (std::optional<std::string> chunk = client.ReadChunk()) {
    if (chunk->empty()) break;  // the last chunk
    if (response.body.empty()) run.firstMessageSeconds = seconds(start);
    response.body += *chunk;
  }
  run.seconds = seconds(start);
  response.chunked = false;
  for (const auto& frame : platform::testing::ResponseFrames(response)) {
    if (frame.flags != 0) continue;  // the trailer
    IncludeProgressResponse message;
    if (!message.ParseFromString(frame.payload)) continue;
    ++run.messages;
    if (message.done()) run.registered = message.images_size();
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const bool givenTree = argc > 1 && fs::is_directory(argv[1]);
  const int files = argc > 1 && !givenTree ? std::stoi(argv[1]) : 100000;
  const int folders = std::max(1, files / 100);
  // Made only when no tree is given; a given tree is never removed.
  std::optional<platform::testing::ScratchDir> scratch;
  if (!givenTree) scratch.emplace("bench_include");
  const fs::path root = givenTree ? fs::path(argv[1]) : scratch->path();
  // The managers' cache folder stays out of the tree: a given tree is the user's, and the walk
  // would enter it.
  const platform::testing::ScratchDir cacheScratch("bench_include_cache");
  const std::string cacheDir = cacheScratch / "cache";
  for (int i = 0; i < files && !givenTree; ++i) {
    fs::path dir = root / ("d" + std::to_string(i % folders));
    if (i < folders) fs::create_directories(dir);
    std::ofstream(dir / ("p" + std::to_string(i) + (i % 3 == 0 ? ".png" : ".jpg")));
  }
  NullBuffer nullBuffer;
  std::ostream nullLog(&nullBuffer);
  platform::log::SetOutput(&nullLog);

  const std::string quoted = "'" + root.string() + "'";
  const double findNames = bestOfThree("find " + quoted + " -type f > /dev/null");
  const double findSizes =
      bestOfThree("find " + quoted + " -type f -printf '%s %p\\n' > /dev/null");

  // Where the time goes: the walk alone, then the registration without names.
  double walkSeconds = 1e9, registerSeconds = 1e9, namesSeconds = 1e9;
  for (int round = 0; round < 3; ++round) {
    platform::Chan<util::FoundImages> found;
    auto start = Clock::now();
    std::thread scanner([&] {
      util::GrepImagesChan(found, {root.string()});
      found.Close();
    });
    while (found.Receive()) {
    }
    scanner.join();
    walkSeconds = std::min(walkSeconds, seconds(start));
    task::taskManager manager(task::Dirs{"", cacheDir}, 1);
    start = Clock::now();
    (void)manager.Include(nullptr, {root.string()});
    registerSeconds = std::min(registerSeconds, seconds(start));
    task::taskManager named(task::Dirs{"", cacheDir}, 1);
    platform::Chan<std::string> names;
    std::thread taker([&] {
      while (names.Receive()) {
      }
    });
    start = Clock::now();
    (void)named.Include(&names, {root.string()});
    names.Close();
    taker.join();
    namesSeconds = std::min(namesSeconds, seconds(start));
  }

  IncludeRun best;
  best.seconds = 1e9;
  for (int round = 0; round < 3; ++round) {
    IncludeRun run = includeOverHttp(root, cacheDir);
    if (run.seconds < best.seconds) best = run;
  }
  platform::log::SetOutput(nullptr);

  std::printf("tree %s: registered %llu, %zu stream messages (best of 3 runs each)\n",
              givenTree ? root.c_str() : (std::to_string(files) + " files").c_str(),
              static_cast<unsigned long long>(best.registered), best.messages);
  std::printf("find -type f                  %8.3f s\n", findNames);
  std::printf("find -type f -printf sizes    %8.3f s\n", findSizes);
  std::printf("walk alone                    %8.3f s\n", walkSeconds);
  std::printf("manager Include, no names     %8.3f s\n", registerSeconds);
  std::printf("manager Include, names taken  %8.3f s\n", namesSeconds);
  std::printf("Include over HTTP             %8.3f s\n", best.seconds);
  std::printf("  first stream message after %8.3f s\n", best.firstMessageSeconds);
  std::printf("ratio Include/find -type f: %.2f\n", best.seconds / findNames);
  std::printf("ratio Include/find with sizes: %.2f (goal: at most 2)\n", best.seconds / findSizes);
  return 0;
}
