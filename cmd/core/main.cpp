#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "app/global.h"
#include "app/task/clean_stop.h"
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
  task::StopCleanlyOnSignals(task::Manager);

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
