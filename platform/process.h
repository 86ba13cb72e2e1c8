#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/fd.h"

namespace platform {

// What one of a child's standard descriptors is connected to.
enum class Stdio {
  kNull,              // /dev/null
  kInherit,           // this process's own descriptor of that number
  kClosed,            // nothing: the child starts with that descriptor closed
  kPipe,              // a pipe that ChildProcess::Read reads (standard output and error only)
  kPipeNeverRead,     // a pipe held open here but never read: once full, the child's writes block
  kPipeReaderClosed,  // a pipe whose reading end is closed: the child's writes fail with EPIPE
  kDescriptor,        // a descriptor of the caller's (ChildOptions::outFd/errFd), which it keeps
};

// Everything about a child that is fixed when it starts. Every member has a default, so
// designated initializers may name only what they change.
struct ChildOptions {
  // Run directly, without a shell; argv[0] is the resolved program. A name without a slash is
  // looked up in $PATH (LookPath); a relative path with a slash is taken relative to the caller's
  // working directory, not workDir.
  std::string program = {};
  std::vector<std::string> args = {};  // argv[1..]
  // The child's whole environment, "NAME=value" each; unset: this process's own.
  std::optional<std::vector<std::string>> env = {};
  std::string workDir = {};  // empty: the caller's working directory
  Stdio in = Stdio::kNull;   // kNull, kInherit or kClosed
  Stdio out = Stdio::kPipe;
  Stdio err = Stdio::kPipe;
  int outFd = -1;  // with out = kDescriptor
  int errFd = -1;  // with err = kDescriptor
  // Leads a process group of its own, so that Kill also reaches whatever it starts.
  bool ownProcessGroup = true;
  // The child's address space (RLIMIT_AS, inherited by its own children); 0: inherited unchanged.
  int64_t memoryBytes = 0;
};

// One child process and the ends of its pipes that this side holds. The child inherits no
// descriptor of this process besides its three standard ones, starts with default signal
// dispositions and an empty signal mask, and receives SIGKILL when the thread that started it
// ends, so no child outlives the service, even one killed with SIGKILL. A child still unreaped
// when its ChildProcess goes away is killed (with its group) and reaped. Belongs to one thread at
// a time; TerminateChildren may act on it from any thread.
class ChildProcess {
 public:
  ChildProcess() = default;  // no child
  // Starts the child, or returns why it could not: the program missing or not executable, the
  // working directory missing, a spawn failure, or TerminateChildren having been called.
  static std::pair<ChildProcess, Error> Start(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t Pid() const { return pid_; }

  // Whether a kPipe pipe has yet to reach its end of file.
  bool Reading() const { return out_ || err_; }
  // Waits up to `wait` (negative: without limit) for the kPipe pipes, then reads once what each
  // has, appending to `out` and `err`. True when it read something or a pipe reached its end
  // (which closes it). With no pipe left to read it returns at once.
  std::pair<bool, Error> Read(std::chrono::milliseconds wait, std::string& out, std::string& err);
  // Closes the kPipe pipes unread; a grandchild may hold their other ends open for ever.
  void StopReading();

  // The child's wait status (as waitpid gives it) once it has ended; it is reaped then, and
  // later calls return the same status. Nothing while it still runs.
  std::pair<std::optional<int>, Error> TryWait();
  // As TryWait, waiting for the end up to `limit` (negative: without limit).
  std::pair<std::optional<int>, Error> WaitFor(std::chrono::milliseconds limit);
  // Sends `signal` to the child, and to its group when it leads one; nothing once it is reaped,
  // so a pid reused by then is never hit.
  void Kill(int signal);

 private:
  void killAndReap();

  pid_t pid_ = -1;
  bool ownGroup_ = false;
  std::string program_;         // for error texts
  UniqueFd out_, err_;          // kPipe ends, until their end of file
  UniqueFd heldOut_, heldErr_;  // kPipeNeverRead ends
  std::optional<int> waitStatus_;
};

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

// Ends every child started by RunProcess or ChildProcess::Start that is still running (SIGKILL to
// its process group) and makes every later start fail at once with the error "stopping: no new
// processes", so a service that shuts down ends its encoders and starts none. Safe from any thread;
// idempotent.
void TerminateChildren();

// Finds `name` (a bare file name) in the directories of $PATH, as a shell would: the first
// regular file there that this process may execute. Returns its path, or an error naming `name`.
std::pair<std::string, Error> LookPath(const std::string& name);

// The exit of a finished child as text: "exit status N", or "signal: NAME" for a killing signal
// ("signal: killed" for SIGKILL), with " (core dumped)" when it dumped core. Empty for a clean
// exit.
std::string ExitText(const ProcessResult& result);

}  // namespace platform
