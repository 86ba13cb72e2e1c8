#pragma once
// A scratch folder for tests and benchmarks. Header-only, so that any test executable can use it
// without linking the library.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/testing/files.h"

namespace platform::testing {

// A fresh folder prefix.XXXXXX in the system temp folder, removed with everything in it when the
// object goes. A folder that cannot be made ends the run with the reason, since nothing after it
// could use it; one that cannot be removed is reported on stderr. Single owner; a forked child
// that ends with _exit leaves the folder to its parent.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "pelvo_test") {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    std::string pattern = (temp / (std::string(prefix) + ".XXXXXX")).string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
      std::perror(("cannot make a scratch folder " + pattern).c_str());
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) {
      std::fprintf(stderr, "cannot remove the scratch folder %s: %s\n", path_.c_str(),
                   ec.message().c_str());
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder (which may hold subfolders: "a/b.jpg").
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  // Writes `name` inside the folder (a failure is reported by WriteFile) and returns its path.
  std::string write(std::string_view name, std::string_view bytes) const {
    (void)WriteFile(path_ / name, bytes);
    return *this / name;
  }
  std::string write(std::string_view name, const std::vector<uint8_t>& bytes) const {
    (void)WriteFile(path_ / name, bytes);
    return *this / name;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::testing
