// Starts as the service does (settles what a killed run left, stops cleanly on SIGTERM), registers
// every image under the given paths with a manager of its own and compresses them all in one mode,
// then exits 0 once every compression has been reported (and, for "restore", every image has been
// restored). Prints "ready" once the signal handlers are in place and "done OK FAILED" at the end.
// Running it again on the same folders and cache is a restart: images a run compressed in place
// come back as compressed and are reported as failures (ALREADY_COMPRESSED).
//
//   compress_driver MODE BIN_DIR CACHE_DIR PARALLELISM PATH...
//   MODE: inplace | webp | avif | outdir=DIR | target=BYTES | restore
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/task/clean_stop.h"
#include "app/task/file_plan.h"
#include "app/task/task_manager.h"
#include "platform/log.h"

namespace {

// The options of a mode, or null for an unknown mode.
std::shared_ptr<CompressOptions> optionsOf(std::string_view mode) {
  auto options = std::make_shared<CompressOptions>();
  auto valueOf = [&mode](std::string_view key) {
    return mode.substr(0, key.size()) == key ? std::string(mode.substr(key.size())) : "";
  };
  if (mode == "inplace" || mode == "restore") return options;
  if (mode == "webp") {
    options->set_format("webp_lossy");
  } else if (mode == "avif") {
    options->set_format("avif_lossy");
  } else if (std::string dir = valueOf("outdir="); !dir.empty()) {
    options->set_output_dir(dir);
  } else if (std::string bytes = valueOf("target="); !bytes.empty()) {
    options->set_targetsize(std::strtoull(bytes.c_str(), nullptr, 10));
  } else {
    return nullptr;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = argc >= 6 ? optionsOf(argv[1]) : nullptr;
  if (options == nullptr) {
    std::fprintf(stderr,
                 "usage: %s inplace|webp|avif|outdir=DIR|target=BYTES|restore"
                 " BIN_DIR CACHE_DIR PARALLELISM PATH...\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1], cacheDir = argv[3];
  task::RecoverFilePlans(cacheDir);
  task::taskManager manager(task::Dirs{argv[2], cacheDir}, std::atoi(argv[4]));
  task::StopCleanlyOnSignals(manager);
  std::printf("ready\n");
  std::fflush(stdout);

  std::mutex mutex;
  std::condition_variable ended;
  size_t succeeded = 0, failed = 0;
  manager.OnCompressSuccess = [&](const task::taskManager::Image&) {
    std::scoped_lock lock(mutex);
    ++succeeded;
    ended.notify_all();
  };
  manager.OnCompressFailed = [&](const task::taskManager::Image&, const Error&) {
    std::scoped_lock lock(mutex);
    ++failed;
    ended.notify_all();
  };

  const auto images = manager.Include(nullptr, std::vector<std::string>(argv + 5, argv + argc));
  manager.Compress({}, options);
  {
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return succeeded + failed == images.size(); });
    std::printf("done %zu %zu\n", succeeded, failed);
    std::fflush(stdout);
  }
  if (mode == "restore") {
    std::vector<uint64_t> ids;
    for (const auto& image : images) ids.push_back(image->ID);
    if (Error err = manager.Restore(ids)) {
      std::printf("restore failed: %s\n", err.Text().c_str());
      platform::log::FlushAndExit(1);
    }
    std::printf("restored\n");
  }
  // As the clean stop ends: the manager is never destroyed, so a SIGTERM arriving now still finds
  // it, and the log lines still queued are written.
  platform::log::FlushAndExit(0);
}
