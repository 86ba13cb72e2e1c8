#pragma once
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "app/rpcpb/rpc.pb.h"
#include "app/task/task_manager.h"
#include "platform/errors.h"
#include "platform/grpcweb/service.h"
#include "platform/thread_annotations.h"

namespace web {

// The single subscriber of compression events: the stream of the most recent CompressProgress
// call, or none. Events that arrive while it is empty are dropped, never replayed.
class CompressProgressSlot {
 public:
  using Stream = platform::grpcweb::ServerWriter<CompressProgressResponse>;

  // Makes `stream` the subscriber. An earlier one is replaced: it hears nothing more, and its
  // `replaced` source is stopped so that its call can end.
  void Subscribe(Stream* stream, std::stop_source replaced) EXCLUDES(mutex_);
  // Empties the slot if it still holds `stream`; a newer subscription stays.
  void Unsubscribe(Stream* stream) EXCLUDES(mutex_);
  // Sends `event` to the subscriber, if any. A failed send loses that event only.
  void Send(const CompressProgressResponse& event) EXCLUDES(mutex_);

 private:
  // Guards the subscriber and every send on it, so events go out one at a time and never on a
  // stream whose call has ended. Taken alone: the callbacks that send run outside every task
  // lock, and the call layer's own write lock is taken under it, never around it.
  platform::Mutex mutex_;
  Stream* stream_ GUARDED_BY(mutex_) = nullptr;
  std::stop_source replaced_ GUARDED_BY(mutex_) = std::stop_source(std::nostopstate);
};

// The implementation of the RPC service. One instance serves every call, on any number of
// threads at once. Building it installs the three compression callbacks on its task manager,
// which must therefore happen before the server starts; the callbacks keep the subscriber slot
// alive on their own, so the manager may outlive the service object.
class PelvoRPC {
 public:
  // Serves the images of manager, which must outlive it; dirs is asked at each CompressSync.
  PelvoRPC(task::taskManager& manager, std::function<task::Dirs()> dirs);

  // Queue images for compression (every registered one for an empty list) with the request's
  // options and answer at once; results arrive on the CompressProgress stream.
  std::pair<SuccessResponse, platform::grpcweb::Status> Compress(
      platform::grpcweb::ServerContext& ctx, const CompressRequest& request);
  // Undo the compression of the named images / forget them. Unknown ids are skipped.
  std::pair<SuccessResponse, platform::grpcweb::Status> Restore(
      platform::grpcweb::ServerContext& ctx, const IdsRequest& request);
  std::pair<SuccessResponse, platform::grpcweb::Status> Remove(
      platform::grpcweb::ServerContext& ctx, const IdsRequest& request);
  // Compresses one file on this thread; a failure is status UNKNOWN with the error's text.
  std::pair<CompressSyncResponse, platform::grpcweb::Status> CompressSync(
      platform::grpcweb::ServerContext& ctx, const CompressSyncRequest& request);

  // Registers the image files under the request's paths. Every 50 ms it reports how many image
  // files were met so far and the latest name; the final message (done) lists the images newly
  // registered by this call. Registration runs to its end even when the client leaves.
  platform::grpcweb::Status Include(
      platform::grpcweb::ServerContext& ctx, const IncludeRequest& request,
      platform::grpcweb::ServerWriter<IncludeProgressResponse>& stream);
  // Subscribes the call to compression events. The response header goes out at once, so the
  // client knows it is subscribed before any event. Ends with OK when its client leaves or a
  // newer CompressProgress call takes its place.
  platform::grpcweb::Status CompressProgress(
      platform::grpcweb::ServerContext& ctx, const EmptyRequest& request,
      platform::grpcweb::ServerWriter<CompressProgressResponse>& stream);

  // Sends the wall-clock time in whole seconds about once a second, the first about a second
  // after the call began, until the call ends; then ends with OK. A failed send is not an end:
  // only the call's context decides.
  platform::grpcweb::Status SubscribeTick(platform::grpcweb::ServerContext& ctx,
                                          const EmptyRequest& request,
                                          platform::grpcweb::ServerWriter<Tick>& stream);

 private:
  task::taskManager& manager_;
  std::function<task::Dirs()> dirs_;
  std::shared_ptr<CompressProgressSlot> progress_ = std::make_shared<CompressProgressSlot>();
};

// The descriptor of `Service` in rpc.proto.
const google::protobuf::ServiceDescriptor* ServiceDescriptor();

// Registers the handlers of `rpc` with `service` (built on ServiceDescriptor()) and finishes its
// registration. Methods without a handler answer as unknown methods. `rpc` must outlive `service`.
Error Register(PelvoRPC& rpc, platform::grpcweb::Service& service);

// The request as one line of protocol-buffer text, e.g. `ids: 1 options { format: "png" }`.
std::string OneLineText(const google::protobuf::Message& message);

}  // namespace web
