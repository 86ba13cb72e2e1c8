#pragma once
#include <string_view>

#include "platform/grpcweb/service.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace platform::grpcweb {

// The front of a server that carries gRPC-Web calls and plain HTTP routes on one listener. A
// request whose Host is not a loopback name is refused first (403): the service listens on
// loopback only, and a web page whose own name resolves to 127.0.0.1 (DNS rebinding) must not
// reach it through the user's browser. A request that IsGrpcWebRequest recognises then gets the
// two CORS headers a browser page needs and goes to the service; every other request goes to the
// router untouched. The service and the router
// must outlive the dispatcher; it may serve any number of exchanges at once.
class Dispatcher {
 public:
  Dispatcher(const Service& service, const http::Router& router)
      : service_(service), router_(router) {}

  void operator()(http::Exchange& ex) const;

 private:
  const Service& service_;
  const http::Router& router_;
};

// True for "localhost", "127.0.0.1", "[::1]" and every other loopback address, with or without
// a port; false for any other name, an empty one, or a malformed one.
bool IsLoopbackHost(std::string_view host);

}  // namespace platform::grpcweb
