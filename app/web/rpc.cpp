#include "app/web/rpc.h"

#include <chrono>
#include <ctime>

namespace web {

using platform::grpcweb::ServerContext;
using platform::grpcweb::ServerWriter;
using platform::grpcweb::Status;

Status PelvoRPC::SubscribeTick(ServerContext& ctx, const EmptyRequest&,
                               ServerWriter<Tick>& stream) {
  using Clock = std::chrono::steady_clock;
  // A fixed cadence from the start of the call, so ticks do not drift by the time a send takes.
  Clock::time_point next = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now < next) {
      if (ctx.WaitFor(next - now)) return Status{};
      continue;
    }
    if (ctx.IsCancelled()) return Status{};
    Tick tick;
    tick.set_timestamp(static_cast<int64_t>(std::time(nullptr)));
    (void)stream.Write(tick);  // a lost tick is no reason to stop: the context says when
    next += std::chrono::seconds(1);
    // After a long stall, start again from now rather than sending a burst of late ticks.
    if (next < Clock::now()) next = Clock::now() + std::chrono::seconds(1);
  }
}

const google::protobuf::ServiceDescriptor* ServiceDescriptor() {
  return EmptyRequest::descriptor()->file()->FindServiceByName("Service");
}

Error Register(PelvoRPC& rpc, platform::grpcweb::Service& service) {
  service.AddServerStreaming<EmptyRequest, Tick>(
      "SubscribeTick",
      [&rpc](ServerContext& ctx, const EmptyRequest& request, ServerWriter<Tick>& stream) {
        return rpc.SubscribeTick(ctx, request, stream);
      });
  return service.Finish();
}

}  // namespace web
