// PNG thumbnail speed and memory against ImageMagick and libvips on the same file: our decode,
// Mitchell resample into the 120-pixel box and PNG encode, against
// `convert IN -filter Mitchell -thumbnail 120x120 OUT.png` and `vipsthumbnail IN -s 120`.
//
//   bench_png_thumbnail [--reps N] [--warm] [file.png ...]
//
// Without files it makes a 12-megapixel (4000 x 3000) photo-like PNG in a scratch folder. Every
// repetition runs each side in a fresh child process, interleaved, so all start cold and share
// the same machine state; times are medians from process start to exit, memory the largest peak
// RSS of the children. vipsthumbnail comes from Debian's libvips-tools; without it that column
// is skipped. Goals: faster than libvips, at most 0.5 x ImageMagick, under 8 MiB peak. --warm
// adds 50 thumbnails of each file in one process.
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
#include "app/util/img/png_encode.h"
#include "bench/thumbnail/measure.h"

namespace {

using measure::Clock;
// The system's ImageMagick and libvips, never stand-ins earlier in PATH.
constexpr const char* convertPath = "/usr/bin/convert";
constexpr const char* vipsPath = "/usr/bin/vipsthumbnail";

// Smooth gradients and soft waves with a little sensor-like noise, so the file compresses and
// decodes like a photo saved as PNG.
bool makePhoto(const std::string& path, int width, int height) {
  img::Image photo(width, height, img::ColorType::kRGB, 8);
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

// The thumbnail as the service makes it: ThumbnailByResize, then PNGImageToBytes.
bool makeThumbnail(const std::string& path, int* width, int* height) {
  auto [thumb, err] = img::ThumbnailByResize(path);
  *width = thumb.Width();
  *height = thumb.Height();
  if (err) return false;
  auto [png, pngErr] = img::PNGImageToBytes(thumb);
  return !pngErr && !png.empty();
}

// One thumbnail in a fresh child, which reports through a pipe.
Run oursRun(const std::string& path) {
  auto child = measure::forkRun<ChildReport>([&] {
    auto workStart = Clock::now();
    ChildReport report{-1, 0, 0};
    if (makeThumbnail(path, &report.width, &report.height)) {
      report.seconds = std::chrono::duration<double>(Clock::now() - workStart).count();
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

Run vipsRun(const std::string& path, const std::string& out) {
  measure::ProcessRun process = measure::spawnRun({vipsPath, path, "-s", "120", "-o", out});
  Run run;
  run.seconds = process.seconds;
  run.maxRssKiB = process.maxRssKiB;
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
  auto [reps, files, warm] = measure::parseArgs(argc, argv, 5);
  if (access(convertPath, X_OK) != 0) {
    std::fprintf(stderr, "%s is missing: the baseline needs ImageMagick\n", convertPath);
    return 1;
  }
  const bool haveVips = access(vipsPath, X_OK) == 0;
  if (!haveVips) {
    std::printf("%s is missing (Debian package libvips-tools): no libvips column\n", vipsPath);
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

  std::printf("%-16s %9s %8s %8s %8s %10s %8s %8s %8s %9s %10s %9s\n", "file", "size", "thumb",
              "ours ms", "work ms", "convert ms", "vips ms", "/convert", "/vips", "ours MiB",
              "convert MiB", "vips MiB");
  int failures = 0;
  const std::string convertOut = (scratch / "convert_out.png").string();
  // vipsthumbnail writes next to its input unless the name holds a directory.
  const std::string vipsOut = (scratch / "vips_out.png").string();
  for (const std::string& path : files) {
    std::vector<double> ourTimes, workTimes, convertTimes, vipsTimes;
    long ourRss = 0, convertRss = 0, vipsRss = 0;
    Run last;
    oursRun(path);  // warms the page cache for every side
    for (int r = 0; r < reps; ++r) {
      Run ours = oursRun(path);
      Run convert = convertRun(path, convertOut);
      Run vips = haveVips ? vipsRun(path, vipsOut) : Run{0, 0, 0};
      if (ours.seconds < 0 || convert.seconds < 0 || vips.seconds < 0) {
        ++failures;
        break;
      }
      last = ours;
      ourTimes.push_back(ours.seconds);
      workTimes.push_back(ours.workSeconds);
      convertTimes.push_back(convert.seconds);
      vipsTimes.push_back(vips.seconds);
      ourRss = std::max(ourRss, ours.maxRssKiB);
      convertRss = std::max(convertRss, convert.maxRssKiB);
      vipsRss = std::max(vipsRss, vips.maxRssKiB);
    }
    std::string name = std::filesystem::path(path).filename().string();
    if (ourTimes.size() != size_t(reps)) {
      std::printf("%-16s failed (thumbnail, convert or vipsthumbnail)\n", name.c_str());
      continue;
    }
    std::error_code ec;
    const double mib = static_cast<double>(std::filesystem::file_size(path, ec)) / (1 << 20);
    const double ours = measure::median(ourTimes), convert = measure::median(convertTimes);
    const double vips = measure::median(vipsTimes);
    char thumb[32];
    std::snprintf(thumb, sizeof thumb, "%dx%d", last.width, last.height);
    char vipsMs[16] = "-", vipsRatio[16] = "-", vipsMiB[16] = "-";
    if (haveVips) {
      std::snprintf(vipsMs, sizeof vipsMs, "%.1f", vips * 1e3);
      std::snprintf(vipsRatio, sizeof vipsRatio, "%.2f", ours / vips);
      std::snprintf(vipsMiB, sizeof vipsMiB, "%.1f", vipsRss / 1024.0);
    }
    std::printf("%-16s %6.1fMiB %8s %8.1f %8.1f %10.1f %8s %8.2f %8s %9.1f %10.1f %9s\n",
                name.c_str(), mib, thumb, ours * 1e3, measure::median(workTimes) * 1e3,
                convert * 1e3, vipsMs, ours / convert, vipsRatio, ourRss / 1024.0,
                convertRss / 1024.0, vipsMiB);
  }
  std::printf(
      "ratios = ours / peer, process start to exit (median of %d); goals: /vips below 1, "
      "/convert at most 0.5, ours under 8 MiB\n",
      reps);
  if (warm) {
    for (const std::string& path : files) {
      measure::printWarm(std::filesystem::path(path).filename().string(), [&] {
        int w = 0, h = 0;
        return makeThumbnail(path, &w, &h);
      });
    }
  }
  std::filesystem::remove_all(scratch);
  return failures == 0 ? 0 : 1;
}
