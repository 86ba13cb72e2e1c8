#pragma once
// Whole-file reading, writing and copying, each opening and closing its files within the call.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace util {

// Copies srcPath's bytes to dstPath, creating dstPath's missing folders and truncating an existing
// dstPath (which keeps its mode). Returns the first failure; a failed copy may leave dstPath
// partly written.
Error CopyFile(const std::string& srcPath, const std::string& dstPath);

// The whole content of path.
std::pair<std::vector<uint8_t>, Error> ReadFile(const std::string& path);

// Creates or truncates path (rw-rw-rw- less the umask) and writes data to it. Returns the first
// failure, a failed close included: a short file must not pass for a written one.
Error WriteFile(const std::string& path, const std::vector<uint8_t>& data);

}  // namespace util
