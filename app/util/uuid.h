#pragma once
#include <string>

namespace util {

// A fresh random version-4 UUID in canonical text form: 36 characters, lower-case hexadecimal in
// groups of 8-4-4-4-12 separated by "-". Safe to call from several threads.
std::string NewUUID();

}  // namespace util
