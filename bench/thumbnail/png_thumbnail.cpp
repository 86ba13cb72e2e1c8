// PNG thumbnail speed and memory against ImageMagick on the same file: our full decode, Mitchell
// resample into the 120-pixel box and PNG encode, against
// `convert IN -filter Mitchell -thumbnail 120x120 OUT.png`.
//
//   bench_png_thumbnail [--reps N] [file.png ...]
//
// Without files it makes a 12-megapixel (4000 x 3000) photo-like PNG in a scratch folder. Every
// repetition runs each side in a fresh child process, interleaved, so both start cold and share
// the same machine state; times are medians from process start to exit, memory the largest peak
// RSS of the children. Goal: faster than ImageMagick (ratio below 1).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/util/img/img.h"
#include "app/util/img/png_meta.h"
#include "bench/thumbnail/measure.h"

namespace {

using measure::Clock;
// The system's ImageMagick, never a stand-in earlier in PATH.
constexpr const char* convertPath = "/usr/bin/convert";

// Smooth gradients and soft waves with a little sensor-like noise, so the file compresses and
// decodes like a photo saved as PNG.
bool makePhoto(const std::string& path, int width, int height) {
  img::Image photo(width, height, img::ColorType::RGB, 8);
  if (photo.Empty()) return false;
  std::vector<float> colWave(width), rowWave(height);
  for (int x = 0; x < width; ++x) colWave[x] = 40.0f * std::sin(x * 6.2831853f / 1700.0f);
  for (int y = 0; y < height; ++y) rowWave[y] = 35.0f * std::cos(y * 6.2831853f / 1300.0f);
  std::mt19937 rng(12345);
  auto clamp = [](float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); };
  for (int y = 0; y < height; ++y) {
    uint8_t* row = photo.Row(y);
    for (int x = 0; x < width; ++x) {
      const float base = 60.0f + 120.0f * x / width + rowWave[y] + colWave[x];
      const float noise = static_cast<float>(static_cast<int>(rng() % 5) - 2);
      row[size_t(x) * 3 + 0] = clamp(base + 30.0f * y / height + noise);
      row[size_t(x) * 3 + 1] = clamp(base * 0.8f + colWave[(x * 3) % width] + noise);
      row[size_t(x) * 3 + 2] = clamp(200.0f - base * 0.6f + rowWave[(y * 2) % height] + noise);
    }
  }
  auto [png, err] = img::PNGImageToBytes(photo);
  if (err) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

struct Run {
  double seconds = -1;      // process start to exit; negative when the run failed
  double workSeconds = -1;  // inside our child: the thumbnail and its encoding only
  long maxRssKiB = 0;
  int width = 0, height = 0;
};

struct ChildReport {
  double seconds;
  int width, height;
};

// ThumbnailByResize + PNGImageToBytes in a fresh child, which reports through a pipe.
Run oursRun(const std::string& path) {
  auto child = measure::forkRun<ChildReport>([&] {
    auto workStart = Clock::now();
    auto [thumb, err] = img::ThumbnailByResize(path);
    ChildReport report{-1, thumb.Width(), thumb.Height()};
    if (!err) {
      auto [png, pngErr] = img::PNGImageToBytes(thumb);
      if (!pngErr && !png.empty()) {
        report.seconds = std::chrono::duration<double>(Clock::now() - workStart).count();
      }
    }
    return report;
  });
  Run run;
  run.maxRssKiB = child.maxRssKiB;
  if (child.ok && child.report.seconds >= 0) {
    run.seconds = child.seconds;
    run.workSeconds = child.report.seconds;
    run.width = child.report.width;
    run.height = child.report.height;
  }
  return run;
}

Run convertRun(const std::string& path, const std::string& out) {
  measure::ProcessRun process =
      measure::spawnRun({convertPath, path, "-filter", "Mitchell", "-thumbnail", "120x120", out});
  Run run;
  run.seconds = process.seconds;
  run.maxRssKiB = process.maxRssKiB;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  auto [reps, files] = measure::parseArgs(argc, argv, 5);
  if (access(convertPath, X_OK) != 0) {
    std::fprintf(stderr, "%s is missing: the baseline needs ImageMagick\n", convertPath);
    return 1;
  }

  const std::filesystem::path scratch = measure::makeScratchDir("png_thumbnail");
  if (scratch.empty()) return 1;
  if (files.empty()) {
    std::string path = (scratch / "photo_12mp.png").string();
    if (!measure::inChild([&] { return makePhoto(path, 4000, 3000); })) {
      std::fprintf(stderr, "could not make %s\n", path.c_str());
      return 1;
    }
    files.push_back(path);
  }

  std::printf("%-16s %9s %8s %9s %9s %10s %7s %12s %14s\n", "file", "size", "thumb", "ours ms",
              "work ms", "convert ms", "ratio", "ours peak MiB", "convert peak MiB");
  int failures = 0;
  const std::string convertOut = (scratch / "convert_out.png").string();
  for (const std::string& path : files) {
    std::vector<double> ourTimes, workTimes, convertTimes;
    long ourRss = 0, convertRss = 0;
    Run last;
    oursRun(path);  // warms the page cache for both sides
    for (int r = 0; r < reps; ++r) {
      Run ours = oursRun(path);
      Run theirs = convertRun(path, convertOut);
      if (ours.seconds < 0 || theirs.seconds < 0) {
        ++failures;
        break;
      }
      last = ours;
      ourTimes.push_back(ours.seconds);
      workTimes.push_back(ours.workSeconds);
      convertTimes.push_back(theirs.seconds);
      ourRss = std::max(ourRss, ours.maxRssKiB);
      convertRss = std::max(convertRss, theirs.maxRssKiB);
    }
    std::string name = std::filesystem::path(path).filename().string();
    if (ourTimes.empty()) {
      std::printf("%-16s failed (thumbnail or convert)\n", name.c_str());
      continue;
    }
    std::error_code ec;
    const double mib = static_cast<double>(std::filesystem::file_size(path, ec)) / (1 << 20);
    const double ours = measure::median(ourTimes), theirs = measure::median(convertTimes);
    char thumb[32];
    std::snprintf(thumb, sizeof thumb, "%dx%d", last.width, last.height);
    std::printf("%-16s %7.1fMiB %8s %9.1f %9.1f %10.1f %7.2f %12.1f %14.1f\n", name.c_str(), mib,
                thumb, ours * 1e3, measure::median(workTimes) * 1e3, theirs * 1e3, ours / theirs,
                ourRss / 1024.0, convertRss / 1024.0);
  }
  std::filesystem::remove_all(scratch);
  std::printf("ratio = ours / convert, process start to exit (median of %d); goal: below 1\n",
              reps);
  return failures == 0 ? 0 : 1;
}
