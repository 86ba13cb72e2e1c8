#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <unordered_set>

#include "platform/fd.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"

extern char** environ;

namespace platform {
namespace {

const Error& errStopping = Error::Constant("stopping: no new processes");

// Pipes are close-on-exec from birth: a child started by another thread meanwhile must not
// inherit them, or our reader would wait for its end of file too. Both ends are kept above the
// standard descriptors, which the child overwrites with its own (and a dup2 of 1 onto 1 would
// leave the close-on-exec flag in place).
Error makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe", "");
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  for (UniqueFd* end : {&readEnd, &writeEnd}) {
    if (end->Get() > 2) continue;
    int moved = ::fcntl(end->Get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Error::FromErrno(errno, "pipe", "");
    end->Reset(moved);
  }
  return Error();
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The child changes directory before exec, so a relative program path must be fixed first.
std::pair<std::string, Error> resolveProgram(const std::string& path) {
  if (path.find('/') == std::string::npos) return LookPath(path);
  return AbsolutePath(path);
}

// Everything the child needs, prepared before it exists: between vfork and exec it shares our
// memory and may not allocate.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* workDir;  // nullptr: stay in the caller's directory
  int stdoutFd;
  int stderrFd;
  int reportFd;  // close-on-exec; receives a ChildFailure when the child cannot exec
  pid_t parent;
  rlim_t memoryBytes;  // RLIMIT_AS of the child; 0: inherited unchanged
  long openMax;        // descriptors to close one by one where close_range is missing
  sigset_t noSignals;
};

enum class ChildStep : int { kChdir = 1, kStdin, kOutput, kExec, kProcessGroup, kMemoryLimit };

struct ChildFailure {
  ChildStep step;
  int error;
};

[[noreturn]] void failChild(int reportFd, ChildStep step) {
  ChildFailure failure{step, errno};
  (void)!::write(reportFd, &failure, sizeof failure);
  ::_exit(127);
}

// Closes every descriptor from 3 on but `keep`. close_range came with Linux 5.9; older kernels
// get the loop.
void closeFrom3Except(int keep, long openMax) {
  auto closeRange = [](unsigned first, unsigned last) {
    return first > last || ::syscall(SYS_close_range, first, last, 0u) == 0;
  };
  unsigned k = static_cast<unsigned>(keep);
  if (closeRange(3, k - 1) && closeRange(k + 1, ~0u)) return;
  for (long fd = 3; fd < openMax; ++fd) {
    if (fd != keep) (void)::close(static_cast<int>(fd));
  }
}

// The child between vfork and exec: async-signal-safe calls only, and it never returns, since
// the frames above belong to the waiting parent.
[[noreturn]] void runChild(const ChildPlan& plan) {
  // Linux sends this signal when the thread that started the child ends, not the whole process;
  // RunProcess waits for its child on that same thread, so the two end together.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before the line above took effect will never send it.
  if (::getppid() != plan.parent) ::_exit(127);
  // Every signal is still blocked (see startChild): dispositions go back to default before any
  // can arrive, so no handler of ours runs on the shared memory. Ignored ones are reset as well,
  // since those survive exec.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &byDefault, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &plan.noSignals, nullptr);

  // Its own group, so that a kill at the time limit also reaches whatever the program starts.
  if (::setpgid(0, 0) != 0) failChild(plan.reportFd, ChildStep::kProcessGroup);
  if (plan.memoryBytes > 0) {
    const struct rlimit memory = {plan.memoryBytes, plan.memoryBytes};
    if (::setrlimit(RLIMIT_AS, &memory) != 0) failChild(plan.reportFd, ChildStep::kMemoryLimit);
  }
  if (plan.workDir != nullptr && ::chdir(plan.workDir) != 0) {
    failChild(plan.reportFd, ChildStep::kChdir);
  }
  // Lands on 0 when the service has no standard input; as 1 or 2 it is overwritten below, and
  // higher it is closed with the rest.
  int in = ::open("/dev/null", O_RDONLY);
  if (in < 0 || (in != 0 && ::dup2(in, 0) < 0)) failChild(plan.reportFd, ChildStep::kStdin);
  if (::dup2(plan.stdoutFd, 1) < 0 || ::dup2(plan.stderrFd, 2) < 0) {
    failChild(plan.reportFd, ChildStep::kOutput);
  }
  // Also closes whatever a library of ours opened without close-on-exec.
  closeFrom3Except(plan.reportFd, plan.openMax);
  ::execve(plan.program, plan.argv, plan.envp);
  failChild(plan.reportFd, ChildStep::kExec);
}

Error childError(const ChildFailure& failure, const std::string& program,
                 const std::string& workDir) {
  switch (failure.step) {
    case ChildStep::kChdir:
      return Error::FromErrno(failure.error, "start " + program + ": chdir", workDir);
    case ChildStep::kStdin:
      return Error::FromErrno(failure.error, "start " + program + ": open", "/dev/null");
    case ChildStep::kOutput:
      return Error::New("start " + program + ": redirect output: " + ::strerror(failure.error));
    case ChildStep::kProcessGroup:
      return Error::New("start " + program + ": setpgid: " + ::strerror(failure.error));
    case ChildStep::kMemoryLimit:
      return Error::New("start " + program + ": memory limit: " + ::strerror(failure.error));
    case ChildStep::kExec:
      break;
  }
  return Error::FromErrno(failure.error, "start", program);
}

// The children RunProcess is running. A pid stays here from its start until the child has ended
// and only awaits reaping, so a pid found here is always our child, never a reused number.
class Children {
 public:
  // Starts the child of `plan` unless TerminateAll came first. Deciding and starting under the
  // one lock means no child starts once TerminateAll has returned.
  pid_t Start(const ChildPlan& plan, Error& err) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (stopping_) {
      err = errStopping;
      return -1;
    }
    // A handler running in the child before exec would run on our memory; the child unblocks
    // once it has reset every disposition.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // vfork, not posix_spawn, to set the parent-death signal; it copies no page tables, and the
    // parent thread waits until the child has called exec or exited.
    pid_t pid = ::vfork();
    if (pid == 0) runChild(plan);
    int startErrno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
      err = Error::FromErrno(startErrno, "start", plan.program);
      return -1;
    }
    running_.insert(pid);
    return pid;
  }

  void Forget(pid_t pid) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    running_.erase(pid);
  }

  void TerminateAll() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    stopping_ = true;
    for (pid_t pid : running_) (void)::kill(-pid, SIGKILL);  // each child leads its own group
  }

  bool Stopping() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return stopping_;
  }

 private:
  Mutex mu_;  // leaf lock
  bool stopping_ GUARDED_BY(mu_) = false;
  std::unordered_set<pid_t> running_ GUARDED_BY(mu_);
};

Children& children() {
  // Never destroyed: threads may still start and reap children while the process exits.
  static Children* const running = new Children();
  return *running;
}

// Waits for the child to end, leaving it a zombie so that its pid cannot be reused until it is
// out of the registry, then reaps it.
Error reap(pid_t pid, const std::string& program, int& status) {
  siginfo_t info;
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      int code = errno;
      children().Forget(pid);
      return Error::FromErrno(code, "wait for", program);
    }
  }
  children().Forget(pid);
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno(errno, "wait for", program);
  }
  return Error();
}

// What the child reported before its exec; false when the exec succeeded and closed the pipe.
bool readFailure(int reportFd, ChildFailure& failure) {
  ssize_t n;
  do {
    n = ::read(reportFd, &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof failure);
}

// The end of a child's time; none when no time limit was asked for.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : set_(limit.count() > 0), at_(std::chrono::steady_clock::now() + limit) {}

  bool Passed() const { return set_ && std::chrono::steady_clock::now() >= at_; }
  // What poll may wait: -1 (for ever) without a limit, else the time left rounded up.
  int PollTimeout() const {
    if (!set_) return -1;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
  }

 private:
  bool set_;
  std::chrono::steady_clock::time_point at_;
};

// Reads both pipes until each reaches end of file or the deadline passes (expired); poll keeps one
// full pipe from stalling the child while we would be blocked reading the other.
Error drain(UniqueFd& outFd, UniqueFd& errFd, std::string& out, std::string& err,
            const Deadline& deadline, bool& expired) {
  char buffer[65536];
  while (outFd.Get() >= 0 || errFd.Get() >= 0) {
    pollfd fds[2] = {{outFd.Get(), POLLIN, 0}, {errFd.Get(), POLLIN, 0}};  // -1 is skipped
    int ready = ::poll(fds, 2, deadline.PollTimeout());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "poll", "");
    }
    if (ready == 0 && deadline.Passed()) {
      expired = true;
      return Error();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = i == 0 ? outFd : errFd;
      ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.Reset();
      }
    }
  }
  return Error();
}

// Waits, within the deadline, for a child that closed its output but may still run; false when
// the deadline passed first. Without a deadline the blocking reap does the waiting.
bool endsBefore(pid_t pid, const Deadline& deadline) {
  if (deadline.PollTimeout() < 0) return true;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc != 0 && errno == EINTR) continue;
    if (rc != 0 || info.si_pid == pid) return true;  // ended, or nothing left to wait for
    if (deadline.Passed()) return false;
    auto left = std::chrono::milliseconds(deadline.PollTimeout());
    struct timespec nap = {0, std::min(pause, left).count() * 1'000'000};
    (void)::nanosleep(&nap, nullptr);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

std::pair<std::string, Error> LookPath(const std::string& name) {
  const char* pathEnv = std::getenv("PATH");
  std::string dirs = pathEnv != nullptr ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
  if (!name.empty() && name.find('/') == std::string::npos) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (isExecutableFile(candidate)) return {candidate, Error()};
      start = end + 1;
    }
  }
  return {"", Error::New(Quote(name) + ": executable file not found in $PATH")};
}

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::string& workDir, const ProcessLimits& limits) {
  ProcessResult result;
  if (children().Stopping()) {
    result.startError = errStopping;
    return result;
  }
  if (path.empty()) {
    result.startError = Error::New("start: empty program path");
    return result;
  }
  auto [program, resolveErr] = resolveProgram(path);
  if (resolveErr) {
    result.startError = resolveErr;
    return result;
  }

  UniqueFd outRead, outWrite, errRead, errWrite, reportRead, reportWrite;
  for (auto [readEnd, writeEnd] : {std::pair{&outRead, &outWrite}, std::pair{&errRead, &errWrite},
                                   std::pair{&reportRead, &reportWrite}}) {
    if (Error e = makePipe(*readEnd, *writeEnd)) {
      result.startError = e;
      return result;
    }
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  ChildPlan plan{};
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = environ;
  plan.workDir = workDir.empty() ? nullptr : workDir.c_str();
  plan.stdoutFd = outWrite.Get();
  plan.stderrFd = errWrite.Get();
  plan.reportFd = reportWrite.Get();
  plan.parent = ::getpid();
  plan.memoryBytes = static_cast<rlim_t>(std::max<int64_t>(limits.memoryBytes, 0));
  plan.openMax = ::sysconf(_SC_OPEN_MAX);
  if (plan.openMax < 0) plan.openMax = 65536;
  sigemptyset(&plan.noSignals);

  Error startErr;
  const Deadline deadline(limits.time);
  pid_t pid = children().Start(plan, startErr);
  if (pid < 0) {
    result.startError = startErr;
    return result;
  }

  // Only the child may hold the write ends now, so end of file means the child closed them (or,
  // for the report, that its exec succeeded).
  outWrite.Reset();
  errWrite.Reset();
  reportWrite.Reset();
  int status = 0;
  ChildFailure failure;
  if (readFailure(reportRead.Get(), failure)) {
    (void)reap(pid, program, status);  // it exited right after writing the report
    result.startError = childError(failure, program, workDir);
    return result;
  }
  reportRead.Reset();

  bool expired = false;
  Error drainErr = drain(outRead, errRead, result.out, result.err, deadline, expired);
  // Also when expired: a grandchild that left the group may hold the pipes open for ever.
  outRead.Reset();
  errRead.Reset();
  if (!drainErr && !expired) expired = !endsBefore(pid, deadline);
  if (expired) {
    // Still unreaped, so the group id is still this child's.
    (void)::kill(-pid, SIGKILL);
    result.timedOut = true;
  }

  if (Error e = reap(pid, program, status)) {
    result.startError = e;
    return result;
  }
  if (drainErr) {
    result.startError = drainErr;
    return result;
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
    result.coreDumped = WCOREDUMP(status);
  }
  return result;
}

void TerminateChildren() { children().TerminateAll(); }

std::string ExitText(const ProcessResult& result) {
  if (result.exited) {
    return result.exitStatus == 0 ? "" : "exit status " + std::to_string(result.exitStatus);
  }
  const char* description = ::sigdescr_np(result.termSignal);
  std::string name =
      description != nullptr ? description : "signal " + std::to_string(result.termSignal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  std::string text = "signal: " + name;
  if (result.coreDumped) text += " (core dumped)";
  return text;
}

}  // namespace platform
