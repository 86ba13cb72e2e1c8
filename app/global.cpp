#include "app/global.h"

namespace global {

bool Debug = false;

}  // namespace global
