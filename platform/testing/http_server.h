#pragma once
#include <cstdint>
#include <thread>

#include "platform/http/server.h"

namespace platform::testing {

// A server on a free loopback port, serving on a thread of its own until it is destroyed. Throws
// std::runtime_error when it cannot listen.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const { return server_.Port(); }

 private:
  http::Server server_;
  std::thread serving_;
};

}  // namespace platform::testing
