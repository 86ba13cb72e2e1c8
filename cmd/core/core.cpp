/*
 * Builds the request-answering front and serves it over HTTP. New constructs a front and then
 * registers the RPC handlers with its service; startServer hands the finished front to
 * ListenAndServe, which calls Dispatch for each request.
 */
#include "cmd/core/core.h"

#include <utility>

#include "app/web/routes.h"

namespace core {

// Members initialize in declaration order, so service_ and router_ exist before dispatcher_ takes
// references to them.
Front::Front(task::taskManager& manager, task::Dirs dirs)
    : rpc_(manager, [dirs = std::move(dirs)] { return dirs; }),
      service_(web::ServiceDescriptor()),
      router_(web::Router(manager)),
      dispatcher_(service_, *router_) {}

std::pair<std::unique_ptr<Front>, Error> Front::New(task::taskManager& manager, task::Dirs dirs) {
  std::unique_ptr<Front> front(new Front(manager, std::move(dirs)));
  // On a registration failure the partly built front is destroyed here and nullptr is returned
  // with the error.
  if (Error err = web::Register(front->rpc_, front->service_)) return {nullptr, err};
  return {std::move(front), Error()};
}

Error startServer(const std::string& address, task::taskManager& manager, task::Dirs dirs) {
  auto [front, err] = Front::New(manager, std::move(dirs));
  if (err) return err;
  // Never deleted, so the pointer the lambda captures stays valid on every connection thread.
  const Front* handler = front.release();  // serves until the process ends
  return platform::http::ListenAndServe(
      address, [handler](platform::http::Exchange& ex) { handler->Dispatch(ex); });
}

}  // namespace core
