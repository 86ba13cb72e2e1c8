// What judging a GIF by its frames costs: the picture-size check that walks every block
// (ReadPictureSize) against reading the same file's bytes once (the least any walk can cost), the
// header-only read it replaced, and the GIF optimiser run it guards, on the same files in the same
// run. The target is a walk within a few times the plain read and under 1 % of the optimiser.
//
// Pictures: synthetic photo GIFs made with giflib, one large frame and two animations.
// Usage: bench_gif_frame_check [BIN_DIR]   (default: $PELVO_BIN_DIR, else build/bin of the source
// tree, from scripts/tools.sh). Every figure is the median of several runs with the file in the
// page cache.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/img/compress.h"
#include "app/img/img_decode.h"
#include "app/img/picture_limits.h"
#include "app/img/testing/encoders.h"
#include "app/img/testing/gif.h"
#include "app/util/file.h"
#include "platform/log.h"
#include "platform/testing/scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 15;

struct Sample {
  const char* name;
  int width, height, frames;
};
constexpr Sample kSamples[] = {
    {"photo 2000 x 1500, 1 frame", 2000, 1500, 1},
    {"animation 320 x 240, 60 frames", 320, 240, 60},
    {"animation 480 x 360, 200 frames", 480, 360, 200},
};

double medianSeconds(const std::function<bool()>& run) {
  std::vector<double> seconds;
  for (int i = 0; i < kRuns; ++i) {
    const Clock::time_point start = Clock::now();
    if (!run()) return -1;
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

// The baseline: every byte of the file read once into a reused buffer.
bool readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static std::array<char, 64 * 1024> buffer;
  ssize_t n = 0;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
  }
  ::close(fd);
  return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binDir = argc > 1 ? argv[1] : util::testing::EncoderDir();
  const bool withEncoder = util::testing::MissingEncoders({"gifsicle"}).empty() || argc > 1;
  platform::log::SetLevel(platform::log::Level::kError);
  const platform::testing::ScratchDir scratch("bench_gif_frame_check");

  std::printf("%-34s %9s %10s %10s %10s %11s %9s %9s\n", "picture", "MB", "read ms", "header ms",
              "walk ms", "optimise s", "walk/read", "walk/opt");
  for (const Sample& sample : kSamples) {
    const std::string path = (scratch.path() / "in.gif").string();
    const std::vector<uint8_t> gif =
        util::testing::PhotoGif(sample.width, sample.height, sample.frames);
    if (util::WriteFile(path, gif)) return 1;

    const double read = medianSeconds([&] { return readWhole(path); });
    const double header = medianSeconds([&] { return !img::readDecodeConfig(path).err; });
    const double walk = medianSeconds([&] { return !img::ReadPictureSize(path).second; });
    double optimise = -1;
    if (withEncoder) {
      const Clock::time_point start = Clock::now();
      auto [out, err] = img::Gifsicle(binDir, path, (scratch.path() / "out.gif").string());
      if (!err) optimise = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::printf("%-34s %9.2f %10.3f %10.3f %10.3f %11.2f %9.2f %8.3f%%\n", sample.name,
                static_cast<double>(gif.size()) / 1e6, read * 1e3, header * 1e3, walk * 1e3,
                optimise, walk / read, optimise > 0 ? 100 * walk / optimise : -1);
  }
  return 0;
}
