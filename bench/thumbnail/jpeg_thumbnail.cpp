// JPEG thumbnail speed and memory against the decode floor: djpeg at 1/8 scale with the fast
// integer DCT and no smoothing, the least work any thumbnail of the file needs.
//
//   bench_jpeg_thumbnail [--reps N] [file.jpg ...]
//
// Without files it makes a 24-megapixel and a 12-megapixel photo-like JPEG in a scratch folder.
// Every repetition runs in a fresh child process on both sides, interleaved, so both start cold
// and share the same machine state; times are medians, memory is the largest peak RSS of the
// children. Goal: thumbnail time <= 1.15 x the djpeg time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "app/util/epeg/epeg.h"
#include "bench/thumbnail/measure.h"

namespace {

using measure::Clock;

// Smooth gradients and soft waves with a little sensor-like noise, encoded like a camera would
// (quality 92, 2x2 chroma subsampling), so the file compresses and decodes like a photo.
bool makePhoto(const std::string& path, int width, int height) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 92, TRUE);
  jpeg_start_compress(&c, TRUE);

  std::vector<float> colWave(width), rowWave(height);
  for (int x = 0; x < width; ++x) colWave[x] = 40.0f * std::sin(x * 6.2831853f / 1700.0f);
  for (int y = 0; y < height; ++y) rowWave[y] = 35.0f * std::cos(y * 6.2831853f / 1300.0f);
  std::mt19937 rng(12345);
  std::vector<uint8_t> row(size_t(width) * 3);
  auto clamp = [](float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); };
  while (c.next_scanline < c.image_height) {
    const int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < width; ++x) {
      const float base = 60.0f + 120.0f * x / width + rowWave[y] + colWave[x];
      const float noise = static_cast<float>(static_cast<int>(rng() % 13) - 6);
      row[size_t(x) * 3 + 0] = clamp(base + 30.0f * y / height + noise);
      row[size_t(x) * 3 + 1] = clamp(base * 0.8f + colWave[(x * 3) % width] + noise);
      row[size_t(x) * 3 + 2] = clamp(200.0f - base * 0.6f + rowWave[(y * 2) % height] + noise);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

using Run = measure::ProcessRun;

// One Thumbnail call in a fresh child; the child reports its time through a pipe.
Run thumbnailRun(const std::string& path) {
  auto child = measure::forkRun<double>([&] {
    auto start = Clock::now();
    auto [bytes, err] = epeg::Thumbnail(path, 120, 75, epeg::ScaleTypeFitMax);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return err || bytes.empty() ? -1.0 : seconds;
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

}  // namespace

int main(int argc, char** argv) {
  auto [reps, files] = measure::parseArgs(argc, argv, 9);

  std::filesystem::path scratch;
  if (files.empty()) {
    scratch = measure::makeScratchDir("jpeg_thumbnail");
    if (scratch.empty()) return 1;
    const struct {
      const char* name;
      int w, h;
    } photos[] = {{"photo_24mp.jpg", 6000, 4000}, {"photo_12mp.jpg", 4000, 3000}};
    for (const auto& p : photos) {
      std::string path = (scratch / p.name).string();
      if (!measure::inChild([&] { return makePhoto(path, p.w, p.h); })) {
        std::fprintf(stderr, "could not make %s\n", path.c_str());
        return 1;
      }
      files.push_back(path);
    }
  }

  std::printf("%-16s %9s %8s %12s %10s %7s %14s %13s\n", "file", "pixels", "size", "thumbnail ms",
              "djpeg ms", "ratio", "thumb peak MiB", "djpeg peak MiB");
  int failures = 0;
  for (const std::string& path : files) {
    std::vector<double> thumbTimes, djpegTimes;
    long thumbRss = 0, djpegRss = 0;
    thumbnailRun(path);  // warms the page cache for both sides
    for (int r = 0; r < reps; ++r) {
      Run t = thumbnailRun(path);
      Run d = djpegRun(path);
      if (t.seconds < 0 || d.seconds < 0) {
        ++failures;
        break;
      }
      thumbTimes.push_back(t.seconds);
      djpegTimes.push_back(d.seconds);
      thumbRss = std::max(thumbRss, t.maxRssKiB);
      djpegRss = std::max(djpegRss, d.maxRssKiB);
    }
    std::string name = std::filesystem::path(path).filename().string();
    if (thumbTimes.empty()) {
      std::printf("%-16s failed (Thumbnail or djpeg)\n", name.c_str());
      continue;
    }
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    double megapixels = 0;
    if (f) {
      jpeg_stdio_src(&c, f);
      jpeg_read_header(&c, TRUE);
      megapixels = double(c.image_width) * c.image_height / 1e6;
      std::fclose(f);
    }
    jpeg_destroy_decompress(&c);
    double thumbMs = measure::median(thumbTimes) * 1e3, djpegMs = measure::median(djpegTimes) * 1e3;
    std::printf("%-16s %8.1fM %7.1fM %12.1f %10.1f %7.3f %14.1f %13.1f\n", name.c_str(), megapixels,
                std::filesystem::file_size(path) / 1048576.0, thumbMs, djpegMs, thumbMs / djpegMs,
                thumbRss / 1024.0, djpegRss / 1024.0);
  }
  std::printf("medians of %d interleaved runs, one process each; goal: ratio <= 1.15\n", reps);
  if (!scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  return failures ? 1 : 0;
}
