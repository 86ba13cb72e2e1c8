#pragma once
#include "platform/grpcweb/service.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace platform::grpcweb {

// The front of a server that carries gRPC-Web calls and plain HTTP routes on one listener. A
// request that IsGrpcWebRequest recognises gets the two CORS headers a browser page needs and goes
// to the service; every other request goes to the router untouched. The service and the router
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

}  // namespace platform::grpcweb
