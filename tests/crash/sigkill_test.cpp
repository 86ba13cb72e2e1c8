// Kills a process that compresses 50 images in place, at moments spread over its whole run, and
// checks after every kill that no original is lost and no image path holds a partial file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/task/task.h"
#include "app/util/epeg/jpeg_fixture_test.h"
#include "app/util/img/img.h"
#include "app/util/img/img_internal.h"
#include "app/util/img/png_encode.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using epeg::fixture::readFile;
using epeg::fixture::ScratchDir;
using epeg::fixture::writeFile;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::string binDir() {
  const char* dir = std::getenv("PELVO_BIN_DIR");
  return dir != nullptr && *dir != '\0' ? dir : PELVO_SOURCE_DIR "/build/bin";
}

// Soft gradients with a little noise, so the encoders have real work and shrink the file.
epeg::fixture::Picture photo(int width, int height, unsigned seed) {
  epeg::fixture::Picture p{width, height, 3, JCS_RGB, Bytes(size_t(width) * height * 3)};
  std::mt19937 noise(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = p.samples.data() + (size_t(y) * width + x) * 3;
      const double wave = 40 * std::sin((x + seed * 7) / 23.0) + 30 * std::cos(y / 17.0);
      px[0] = uint8_t(std::clamp(90 + 100.0 * x / width + wave + int(noise() % 9), 0.0, 255.0));
      px[1] = uint8_t(std::clamp(60 + 120.0 * y / height - wave + int(noise() % 9), 0.0, 255.0));
      px[2] = uint8_t(std::clamp(150 + wave + int(noise() % 9), 0.0, 255.0));
    }
  }
  return p;
}

Bytes pngOf(const epeg::fixture::Picture& p) {
  img::Image image(p.width, p.height, img::ColorType::kRGB, 8);
  std::copy(p.samples.begin(), p.samples.end(), image.Bytes().begin());
  auto [bytes, err] = img::PNGImageToBytes(image);
  EXPECT_FALSE(err);
  return bytes;
}

// 40 JPEGs and 10 PNGs of different sizes, by file name; small, so a whole run takes seconds.
std::map<std::string, Bytes> makeImages() {
  std::map<std::string, Bytes> images;
  for (unsigned i = 0; i < 50; ++i) {
    const int width = 64 + int(i % 7) * 8, height = 48 + int(i % 5) * 8;
    const std::string name = "img" + std::to_string(100 + i);
    if (i % 5 != 4) {
      images[name + ".jpg"] = epeg::fixture::encode(photo(width, height, i), {.quality = 95});
    } else {
      images[name + ".png"] = pngOf(photo(width / 2, height / 2, i));
    }
  }
  return images;
}

// A complete image: JPEG up to its end marker, PNG up to IEND, and every pixel decodes.
bool isCompleteImage(const Bytes& bytes) {
  const bool jpeg = bytes.size() > 4 && bytes[0] == 0xFF && bytes[1] == 0xD8;
  static const uint8_t iend[] = {'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  const bool ended =
      jpeg ? bytes[bytes.size() - 2] == 0xFF && bytes.back() == 0xD9
           : bytes.size() > 12 && std::equal(std::begin(iend), std::end(iend), bytes.end() - 8);
  return ended && !img::decodeImageBytes(bytes).second;
}

// Starts the driver in a process group of its own, so one kill also ends its encoders.
pid_t startDriver(const fs::path& images, const fs::path& cache) {
  std::vector<std::string> args = {COMPRESS_DRIVER, binDir(), cache.string(), "4", images.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Where each original may be after a kill: at its path, at a temporary name beside it (a UUID
// with the same extension) or in the backup folder under the path's cache name.
void checkNothingLost(const fs::path& images, const fs::path& cache,
                      const std::map<std::string, Bytes>& originals) {
  static const std::regex temporary(
      "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(\\.[a-z]+)");
  std::map<std::string, std::vector<Bytes>> besideByExtension;
  for (const auto& entry : fs::directory_iterator(images)) {
    std::smatch match;
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, match, temporary))
      besideByExtension[match[1]].push_back(readFile(entry.path()));
  }
  for (const auto& [name, original] : originals) {
    SCOPED_TRACE(name);
    const fs::path path = images / name;
    const fs::path backup = cache / "backup" / task::cacheFileName(path.string());
    const auto& beside = besideByExtension[path.extension().string()];
    const bool atPath = fs::exists(path) && readFile(path) == original;
    const bool atTemporary = std::find(beside.begin(), beside.end(), original) != beside.end();
    const bool inBackup = fs::exists(backup) && readFile(backup) == original;
    EXPECT_TRUE(atPath || atTemporary || inBackup) << "original lost";
    if (fs::exists(path) && !atPath) EXPECT_TRUE(isCompleteImage(readFile(path))) << "partial";
  }
}

TEST(SigKill, NoOriginalIsLostAndNoPathHoldsAPartialFile) {
  const auto originals = makeImages();
  ScratchDir scratch;
  auto lay = [&](int round) {
    const fs::path dir = scratch.path() / ("round" + std::to_string(round));
    fs::create_directories(dir / "images");
    for (const auto& [name, bytes] : originals) writeFile(dir / "images" / name, bytes);
    return dir;
  };

  // One undisturbed run: how long a whole run takes, and that it ends well.
  const fs::path whole = lay(0);
  const auto start = Clock::now();
  const pid_t pid = startDriver(whole / "images", whole / "cache");
  ASSERT_GT(pid, 0);
  const int status = waitFor(pid);
  const double runSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  checkNothingLost(whole / "images", whole / "cache", originals);
  fs::remove_all(whole);
  std::printf("an undisturbed run takes %.2f s\n", runSeconds);

  // Kill moments spread evenly over the run, each shifted at random inside its stretch.
  constexpr int rounds = 20;
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  for (int round = 1; round <= rounds; ++round) {
    const double delay = runSeconds * (round - 1 + within(random)) / rounds;
    SCOPED_TRACE("round " + std::to_string(round) + ", kill after " + std::to_string(delay) +
                 " s, seed " + std::to_string(seed));
    const fs::path dir = lay(round);
    const pid_t driver = startDriver(dir / "images", dir / "cache");
    ASSERT_GT(driver, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    kill(-driver, SIGKILL);
    waitFor(driver);
    checkNothingLost(dir / "images", dir / "cache", originals);
    fs::remove_all(dir);
  }
}

}  // namespace
