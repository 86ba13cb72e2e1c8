#pragma once
// The real `core` binary run as a child process, as the desktop front end starts it, for the
// tests that need the whole process (its exit, its standard output, its threads and memory).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace core_child {

using namespace std::chrono_literals;

// Where the child's standard output goes.
enum class Stdout {
  kCaptured,    // a pipe this side reads into Child::out
  kNeverRead,   // a pipe nobody reads: it fills up and stays full
  kReaderGone,  // a pipe whose reading end is closed: writes fail with EPIPE
  kClosed,      // no descriptor 1 at all
  kDiscarded,   // /dev/null
};

// Every member has a default, so designated initializers may name only what they change.
struct Options {
  std::vector<std::string> args = {};
  std::vector<std::string> env = {};  // added to a minimal PATH
  Stdout out = Stdout::kCaptured;
  // Runs core through these (e.g. setpriv ... prlimit ...), core's path and arguments last.
  std::vector<std::string> wrapper = {};
};

class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : Child(Options{args, env}) {}

  explicit Child(const Options& options) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> argStore = options.wrapper;
    argStore.push_back(PELVO_CORE_BINARY);
    argStore.insert(argStore.end(), options.args.begin(), options.args.end());
    std::vector<std::string> envStore{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    envStore.insert(envStore.end(), options.env.begin(), options.env.end());
    pid_ = fork();
    if (pid_ == 0) {
      if (options.out == Stdout::kClosed) {
        close(1);
      } else if (options.out == Stdout::kDiscarded) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
      } else {
        dup2(outPipe[1], 1);
      }
      dup2(errPipe[1], 2);
      std::vector<char*> argv;
      for (auto& a : argStore) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envStore) envp.push_back(e.data());
      envp.push_back(nullptr);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
    readOut_ = options.out == Stdout::kCaptured;
    if (options.out != Stdout::kCaptured && options.out != Stdout::kNeverRead) {
      close(out_);
      out_ = -1;
    }
  }
  ~Child() {
    if (!status_) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
    close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // Reads the pipes until the child exits or `limit` passes; returns the exit status, or nullopt
  // when it is still running.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      drain(20ms);
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The pipes may hold more after exit; read to their end.
        while (drain(100ms)) {
        }
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
    }
    return status_;
  }

  bool Running() { return !WaitExit(0ms).has_value(); }

  // Reads standard output until it contains `text` or `limit` passes.
  bool WaitOutput(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      drain(50ms);
    }
    return true;
  }

  // A field of /proc/PID/status as a number ("Threads", "VmRSS" in kB); -1 when unreadable.
  long Status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
  }

  std::string out, err;

 private:
  // One poll round over the pipes this side reads; true when anything was read.
  bool drain(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{readOut_ ? out_ : -1, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return false;
    bool any = false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, n);
        any = true;
      }
    }
    return any;
  }

  pid_t pid_;
  int out_, err_;
  bool readOut_ = true;
  std::optional<int> status_;
};

// A port that was free a moment ago, for a child that must be told its port up front.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace core_child
