#pragma once
// Waiting for a started core to serve, for the tests that talk to it over HTTP. Targets that
// include it link core_testing and platform_testing.
#include <chrono>
#include <cstdint>
#include <thread>

#include "cmd/core/testing/core_child.h"
#include "platform/testing/http_client.h"

namespace core::testing {

// Whether a started core answers GET /info on `port`; false when it exited or 20 s passed.
inline bool WaitServing(Child& core, int port) {
  using namespace std::chrono_literals;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    if (!core.Running()) return false;
    platform::testing::Client client(static_cast<std::uint16_t>(port), 2s);
    if (client.Connected() && client.Do("GET", "/info").status == 200) return true;
  }
  return false;
}

}  // namespace core::testing
