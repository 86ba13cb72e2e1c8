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
#include <optional>
#include <tuple>
#include <unordered_map>

#include "platform/fd.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"

extern char** environ;

namespace platform {
namespace {

const Error& errStopping = Error::Constant("stopping: no new processes");

// A descriptor of ours moved above the standard ones and made close-on-exec, so that the child's
// dup2 onto 0, 1 or 2 never overwrites another source it still needs.
Error aboveStandard(UniqueFd& fd) {
  if (fd.Get() > 2) return Error();
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error::FromErrno(errno, "dup", "");
  fd.Reset(moved);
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

// What the child does with one standard descriptor: dup2 a source onto it, close it, or leave it.
constexpr int kLeaveAlone = -2;
constexpr int kCloseIt = -1;

// Everything the child needs, prepared before it exists: between vfork and exec it shares our
// memory and may not allocate.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* workDir;  // nullptr: stay in the caller's directory
  int sources[3];       // per standard descriptor: a source above 2, kCloseIt or kLeaveAlone
  int reportFd;         // close-on-exec; receives a ChildFailure when the child cannot exec
  pid_t parent;
  bool ownGroup;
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
  // the owner of a ChildProcess reaps it on that same thread, so the two end together.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before the line above took effect will never send it.
  if (::getppid() != plan.parent) ::_exit(127);
  // Every signal is still blocked (see Children::Start): dispositions go back to default before
  // any can arrive, so no handler of ours runs on the shared memory. Ignored ones are reset as
  // well, since those survive exec.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &byDefault, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &plan.noSignals, nullptr);

  // Its own group, so that a kill also reaches whatever the program starts.
  if (plan.ownGroup && ::setpgid(0, 0) != 0) failChild(plan.reportFd, ChildStep::kProcessGroup);
  if (plan.memoryBytes > 0) {
    const struct rlimit memory = {plan.memoryBytes, plan.memoryBytes};
    if (::setrlimit(RLIMIT_AS, &memory) != 0) failChild(plan.reportFd, ChildStep::kMemoryLimit);
  }
  if (plan.workDir != nullptr && ::chdir(plan.workDir) != 0) {
    failChild(plan.reportFd, ChildStep::kChdir);
  }
  // Every source sits above 2, so no dup2 here overwrites the source of another.
  for (int fd = 0; fd <= 2; ++fd) {
    const ChildStep step = fd == 0 ? ChildStep::kStdin : ChildStep::kOutput;
    if (plan.sources[fd] == kCloseIt) {
      (void)::close(fd);
    } else if (plan.sources[fd] != kLeaveAlone && ::dup2(plan.sources[fd], fd) < 0) {
      failChild(plan.reportFd, step);
    }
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
      return Error::New("start " + program + ": redirect input: " + ::strerror(failure.error));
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

// The children started here. A pid stays here from its start until the child has ended and
// only awaits reaping, so a pid found here is always our child, never a reused number.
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
    running_[pid] = plan.ownGroup;
    return pid;
  }

  void Forget(pid_t pid) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    running_.erase(pid);
  }

  void TerminateAll() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    stopping_ = true;
    for (auto [pid, ownGroup] : running_) (void)::kill(ownGroup ? -pid : pid, SIGKILL);
  }

  bool Stopping() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return stopping_;
  }

 private:
  Mutex mu_;  // leaf lock
  bool stopping_ GUARDED_BY(mu_) = false;
  std::unordered_map<pid_t, bool> running_ GUARDED_BY(mu_);  // pid: whether it leads its group
};

Children& children() {
  // Never destroyed: threads may still start and reap children while the process exits.
  static Children* const running = new Children();
  return *running;
}

// Reaps a child known to have ended, after taking it out of the registry: until then it is a
// zombie, so its pid cannot have been reused.
Error reapEnded(pid_t pid, const std::string& program, int& status) {
  children().Forget(pid);
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno(errno, "wait for", program);
  }
  return Error();
}

// Whether the child has ended, leaving it a zombie; blocks until it has when `block`.
std::pair<bool, Error> hasEnded(pid_t pid, const std::string& program, bool block) {
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0) {
      return {info.si_pid == pid, Error()};
    }
    if (errno != EINTR) {
      int code = errno;
      children().Forget(pid);
      return {false, Error::FromErrno(code, "wait for", program)};
    }
  }
}

// What the child reported before its exec; false when the exec succeeded and closed the pipe.
bool readFailure(int reportFd, ChildFailure& failure) {
  ssize_t n;
  do {
    n = ::read(reportFd, &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof failure);
}

// A pipe the child writes and we read: both ends close-on-exec from birth, since a child started
// by another thread meanwhile must not inherit them (or our reader would wait for its end of file
// too), and both above the standard descriptors.
Error makePipe(UniqueFd& ourReadEnd, UniqueFd& childWriteEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe", "");
  ourReadEnd.Reset(fds[0]);
  childWriteEnd.Reset(fds[1]);
  if (Error e = aboveStandard(ourReadEnd)) return e;
  return aboveStandard(childWriteEnd);
}

// The descriptors behind one standard descriptor of the child: `source` goes to the child, `ours`
// stays here (a pipe's other end).
struct Connection {
  UniqueFd source;
  UniqueFd ours;
  int planned = kLeaveAlone;
};

// Prepares standard descriptor `fd` of the child as `kind` asks, before it exists.
Error connectStdio(Stdio kind, int callerFd, int fd, Connection& c) {
  const char* name = fd == 0 ? "standard input" : fd == 1 ? "standard output" : "standard error";
  if (fd == 0 && kind != Stdio::kNull && kind != Stdio::kInherit && kind != Stdio::kClosed) {
    return Error::New(std::string("start: ") + name + " can only be null, inherited or closed");
  }
  switch (kind) {
    case Stdio::kInherit:
      c.planned = kLeaveAlone;
      return Error();
    case Stdio::kClosed:
      c.planned = kCloseIt;
      return Error();
    case Stdio::kNull:
      c.source.Reset(::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!c.source) return Error::FromErrno(errno, "open", "/dev/null");
      break;
    case Stdio::kDescriptor:
      if (callerFd < 0) return Error::New(std::string("start: no descriptor given for ") + name);
      c.source.Reset(::fcntl(callerFd, F_DUPFD_CLOEXEC, 3));
      if (!c.source) return Error::FromErrno(errno, "dup", name);
      break;
    case Stdio::kPipe:
    case Stdio::kPipeNeverRead:
    case Stdio::kPipeReaderClosed:
      if (Error e = makePipe(c.ours, c.source)) return e;
      if (kind == Stdio::kPipeReaderClosed) c.ours.Reset();
      break;
  }
  if (Error e = aboveStandard(c.source)) return e;
  c.planned = c.source.Get();
  return Error();
}

std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The end of a child's time; none when no time limit was asked for.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : set_(limit.count() > 0), at_(std::chrono::steady_clock::now() + limit) {}

  bool Passed() const { return set_ && std::chrono::steady_clock::now() >= at_; }
  // The time left rounded up; negative (for ever) without a limit.
  std::chrono::milliseconds Left() const {
    if (!set_) return std::chrono::milliseconds(-1);
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

 private:
  bool set_;
  std::chrono::steady_clock::time_point at_;
};

int pollTimeout(std::chrono::milliseconds wait) {
  if (wait.count() < 0) return -1;
  return static_cast<int>(std::min<int64_t>(wait.count(), INT_MAX));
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

std::pair<ChildProcess, Error> ChildProcess::Start(const ChildOptions& options) {
  // Checked first, so that after TerminateChildren every start fails the same way.
  if (children().Stopping()) return {ChildProcess(), errStopping};
  if (options.program.empty()) return {ChildProcess(), Error::New("start: empty program path")};
  auto [program, resolveErr] = resolveProgram(options.program);
  if (resolveErr) return {ChildProcess(), resolveErr};

  Connection in, out, err;
  if (Error e = connectStdio(options.in, -1, 0, in)) return {ChildProcess(), e};
  if (Error e = connectStdio(options.out, options.outFd, 1, out)) return {ChildProcess(), e};
  if (Error e = connectStdio(options.err, options.errFd, 2, err)) return {ChildProcess(), e};
  UniqueFd reportRead, reportWrite;
  if (Error e = makePipe(reportRead, reportWrite)) return {ChildProcess(), e};

  std::vector<std::string> argStore;
  argStore.reserve(options.args.size() + 1);
  argStore.push_back(program);
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = pointersTo(argStore);
  std::vector<char*> envp;
  if (options.env) envp = pointersTo(*options.env);

  ChildPlan plan{};
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = options.env ? envp.data() : environ;
  plan.workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
  plan.sources[0] = in.planned;
  plan.sources[1] = out.planned;
  plan.sources[2] = err.planned;
  plan.reportFd = reportWrite.Get();
  plan.parent = ::getpid();
  plan.ownGroup = options.ownProcessGroup;
  plan.memoryBytes = static_cast<rlim_t>(std::max<int64_t>(options.memoryBytes, 0));
  plan.openMax = ::sysconf(_SC_OPEN_MAX);
  if (plan.openMax < 0) plan.openMax = 65536;
  sigemptyset(&plan.noSignals);

  Error startErr;
  pid_t pid = children().Start(plan, startErr);
  if (pid < 0) return {ChildProcess(), startErr};
  ChildProcess child;
  child.pid_ = pid;
  child.ownGroup_ = options.ownProcessGroup;
  child.program_ = program;

  // Only the child may hold the write ends now, so end of file means the child closed them (or,
  // for the report, that its exec succeeded).
  in.source.Reset();
  out.source.Reset();
  err.source.Reset();
  reportWrite.Reset();
  ChildFailure failure;
  if (readFailure(reportRead.Get(), failure)) {
    (void)child.WaitFor(std::chrono::milliseconds(-1));  // it exits right after the report
    return {ChildProcess(), childError(failure, program, options.workDir)};
  }
  (options.out == Stdio::kPipe ? child.out_ : child.heldOut_) = std::move(out.ours);
  (options.err == Stdio::kPipe ? child.err_ : child.heldErr_) = std::move(err.ours);
  return {std::move(child), Error()};
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ownGroup_(other.ownGroup_),
      program_(std::move(other.program_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      heldOut_(std::move(other.heldOut_)),
      heldErr_(std::move(other.heldErr_)),
      waitStatus_(std::exchange(other.waitStatus_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  killAndReap();
  pid_ = std::exchange(other.pid_, -1);
  ownGroup_ = other.ownGroup_;
  program_ = std::move(other.program_);
  out_ = std::move(other.out_);
  err_ = std::move(other.err_);
  heldOut_ = std::move(other.heldOut_);
  heldErr_ = std::move(other.heldErr_);
  waitStatus_ = std::exchange(other.waitStatus_, std::nullopt);
  return *this;
}

ChildProcess::~ChildProcess() { killAndReap(); }

void ChildProcess::killAndReap() {
  if (pid_ < 0 || waitStatus_) return;
  Kill(SIGKILL);
  (void)WaitFor(std::chrono::milliseconds(-1));
}

std::pair<bool, Error> ChildProcess::Read(std::chrono::milliseconds wait, std::string& out,
                                          std::string& err) {
  if (!Reading()) return {false, Error()};
  pollfd fds[2] = {{out_.Get(), POLLIN, 0}, {err_.Get(), POLLIN, 0}};  // -1 is skipped
  int ready = ::poll(fds, 2, pollTimeout(wait));
  if (ready < 0) {
    if (errno == EINTR) return {false, Error()};
    return {false, Error::FromErrno(errno, "poll", "")};
  }
  char buffer[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    UniqueFd& fd = i == 0 ? out_ : err_;
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      fd.Reset();
    }
  }
  return {ready > 0, Error()};
}

void ChildProcess::StopReading() {
  out_.Reset();
  err_.Reset();
}

std::pair<std::optional<int>, Error> ChildProcess::TryWait() {
  return WaitFor(std::chrono::milliseconds(0));
}

std::pair<std::optional<int>, Error> ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  if (waitStatus_ || pid_ < 0) return {waitStatus_, Error()};
  const bool block = limit.count() < 0;
  const auto until = std::chrono::steady_clock::now() + std::max(limit, limit.zero());
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    auto [ended, err] = hasEnded(pid_, program_, block);
    if (err) return {std::nullopt, err};
    if (ended) break;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {std::nullopt, Error()};
    struct timespec nap = {0, std::min(pause, left).count() * 1'000'000};
    (void)::nanosleep(&nap, nullptr);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  int status = 0;
  if (Error err = reapEnded(pid_, program_, status)) return {std::nullopt, err};
  waitStatus_ = status;
  return {waitStatus_, Error()};
}

void ChildProcess::Kill(int signal) {
  // Still unreaped, so the pid (and group id) is still this child's.
  if (pid_ >= 0 && !waitStatus_) (void)::kill(ownGroup_ ? -pid_ : pid_, signal);
}

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const std::string& workDir, const ProcessLimits& limits) {
  ProcessResult result;
  const Deadline deadline(limits.time);
  auto [child, startErr] = ChildProcess::Start(
      {.program = path, .args = args, .workDir = workDir, .memoryBytes = limits.memoryBytes});
  if (startErr) {
    result.startError = startErr;
    return result;
  }

  // Both pipes together: one full pipe would stall the child while we were blocked on the other.
  Error readErr;
  bool expired = false;
  while (child.Reading() && !readErr && !expired) {
    auto [progress, err] = child.Read(deadline.Left(), result.out, result.err);
    readErr = err;
    expired = !progress && deadline.Passed();
  }
  // Also when expired: a grandchild that left the group may hold the pipes open for ever.
  child.StopReading();
  std::optional<int> status;
  Error waitErr;
  if (!readErr && !expired) {
    // It closed its output but may run on; without a time limit this waits for its end.
    std::tie(status, waitErr) = child.WaitFor(deadline.Left());
    expired = !waitErr && !status;
  }
  if (!status && !waitErr) {
    // Expired, or its output can no longer be read, which could leave it blocked on a full pipe.
    child.Kill(SIGKILL);
    result.timedOut = expired;
    std::tie(status, waitErr) = child.WaitFor(std::chrono::milliseconds(-1));
  }
  if (waitErr || readErr) {
    result.startError = waitErr ? waitErr : readErr;
    return result;
  }
  if (WIFEXITED(*status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    result.termSignal = WTERMSIG(*status);
    result.coreDumped = WCOREDUMP(*status);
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
