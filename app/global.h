#pragma once
#include <string>

// Process configuration, written once during start-up before the listener opens and only read
// afterwards, so readers need no lock.
namespace global {

// Set when the environment variable vek_debug is non-empty.
extern bool Debug;
// Directory of the external encoders; empty means they are looked up in PATH.
extern std::string BinDir;
// Directory for backups of originals and thumbnails; empty means the working directory.
extern std::string CacheDir;

}  // namespace global
