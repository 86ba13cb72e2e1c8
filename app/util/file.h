#pragma once
// Whole-file reading, writing and copying, each opening and closing its files within the call.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace util {

// "source and destination are the same file": CopyFile refuses to copy a file onto itself, which
// would truncate it to nothing.
extern const Error& ErrSameFile;

// Copies srcPath's bytes to dstPath, creating dstPath's missing folders. A new dstPath is created
// rw-rw-rw- less the umask; an existing one is truncated and keeps its mode. ErrSameFile, with
// nothing touched, when dstPath is srcPath (same device and inode, by any name). Returns the first
// failure, a failed close of dstPath included; a failed copy may leave dstPath partly written.
Error CopyFile(const std::string& srcPath, const std::string& dstPath);

// Creates path and every missing parent, rwxrwxrwx less the umask. An existing folder is fine;
// anything else in the way is an error.
Error MkdirAll(const std::string& path);

// The whole content of path.
std::pair<std::vector<uint8_t>, Error> ReadFile(const std::string& path);

// Creates or truncates path (rw-rw-rw- less the umask) and writes data to it. Returns the first
// failure, a failed close included: a short file must not pass for a written one.
Error WriteFile(const std::string& path, const std::vector<uint8_t>& data);

}  // namespace util
