#include "app/global.h"

namespace global {

bool Debug = false;
std::string BinDir;
std::string CacheDir;

}  // namespace global
