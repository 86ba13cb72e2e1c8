// Include of a large folder tree through the RPC handler, against `find DIR -type f` on the same
// tree: both times and their ratio. The tree (100,000 files in 1,000 folders by default; pass
// another file count as the first argument) is made in the system temp directory and removed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/web/rpc.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::stoi(argv[1]) : 100000;
  const int folders = std::max(1, files / 100);
  const fs::path root = fs::temp_directory_path() / ("bench_include_" + std::to_string(::getpid()));
  for (int i = 0; i < files; ++i) {
    fs::path dir = root / ("d" + std::to_string(i % folders));
    if (i < folders) fs::create_directories(dir);
    std::ofstream(dir / ("p" + std::to_string(i) + (i % 3 == 0 ? ".png" : ".jpg")));
  }

  // Baseline, run twice so both sides see a warm directory cache.
  double findSeconds = 0;
  for (int round = 0; round < 2; ++round) {
    auto start = Clock::now();
    std::string command = "find '" + root.string() + "' -type f > /dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "find failed\n");
    findSeconds = seconds(start);
  }

  double includeSeconds = 0;
  uint64_t registered = 0;
  std::size_t messages = 0;
  for (int round = 0; round < 2; ++round) {
    // A fresh manager each round, so every file is registered anew.
    task::taskManager manager(task::Dirs{"", (root / "cache").string()}, 1);
    web::PelvoRPC rpc(manager, [] { return std::string(); });
    IncludeRequest request;
    request.add_paths(root.string());
    messages = 0;
    platform::grpcweb::ServerWriter<IncludeProgressResponse> stream(
        [&](const IncludeProgressResponse& m) {
          ++messages;
          if (m.done()) registered = m.included();
          return true;
        });
    platform::grpcweb::ServerContext ctx;
    auto start = Clock::now();
    (void)rpc.Include(ctx, request, stream);
    includeSeconds = seconds(start);
  }
  fs::remove_all(root);

  std::printf("files %d in %d folders: registered %llu, %zu stream messages\n", files, folders,
              static_cast<unsigned long long>(registered), messages);
  std::printf("find -type f   %8.3f s\n", findSeconds);
  std::printf("Include (RPC)  %8.3f s\n", includeSeconds);
  std::printf("ratio Include/find: %.2f (goal: at most 3)\n", includeSeconds / findSeconds);
  return 0;
}
