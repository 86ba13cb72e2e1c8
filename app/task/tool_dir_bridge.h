#pragma once
// Calls the encoder runner with the caller's tool directory whichever shape the runner has: the
// runner is moving from the process-wide tool directory to one passed by each caller. Goes once
// every caller passes it.
#include <string>
#include <utility>

#include "app/global.h"
#include "app/util/img/compress.h"

namespace task::tools {

#define TASK_TOOL_DIR_BRIDGE(name)                            \
  template <class... Args>                                    \
  auto name(const std::string& binDir, const Args&... args) { \
    if constexpr (requires { img::name(binDir, args...); }) { \
      return img::name(binDir, args...);                      \
    } else {                                                  \
      global::BinDir = binDir;                                \
      return img::name(args...);                              \
    }                                                         \
  }
TASK_TOOL_DIR_BRIDGE(DoCjpeg)
TASK_TOOL_DIR_BRIDGE(CompressPng)
TASK_TOOL_DIR_BRIDGE(DoGifsicle)
#undef TASK_TOOL_DIR_BRIDGE

}  // namespace task::tools
