#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace platform {

// How one child process ended, with everything it wrote.
struct ProcessResult {
  // Set when the program never ran (missing, not executable, spawn failure); then nothing else
  // below is meaningful.
  Error startError;
  std::string out;      // whole standard output
  std::string err;      // whole standard error
  bool exited = false;  // ended through exit(); exitStatus holds its status
  int exitStatus = 0;
  int termSignal = 0;  // when not exited: the signal that ended it
  bool coreDumped = false;
  bool timedOut = false;  // killed (SIGKILL, with its process group) at the time limit
};

// Bounds on one child; 0 leaves that bound off.
struct ProcessLimits {
  // The child's address space (RLIMIT_AS, inherited by its own children): an allocation beyond it
  // fails inside the child, which then ends however its program handles that.
  int64_t memoryBytes = 0;
  // Wall time from the start, after which the child's process group is killed.
  std::chrono::milliseconds time{0};
};

// Runs the program at `path` with `args` (argv[1..]; argv[0] is `path`) directly, without a shell,
// in `workDir` (the caller's working directory when empty), standard input from /dev/null, and
// collects standard output and standard error whole. Both pipes are drained together, so a child
// that writes megabytes to either never blocks. Waits for the child within `limits.time`, if set;
// the child leads a process group of its own, so that anything it started dies with it at the
// limit.
// A `path` without a slash is looked up in $PATH (LookPath); a relative one with a slash is taken
// relative to the caller's working directory, not `workDir`. The child inherits no descriptor of
// this process besides its three standard ones. The child receives SIGKILL when the thread that
// called RunProcess ends, so no child outlives the service, even one killed with SIGKILL. Safe to
// call from several threads at once.
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::string& workDir, const ProcessLimits& limits = {});

// Ends every child started by RunProcess that is still running (SIGKILL to its process group) and
// makes every later RunProcess fail at once with startError "stopping: no new processes", so a
// service that shuts down ends its encoders and starts none. Safe from any thread; idempotent.
void TerminateChildren();

// Finds `name` (a bare file name) in the directories of $PATH, as a shell would: the first
// regular file there that this process may execute. Returns its path, or an error naming `name`.
std::pair<std::string, Error> LookPath(const std::string& name);

// The exit of a finished child as text: "exit status N", or "signal: NAME" for a killing signal
// ("signal: killed" for SIGKILL), with " (core dumped)" when it dumped core. Empty for a clean
// exit.
std::string ExitText(const ProcessResult& result);

}  // namespace platform
