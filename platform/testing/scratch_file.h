#pragma once
// For fuzz targets whose code under test reads files: one scratch file per process, in the
// system temp folder, rewritten for every input and removed at exit.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fd.h"
#include "platform/testing/files.h"

namespace platform::testing {

inline const std::string& ScratchFilePath() {
  static const std::string kPath = [] {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "fuzz_XXXXXX").string();
    UniqueFd fd(::mkstemp(pattern.data()));
    if (!fd) {
      std::perror(("cannot make the scratch file " + pattern).c_str());
      std::abort();
    }
    std::atexit([] { (void)::unlink(ScratchFilePath().c_str()); });
    return pattern;
  }();
  return kPath;
}

// Replaces the scratch file's content with the input and returns its path; a failed write ends
// the run, since every later finding would be about the wrong bytes.
inline const std::string& WriteScratchFile(const uint8_t* data, size_t size) {
  if (!WriteFile(ScratchFilePath(), std::string_view(reinterpret_cast<const char*>(data), size))) {
    std::abort();
  }
  return ScratchFilePath();
}

}  // namespace platform::testing
