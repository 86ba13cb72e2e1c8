// Target-size compression: encoder runs and time per image for 10 photo-like JPEGs and 5 PNGs at
// 15, 25 and 40 % of their size, with the predicted scale search the service uses, against two
// baselines measured in the same run on the same files:
//   JPEG: a plain quality bisection over the encoder (1..100 to the end, as quality-only size
//         searches do);
//   both: the same scale search halving its interval instead of predicting.
// Requests are made the way the compression driver makes them: 95 % of the requested size to aim
// at, a tolerance of 0.05 / 0.95, so results from about 90 % to 100 % of the request are accepted.
//
// Usage: bench_target_size [BIN_DIR]   (default: $PELVO_BIN_DIR, else build/bin of the source
// tree, from scripts/tools.sh). Encoder runs are counted by wrapper scripts around the real tools.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "app/img/compress.h"
#include "app/img/img.h"
#include "app/img/png_encode.h"
#include "app/img/testing/encoders.h"
#include "app/img/testing/tool_folder.h"
#include "app/task/target_size.h"
#include "app/task/target_size_search.h"
#include "app/util/file.h"
#include "platform/log.h"
#include "platform/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const double kTargetShares[] = {0.15, 0.25, 0.40};

FILE* const report = stdout;

// ---- photo-like pictures ----

// Detail at every scale, stronger at coarse scales as in natural scenes, the finest a few pixels
// wide as behind a lens, over a gradient, with light sensor grain. Shrinking such a picture packs
// more detail into each pixel, so its size falls more slowly than its pixel count, as a photo's.
std::vector<uint8_t> photo(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::vector<double> field(static_cast<size_t>(width) * height * 3, 0);
  for (double wavelength = width / 2.0; wavelength >= 3; wavelength /= 2) {
    const int gridW = static_cast<int>(width / wavelength) + 2;
    const int gridH = static_cast<int>(height / wavelength) + 2;
    std::vector<double> grid(static_cast<size_t>(gridW) * gridH * 3);
    for (size_t i = 0; i < grid.size(); i += 3) {
      double shared = unit(rng);  // colours move together, as light and shade do
      for (int c = 0; c < 3; ++c) grid[i + c] = shared + 0.35 * unit(rng);
    }
    const double amplitude = 3 * std::pow(wavelength, 0.7);
    for (int y = 0; y < height; ++y) {
      double gy = y / wavelength, fy = gy - std::floor(gy);
      int iy = static_cast<int>(gy);
      fy = fy * fy * (3 - 2 * fy);
      for (int x = 0; x < width; ++x) {
        double gx = x / wavelength, fx = gx - std::floor(gx);
        int ix = static_cast<int>(gx);
        fx = fx * fx * (3 - 2 * fx);
        for (int c = 0; c < 3; ++c) {
          auto at = [&](int cx, int cy) {
            return grid[(static_cast<size_t>(cy) * gridW + cx) * 3 + c];
          };
          double top = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * fx;
          double bottom = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * fx;
          field[(static_cast<size_t>(y) * width + x) * 3 + c] +=
              amplitude * (top + (bottom - top) * fy);
        }
      }
    }
  }
  std::normal_distribution<double> grain(0, 2);
  std::vector<uint8_t> rgb(field.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        size_t i = (static_cast<size_t>(y) * width + x) * 3 + c;
        double v = 128 + 40.0 * (x - y) / width + field[i] + grain(rng);
        rgb[i] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return rgb;
}

// Encoded like a camera would (quality 92, subsampled chroma), by the JPEG encoder in binDir.
bool writeJpeg(const std::string& binDir, const std::string& path, const std::vector<uint8_t>& rgb,
               int width, int height) {
  std::string ppmPath = path + ".ppm";
  std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<uint8_t> ppm(header.begin(), header.end());
  ppm.insert(ppm.end(), rgb.begin(), rgb.end());
  if (util::WriteFile(ppmPath, ppm)) return false;
  auto [jpeg, err] = img::Execute(binDir, "cjpeg-mod", {"-quality", "92", ppmPath});
  fs::remove(ppmPath);
  return !err && !util::WriteFile(path, jpeg);
}

bool writePng(const std::string& path, const std::vector<uint8_t>& rgb, int width, int height) {
  img::Image image(width, height, img::ColorType::kRGB, 8);
  std::copy(rgb.begin(), rgb.end(), image.Bytes().begin());
  auto [png, err] = img::PNGImageToBytes(image);
  return !err && !util::WriteFile(path, png);
}

// ---- counting encoder runs ----

// A bin folder of wrappers that record each start of the named tool, then run the real one.
struct CountingBin {
  CountingBin(const std::string& scratch, const std::string& realBin)
      : tools(scratch + "/bin", fs::absolute(realBin)), dir(tools.Dir()) {
    for (const char* tool : {"cjpeg-mod", "pngquant-mod", "advdef", "advpng", "gifsicle"})
      tools.Fake(tool, "exec \"$REAL\" \"$@\"");
  }
  // Runs of the tool that makes the image: one per compression (advpng/advdef only finish one).
  int take() {
    int runs = 0;
    for (const util::testing::ToolCall& call : tools.Calls()) {
      if (call.tool == "cjpeg-mod" || call.tool == "pngquant-mod" || call.tool == "gifsicle")
        ++runs;
    }
    tools.ClearCalls();
    return runs;
  }

  util::testing::ToolFolder tools;
  const std::string dir;
};

// ---- the searches measured ----

struct Outcome {
  int runs = 0;
  double ms = 0;
  int64_t size = 0;  // 0 when failed
  std::string error;
};

// "in", "below" or "above" the window, with the result as a share of the request.
std::string landing(int64_t size, int64_t request) {
  if (size <= 0) return "failed";
  int64_t target = static_cast<int64_t>(static_cast<double>(request) * task::kTargetSizeAim);
  int64_t tolerant = static_cast<int64_t>(static_cast<double>(target) * task::kTargetSizeTolerance);
  const char* where = "in";
  if (task::fitSize(size, target, tolerant) == task::SizeFit::kTooSmall) where = "below";
  if (task::fitSize(size, target, tolerant) == task::SizeFit::kTooLarge) where = "above";
  char text[64];
  std::snprintf(text, sizeof text, "%-5s %5.1f%%", where, 100.0 * size / request);
  return text;
}

template <class Search>
Outcome measureRun(CountingBin& bin, Search search) {
  bin.take();
  auto start = Clock::now();
  Outcome outcome = search();
  outcome.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  outcome.runs = bin.take();
  return outcome;
}

// The service's own search, as the driver calls it.
Outcome serviceSearch(CountingBin& bin, const std::string& input, const std::string& output,
                      int64_t request, const task::TargetSizeStrategy& strategy) {
  return measureRun(bin, [&] {
    int64_t target = static_cast<int64_t>(static_cast<double>(request) * task::kTargetSizeAim);
    auto [bytes, err] = task::CompressTargetSize(bin.dir, input, output, target,
                                                 task::kTargetSizeTolerance, {}, strategy);
    Outcome o;
    if (err) o.error = err.Text();
    o.size = err ? 0 : util::FileSize(output).first;
    return o;
  });
}

double halve(double) { return 0.5; }

// The same normal run and scale search, halving the interval instead of predicting.
Outcome halvingSearch(CountingBin& bin, const std::string& input, const std::string& output,
                      int64_t request, bool isJpeg) {
  return measureRun(bin, [&] {
    int64_t target = static_cast<int64_t>(static_cast<double>(request) * task::kTargetSizeAim);
    int64_t tolerant =
        static_cast<int64_t>(static_cast<double>(target) * task::kTargetSizeTolerance);
    Outcome o;
    auto normal =
        isJpeg ? img::DoCjpeg(bin.dir, input, 67) : img::CompressPng(bin.dir, input, output);
    int64_t normalSize =
        isJpeg ? static_cast<int64_t>(normal.first.size()) : util::FileSize(output).first;
    if (task::fitSize(normalSize, target, tolerant) != task::SizeFit::kTooLarge) {
      o.size = normalSize;
      return o;
    }
    task::ChangeSize probe = [&](int64_t w, int64_t h) {
      return isJpeg ? task::jpgProbe(bin.dir, input, output + ".try.jpg", w, h)
                    : task::pngProbe(bin.dir, input, output, w, h);
    };
    auto [bytes, err] = task::targetSizePredictSearch(input, target, tolerant, probe, halve);
    if (err) o.error = err.Text();
    o.size = err ? 0 : static_cast<int64_t>(bytes.size());
    return o;
  });
}

// A plain bisection of the JPEG quality at full size, the way quality-only size searches work:
// the highest quality whose result is not above the request, bisected to the end.
Outcome qualityBisection(CountingBin& bin, const std::string& input, int64_t request) {
  return measureRun(bin, [&] {
    Outcome o;
    int lo = 1, hi = 100;
    while (lo <= hi) {
      int quality = (lo + hi) / 2;
      auto [bytes, err] = img::DoCjpeg(bin.dir, input, quality);
      if (err) {
        o.error = err.Text();
        return o;
      }
      auto size = static_cast<int64_t>(bytes.size());
      if (size <= request) {
        o.size = size;
        lo = quality + 1;
      } else {
        hi = quality - 1;
      }
    }
    return o;
  });
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Column {
  std::vector<double> runs, ms;
  int inWindow = 0, count = 0;
  void add(const Outcome& o, int64_t request) {
    runs.push_back(o.runs);
    ms.push_back(o.ms);
    ++count;
    if (landing(o.size, request).starts_with("in")) ++inWindow;
  }
};

void printOutcome(const Outcome& o, int64_t request) {
  std::fprintf(report, " | %4d %8.0f  %-12s", o.runs, o.ms, landing(o.size, request).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string realBin = argc > 1 ? argv[1] : util::testing::EncoderDir();
  if (!fs::exists(realBin + "/cjpeg-mod")) {
    std::fprintf(stderr, "no encoders in %s: run scripts/tools.sh build/bin\n", realBin.c_str());
    return 1;
  }
  const platform::testing::ScratchDir scratchDir("bench_target_size");
  const std::string scratch = scratchDir.path().string();
  CountingBin bin(scratch, realBin);

  // Only the table: the searches' own lines and log entries go nowhere.
  std::ostream nowhere(nullptr);
  platform::log::SetOutput(&nowhere);

  struct Input {
    std::string path;
    bool isJpeg;
  };
  std::vector<Input> inputs;
  for (unsigned i = 0; i < 10; ++i) {
    int width = 640 + static_cast<int>(i % 4) * 128, height = width * 3 / 4;
    std::string path = scratch + "/photo" + std::to_string(i) + ".jpg";
    if (!writeJpeg(realBin, path, photo(width, height, 11 + i), width, height)) return 1;
    inputs.push_back({path, true});
  }
  for (unsigned i = 0; i < 5; ++i) {
    int width = 320 + static_cast<int>(i) * 32, height = width * 3 / 4;
    std::string path = scratch + "/picture" + std::to_string(i) + ".png";
    if (!writePng(path, photo(width, height, 101 + i), width, height)) return 1;
    inputs.push_back({path, false});
  }

  std::fprintf(report,
               "target size: runs = encoder runs (normal compression included), ms = wall time,\n"
               "landed = against the window 90..100 %% of the request, as a share of it\n\n");
  std::fprintf(report, "%-13s %9s %4s | %4s %8s  %-12s | %4s %8s  %-12s | %4s %8s  %-12s\n",
               "image", "bytes", "req", "runs", "ms", "predicted", "runs", "ms", "halving", "runs",
               "ms", "quality-only");
  // [0]: every case; [1]: the cases whose normal result was too large, so that a search ran.
  Column predicted[2], predictedJpeg[2], halving[2], quality[2];
  for (const Input& input : inputs) {
    int64_t original = static_cast<int64_t>(fs::file_size(input.path));
    const task::TargetSizeStrategy& strategy =
        input.isJpeg ? task::jpgTargetSizeStrategy() : task::pngTargetSizeStrategy();
    for (double share : kTargetShares) {
      int64_t request = static_cast<int64_t>(static_cast<double>(original) * share);
      std::string output = scratch + "/out";
      Outcome p = serviceSearch(bin, input.path, output, request, strategy);
      Outcome h = halvingSearch(bin, input.path, output, request, input.isJpeg);
      std::fprintf(report, "%-13s %9lld %3.0f%%", fs::path(input.path).filename().c_str(),
                   static_cast<long long>(original), share * 100);
      const bool searched = p.runs > 1;
      auto add = [&](Column(&column)[2], const Outcome& o) {
        column[0].add(o, request);
        if (searched) column[1].add(o, request);
      };
      printOutcome(p, request);
      printOutcome(h, request);
      add(predicted, p);
      add(halving, h);
      if (input.isJpeg) {
        Outcome q = qualityBisection(bin, input.path, request);
        printOutcome(q, request);
        add(quality, q);
        add(predictedJpeg, p);
      }
      std::fprintf(report, "\n");
      std::fflush(report);
    }
  }

  auto summary = [](const char* name, const Column& c) {
    std::fprintf(report, "  %-34s median runs %4.1f, median ms %7.0f, in window %d/%d\n", name,
                 median(c.runs), median(c.ms), c.inWindow, c.count);
  };
  for (int subset : {0, 1}) {
    std::fprintf(report, subset == 0 ? "\nall cases\n" : "\ncases that needed a search\n");
    summary("predicted scale search (service)", predicted[subset]);
    summary("  of which JPEG", predictedJpeg[subset]);
    summary("halving scale search", halving[subset]);
    summary("quality-only bisection (JPEG)", quality[subset]);
    std::fprintf(report, "  ratio of median runs, quality-only / predicted (JPEG): %.2f\n",
                 median(quality[subset].runs) / std::max(1.0, median(predictedJpeg[subset].runs)));
    std::fprintf(report, "  ratio of median runs, halving / predicted: %.2f\n",
                 median(halving[subset].runs) / std::max(1.0, median(predicted[subset].runs)));
  }
  return 0;
}
