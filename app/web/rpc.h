#pragma once
#include "app/web/rpcpb/rpc.pb.h"
#include "platform/errors.h"
#include "platform/grpcweb/service.h"

namespace web {

// The implementation of the RPC service. It holds no state of its own; one instance serves every
// call, on any number of threads at once.
class PelvoRPC {
 public:
  // Sends the wall-clock time in whole seconds about once a second, the first about a second
  // after the call began, until the call ends; then ends with OK. A failed send is not an end:
  // only the call's context decides.
  platform::grpcweb::Status SubscribeTick(platform::grpcweb::ServerContext& ctx,
                                          const EmptyRequest& request,
                                          platform::grpcweb::ServerWriter<Tick>& stream);
};

// The descriptor of `Service` in rpc.proto.
const google::protobuf::ServiceDescriptor* ServiceDescriptor();

// Registers the handlers of `rpc` with `service` (built on ServiceDescriptor()) and finishes its
// registration. Methods without a handler answer as unknown methods. `rpc` must outlive `service`.
Error Register(PelvoRPC& rpc, platform::grpcweb::Service& service);

}  // namespace web
