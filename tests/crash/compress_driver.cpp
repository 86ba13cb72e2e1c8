// Registers every image under the given paths with a manager of its own and compresses them all
// in place, then exits 0 once every compression has been reported. Prints "done OK FAILED".
//
//   compress_driver BIN_DIR CACHE_DIR PARALLELISM PATH...
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/task/task_manager.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s BIN_DIR CACHE_DIR PARALLELISM PATH...\n", argv[0]);
    return 2;
  }
  task::taskManager manager(task::Dirs{argv[1], argv[2]}, std::atoi(argv[3]));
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

  const auto images = manager.Include(nullptr, std::vector<std::string>(argv + 4, argv + argc));
  manager.Compress({}, std::make_shared<CompressOptions>());
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return succeeded + failed == images.size(); });
  std::printf("done %zu %zu\n", succeeded, failed);
  return 0;
}
