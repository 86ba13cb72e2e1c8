#include "cmd/core/core.h"

#include "app/web/routes.h"

namespace core {

Front::Front()
    : service_(web::ServiceDescriptor()), router_(web::Router()), dispatcher_(service_, *router_) {}

std::pair<std::unique_ptr<Front>, Error> Front::New() {
  std::unique_ptr<Front> front(new Front());
  if (Error err = web::Register(front->rpc_, front->service_)) return {nullptr, err};
  return {std::move(front), Error()};
}

Error startServer(const std::string& address) {
  auto [front, err] = Front::New();
  if (err) return err;
  const Front* handler = front.release();  // serves until the process ends
  return platform::http::ListenAndServe(
      address, [handler](platform::http::Exchange& ex) { handler->Dispatch(ex); });
}

}  // namespace core
