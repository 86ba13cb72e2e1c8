#pragma once
// For fuzz targets whose code under test reads files: one scratch file per process, in the
// system temp directory, rewritten for every input and removed at exit.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/util/file.h"
#include "platform/fd.h"

namespace fuzz {

inline const std::string& ScratchPath() {
  static const std::string path = [] {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "fuzz_XXXXXX").string();
    platform::UniqueFd fd(::mkstemp(pattern.data()));
    if (!fd) std::abort();
    std::atexit([] { (void)::unlink(ScratchPath().c_str()); });
    return pattern;
  }();
  return path;
}

// Replaces the scratch file's content with the input; a failed write ends the run, since every
// later finding would be about the wrong bytes.
inline const std::string& WriteScratch(const uint8_t* data, size_t size) {
  if (util::WriteFile(ScratchPath(), std::vector<uint8_t>(data, data + size))) std::abort();
  return ScratchPath();
}

}  // namespace fuzz
