// Thumbnails made side by side in the lanes of the task unit, each figure against one thumbnail at
// a time in the whole process (one lane of one slot), measured in the same run:
//   (a) filling a folder's grid: 200 camera photos (24 MP JPEGs, or the files given), asked by
//       six clients at once as a browser does; seconds and the speed-up;
//   (b) small thumbnails (800 x 600 PNGs) asked one after the other while two 200 MP PNG
//       thumbnails are made: p50, p99 and the longest, against the same with nothing else running
//       (goal: p99 at most 50 ms);
//   (c) the peak RSS of a process asked for eight 200 MP thumbnails at once, against one alone and
//       against a large lane with a slot for each.
//
//   bench_thumbnail_lanes [photo ...]
//
// Generated pictures are made once and kept in TMPDIR/pelvo_bench_thumbnail. Every run uses new
// records, so each request makes its thumbnail. The speed-up of (a) is bounded by the processors
// of the machine; the lanes give the small lane a slot per processor.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/img/img.h"
#include "app/img/png_encode.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/photo.h"
#include "app/task/task.h"
#include "app/task/thumbnail_lanes.h"
#include "bench/thumbnail/measure.h"
#include "bench/thumbnail/photo_png.h"
#include "platform/log.h"
#include "platform/testing/files.h"
#include "platform/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using measure::Clock;

constexpr int kGridPhotos = 200;
constexpr int kGridClients = 6;
constexpr int kLargeAtOnce = 8;

task::ThumbnailLaneLimits oneAtATime() {
  return {.small = {1, int64_t{1} << 30}, .large = {1, int64_t{1} << 30}, .oneLane = true};
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Records for names, linked to their source files in a folder of their own, so each is a new
// image with a thumbnail still to make.
class Records {
 public:
  explicit Records(const fs::path& root) : root_(root) { fs::create_directories(root_ / "images"); }

  std::shared_ptr<task::TaskImage> add(const std::string& source) {
    const fs::path path =
        root_ / "images" / (std::to_string(++lastId_) + fs::path(source).extension().string());
    fs::create_hard_link(source, path);
    return std::make_shared<task::TaskImage>(lastId_, path.string(),
                                             static_cast<int64_t>(fs::file_size(path)),
                                             task::Dirs{"", (root_ / "cache").string()});
  }

 private:
  fs::path root_;
  uint64_t lastId_ = 0;
};

// Processor seconds of the whole process so far.
double processorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Fill {
  double seconds = 0;
  double coresBusy = 0;  // processor time over wall time: how many processors it kept busy
};

// (a) The time to make every thumbnail of the photos, asked by kGridClients clients at once.
Fill fillGrid(const fs::path& root, const std::vector<std::string>& photos) {
  Records records(root);
  std::vector<std::shared_ptr<task::TaskImage>> grid;
  for (int i = 0; i < kGridPhotos; ++i) grid.push_back(records.add(photos[i % photos.size()]));
  std::atomic<size_t> next = 0;
  std::atomic<int> failed = 0;
  const auto start = Clock::now();
  const double processorStart = processorSeconds();
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kGridClients; ++c) {
      clients.emplace_back([&] {
        for (size_t i; (i = next++) < grid.size();) {
          if (grid[i]->ThumbnailImagePath().second) ++failed;
        }
      });
    }
  }
  const double seconds = secondsSince(start);
  if (failed > 0) std::printf("  %d thumbnails failed\n", failed.load());
  return {seconds, (processorSeconds() - processorStart) / seconds};
}

struct Latencies {
  std::vector<double> ms;
  double percentile(double p) const {
    if (ms.empty()) return -1;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
  }
  void print(const char* name) const {
    std::printf("  %-34s %5zu thumbnails  p50 %8.1f ms  p99 %8.1f ms  max %8.1f ms\n", name,
                ms.size(), percentile(0.5), percentile(0.99), percentile(1.0));
  }
};

// (b) Latencies of small thumbnails asked one after another: count of them, or, with large
// pictures, for as long as their thumbnails are being made.
Latencies smallBeside(const fs::path& root, const std::string& small,
                      const std::vector<std::string>& large, int count) {
  Records records(root);
  std::vector<std::shared_ptr<task::TaskImage>> big;
  for (const std::string& path : large) big.push_back(records.add(path));
  std::atomic<int> largeLeft = static_cast<int>(big.size());
  std::vector<std::jthread> makers;
  for (auto& record : big) {
    makers.emplace_back([&largeLeft, record] {
      if (auto err = record->ThumbnailImagePath().second)
        std::printf("  large thumbnail failed: %s\n", err.Text().c_str());
      --largeLeft;
    });
  }
  // Lets the large ones take their lane first.
  if (!big.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Latencies latencies;
  while (big.empty() ? static_cast<int>(latencies.ms.size()) < count : largeLeft > 0) {
    auto record = records.add(small);
    const auto start = Clock::now();
    if (auto err = record->ThumbnailImagePath().second) {
      std::printf("  small thumbnail failed: %s\n", err.Text().c_str());
      break;
    }
    latencies.ms.push_back(secondsSince(start) * 1e3);
  }
  return latencies;
}

// (c) The peak RSS, in MiB, of a fresh process asked for count large thumbnails at once.
double peakWithLarge(const fs::path& root, const std::string& large, int count,
                     task::ThumbnailLaneLimits limits) {
  auto child = measure::forkRun<double>([&] {
    task::SharedThumbnailLanes().SetLimits(limits);
    Records records(root);
    std::vector<std::shared_ptr<task::TaskImage>> big;
    for (int i = 0; i < count; ++i) big.push_back(records.add(large));
    const auto start = Clock::now();
    std::vector<std::jthread> requests;
    for (auto& record : big) {
      requests.emplace_back([record] { (void)record->ThumbnailImagePath(); });
    }
    requests.clear();
    return secondsSince(start);
  });
  if (!child.ok) return -1;
  std::printf("    (%.1f s)", child.report);
  return child.maxRssKiB / 1024.0;
}

bool writeSmallPng(const std::string& path) {
  const std::vector<uint8_t> rgb = util::testing::PhotoRgb(800, 600, 3, 5);
  img::Image image(800, 600, img::ColorType::kRGB, 8);
  std::copy(rgb.begin(), rgb.end(), image.Bytes().begin());
  auto [png, err] = img::PNGImageToBytes(image);
  return !err && platform::testing::WriteFile(path, png);
}

bool writeCameraJpeg(const std::string& path, int width, int height) {
  const util::testing::PhotoPainter painter(width, height);
  return platform::testing::WriteFile(
      path, util::testing::EncodeJpegRows(width, height, 3, JCS_RGB,
                                          [&](int y, uint8_t* row) { painter.Row(y, row); },
                                          {.quality = 92}));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> photos(argv + 1, argv + argc);
  const fs::path cache = measure::cacheDir("pelvo_bench_thumbnail");
  if (cache.empty()) return 1;
  if (photos.empty()) {
    photos.push_back(measure::cachedPicture(cache, "photo_24mp.jpg", [](const std::string& to) {
      return writeCameraJpeg(to, 6000, 4000);
    }));
  }
  const std::string small = measure::cachedPicture(cache, "lanes_small.png", writeSmallPng);
  const measure::CameraFrame& frame200 = measure::kCameraFrames[3];
  const std::string large =
      measure::cachedPicture(cache, "photo_200mp.png", [&](const std::string& to) {
        return measure::WritePhotoPng(to, frame200.width, frame200.height);
      });
  if (small.empty() || large.empty() ||
      std::any_of(photos.begin(), photos.end(), [](const std::string& p) { return p.empty(); })) {
    std::fprintf(stderr, "could not make the pictures\n");
    return 1;
  }
  std::ostringstream quiet;  // "decode failed" and the like are not the point
  platform::log::SetOutput(&quiet);
  const platform::testing::ScratchDir scratch("bench_lanes");
  int run = 0;
  auto fresh = [&] { return scratch.path() / std::to_string(++run); };
  task::ThumbnailLanes& lanes = task::SharedThumbnailLanes();
  const task::ThumbnailLaneLimits parallel = task::DefaultThumbnailLaneLimits();
  std::printf("%u processors; lanes: small %d slots, large %d slots\n",
              std::thread::hardware_concurrency(), parallel.small.slots, parallel.large.slots);

  std::printf("(a) %d thumbnails of %zu photo(s), %d clients at once\n", kGridPhotos, photos.size(),
              kGridClients);
  lanes.SetLimits(oneAtATime());
  const Fill serial = fillGrid(fresh(), photos);
  lanes.SetLimits(parallel);
  const Fill inLanes = fillGrid(fresh(), photos);
  std::printf("  one at a time %6.2f s (%5.1f/s, %.2f processors busy)\n", serial.seconds,
              kGridPhotos / serial.seconds, serial.coresBusy);
  std::printf("  lanes         %6.2f s (%5.1f/s, %.2f processors busy)   speed-up %.2f\n",
              inLanes.seconds, kGridPhotos / inLanes.seconds, inLanes.coresBusy,
              serial.seconds / inLanes.seconds);

  std::printf("(b) 800x600 PNG thumbnails while two 200 MP PNG thumbnails are made\n");
  smallBeside(fresh(), small, {}, 20);  // warms the page cache and the allocator
  smallBeside(fresh(), small, {}, 200).print("nothing else (baseline)");
  lanes.SetLimits(parallel);
  smallBeside(fresh(), small, {large, large}, 0).print("lanes");
  lanes.SetLimits(oneAtATime());
  smallBeside(fresh(), small, {large, large}, 0).print("one at a time");

  std::printf("(c) peak RSS of a process asked for %d 200 MP thumbnails at once\n", kLargeAtOnce);
  task::ThumbnailLaneLimits everyOne = parallel;
  everyOne.large.slots = kLargeAtOnce;
  const double alone = peakWithLarge(fresh(), large, 1, parallel);
  std::printf("  one alone: %.1f MiB\n", alone);
  const double bounded = peakWithLarge(fresh(), large, kLargeAtOnce, parallel);
  std::printf("  lanes: %.1f MiB\n", bounded);
  const double unbounded = peakWithLarge(fresh(), large, kLargeAtOnce, everyOne);
  std::printf("  a large slot each: %.1f MiB\n", unbounded);
  std::printf("  ratio lanes/alone %.2f, lanes/a slot each %.2f\n", bounded / alone,
              bounded / unbounded);
  platform::log::SetOutput(nullptr);
  return 0;
}
