/*
 * Finds the folder holding the encoder executables and reports which named ones are absent, with
 * the fix to run.
 */
#include "app/img/testing/encoders.h"

#include <cstdlib>
#include <filesystem>

namespace util::testing {

std::string EncoderDir() {
  const char* dir = std::getenv("PELVO_BIN_DIR");
  // An empty PELVO_BIN_DIR counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : PELVO_SOURCE_DIR "/build/bin";
}

std::string MissingEncoders(const std::vector<std::string_view>& names) {
  const std::string dir = EncoderDir();
  std::string missing;
  for (std::string_view name : names) {
    std::error_code ec;
    // The error_code overload does not throw; an error counts as missing.
    if (!std::filesystem::exists(std::filesystem::path(dir) / name, ec)) {
      missing.append(missing.empty() ? "" : ", ").append(name);
    }
  }
  if (missing.empty()) return "";
  return missing + " missing in " + dir + ": run scripts/tools.sh " + dir + " or set PELVO_BIN_DIR";
}

}  // namespace util::testing
