#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/global.h"
#include "app/task/file_plan.h"
#include "app/task/task_manager.h"
#include "cmd/core/core.h"
#include "platform/flag.h"
#include "platform/http/router.h"
#include "platform/log.h"

namespace plog = platform::log;

namespace {

// A parent may start us with standard input, output or error closed. Left closed, the next
// socket would take that number and log lines would go to a client: /dev/null holds the place.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// The write end of the pipe that turns SIGTERM and SIGINT into a stop on an ordinary thread.
int stopSignalPipe = -1;

void onStopSignal(int) {
  const char byte = 1;
  // Only async-signal-safe calls here; a full pipe means a stop is under way already.
  [[maybe_unused]] ssize_t ignored = write(stopSignalPipe, &byte, 1);
}

// A front end that quits sends SIGTERM: end the encoders, let every compression under way put
// its files in order, then exit. What the deadline cuts short, the next start settles.
void stopCleanlyOnSignal() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    plog::Warn("no clean stop on SIGTERM: no pipe");
    return;
  }
  stopSignalPipe = fds[1];
  std::thread([readEnd = fds[0]] {
    char byte = 0;
    while (read(readEnd, &byte, 1) < 0 && errno == EINTR) {
    }
    plog::Info("stopping: ending the compressions under way");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool settled = task::Manager.Shutdown(deadline);
    settled = task::WaitForSettledPlans(deadline) && settled;
    if (!settled) plog::Warn("stopping: some compressions did not end in time");
    plog::Info("stopped");
    plog::FlushAndExit(0);
  }).detach();
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  // A reader that closes our standard output must cost us its lines, not the process: writes
  // then fail with EPIPE instead of raising the signal (sockets already send with MSG_NOSIGNAL).
  signal(SIGPIPE, SIG_IGN);

  // Logging first: everything after may log. The logger writes to standard output already.
  const char* debugEnv = std::getenv("vek_debug");
  if (debugEnv != nullptr && debugEnv[0] != '\0') global::Debug = true;
  if (global::Debug) {
    plog::SetLevel(plog::Level::Debug);
  } else {
    plog::SetLevel(plog::Level::Info);
    platform::http::SetReleaseMode(true);
  }

  platform::flag::FlagSet flags(argc > 0 ? argv[0] : "core");
  int64_t* port = flags.Int("port", 8080, "server port");
  std::string* binDir = flags.String("binDir", "", "dir for image processing executables");
  std::string* cacheDir = flags.String("cacheDir", "", "dir for image backup and thumbnails");
  platform::flag::ParseOrExit(flags, argc, argv);
  global::BinDir = *binDir;
  global::CacheDir = *cacheDir;

  // Before serving: what a killed run left half done is put in order first.
  task::RecoverFilePlans(global::CacheDir);
  stopCleanlyOnSignal();

  // Beside the server start, as the front end only reads these lines for diagnosis. Ends after
  // five lines; detached because the process never joins anything before it exits.
  std::thread([portValue = *port] {
    plog::Info(std::string("Debug: ") + (global::Debug ? "true" : "false"));
    plog::Info("CacheDir: " + global::CacheDir);
    plog::Info("BinDir: " + global::BinDir);
    plog::Info("Server Starting...");
    plog::Info("port=" + std::to_string(portValue));
  }).detach();

  Error err = core::startServer("127.0.0.1:" + std::to_string(*port));
  plog::Fatal(err.Text());
}
