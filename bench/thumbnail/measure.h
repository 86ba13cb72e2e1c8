// Measuring helpers shared by the thumbnail benchmarks: every measured run is its own process, so
// each starts cold and its peak RSS is its own. Header-only because every .cpp in bench/ becomes
// an executable. Scratch folders and pictures come from platform/testing and app/img/testing.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace measure {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Options {
  int reps;
  std::vector<std::string> files;
  bool warm = false;  // also make kWarmCount thumbnails of each file in one process
};

// Thumbnails per file in the warm mode: one long-running service process making them in a row.
inline constexpr int kWarmCount = 50;

// `[--reps N] [--warm] [file ...]`; N is at least 1.
inline Options parseArgs(int argc, char** argv, int defaultReps) {
  Options options{defaultReps, {}};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      options.reps = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--warm") == 0) {
      options.warm = true;
    } else {
      options.files.emplace_back(argv[i]);
    }
  }
  return options;
}

// The generated photos both thumbnail benchmarks measure when given no file: 3:2 camera frames,
// the largest under the 250-megapixel thumbnail limit.
struct CameraFrame {
  const char* name;  // file name without extension
  int width, height;
};
inline constexpr CameraFrame kCameraFrames[] = {{"photo_24mp", 6000, 4000},
                                                {"photo_50mp", 8688, 5792},
                                                {"photo_100mp", 12240, 8160},
                                                {"photo_200mp", 17328, 11552}};

// A folder in the system temp directory kept between runs, so that large generated pictures are
// made once; empty (after reporting why) when it cannot be made.
inline std::filesystem::path cacheDir(const char* name) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", dir.c_str(), ec.message().c_str());
    return {};
  }
  return dir;
}

// Runs make() in a child, so its buffers never count toward the peak memory of later children.
template <class Make>
bool inChild(Make make) {
  pid_t pid = fork();
  if (pid == 0) _exit(make() ? 0 : 1);
  int status = 0;
  return pid >= 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// dir/name, made by make(path) in a child when missing. It writes a temporary name that is
// renamed when complete, so an interrupted run never leaves a half-made picture to be reused.
// Empty when making it failed.
template <class Make>
std::string cachedPicture(const std::filesystem::path& dir, const std::string& name, Make make) {
  const std::filesystem::path path = dir / name;
  if (std::filesystem::exists(path)) return path.string();
  const std::string partial = (dir / (name + ".partial")).string();
  std::fprintf(stderr, "making %s\n", path.c_str());
  std::error_code ec;
  if (!inChild([&] { return make(partial); })) return {};
  std::filesystem::rename(partial, path, ec);
  return ec ? std::string() : path.string();
}

template <class Report>
struct ChildRun {
  bool ok = false;  // the child reported and exited with 0
  Report report{};
  double seconds = -1;  // fork to exit
  long maxRssKiB = 0;
};

// Runs work() in a forked child, which sends the Report it returns back through a pipe.
template <class Report, class Work>
ChildRun<Report> forkRun(Work work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Report report = work();
    ssize_t written = write(fds[1], &report, sizeof report);
    _exit(written == sizeof report ? 0 : 1);
  }
  close(fds[1]);
  ChildRun<Report> run;
  bool got = pid > 0 && read(fds[0], &run.report, sizeof run.report) == sizeof run.report;
  close(fds[0]);
  int status = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) run.maxRssKiB = usage.ru_maxrss;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.ok = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// The Report work() returns in a forked child; a Report of its defaults when the child failed.
template <class Report, class Work>
Report reportFromChild(Work work) {
  ChildRun<Report> child = forkRun<Report>(work);
  return child.ok ? child.report : Report{};
}

struct ProcessRun {
  double seconds = -1;  // spawn to exit; negative when the run failed
  long maxRssKiB = 0;
};

// Spawns args[0] (looked up in PATH unless it holds a slash) and times it to its exit.
inline ProcessRun spawnRun(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return {};
  ProcessRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.maxRssKiB = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.seconds = -1;
  return run;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct WarmReport {
  int made = 0;  // thumbnails made before the first failure
  double ms[kWarmCount] = {};
};

// Makes kWarmCount thumbnails with make() (true on success) in one fresh child process and
// prints each one's time: after the first, buffers and pages are the process's own already.
template <class Make>
void printWarm(const std::string& name, Make make) {
  auto child = forkRun<WarmReport>([&] {
    WarmReport report;
    for (int i = 0; i < kWarmCount; ++i) {
      auto start = Clock::now();
      if (!make()) break;
      report.ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      report.made = i + 1;
    }
    return report;
  });
  if (!child.ok || child.report.made < kWarmCount) {
    std::printf("warm %s: failed after %d thumbnails\n", name.c_str(), child.report.made);
    return;
  }
  const WarmReport& r = child.report;
  std::vector<double> rest(r.ms + 1, r.ms + kWarmCount);
  std::printf(
      "warm %s: %d thumbnails in one process: first %.1f ms, then median %.1f ms "
      "(min %.1f, max %.1f); peak RSS %.1f MiB\n  per thumbnail ms:",
      name.c_str(), kWarmCount, r.ms[0], median(rest), *std::min_element(rest.begin(), rest.end()),
      *std::max_element(rest.begin(), rest.end()), child.maxRssKiB / 1024.0);
  for (double ms : r.ms) std::printf(" %.1f", ms);
  std::printf("\n");
}

}  // namespace measure
