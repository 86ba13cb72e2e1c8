// JPEG thumbnail speed and memory, as the service makes them (img::MakeThumbnail: header, pixel
// limit, EXIF preview attempt, 1/8-scale decode), against the decode floor: djpeg at 1/8 scale
// with the fast integer DCT and no smoothing, the least work any thumbnail of the file needs. A
// progressive file is held against the thumbnail of the same picture stored as a baseline JPEG.
//
//   bench_jpeg_thumbnail [--reps N] [--warm] [file.jpg ...]
//
// Without files it uses photo-like JPEGs of 24, 50, 100 and 200 megapixels and a progressive copy
// of each (the same coefficients, as `jpegtran -progressive` writes them), made once and kept in
// TMPDIR/pelvo_bench_thumbnail (delete the folder to make them again).
// Every repetition runs in a fresh child process on both sides, interleaved, so both start cold
// and share the same machine state; times are medians, memory is the largest peak RSS of the
// children. Goals: baseline thumbnail <= 1.15 x djpeg; progressive thumbnail <= 1.0 x the
// baseline thumbnail, under 8 MiB peak at 24 MP; every thumbnail under 64 MiB peak at 200 MP.
// --warm adds 50 thumbnails of each file in one process.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "app/img/img.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/photo.h"
#include "bench/thumbnail/measure.h"
#include "platform/testing/files.h"

namespace {

using measure::Clock;

// The synthetic photo encoded like a camera would (quality 92, 2x2 chroma subsampling), so the
// file compresses and decodes like a photo.
bool makePhoto(const std::string& path, int width, int height) {
  const util::testing::PhotoPainter painter(width, height);
  return platform::testing::WriteFile(
      path, util::testing::EncodeJpegRows(width, height, 3, JCS_RGB,
                                          [&](int y, uint8_t* row) { painter.Row(y, row); },
                                          {.quality = 92}));
}

// The same coefficients in the library's standard progressive scan script.
bool makeProgressive(const std::string& from, const std::string& to) {
  const std::vector<uint8_t> baseline = platform::testing::ReadBytes(from);
  return !baseline.empty() && platform::testing::WriteFile(to, util::testing::RescanJpeg(baseline));
}

using Run = measure::ProcessRun;

bool makeThumbnail(const std::string& path) {
  auto [thumb, err] = img::MakeThumbnail(path);
  return !err && !thumb.Empty();
}

// One Thumbnail call in a fresh child; the child reports its time through a pipe.
Run thumbnailRun(const std::string& path) {
  auto child = measure::forkRun<double>([&] {
    auto start = Clock::now();
    bool ok = makeThumbnail(path);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? seconds : -1.0;
  });
  Run run;
  if (child.ok) run.seconds = child.report;
  run.maxRssKiB = child.maxRssKiB;
  return run;
}

// One djpeg process, timed from spawn to exit.
Run djpegRun(const std::string& path) {
  return measure::spawnRun(
      {"djpeg", "-scale", "1/8", "-dct", "fast", "-nosmooth", "-outfile", "/dev/null", path});
}

double megapixels(const std::string& path) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  double mp = 0;
  if (f) {
    jpeg_stdio_src(&c, f);
    jpeg_read_header(&c, TRUE);
    mp = double(c.image_width) * c.image_height / 1e6;
    std::fclose(f);
  }
  jpeg_destroy_decompress(&c);
  return mp;
}

// What a thumbnail of one file is held against.
struct Row {
  std::string path;
  const char* floorName;  // "djpeg 1/8" or "baseline thumbnail"
  std::string floorPath;  // the file the floor works on
};

// Interleaved cold runs of one row; false when a run failed.
bool measureRow(const Row& row, int reps) {
  const bool djpeg = std::string(row.floorName) == "djpeg 1/8";
  auto floorRun = [&] { return djpeg ? djpegRun(row.floorPath) : thumbnailRun(row.floorPath); };
  std::vector<double> thumbTimes, floorTimes;
  long thumbRss = 0, floorRss = 0;
  thumbnailRun(row.path);  // warms the page cache for both sides
  floorRun();
  for (int r = 0; r < reps; ++r) {
    Run t = thumbnailRun(row.path);
    Run f = floorRun();
    if (t.seconds < 0 || f.seconds < 0) break;
    thumbTimes.push_back(t.seconds);
    floorTimes.push_back(f.seconds);
    thumbRss = std::max(thumbRss, t.maxRssKiB);
    floorRss = std::max(floorRss, f.maxRssKiB);
  }
  std::string name = std::filesystem::path(row.path).filename().string();
  if (thumbTimes.size() != size_t(reps)) {
    std::printf("%-21s failed (Thumbnail or %s)\n", name.c_str(), row.floorName);
    return false;
  }
  double thumbMs = measure::median(thumbTimes) * 1e3, floorMs = measure::median(floorTimes) * 1e3;
  std::printf("%-21s %8.1fM %7.1fM %12.1f %-19s %9.1f %7.3f %14.1f %14.1f\n", name.c_str(),
              megapixels(row.path), std::filesystem::file_size(row.path) / 1048576.0, thumbMs,
              row.floorName, floorMs, thumbMs / floorMs, thumbRss / 1024.0, floorRss / 1024.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto [reps, files, warm] = measure::parseArgs(argc, argv, 9);

  std::vector<Row> rows;
  if (files.empty()) {
    const std::filesystem::path cache = measure::cacheDir("pelvo_bench_thumbnail");
    if (cache.empty()) return 1;
    for (const measure::CameraFrame& frame : measure::kCameraFrames) {
      const std::string name(frame.name);
      std::string baseline = measure::cachedPicture(
          cache, name + ".jpg",
          [&](const std::string& to) { return makePhoto(to, frame.width, frame.height); });
      std::string progressive =
          baseline.empty()
              ? std::string()
              : measure::cachedPicture(cache, name + "_prog.jpg", [&](const std::string& to) {
                  return makeProgressive(baseline, to);
                });
      if (progressive.empty()) {
        std::fprintf(stderr, "could not make %s\n", name.c_str());
        return 1;
      }
      rows.push_back({baseline, "djpeg 1/8", baseline});
      rows.push_back({progressive, "baseline thumbnail", baseline});
    }
  } else {
    for (const std::string& f : files) rows.push_back({f, "djpeg 1/8", f});
  }

  std::printf("%-21s %9s %8s %12s %-19s %9s %7s %14s %14s\n", "file", "pixels", "size",
              "thumbnail ms", "floor", "floor ms", "ratio", "thumb peak MiB", "floor peak MiB");
  int failures = 0;
  for (const Row& row : rows) failures += measureRow(row, reps) ? 0 : 1;
  std::printf(
      "medians of %d interleaved runs, one process each; goals: ratio <= 1.15 against djpeg, "
      "<= 1.0 against the baseline thumbnail, progressive peak < 8 MiB at 24 MP, every peak "
      "< 64 MiB at 200 MP\n",
      reps);
  if (warm) {
    for (const Row& row : rows) {
      measure::printWarm(std::filesystem::path(row.path).filename().string(),
                         [&] { return makeThumbnail(row.path); });
    }
  }
  return failures ? 1 : 0;
}
