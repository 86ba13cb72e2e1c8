// What the task manager costs on top of its encoders: a folder of photo-like JPEGs compressed in
// place through the manager (register, queue, slots, backup, temporary names, JPEG clean-up,
// callbacks), against the same encoder command lines run directly with the same parallelism.
//
//   bench_queue_overhead [--reps N] [file.jpg ...]
//
// Without files it makes 20 photo-like 3-megapixel JPEGs. Each repetition lays fresh copies and
// runs both sides, interleaved; times are medians. Goal: manager time <= 1.02 x direct time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/img/testing/encoders.h"
#include "app/img/testing/photo.h"
#include "app/task/task_manager.h"
#include "bench/thumbnail/measure.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using measure::Clock;

std::string binDir() { return util::testing::EncoderDir(); }

// The synthetic photo as a PPM, encoded at quality 92 like a camera would by the JPEG encoder
// itself.
bool makePhoto(const fs::path& jpeg, int width, int height, unsigned seed) {
  const fs::path ppm = jpeg.string() + ".ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    const util::testing::PhotoPainter painter(width, height, seed);
    std::vector<uint8_t> row(size_t(width) * 3);
    for (int y = 0; y < height; ++y) {
      painter.Row(y, row.data());
      out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
    }
  }
  auto result = platform::RunProcess(
      binDir() + "/cjpeg-mod", {"-quality", "92", "-outfile", jpeg.string(), ppm.string()}, "");
  fs::remove(ppm);
  return !result.startError && result.exited && result.exitStatus == 0;
}

// Fresh copies of the originals in a new folder.
std::vector<fs::path> lay(const std::vector<fs::path>& originals, const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::vector<fs::path> copies;
  for (const auto& original : originals) {
    copies.push_back(folder / original.filename());
    fs::copy_file(original, copies.back());
  }
  return copies;
}

// Everything the manager does for a folder, from Include to the last callback.
double throughManager(const fs::path& folder, const fs::path& cache, int slots, size_t count,
                      size_t& failed) {
  task::taskManager manager(task::Dirs{binDir(), cache.string()}, slots);
  std::mutex mutex;
  std::condition_variable ended;
  size_t done = 0;
  failed = 0;
  manager.OnCompressSuccess = [&](const task::taskManager::Image&) {
    std::scoped_lock lock(mutex);
    ++done;
    ended.notify_all();
  };
  manager.OnCompressFailed = [&](const task::taskManager::Image&, const Error&) {
    std::scoped_lock lock(mutex);
    ++done;
    ++failed;
    ended.notify_all();
  };
  const auto start = Clock::now();
  manager.Include(nullptr, {folder.string()});
  manager.Compress({}, std::make_shared<CompressOptions>());
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return done == count; });
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The JPEG encoder's command line for each file, `slots` at a time, result written beside it.
double direct(const std::vector<fs::path>& files, int slots, size_t& failed) {
  std::atomic<size_t> next{0}, failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < slots; ++i) {
    workers.emplace_back([&] {
      for (size_t n; (n = next++) < files.size();) {
        auto result =
            platform::RunProcess(binDir() + "/cjpeg-mod",
                                 {"-optimize", "-quant-baseline", "-quality", "67", "-sample",
                                  "1x1", "-quant-table", "3", files[n].string()},
                                 binDir());
        std::ofstream(files[n].string() + ".out", std::ios::binary) << result.out;
        if (result.startError || !result.exited || result.exitStatus != 0) ++failures;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  failed = failures;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const measure::Options args = measure::parseArgs(argc, argv, 3);
  const int reps = args.reps;
  platform::log::SetLevel(platform::log::Level::kWarn);  // one info line per image otherwise

  const platform::testing::ScratchDir scratchDir("queue_overhead");
  const fs::path& scratch = scratchDir.path();
  std::vector<fs::path> originals(args.files.begin(), args.files.end());
  if (originals.empty()) {
    fs::create_directories(scratch / "originals");
    for (unsigned i = 0; i < 20; ++i) {
      originals.push_back(scratch / "originals" / ("photo" + std::to_string(i) + ".jpg"));
      if (!makePhoto(originals.back(), 2000, 1500, i)) {
        std::fprintf(stderr, "cannot make %s\n", originals.back().c_str());
        return 1;
      }
    }
  }

  const int slots = task::parallelism(std::thread::hardware_concurrency());
  std::printf("%zu images, %d compressions at a time, %d repetitions\n", originals.size(), slots,
              reps);
  std::vector<double> managerTimes, directTimes;
  size_t managerFailed = 0, directFailed = 0;
  for (int rep = 0; rep < reps; ++rep) {
    lay(originals, scratch / "manager");
    fs::remove_all(scratch / "cache");
    managerTimes.push_back(throughManager(scratch / "manager", scratch / "cache", slots,
                                          originals.size(), managerFailed));
    directTimes.push_back(direct(lay(originals, scratch / "direct"), slots, directFailed));
    std::printf("  rep %d: manager %.3f s, direct %.3f s\n", rep + 1, managerTimes.back(),
                directTimes.back());
  }

  const double managerTime = measure::median(managerTimes);
  const double directTime = measure::median(directTimes);
  std::printf("manager (median)      %.3f s  (%zu failed)\n", managerTime, managerFailed);
  std::printf("direct encoder runs   %.3f s  (%zu failed)\n", directTime, directFailed);
  std::printf("ratio manager/direct  %.3f  (goal <= 1.02)\n", managerTime / directTime);
  return managerFailed == 0 && directFailed == 0 ? 0 : 1;
}
