// PNG thumbnail speed and memory, as the service makes them (img::MakeThumbnail, then the PNG
// encode), against the decode floor: libspng inflating and unfiltering every row and nothing
// else, the least work any thumbnail of the file needs; and against ImageMagick and libvips on
// the same file: `convert IN -filter Mitchell -thumbnail 120x120 OUT.png` and
// `vipsthumbnail IN -s 120`.
//
//   bench_png_thumbnail [--reps N] [--warm] [file.png ...]
//
// Without files it uses photo-like non-interlaced PNGs of 24, 50, 100 and 200 megapixels, made
// once and kept in TMPDIR/pelvo_bench_thumbnail (delete the folder to make them again). Every
// repetition runs each side in a fresh child process, interleaved, so all start cold and share
// the same machine state; times are medians from process start to exit, memory the largest peak
// RSS of the children. ImageMagick's default policy refuses pictures over 128 megapixels and
// pages larger ones to disk, so the peers run on pictures up to kPeerMegapixels only ("-"
// beyond). vipsthumbnail comes from Debian's libvips-tools; without it that column is skipped.
// Goals: faster than libvips, at most 0.5 x ImageMagick, under 8 MiB peak at 24 MP and 64 MiB at
// 200 MP. --warm adds 50 thumbnails of each file in one process.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <spng.h>
#include <zlib.h>

#include "app/img/img.h"
#include "app/img/png_encode.h"
#include "app/img/testing/photo.h"
#include "bench/thumbnail/measure.h"
#include "bench/thumbnail/photo_png.h"
#include "platform/testing/scratch_dir.h"

namespace {

using measure::Clock;
// The system's ImageMagick and libvips, never stand-ins earlier in PATH.
constexpr const char* kConvertPath = "/usr/bin/convert";
constexpr const char* kVipsPath = "/usr/bin/vipsthumbnail";
constexpr double kPeerMegapixels = 60;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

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

// The thumbnail as the service makes it: MakeThumbnail, then PNGImageToBytes.
bool makeThumbnail(const std::string& path, int* width, int* height) {
  auto [thumb, err] = img::MakeThumbnail(path);
  *width = thumb.Width();
  *height = thumb.Height();
  if (err) return false;
  auto [png, pngErr] = img::PNGImageToBytes(thumb);
  return !pngErr && !png.empty();
}

// Every row inflated and unfiltered by libspng, then dropped.
bool decodeRows(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_ihdr ihdr{};
  size_t imageSize = 0;
  if (!ctx || spng_set_png_file(ctx.get(), f.get()) != 0 || spng_get_ihdr(ctx.get(), &ihdr) != 0 ||
      spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &imageSize) != 0 ||
      spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) != 0) {
    return false;
  }
  std::vector<uint8_t> row(imageSize / ihdr.height);
  int rc = 0;
  while ((rc = spng_decode_row(ctx.get(), row.data(), row.size())) == 0) {
  }
  return rc == SPNG_EOI;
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

Run floorRun(const std::string& path) {
  auto child = measure::forkRun<bool>([&] { return decodeRows(path); });
  Run run;
  run.maxRssKiB = child.maxRssKiB;
  if (child.ok && child.report) run.seconds = child.seconds;
  return run;
}

Run vipsRun(const std::string& path, const std::string& out) {
  measure::ProcessRun process = measure::spawnRun({kVipsPath, path, "-s", "120", "-o", out});
  Run run;
  run.seconds = process.seconds;
  run.maxRssKiB = process.maxRssKiB;
  return run;
}

Run convertRun(const std::string& path, const std::string& out) {
  measure::ProcessRun process =
      measure::spawnRun({kConvertPath, path, "-filter", "Mitchell", "-thumbnail", "120x120", out});
  Run run;
  run.seconds = process.seconds;
  run.maxRssKiB = process.maxRssKiB;
  return run;
}

double megapixels(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  uint8_t head[24] = {};
  if (!f || std::fread(head, 1, sizeof head, f.get()) != sizeof head) return 0;
  auto be32 = [&](int at) {
    return uint32_t(head[at]) << 24 | uint32_t(head[at + 1]) << 16 | uint32_t(head[at + 2]) << 8 |
           head[at + 3];
  };
  return double(be32(16)) * be32(20) / 1e6;
}

// Medians and peaks of one side over the repetitions; "-" when it did not run.
struct Side {
  std::vector<double> times;
  long maxRssKiB = 0;
  void add(const Run& run) {
    times.push_back(run.seconds);
    maxRssKiB = std::max(maxRssKiB, run.maxRssKiB);
  }
  bool ran() const { return !times.empty(); }
  double ms() const { return measure::median(times) * 1e3; }
};

std::string cell(bool ran, const char* format, double value) {
  if (!ran) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  auto [reps, files, warm] = measure::parseArgs(argc, argv, 5);
  const bool haveConvert = access(kConvertPath, X_OK) == 0;
  const bool haveVips = access(kVipsPath, X_OK) == 0;
  if (!haveConvert) std::printf("%s is missing (Debian package imagemagick)\n", kConvertPath);
  if (!haveVips) std::printf("%s is missing (Debian package libvips-tools)\n", kVipsPath);

  const platform::testing::ScratchDir scratchDir("png_thumbnail");
  const std::filesystem::path& scratch = scratchDir.path();
  if (files.empty()) {
    const std::filesystem::path cache = measure::cacheDir("pelvo_bench_thumbnail");
    if (cache.empty()) return 1;
    for (const measure::CameraFrame& frame : measure::kCameraFrames) {
      const std::string name = std::string(frame.name) + ".png";
      std::string path = measure::cachedPicture(cache, name, [&](const std::string& to) {
        return measure::WritePhotoPng(to, frame.width, frame.height);
      });
      if (path.empty()) {
        std::fprintf(stderr, "could not make %s\n", name.c_str());
        return 1;
      }
      files.push_back(path);
    }
  }

  std::printf("%-16s %7s %9s %8s %8s %8s %8s %7s %10s %8s %8s %8s %9s %9s %10s %9s\n", "file",
              "pixels", "size", "thumb", "ours ms", "work ms", "floor ms", "/floor", "convert ms",
              "vips ms", "/convert", "/vips", "ours MiB", "floor MiB", "convert MiB", "vips MiB");
  int failures = 0;
  const std::string convertOut = (scratch / "convert_out.png").string();
  // vipsthumbnail writes next to its input unless the name holds a directory.
  const std::string vipsOut = (scratch / "vips_out.png").string();
  for (const std::string& path : files) {
    const double mp = megapixels(path);
    const bool peers = mp <= kPeerMegapixels;
    Side ours, work, floorSide, convert, vips;
    Run last;
    oursRun(path);  // warms the page cache for every side
    bool failed = false;
    // A peer that refuses the picture (ImageMagick's resource policy) only loses its column.
    bool convertRuns = haveConvert && peers, vipsRuns = haveVips && peers;
    for (int r = 0; r < reps && !failed; ++r) {
      Run o = oursRun(path);
      Run f = floorRun(path);
      failed = o.seconds < 0 || f.seconds < 0;
      if (failed) break;
      last = o;
      ours.add(o);
      work.times.push_back(o.workSeconds);
      floorSide.add(f);
      if (convertRuns) {
        Run c = convertRun(path, convertOut);
        convertRuns = c.seconds >= 0;
        if (convertRuns) convert.add(c);
      }
      if (vipsRuns) {
        Run v = vipsRun(path, vipsOut);
        vipsRuns = v.seconds >= 0;
        if (vipsRuns) vips.add(v);
      }
    }
    if (!convertRuns) convert = Side();
    if (!vipsRuns) vips = Side();
    std::string name = std::filesystem::path(path).filename().string();
    if (failed) {
      ++failures;
      std::printf("%-16s failed (thumbnail or decode floor)\n", name.c_str());
      continue;
    }
    std::error_code ec;
    const double mib = static_cast<double>(std::filesystem::file_size(path, ec)) / (1 << 20);
    char thumb[32];
    std::snprintf(thumb, sizeof thumb, "%dx%d", last.width, last.height);
    const double oursMs = ours.ms();
    std::printf(
        "%-16s %6.1fM %6.1fMiB %8s %8.1f %8.1f %8.1f %7.2f %10s %8s %8s %8s %9.1f %9.1f %10s %9s\n",
        name.c_str(), mp, mib, thumb, oursMs, work.ms(), floorSide.ms(), oursMs / floorSide.ms(),
        cell(convert.ran(), "%.1f", convert.ran() ? convert.ms() : 0).c_str(),
        cell(vips.ran(), "%.1f", vips.ran() ? vips.ms() : 0).c_str(),
        cell(convert.ran(), "%.2f", convert.ran() ? oursMs / convert.ms() : 0).c_str(),
        cell(vips.ran(), "%.2f", vips.ran() ? oursMs / vips.ms() : 0).c_str(),
        ours.maxRssKiB / 1024.0, floorSide.maxRssKiB / 1024.0,
        cell(convert.ran(), "%.1f", convert.maxRssKiB / 1024.0).c_str(),
        cell(vips.ran(), "%.1f", vips.maxRssKiB / 1024.0).c_str());
  }
  std::printf(
      "ratios = ours / other, process start to exit (median of %d); peers only up to %.0f MP, "
      "\"-\" where a peer is missing or refused the picture; goals: /vips below 1, /convert at "
      "most 0.5, ours under 8 MiB at 24 MP and 64 MiB at "
      "200 MP\n",
      reps, kPeerMegapixels);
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
