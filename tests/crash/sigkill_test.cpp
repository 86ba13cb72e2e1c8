// Stops a process that compresses 50 images, in every mode, at moments spread over its whole run:
// with SIGKILL to its process group, or with SIGTERM, after which it must stop cleanly by itself.
// Then a restart on the same folders and cache runs to completion, and no original may be lost,
// no scratch file or file plan may be left and no image path may hold a partial file.
//
// CRASH_ROUNDS sets the rounds per mode and signal (2 by default) for a long run by hand.
#include <fcntl.h>
#include <signal.h>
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
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/img/img.h"
#include "app/img/img_decode.h"
#include "app/img/png_encode.h"
#include "app/img/result_check.h"
#include "app/img/testing/encoders.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/photo.h"
#include "app/task/backup_store.h"
#include "app/task/file_plan.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/testing/files.h"
#include "platform/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::ScratchDir;
using util::testing::Picture;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Originals = std::map<std::string, Bytes>;

// How long a driver may take to stop after SIGTERM, or a restart to finish: far beyond a healthy
// run, only there so that a hung driver fails the round instead of the whole test.
constexpr auto kHangBound = std::chrono::seconds(60);

int roundsPerSignal() {
  const char* rounds = std::getenv("CRASH_ROUNDS");
  return rounds != nullptr && std::atoi(rounds) > 0 ? std::atoi(rounds) : 2;
}

// The shared synthetic photo, so the encoders have real work and shrink the file.
Picture photo(int width, int height, unsigned seed) {
  return Picture{width, height, 3, JCS_RGB, util::testing::PhotoRgb(width, height, seed)};
}

Bytes pngOf(const Picture& p) {
  img::Image image(p.width, p.height, img::ColorType::kRGB, 8);
  std::copy(p.samples.begin(), p.samples.end(), image.Bytes().begin());
  auto [bytes, err] = img::PNGImageToBytes(image);
  EXPECT_FALSE(err);
  return bytes;
}

// 40 JPEGs and 10 PNGs of different sizes, by file name; small, so a whole run takes seconds.
Originals makeImages() {
  Originals images;
  for (unsigned i = 0; i < 50; ++i) {
    const int width = 64 + int(i % 7) * 8, height = 48 + int(i % 5) * 8;
    const std::string name = "img" + std::to_string(100 + i);
    if (i % 5 != 4) {
      images[name + ".jpg"] = util::testing::EncodeJpeg(photo(width, height, i), {.quality = 95});
    } else {
      images[name + ".png"] = pngOf(photo(width / 2, height / 2, i));
    }
  }
  return images;
}

// A target well below the typical JPEG here, so the search has to probe.
uint64_t targetSizeFor(const Originals& originals) {
  std::vector<size_t> sizes;
  for (const auto& [name, bytes] : originals) {
    if (name.ends_with(".jpg")) sizes.push_back(bytes.size());
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes[sizes.size() / 2] * 6 / 10;
}

// A complete image: JPEG up to its end marker, PNG up to IEND, and every pixel decodes.
bool isCompleteImage(const Bytes& bytes) {
  const bool jpeg = bytes.size() > 4 && bytes[0] == 0xFF && bytes[1] == 0xD8;
  static const uint8_t kIend[] = {'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  const bool ended =
      jpeg ? bytes[bytes.size() - 2] == 0xFF && bytes.back() == 0xD9
           : bytes.size() > 12 && std::equal(std::begin(kIend), std::end(kIend), bytes.end() - 8);
  return ended && !img::decodeImageBytes(bytes).second;
}

// A complete WebP: the RIFF header, and exactly as many bytes as it announces.
bool isCompleteWebp(const Bytes& bytes) {
  if (bytes.size() < 12 || !std::equal(bytes.begin(), bytes.begin() + 4, "RIFF") ||
      !std::equal(bytes.begin() + 8, bytes.begin() + 12, "WEBP"))
    return false;
  const uint32_t length = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | uint32_t(bytes[7]) << 24;
  return bytes.size() == size_t(length) + 8;
}

// A complete AVIF: the result check decodes it whole.
bool isCompleteAvif(const fs::path& path) {
  constexpr int64_t kAnySide = 1 << 16;
  return !img::VerifyResult(
      path.string(), img::ExpectedResult::Within(img::ImageFormat::kAvif, kAnySide, kAnySide));
}

// The suffix a mode's results carry beside their originals; "" for none.
std::string convertedSuffix(const std::string& mode) {
  if (mode == "webp") return ".webp";
  if (mode == "avif") return ".avif";
  return "";
}

// One round's folders: the images, the output folder of "outdir", the cache and the drivers' logs.
struct Round {
  fs::path dir;
  fs::path images() const { return dir / "images"; }
  fs::path out() const { return dir / "out"; }
  fs::path cache() const { return dir / "cache"; }
  fs::path log(int run) const { return dir / ("run" + std::to_string(run) + ".log"); }
};

Round lay(const fs::path& dir, const Originals& originals) {
  Round round{dir};
  fs::create_directories(round.images());
  fs::create_directories(round.out());
  for (const auto& [name, bytes] : originals)
    EXPECT_TRUE(platform::testing::WriteFile(round.images() / name, bytes));
  return round;
}

// The driver's first argument for a mode in a round's folders.
std::string modeArgument(const std::string& mode, const Round& round, uint64_t targetSize) {
  if (mode == "outdir") return "outdir=" + round.out().string();
  if (mode == "target") return "target=" + std::to_string(targetSize);
  return mode;
}

// Starts the driver in a process group of its own, so one kill also ends its encoders; its
// output goes to log.
std::pair<platform::ChildProcess, Error> startDriver(const std::string& mode, const Round& round,
                                                     const fs::path& log) {
  const platform::UniqueFd logFd(
      ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!logFd) return {platform::ChildProcess(), Error::FromErrno(errno, "open", log.string())};
  return platform::ChildProcess::Start({
      .program = COMPRESS_DRIVER,
      .args = {mode, util::testing::EncoderDir(), round.cache().string(), "4",
               round.images().string()},
      .out = platform::Stdio::kDescriptor,
      .err = platform::Stdio::kDescriptor,
      .outFd = logFd.Get(),
      .errFd = logFd.Get(),
  });
}

std::string contentOf(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The driver's wait status once it has ended, or nothing when it was still running after the
// bound (it is then killed with its group).
std::optional<int> waitWithin(platform::ChildProcess& driver, std::chrono::seconds bound) {
  auto [status, err] = driver.WaitFor(bound);
  EXPECT_FALSE(err) << err.Text();
  if (!status) driver.Kill(SIGKILL);
  return status;
}

// Waits until the driver has its signal handlers in place (it says "ready"); false if it ended
// first or never got there.
bool waitReady(platform::ChildProcess& driver, const fs::path& log) {
  const auto until = Clock::now() + kHangBound;
  while (contentOf(log).find("ready\n") == std::string::npos) {
    if (driver.TryWait().first || Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool exitedWell(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string describe(const std::optional<int>& status) {
  if (!status) return "still running after " + std::to_string(kHangBound.count()) + " s";
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "exit status " + std::to_string(WEXITSTATUS(*status));
}

using Problems = std::vector<std::string>;

void noScratchIn(const fs::path& folder, const std::string& when, Problems& problems) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (task::LooksLikeScratchName(entry.path().filename().string()))
      problems.push_back(when + "scratch file left: " + entry.path().string());
  }
}

// Everything a finished restart must leave, in a mode's folders.
void checkSettled(const Round& round, const std::string& mode, const Originals& originals,
                  Problems& problems) {
  noScratchIn(round.images(), "", problems);
  noScratchIn(round.out(), "", problems);
  if (fs::exists(round.cache() / "plans")) {
    for (const auto& entry : fs::directory_iterator(round.cache() / "plans"))
      problems.push_back("file plan left: " + entry.path().filename().string());
  }
  // Only the images and their results: beside them (WebP, AVIF) or in the output folder.
  const std::string suffix = convertedSuffix(mode);
  auto noStrays = [&](const fs::path& folder, auto&& belongs) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (!belongs(name) && !task::LooksLikeScratchName(name))
        problems.push_back("stray file: " + entry.path().string());
    }
  };
  noStrays(round.images(), [&](const std::string& name) {
    const bool converted = !suffix.empty() && name.ends_with(suffix);
    return originals.count(converted ? name.substr(0, name.size() - suffix.size()) : name) > 0;
  });
  noStrays(round.out(),
           [&](const std::string& name) { return mode == "outdir" && originals.count(name) > 0; });

  std::set<std::string> backups;
  if (fs::exists(round.cache() / "backup")) {
    for (const auto& entry : fs::directory_iterator(round.cache() / "backup"))
      backups.insert(entry.path().filename().string());
  }
  for (const auto& [name, original] : originals) {
    const fs::path path = round.images() / name;
    const std::string family = task::cacheFileName(path.string());
    // The family's members: the name itself and NAME.2, NAME.3, ...; never the stamps.
    bool inBackup = false;
    for (auto it = backups.lower_bound(family); it != backups.end() && it->starts_with(family);
         ++it) {
      const std::string rest = it->substr(family.size());
      const bool member = rest.empty() || (rest.size() > 1 && rest[0] == '.' &&
                                           rest.find_first_not_of("0123456789", 1) == rest.npos);
      if (member && platform::testing::ReadBytes(round.cache() / "backup" / *it) == original)
        inBackup = true;
    }
    const bool atPath = fs::exists(path) && platform::testing::ReadBytes(path) == original;
    if (!atPath && !inBackup) problems.push_back("original lost: " + name);
    if (mode == "restore" && !atPath) problems.push_back("original not restored: " + name);
    if (fs::exists(path) && !atPath && !isCompleteImage(platform::testing::ReadBytes(path)))
      problems.push_back("partial file: " + path.string());
    const fs::path webp = round.images() / (name + ".webp");
    if (fs::exists(webp) && !isCompleteWebp(platform::testing::ReadBytes(webp)))
      problems.push_back("partial file: " + webp.string());
    const fs::path avif = round.images() / (name + ".avif");
    if (fs::exists(avif) && !isCompleteAvif(avif))
      problems.push_back("partial file: " + avif.string());
    if (!fs::exists(path) && !fs::exists(webp) && !fs::exists(avif))
      problems.push_back("neither the image nor its result is in the folder: " + name);
    const fs::path result = round.out() / name;
    if (fs::exists(result) && !isCompleteImage(platform::testing::ReadBytes(result)))
      problems.push_back("partial file: " + result.string());
  }
}

std::string joined(const Problems& problems) {
  std::string text;
  for (const auto& problem : problems) text += "  " + problem + "\n";
  return text;
}

class Crash : public ::testing::TestWithParam<std::string> {};

TEST_P(Crash, NoOriginalIsLostAndNoPathHoldsAPartialFile) {
  const std::string mode = GetParam();
  const Originals originals = makeImages();
  const uint64_t targetSize = targetSizeFor(originals);
  ScratchDir scratch;

  // One undisturbed run: how long a whole run takes, and that it ends well and compresses.
  const Round whole = lay(scratch.path() / "round0", originals);
  auto [driver, started] = startDriver(modeArgument(mode, whole, targetSize), whole, whole.log(1));
  ASSERT_FALSE(started) << started.Text();
  ASSERT_TRUE(waitReady(driver, whole.log(1))) << contentOf(whole.log(1));
  const auto start = Clock::now();
  const auto status = waitWithin(driver, kHangBound);
  const double runSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(exitedWell(status)) << describe(status) << "\n" << contentOf(whole.log(1));
  size_t succeeded = 0, failed = 0;
  const std::string log = contentOf(whole.log(1));
  const size_t done = log.find("\ndone ");
  ASSERT_NE(done, std::string::npos) << log;
  std::sscanf(log.c_str() + done, "\ndone %zu %zu", &succeeded, &failed);
  EXPECT_GT(succeeded, 0u) << "nothing compressed, so no kill can catch a compression\n" << log;
  Problems problems;
  checkSettled(whole, mode, originals, problems);
  ASSERT_TRUE(problems.empty()) << joined(problems) << log;
  fs::remove_all(whole.dir);
  std::printf("%s: an undisturbed run takes %.2f s (%zu compressed, %zu failed)\n", mode.c_str(),
              runSeconds, succeeded, failed);

  // Stop moments spread evenly over the run, each shifted at random inside its stretch.
  const int rounds = roundsPerSignal();
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  int number = 0, failedRounds = 0;
  for (int stretch = 0; stretch < rounds; ++stretch) {
    for (const int signal : {SIGKILL, SIGTERM}) {
      const double delay = runSeconds * (stretch + within(random)) / rounds;
      const std::string trace = mode + " round " + std::to_string(++number) + ", " +
                                (signal == SIGKILL ? "SIGKILL" : "SIGTERM") + " after " +
                                std::to_string(delay) + " s, seed " + std::to_string(seed);
      SCOPED_TRACE(trace);
      std::printf("%s\n", trace.c_str());
      const Round round = lay(scratch.path() / ("round" + std::to_string(number)), originals);
      const std::string argument = modeArgument(mode, round, targetSize);
      Problems problems;

      auto [driver, started] = startDriver(argument, round, round.log(1));
      ASSERT_FALSE(started) << started.Text();
      ASSERT_TRUE(waitReady(driver, round.log(1))) << contentOf(round.log(1));
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      if (signal == SIGKILL) {
        driver.Kill(SIGKILL);
        waitWithin(driver, kHangBound);
      } else {
        // Only the driver: it must end its encoders and settle its files by itself.
        ::kill(driver.Pid(), SIGTERM);
        const auto stopped = waitWithin(driver, kHangBound);
        if (!exitedWell(stopped)) problems.push_back("no clean stop: " + describe(stopped));
        noScratchIn(round.images(), "after the clean stop: ", problems);
        noScratchIn(round.out(), "after the clean stop: ", problems);
      }

      auto [restart, restartError] = startDriver(argument, round, round.log(2));
      ASSERT_FALSE(restartError) << restartError.Text();
      const auto restarted = waitWithin(restart, kHangBound);
      if (!exitedWell(restarted)) problems.push_back("restart failed: " + describe(restarted));
      checkSettled(round, mode, originals, problems);

      EXPECT_TRUE(problems.empty()) << joined(problems) << "--- stopped run\n"
                                    << contentOf(round.log(1)) << "--- restart\n"
                                    << contentOf(round.log(2));
      if (!problems.empty()) {
        ++failedRounds;
      } else {
        fs::remove_all(round.dir);
      }
    }
  }
  std::printf("%s: %d rounds, %d failed\n", mode.c_str(), number, failedRounds);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, Crash,
                         ::testing::Values("inplace", "webp", "avif", "outdir", "target",
                                           "restore"),
                         [](const auto& info) { return info.param; });

}  // namespace
