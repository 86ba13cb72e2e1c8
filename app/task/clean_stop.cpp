#include "app/task/clean_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "app/task/file_plan.h"
#include "platform/log.h"

namespace task {

namespace plog = platform::log;

namespace {

// The write end of the pipe that turns a signal into a stop on an ordinary thread.
int stopSignalPipe = -1;

void onStopSignal(int) {
  const char byte = 1;
  // Only async-signal-safe calls here; a full pipe means a stop is under way already.
  [[maybe_unused]] ssize_t ignored = ::write(stopSignalPipe, &byte, 1);
}

}  // namespace

void StopCleanlyOnSignals(taskManager& manager, std::chrono::seconds deadline) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    plog::Warn("no clean stop on SIGTERM: no pipe");
    return;
  }
  stopSignalPipe = fds[1];
  std::thread([&manager, deadline, readEnd = fds[0]] {
    char byte = 0;
    while (::read(readEnd, &byte, 1) < 0 && errno == EINTR) {
    }
    plog::Info("stopping: ending the compressions under way");
    const auto until = std::chrono::steady_clock::now() + deadline;
    bool settled = manager.Shutdown(until);
    // CompressSync calls run beside the workers; their plans settle once their encoders ended.
    settled = WaitForSettledPlans(until) && settled;
    if (!settled) plog::Warn("stopping: some compressions did not end in time");
    plog::Info("stopped");
    plog::FlushAndExit(0);
  }).detach();
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace task
