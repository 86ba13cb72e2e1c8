#pragma once
#include <string>
#include <utility>

#include "platform/errors.h"

namespace platform {

// path unchanged when it is absolute or empty, else the working directory, a slash and path (not
// cleaned). Fails with getcwd's error ("getcwd for <path>: ...") when the working directory cannot
// be read, for instance after it was removed: a relative path then names nothing certain.
std::pair<std::string, Error> AbsolutePath(const std::string& path);

}  // namespace platform
