// Include of a large folder tree as the front end sees it, against `find` on the same tree.
//
//   bench_include_tree [FILES | DIR]
//
// The tree (100,000 files in 1,000 folders by default, or FILES files) is made in the system temp
// directory and removed; an existing DIR is walked as it is and kept (for profiling). Each round
// starts a fresh core process, as the front end does, sends one Include of the whole tree over
// loopback and reads the answer to its last byte: the walk, the registration, the encoding and
// the sending of the answer all count. The baseline is `find DIR -printf '%s %p\n'`, which
// examines every entry and prints its size and path, as a registration that needs each file's
// size must. Rounds alternate the two, so both see a warm directory cache and the same load; the
// best of each is compared. The walk alone, in this process, shows how much of Include is the
// walk.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/rpcpb/rpc.pb.h"
#include "app/util/discovery.h"
#include "cmd/core/testing/core_child.h"
#include "cmd/core/testing/serving.h"
#include "platform/chan.h"
#include "platform/grpcweb/codec.h"
#include "platform/testing/grpcweb_frames.h"
#include "platform/testing/http_client.h"
#include "platform/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double timeCommand(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return seconds(start);
}

void makeTree(const fs::path& root, int files) {
  const int folders = std::max(1, files / 100);
  for (int i = 0; i < files; ++i) {
    fs::path dir = root / ("d" + std::to_string(i % folders));
    if (i < folders) fs::create_directories(dir);
    std::ofstream(dir / ("p" + std::to_string(i) + (i % 3 == 0 ? ".png" : ".jpg")));
  }
}

struct IncludeRun {
  double seconds = 0;              // from the request sent to the answer's last byte read
  double firstMessageSeconds = 0;  // to the first stream message read
  std::size_t messages = 0;
  std::size_t answerBytes = 0;
  int registered = -1;  // images in the final message; -1 when none came
  long peakRssKiB = 0;  // of the core, after the call
};

// One Include of root by a fresh core, its answer read as a plain HTTP client reads it.
std::optional<IncludeRun> includeByFreshCore(const fs::path& root, const fs::path& cacheDir) {
  fs::remove_all(cacheDir);  // every round starts as the front end's first start does
  auto served = core::testing::ServeOnFreePort(
      {.args = {"-cacheDir", cacheDir.string()}, .out = core::testing::Stdout::kDiscarded});
  if (!core::testing::WaitServing(served.core, served.port)) {
    std::fprintf(stderr, "core did not serve: %s\n", served.core.err.c_str());
    return std::nullopt;
  }
  platform::testing::Client client(static_cast<std::uint16_t>(served.port),
                                   std::chrono::minutes(5));
  IncludeRequest request;
  request.add_paths(root.string());
  const std::string call = platform::testing::GrpcWebCall(
      "/Service/Include", platform::grpcweb::EncodeDataFrame(request.SerializeAsString()));

  IncludeRun run;
  const auto start = Clock::now();
  client.Send(call);
  platform::testing::Response response = client.ReadHeader();
  while (std::optional<std::string> chunk = client.ReadChunk()) {
    if (chunk->empty()) break;  // the last chunk
    if (response.body.empty()) run.firstMessageSeconds = seconds(start);
    response.body += *chunk;
  }
  run.seconds = seconds(start);
  run.answerBytes = response.body.size();
  run.peakRssKiB = served.core.Status("VmHWM");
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

// The walk alone, in this process: the part of Include that `find` also does.
double walkSeconds(const fs::path& root) {
  platform::Chan<util::FoundImages> found;
  auto start = Clock::now();
  std::thread scanner([&] {
    util::GrepImagesChan(found, {root.string()});
    found.Close();
  });
  while (found.Receive()) {
  }
  scanner.join();
  return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const bool givenTree = argc > 1 && fs::is_directory(argv[1]);
  const int files = argc > 1 && !givenTree ? std::stoi(argv[1]) : 100000;
  // Made only when no tree is given; a given tree is never removed.
  std::optional<platform::testing::ScratchDir> scratch;
  if (!givenTree) scratch.emplace("bench_include");
  const fs::path root = givenTree ? fs::path(argv[1]) : scratch->path();
  if (!givenTree) makeTree(root, files);
  // The core's cache folder stays out of the tree: a given tree is the user's, and the walk
  // would enter it.
  const platform::testing::ScratchDir cacheScratch("bench_include_cache");
  const fs::path cacheDir = cacheScratch / "cache";

  const std::string find = "find '" + root.string() + "' -printf '%s %p\\n' > /dev/null";
  (void)timeCommand(find);  // warms the directory cache for both
  double findBest = 1e9, walkBest = 1e9;
  std::optional<IncludeRun> best;
  for (int round = 0; round < kRounds; ++round) {
    findBest = std::min(findBest, timeCommand(find));
    std::optional<IncludeRun> run = includeByFreshCore(root, cacheDir);
    if (!run) return 1;
    if (!best || run->seconds < best->seconds) best = run;
    walkBest = std::min(walkBest, walkSeconds(root));
  }

  std::printf("tree %s: registered %d, %zu stream messages, answer %.1f MiB (best of %d)\n",
              givenTree ? root.c_str() : (std::to_string(files) + " files").c_str(),
              best->registered, best->messages, best->answerBytes / 1048576.0, kRounds);
  std::printf("find -printf '%%s %%p\\n'         %8.3f s\n", findBest);
  std::printf("walk alone (in process)        %8.3f s\n", walkBest);
  std::printf(
      "Include by a fresh core        %8.3f s  (first message after %.3f s, peak RSS "
      "%ld MiB)\n",
      best->seconds, best->firstMessageSeconds, best->peakRssKiB / 1024);
  std::printf("ratio Include/find: %.2f (goal: at most 2)\n", best->seconds / findBest);
  return 0;
}
