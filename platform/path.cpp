/*
 * Turns a relative path absolute by prefixing the working directory; absolute and empty paths pass
 * through.
 */
#include "platform/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace platform {

std::pair<std::string, Error> AbsolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return {path, Error()};
  // A null buffer makes getcwd allocate one; free releases it.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) return {"", Error::FromErrno(errno, "getcwd for", path)};
  return {std::string(cwd.get()) + "/" + path, Error()};
}

}  // namespace platform
