#include "platform/grpcweb/dispatch.h"

namespace platform::grpcweb {

void Dispatcher::operator()(http::Exchange& ex) const {
  if (IsGrpcWebRequest(ex.Method(), ex.Header("Content-Type"))) {
    // Added, not set: values a caller put there already stay.
    ex.AddHeader("Access-Control-Allow-Origin", "*");
    ex.AddHeader("Access-Control-Allow-Headers", "*");
    service_.Handle(ex);
    return;
  }
  router_.Serve(ex);
}

}  // namespace platform::grpcweb
