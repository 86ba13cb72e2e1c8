#pragma once
// The real `core` binary run as a child process, as the desktop front end starts it, for the
// tests and benchmarks that need the whole process (its exit, its standard output, its threads
// and memory). Targets that include it link core_testing, which defines PELVO_CORE_BINARY.
// Each core runs in a scratch working folder of its own, removed when it goes: the cache folder
// (the working folder when no -cacheDir is given, or the base of a relative one) and its lock
// stay out of the folder the tests run in.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/testing/scratch_dir.h"

namespace core::testing {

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

// One core process in a fresh working folder; killed and reaped when the object goes, then the
// folder removed. A core that could not start reads as one that exited with status 127, the reason
// on `err`.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : Child(Options{args, env}) {}

  explicit Child(const Options& options)
      : workDir_(std::make_unique<platform::testing::ScratchDir>("core_child")) {
    std::vector<std::string> command = options.wrapper;
    command.push_back(PELVO_CORE_BINARY);
    command.insert(command.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    env.insert(env.end(), options.env.begin(), options.env.end());
    auto [process, startErr] = platform::ChildProcess::Start({
        .program = command.front(),
        .args = std::vector<std::string>(command.begin() + 1, command.end()),
        .env = env,
        .workDir = workDir_->path().string(),
        .out = stdioFor(options.out),
    });
    if (startErr) {
      notStarted(startErr);
      return;
    }
    process_ = std::move(process);
  }

  Child(Child&&) noexcept = default;
  // The core this one held is killed and reaped before its folder goes.
  Child& operator=(Child&& other) noexcept {
    if (this == &other) return *this;
    process_ = std::move(other.process_);
    workDir_ = std::move(other.workDir_);
    status_ = std::exchange(other.status_, std::nullopt);
    out = std::move(other.out);
    err = std::move(other.err);
    return *this;
  }

  // A child that never started, for a failure before its start.
  static Child NotStarted(const platform::Error& reason) {
    Child child;
    child.notStarted(reason);
    return child;
  }

  pid_t Pid() const { return process_.Pid(); }

  // The folder core runs in; empty for a child that never started.
  std::filesystem::path WorkDir() const { return workDir_ ? workDir_->path() : ""; }

  // Reads the pipes until the child exits or `limit` passes; returns the exit status (128 + the
  // signal for a killed child), or nullopt when it is still running.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      read(20ms);
      auto [status, waitErr] = process_.TryWait();
      if (waitErr) {
        notStarted(waitErr);
        break;
      }
      if (status) {
        status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
        // The pipes may hold more after exit; read to their end.
        while (process_.Reading() && read(100ms)) {
        }
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
    }
    return status_;
  }

  bool Running() { return !WaitExit(std::chrono::milliseconds(0)).has_value(); }

  // Reads standard output until it contains `text` or `limit` passes.
  bool WaitOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      read(std::chrono::milliseconds(50));
    }
    return true;
  }

  // A field of /proc/PID/status as a number ("Threads", "VmRSS" in kB); -1 when unreadable.
  long Status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(Pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
  }

  std::string out, err;

 private:
  Child() = default;

  static platform::Stdio stdioFor(Stdout kind) {
    switch (kind) {
      case Stdout::kCaptured:
        return platform::Stdio::kPipe;
      case Stdout::kNeverRead:
        return platform::Stdio::kPipeNeverRead;
      case Stdout::kReaderGone:
        return platform::Stdio::kPipeReaderClosed;
      case Stdout::kClosed:
        return platform::Stdio::kClosed;
      case Stdout::kDiscarded:
        break;
    }
    return platform::Stdio::kNull;
  }

  void notStarted(const platform::Error& reason) {
    err += reason.Text() + "\n";
    status_ = 127;
  }

  // One wait of up to `wait` for the pipes this side reads; true when anything came.
  bool read(std::chrono::milliseconds wait) {
    if (!process_.Reading()) {
      std::this_thread::sleep_for(wait);  // nothing left to read: pace the caller's loop anyway
      return false;
    }
    auto [progress, readErr] = process_.Read(wait, out, err);
    if (readErr) err += readErr.Text() + "\n";
    return progress;
  }

  // Declared before process_, so the folder goes only once core is killed and reaped.
  std::unique_ptr<platform::testing::ScratchDir> workDir_;
  platform::ChildProcess process_;
  std::optional<int> status_;
};

// A port the kernel picked as free on 127.0.0.1. It is released before it is returned, so another
// process may take it before a child binds it: ServeOnFreePort closes that window.
inline std::pair<int, platform::Error> FreePort() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {0, platform::Error::FromErrno(errno, "socket", "")};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return {0, platform::Error::FromErrno(errno, "bind", "127.0.0.1:0")};
  }
  socklen_t length = sizeof addr;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return {0, platform::Error::FromErrno(errno, "getsockname", "127.0.0.1:0")};
  }
  return {ntohs(addr.sin_port), platform::Error()};
}

// Whether process `pid` itself holds a socket listening on 127.0.0.1:`port`: the kernel's table
// names the listening socket, the process's descriptors show whose it is.
inline bool ListensOn(pid_t pid, int port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::vector<std::string> sockets;
  std::ifstream table(proc + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (address == local && state == "0A") sockets.push_back("socket:[" + inode + "]");
  }
  if (sockets.empty()) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    for (const std::string& socket : sockets) {
      if (target == socket) return true;
    }
  }
  return false;
}

// A core and the port it listens on.
struct Serving {
  Child core;
  int port = 0;
};

// Starts core with options.args and "-port N" on a port from `pickPort`, and waits up to 20 s
// until it listens there. A port the kernel picked is free only until it is released, so when
// core reports it taken meanwhile (exit status 1, and "address already in use" on its standard
// output when that is captured), core starts again on a newly picked one. Whatever else happens
// comes back as it is, for the test to report.
inline Serving ServeOnFreePort(
    Options options, const std::function<std::pair<int, platform::Error>()>& pickPort = FreePort) {
  using namespace std::chrono_literals;
  constexpr int kAttempts = 5;
  const size_t givenArgs = options.args.size();
  for (int attempt = 1;; ++attempt) {
    auto [port, pickErr] = pickPort();
    if (pickErr) return {Child::NotStarted(pickErr), 0};
    options.args.resize(givenArgs);
    options.args.insert(options.args.end(), {"-port", std::to_string(port)});
    Serving serving{Child(options), port};
    Child& core = serving.core;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool portTaken = false;
    while (!portTaken && !ListensOn(core.Pid(), port) &&
           std::chrono::steady_clock::now() < deadline) {
      std::optional<int> status = core.WaitExit(50ms);
      if (!status) continue;
      portTaken = *status == 1 && (options.out != Stdout::kCaptured ||
                                   core.out.find("address already in use") != std::string::npos);
      if (!portTaken || attempt == kAttempts) return serving;
    }
    if (!portTaken) return serving;  // listening, or the 20 s are up
  }
}

}  // namespace core::testing
