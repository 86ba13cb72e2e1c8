/*
 * Runs an http::Server on a loopback port the system picks, serving on a thread until Close ends
 * it and the destructor joins that thread.
 */
#include "platform/testing/http_server.h"

#include <stdexcept>
#include <utility>

namespace platform::testing {

TestServer::TestServer(http::Handler handler, http::ServerOptions options)
    : server_(std::move(handler), options) {
  // Port 0 lets the system choose a free port.
  if (Error err = server_.Listen("127.0.0.1:0")) throw std::runtime_error(err.Text());
  serving_ = std::thread([this] { (void)server_.Serve(); });
}

TestServer::~TestServer() {
  server_.Close();
  serving_.join();
}

}  // namespace platform::testing
