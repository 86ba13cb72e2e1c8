#pragma once
// Guards for the process-wide state a test changes: an environment variable and the working
// folder. Each puts back what it found when it goes, so a test that stops early (a failed ASSERT
// returns from the test body) leaves nothing changed for the tests after it. Both change state
// every thread shares: use them only while no other thread of the test reads it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/fd.h"

namespace platform::testing {

// Sets the variable `name` to `value` for its lifetime, then restores the value it had, or
// removes it if it had none. False (after saying why on stderr) when it could not be set.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    isSet_ = ::setenv(name_.c_str(), value.c_str(), 1) == 0;
    if (!isSet_) std::fprintf(stderr, "cannot set %s: %s\n", name_.c_str(), std::strerror(errno));
  }
  ~ScopedEnv() {
    if (!isSet_) return;
    const int status =
        saved_ ? ::setenv(name_.c_str(), saved_->c_str(), 1) : ::unsetenv(name_.c_str());
    if (status != 0)
      std::fprintf(stderr, "cannot restore %s: %s\n", name_.c_str(), std::strerror(errno));
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  explicit operator bool() const { return isSet_; }

 private:
  std::string name_;
  std::optional<std::string> saved_;
  bool isSet_ = false;
};

// Makes `dir` the working folder for its lifetime, then returns to the folder it started in,
// found again by an open descriptor: that works even after its path was renamed. False (after
// saying why on stderr) when the change failed and the working folder is still the old one.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::filesystem::path& dir)
      : before_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!before_) {
      std::fprintf(stderr, "cannot open the working folder: %s\n", std::strerror(errno));
      return;
    }
    isChanged_ = ::chdir(dir.c_str()) == 0;
    if (!isChanged_)
      std::fprintf(stderr, "cannot enter %s: %s\n", dir.c_str(), std::strerror(errno));
  }
  ~ScopedWorkingDir() {
    if (isChanged_ && ::fchdir(before_.Get()) != 0)
      std::fprintf(stderr, "cannot return to the working folder: %s\n", std::strerror(errno));
  }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

  explicit operator bool() const { return isChanged_; }

 private:
  UniqueFd before_;
  bool isChanged_ = false;
};

}  // namespace platform::testing
