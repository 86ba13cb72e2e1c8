#pragma once
#include <memory>
#include <string>
#include <utility>

#include "app/task/task.h"
#include "app/task/task_manager.h"
#include "app/web/rpc.h"
#include "platform/errors.h"
#include "platform/grpcweb/dispatch.h"
#include "platform/grpcweb/service.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace core {

// Everything that answers requests: the RPC service behind gRPC-Web and the HTTP router, joined
// by one dispatcher. Built once at start-up (after the router mode is set); Dispatch may then run
// on any number of connection threads at once.
class Front {
 public:
  // Serves the images of manager, which must outlive the front, with the tools and cache of dirs.
  // Fails when the handler registration does not match the service definition.
  static std::pair<std::unique_ptr<Front>, Error> New(task::taskManager& manager, task::Dirs dirs);

  void Dispatch(platform::http::Exchange& ex) const { dispatcher_(ex); }

 private:
  Front(task::taskManager& manager, task::Dirs dirs);

  web::PelvoRPC rpc_;
  platform::grpcweb::Service service_;
  std::unique_ptr<platform::http::Router> router_;
  platform::grpcweb::Dispatcher dispatcher_;  // refers to the two above
};

// Serves the service on `address` ("127.0.0.1:8080") until serving fails; returns that error.
Error startServer(const std::string& address, task::taskManager& manager, task::Dirs dirs);

}  // namespace core
