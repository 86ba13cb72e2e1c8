#include "cmd/core/core.h"

#include "app/web/routes.h"

namespace core {

Front::Front() : service_(web::ServiceDescriptor()), router_(web::Router()) {}

std::pair<std::unique_ptr<Front>, Error> Front::New() {
  std::unique_ptr<Front> front(new Front());
  if (Error err = web::Register(front->rpc_, front->service_)) return {nullptr, err};
  return {std::move(front), Error()};
}

void Front::Dispatch(platform::http::Exchange& ex) const {
  if (ex.Method() == "POST" && ex.Header("Content-Type").starts_with("application/grpc-web")) {
    // Added, not set: values already present stay.
    ex.AddHeader("Access-Control-Allow-Origin", "*");
    ex.AddHeader("Access-Control-Allow-Headers", "*");
    service_.Handle(ex);
    return;
  }
  router_->Serve(ex);
}

Error startServer(const std::string& address) {
  auto [front, err] = Front::New();
  if (err) return err;
  const Front* handler = front.release();  // serves until the process ends
  return platform::http::ListenAndServe(
      address, [handler](platform::http::Exchange& ex) { handler->Dispatch(ex); });
}

}  // namespace core
