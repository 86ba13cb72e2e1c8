#include "app/web/rpc.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/text_format.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "app/util/util.h"
#include "platform/chan.h"
#include "platform/log.h"

namespace web {

using platform::grpcweb::ServerContext;
using platform::grpcweb::ServerWriter;
using platform::grpcweb::Status;

namespace {

constexpr auto kIncludeReportEvery = std::chrono::milliseconds(50);

task::Options optionsOf(const CompressOptions& options) {
  return std::make_shared<const CompressOptions>(options);
}

std::vector<uint64_t> idsOf(const google::protobuf::RepeatedField<uint64_t>& ids) {
  return {ids.begin(), ids.end()};
}

std::pair<SuccessResponse, Status> success() {
  SuccessResponse response;
  response.set_success(true);
  return {response, Status{}};
}

// The image files one Include call has found so far; read by its reporter and the handler.
struct IncludeProgress {
  // Guards the fields below; taken alone, never across a send.
  std::mutex mutex;
  std::condition_variable_any stopped;  // for the reporter's stop-aware wait
  std::string sampleName;
  uint64_t included = 0;
};

}  // namespace

void CompressProgressSlot::Subscribe(Stream* stream, std::stop_source replaced) {
  std::stop_source previous;
  {
    platform::MutexLock lock(mutex_);
    stream_ = stream;
    previous = std::exchange(replaced_, std::move(replaced));
  }
  // Outside the lock: the stop wakes the replaced call, which then leaves the slot.
  previous.request_stop();
}

void CompressProgressSlot::Unsubscribe(Stream* stream) {
  platform::MutexLock lock(mutex_);
  if (stream_ != stream) return;
  stream_ = nullptr;
  replaced_ = std::stop_source(std::nostopstate);
}

void CompressProgressSlot::Send(const CompressProgressResponse& event) {
  platform::MutexLock lock(mutex_);
  if (stream_ != nullptr) (void)stream_->Write(event);  // a lost event is not retried
}

PelvoRPC::PelvoRPC(task::taskManager& manager, std::function<task::Dirs()> dirs)
    : manager_(manager), dirs_(std::move(dirs)) {
  // The callbacks own the slot, not this object: the manager's workers may still report after
  // the service object is gone.
  std::shared_ptr<CompressProgressSlot> slot = progress_;
  manager_.OnCompressStart = [slot](const task::taskManager::Image& image) {
    CompressProgressResponse event;
    event.set_id(image->ID);
    event.set_status(CompressProgressResponse::START);
    slot->Send(event);
  };
  manager_.OnCompressSuccess = [slot](const task::taskManager::Image& image) {
    CompressProgressResponse event;
    event.set_id(image->ID);
    event.set_status(CompressProgressResponse::SUCCESS);
    const task::TaskImageSnapshot fields = image->Snapshot();
    event.set_compressed_size(fields.CompressedSize);
    if (fields.Ssim) event.set_ssim(*fields.Ssim);  // absent when not measured
    slot->Send(event);
  };
  manager_.OnCompressFailed = [slot](const task::taskManager::Image& image, const Error& err) {
    CompressProgressResponse event;
    event.set_id(image->ID);
    event.set_status(CompressProgressResponse::FAILED);
    // Encoders' texts may carry any bytes; a protobuf string must be UTF-8.
    event.set_error(util::MakeUtf8Valid(err.Text()));
    slot->Send(event);
  };
}

std::pair<SuccessResponse, Status> PelvoRPC::Compress(ServerContext&,
                                                      const CompressRequest& request) {
  CompressRequest withOptions = request;
  (void)withOptions.mutable_options();  // absent options are empty options
  platform::log::PrintLine("Compress " + OneLineText(withOptions));
  manager_.Compress(idsOf(withOptions.ids()), optionsOf(withOptions.options()));
  return success();
}

std::pair<SuccessResponse, Status> PelvoRPC::Restore(ServerContext&, const IdsRequest& request) {
  platform::log::PrintLine("Restore " + OneLineText(request));
  // The manager has logged which original could not be put back, and why.
  if (manager_.Restore(idsOf(request.ids()))) return {SuccessResponse(), Status{}};
  return success();
}

std::pair<SuccessResponse, Status> PelvoRPC::Remove(ServerContext&, const IdsRequest& request) {
  platform::log::PrintLine("Remove " + OneLineText(request));
  manager_.Remove(idsOf(request.ids()));
  return success();
}

std::pair<CompressSyncResponse, Status> PelvoRPC::CompressSync(ServerContext&,
                                                               const CompressSyncRequest& request) {
  const task::Options options = optionsOf(request.options());
  CompressSyncResponse response;
  // The file it would write may be a registered image's: that one is never replaced.
  const std::string output = task::CompressSyncOutputPath(request.path(), options);
  if (Error err = manager_.CheckForeignOutput(request.path(), output)) {
    return {response, Status{platform::grpcweb::kCodeUnknown, util::EscapeInvalidUtf8(err.Text())}};
  }
  // Asked again right before the result moves: an Include meanwhile may have registered it.
  task::CompressSyncResult result =
      task::CompressSync(dirs_(), request.path(), options, manager_.GuardFor(0));
  if (result.err) {
    // File-system errors name paths; bad bytes are shown escaped rather than lost.
    return {response,
            Status{platform::grpcweb::kCodeUnknown, util::EscapeInvalidUtf8(result.err.Text())}};
  }
  response.set_status(CompressSyncResponse::SUCCESS);
  response.set_compressed_size(result.compressedSize);
  // Valid UTF-8: made of the request's own strings (output_dir and the base name of path).
  response.set_compressed_path(result.outputPath);
  response.set_type(result.format);
  return {response, Status{}};
}

Status PelvoRPC::Include(ServerContext&, const IncludeRequest& request,
                         ServerWriter<IncludeProgressResponse>& stream) {
  IncludeProgress progress;
  std::jthread reporter([&progress, &stream](std::stop_token stop) {
    for (;;) {
      IncludeProgressResponse message;
      {
        std::unique_lock lock(progress.mutex);
        // Woken early only to stop.
        progress.stopped.wait_for(lock, stop, kIncludeReportEvery, [] { return false; });
        if (stop.stop_requested()) return;
        message.set_included(progress.included);
        message.set_sample_name(progress.sampleName);
      }
      (void)stream.Write(message);  // a client that left only misses the message
    }
  });

  // Called outside the manager's locks, a batch of names at a time: the stream shows only how
  // many were found and the latest.
  auto onFound = [&progress](const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::scoped_lock lock(progress.mutex);
    progress.included += names.size();
    progress.sampleName = names.back();
  };
  std::vector<task::taskManager::Image> images =
      manager_.Include(onFound, {request.paths().begin(), request.paths().end()});

  // A message per image: from one arena, freed at once, rather than two allocations each.
  google::protobuf::Arena arena;
  auto& final = *google::protobuf::Arena::CreateMessage<IncludeProgressResponse>(&arena);
  final.mutable_images()->Reserve(static_cast<int>(images.size()));
  for (const task::taskManager::Image& image : images) {
    TaskImageInfo* info = final.add_images();
    info->set_id(image->ID);
    info->set_path(image->Path);
    info->set_original_size(image->OriginalSize);
    task::TaskImageSnapshot fields = image->Snapshot();
    if (fields.IsCompressed) info->set_compressed_size(fields.CompressedSize);
  }

  // No progress message may follow the final one.
  reporter.request_stop();
  reporter.join();
  final.set_included(images.size());  // the count registered, where progress counts those found
  final.set_sample_name(progress.sampleName);
  final.set_done(true);
  (void)stream.Write(final);
  return Status{};
}

Status PelvoRPC::CompressProgress(ServerContext& ctx, const EmptyRequest&,
                                  ServerWriter<CompressProgressResponse>& stream) {
  // Stopped when the call ends or a newer subscriber replaces this one.
  std::stop_source over;
  std::stop_callback onCallEnd(ctx.StopToken(), [over]() mutable { over.request_stop(); });
  // Leaves the slot on every way out, a throwing wait included: events must never reach a stream
  // whose call has ended.
  struct Subscription {
    CompressProgressSlot& slot;
    CompressProgressSlot::Stream* stream;
    ~Subscription() { slot.Unsubscribe(stream); }
  } subscription{*progress_, &stream};
  progress_->Subscribe(&stream, over);
  // Subscribed first, so a client that sees the header and then starts a compression hears it.
  (void)stream.SendHeaders();  // a client that left is seen by the context
  std::mutex waitMutex;        // guards nothing: the wait is for the stop alone
  std::unique_lock lock(waitMutex);
  std::condition_variable_any untilOver;
  untilOver.wait(lock, over.get_token(), [] { return false; });
  return Status{};
}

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

std::string OneLineText(const google::protobuf::Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  printer.PrintToString(message, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

Error Register(PelvoRPC& rpc, platform::grpcweb::Service& service) {
  using platform::grpcweb::ServerContext;
  service.AddUnary<CompressRequest, SuccessResponse>(
      "Compress", [&rpc](ServerContext& ctx, const CompressRequest& request) {
        return rpc.Compress(ctx, request);
      });
  service.AddUnary<IdsRequest, SuccessResponse>(
      "Restore",
      [&rpc](ServerContext& ctx, const IdsRequest& request) { return rpc.Restore(ctx, request); });
  service.AddUnary<IdsRequest, SuccessResponse>(
      "Remove",
      [&rpc](ServerContext& ctx, const IdsRequest& request) { return rpc.Remove(ctx, request); });
  service.AddUnary<CompressSyncRequest, CompressSyncResponse>(
      "CompressSync", [&rpc](ServerContext& ctx, const CompressSyncRequest& request) {
        return rpc.CompressSync(ctx, request);
      });
  service.AddServerStreaming<IncludeRequest, IncludeProgressResponse>(
      "Include", [&rpc](ServerContext& ctx, const IncludeRequest& request,
                        ServerWriter<IncludeProgressResponse>& stream) {
        return rpc.Include(ctx, request, stream);
      });
  service.AddServerStreaming<EmptyRequest, CompressProgressResponse>(
      "CompressProgress", [&rpc](ServerContext& ctx, const EmptyRequest& request,
                                 ServerWriter<CompressProgressResponse>& stream) {
        return rpc.CompressProgress(ctx, request, stream);
      });
  service.AddServerStreaming<EmptyRequest, Tick>(
      "SubscribeTick",
      [&rpc](ServerContext& ctx, const EmptyRequest& request, ServerWriter<Tick>& stream) {
        return rpc.SubscribeTick(ctx, request, stream);
      });
  return service.Finish();
}

}  // namespace web
