// How long the front end waits while a batch of large photos is being compressed: the batch is
// queued with "compress all", and "compress all" is sent again while it runs (as the front end
// does when the user presses the button twice). Meanwhile four clients ask, round after round,
// for thumbnails and originals over HTTP (also of the photos under compression), Include another
// folder, look images up, and Compress, Restore and Remove other images. p50, p99 and max per kind
// of request, busy and idle; the baseline is the same requests with no compression running.
//
//   bench_busy_latency [photos] [megapixels]   (default 6 photos of 24 MP)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/img/testing/encoders.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/photo.h"
#include "app/task/task_manager.h"
#include "app/web/routes.h"
#include "platform/log.h"
#include "platform/testing/files.h"
#include "platform/testing/http_client.h"
#include "platform/testing/http_server.h"
#include "platform/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Image = task::taskManager::Image;

// Milliseconds of every request, by kind.
class Latencies {
 public:
  void add(const std::string& kind, double ms) {
    std::scoped_lock lock(mutex_);
    samples_[kind].push_back(ms);
  }
  std::map<std::string, std::vector<double>> take() {
    std::scoped_lock lock(mutex_);
    for (auto& [kind, values] : samples_) std::sort(values.begin(), values.end());
    return std::exchange(samples_, {});
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<double>> samples_;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

template <typename F>
void timed(Latencies& latencies, const std::string& kind, F&& request) {
  const auto start = Clock::now();
  request();
  latencies.add(kind, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

// One client's rounds until stop: every kind of request once a round.
void client(int index, std::uint16_t port, task::taskManager& manager,
            const std::vector<Image>& batch, const std::vector<Image>& others,
            const std::string& moreFolder, Latencies& latencies, const std::atomic<bool>& stop) {
  platform::testing::Client http(port, std::chrono::seconds(120));
  for (size_t round = 0; !stop; ++round) {
    const Image& busy = batch[(round + index) % batch.size()];
    const Image& other = others[(round * 4 + index) % others.size()];
    auto get = [&](const Image& image, const char* type) {
      auto r = http.Do("GET", "/image/" + std::to_string(image->ID) + "/" + type);
      if (r.status != 200) std::fprintf(stderr, "%s %d\n", type, r.status);
    };
    timed(latencies, "thumbnail", [&] { get(busy, "thumbnail"); });
    timed(latencies, "original", [&] { get(busy, "original"); });
    timed(latencies, "lookup", [&] { (void)manager.GetImage(busy->ID); });
    timed(latencies, "compress all", [&] { manager.Compress({}, nullptr); });
    timed(latencies, "compress other", [&] { manager.Compress({other->ID}, nullptr); });
    timed(latencies, "restore other", [&] { (void)manager.Restore({other->ID}); });
    if (index == 0) timed(latencies, "include", [&] { manager.Include(nullptr, {moreFolder}); });
    if (index == 1 && round % 4 == 3)
      timed(latencies, "remove other", [&] { manager.Remove({other->ID}); });
  }
}

using Samples = std::map<std::string, std::vector<double>>;

// Prints the table; with a baseline, also each kind's p99 against the baseline's.
Samples run(const char* title, const Samples* baseline, std::uint16_t port,
            task::taskManager& manager, const std::vector<Image>& batch,
            const std::vector<Image>& others, const std::string& moreFolder,
            const std::function<bool()>& busy, double minSeconds) {
  Latencies latencies;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(client, i, port, std::ref(manager), std::cref(batch), std::cref(others),
                         std::cref(moreFolder), std::ref(latencies), std::cref(stop));
  }
  const auto start = Clock::now();
  while (busy() || Clock::now() - start < std::chrono::duration<double>(minSeconds))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& thread : clients) thread.join();
  std::printf("%s, %.1f s\n  %-16s %8s %10s %10s %10s %12s\n", title, seconds, "request", "count",
              "p50 ms", "p99 ms", "max ms", baseline ? "p99 / idle" : "");
  Samples samples = latencies.take();
  for (const auto& [kind, values] : samples) {
    std::printf("  %-16s %8zu %10.2f %10.2f %10.2f", kind.c_str(), values.size(),
                percentile(values, 0.5), percentile(values, 0.99), values.back());
    if (baseline != nullptr) {
      auto idle = baseline->find(kind);
      if (idle != baseline->end() && percentile(idle->second, 0.99) > 0)
        std::printf(" %12.2f", percentile(values, 0.99) / percentile(idle->second, 0.99));
    }
    std::printf("\n");
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::stoi(argv[1]) : 6;
  const int megapixels = argc > 2 ? std::stoi(argv[2]) : 24;
  const platform::testing::ScratchDir scratch("bench_busy");
  const fs::path& root = scratch.path();
  fs::create_directories(root / "batch");
  fs::create_directories(root / "others");
  fs::create_directories(root / "more");
  const int width = static_cast<int>(std::sqrt(megapixels * 1e6 * 3 / 2));
  const std::string photo = (root / "photo.jpg").string();
  const util::testing::PhotoPainter painter(width, width * 2 / 3, 7);
  const bool made =
      platform::testing::WriteFile(
          photo, util::testing::EncodeJpegRows(painter.width(), painter.height(), 3, JCS_RGB,
                                               [&](int y, uint8_t* row) { painter.Row(y, row); },
                                               {.quality = 97})) &&
      platform::testing::WriteFile(
          root / "small.jpg",
          util::testing::EncodeJpeg({64, 48, 3, JCS_RGB, util::testing::PhotoRgb(64, 48)}));
  if (!made) return 1;
  for (int i = 0; i < photos; ++i)
    fs::copy_file(photo, root / "batch" / ("photo" + std::to_string(i) + ".jpg"));
  for (int i = 0; i < 40; ++i)
    fs::copy_file(root / "small.jpg", root / "others" / ("small" + std::to_string(i) + ".jpg"));
  for (int i = 0; i < 200; ++i)
    fs::copy_file(root / "small.jpg", root / "more" / ("more" + std::to_string(i) + ".jpg"));

  std::ostringstream quiet;  // thousands of request lines are not the point
  platform::log::SetOutput(&quiet);
  // Two slots, as on this kind of 2-core machine with one processor left to the server... plus one.
  task::taskManager manager(task::Dirs{util::testing::EncoderDir(), (root / "cache").string()}, 2);
  std::atomic<int> running{0};
  manager.OnCompressStart = [&](const Image&) { ++running; };
  manager.OnCompressSuccess = [&](const Image&) { --running; };
  manager.OnCompressFailed = [&](const Image&, const Error&) { --running; };
  auto batch = manager.Include(nullptr, {(root / "batch").string()});
  auto others = manager.Include(nullptr, {(root / "others").string()});
  auto router = web::Router(manager);
  platform::testing::TestServer server(
      [&router](platform::http::Exchange& ex) { router->Serve(ex); });
  const std::string more = (root / "more").string();

  auto batchDone = [&] {
    return std::all_of(batch.begin(), batch.end(),
                       [](const Image& image) { return image->Snapshot().IsCompressed; });
  };
  // The idle baseline: the batch is compressed beforehand, so "compress all" finds no work in it.
  manager.Compress({}, nullptr);
  while (!batchDone()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Samples idle = run(
      "idle (no compression running)", nullptr, server.Port(), manager, batch, others, more,
      [] { return false; }, 5);
  // Back to uncompressed (the thumbnails stay made), so the batch has all its work ahead of it.
  for (const Image& image : batch) (void)manager.Restore({image->ID});
  manager.Compress({}, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  manager.Compress({}, nullptr);  // "compress all" again while the batch runs
  run(
      "busy (a batch of large photos under compression)", &idle, server.Port(), manager, batch,
      others, more, [&] { return !batchDone(); }, 1);
  while (running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  platform::log::SetOutput(nullptr);
  std::printf("%d photos of %d MP compressed two at a time\n", photos, megapixels);
  return 0;
}
