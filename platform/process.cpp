#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/fd.h"
#include "platform/path.h"
#include "platform/text.h"

extern char** environ;

namespace platform {
namespace {

// Pipes are close-on-exec from birth: a child spawned by another thread meanwhile must not
// inherit them, or our reader would wait for its end of file too.
Error makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe", "");
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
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

// Reads both pipes until each reaches end of file; poll keeps one full pipe from stalling the
// child while we would be blocked reading the other.
Error drain(UniqueFd& outFd, UniqueFd& errFd, std::string& out, std::string& err) {
  char buffer[65536];
  while (outFd.Get() >= 0 || errFd.Get() >= 0) {
    pollfd fds[2] = {{outFd.Get(), POLLIN, 0}, {errFd.Get(), POLLIN, 0}};  // -1 is skipped
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "poll", "");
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
                         const std::string& workDir) {
  ProcessResult result;
  if (path.empty()) {
    result.startError = Error::New("start: empty program path");
    return result;
  }
  auto [program, resolveErr] = resolveProgram(path);
  if (resolveErr) {
    result.startError = resolveErr;
    return result;
  }

  UniqueFd outRead, outWrite, errRead, errWrite;
  if (Error e = makePipe(outRead, outWrite)) {
    result.startError = e;
    return result;
  }
  if (Error e = makePipe(errRead, errWrite)) {
    result.startError = e;
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  int rc = 0;
  if (!workDir.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), 2);
  // Also closes whatever a library of ours opened without close-on-exec.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A tool starts with a clean signal state, whatever the service ignores (SIGPIPE) or blocks.
  sigset_t noSignals, allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &noSignals);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &allSignals);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.startError = Error::FromErrno(rc, "start", program);
    return result;
  }

  // Only the child may hold the write ends now, so end of file means the child closed them.
  outWrite.Reset();
  errWrite.Reset();
  Error drainErr = drain(outRead, errRead, result.out, result.err);
  outRead.Reset();
  errRead.Reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.startError = Error::FromErrno(errno, "wait for", program);
      return result;
    }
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
