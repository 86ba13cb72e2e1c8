#pragma once
// One gRPC-Web service served over the HTTP/1.1 server: handlers registered by method name with
// their message types, checked against the service's descriptor, and the handling of one call
// (path, variant, request frame, deadline, response frames, trailer).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "platform/errors.h"
#include "platform/thread_annotations.h"

namespace platform::http {
class DepartureWatch;
class Exchange;
}  // namespace platform::http

namespace platform::grpcweb {

// Status codes of a call.
inline constexpr int kCodeOk = 0;
inline constexpr int kCodeCancelled = 1;
inline constexpr int kCodeUnknown = 2;
inline constexpr int kCodeInvalidArgument = 3;
inline constexpr int kCodeDeadlineExceeded = 4;
inline constexpr int kCodeNotFound = 5;
inline constexpr int kCodeAlreadyExists = 6;
inline constexpr int kCodePermissionDenied = 7;
inline constexpr int kCodeResourceExhausted = 8;
inline constexpr int kCodeFailedPrecondition = 9;
inline constexpr int kCodeAborted = 10;
inline constexpr int kCodeOutOfRange = 11;
inline constexpr int kCodeUnimplemented = 12;
inline constexpr int kCodeInternal = 13;
inline constexpr int kCodeUnavailable = 14;
inline constexpr int kCodeDataLoss = 15;
inline constexpr int kCodeUnauthenticated = 16;

// The outcome of a call, sent to the client in the trailer.
struct Status {
  int code = kCodeOk;
  std::string message;
  bool Ok() const { return code == kCodeOk; }
  friend bool operator==(const Status&, const Status&) = default;
};

// The per-call context a handler sees. The call is over ("cancelled") once its client has left
// or its deadline (from the request's grpc-timeout) has passed; the handler should then return
// soon, and what it writes no longer reaches anyone. The deadline is kept by the server's one
// departure watch (ProcessDepartureWatch for a context without a server): a call with a
// deadline costs no thread of its own.
//
// All methods may be called from any thread while the handler runs.
class ServerContext {
 public:
  using Clock = std::chrono::steady_clock;

  // A context with no client: ends only by Cancel() or the deadline. For calling handlers
  // directly, e.g. in tests.
  explicit ServerContext(std::optional<Clock::time_point> deadline = std::nullopt)
      : ServerContext(nullptr, deadline) {}
  // The context of a call arriving on `exchange`, which must outlive the context.
  ServerContext(http::Exchange* exchange, std::optional<Clock::time_point> deadline);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  bool IsCancelled() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Blocks until the client leaves, the deadline passes or `timeout` elapses, whichever comes
  // first; returns IsCancelled().
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // A token stopped when the call ends, for std::condition_variable_any waits and
  // std::stop_callback. The first call (or WaitFor) puts the client and the deadline under watch.
  std::stop_token StopToken() const;
  // The status a handler returns when it stops because the call ended: DEADLINE_EXCEEDED
  // "context deadline exceeded" or CANCELLED "context canceled" (by the first cause seen);
  // OK while the call is live.
  Status Err() const;
  // Ends the call as if its client had left.
  void Cancel();

 private:
  enum class Cause { kNone, kCanceled, kDeadline };
  // Checks the deadline and the client, then end() with what was found.
  Cause observe() const;
  // Records `cause` unless one is recorded already, and stops the token once the call is over;
  // returns the recorded cause.
  Cause end(Cause cause) const EXCLUDES(mutex_);
  void startWatch() const;

  http::Exchange* exchange_;
  std::optional<Clock::time_point> deadline_;
  mutable Mutex mutex_;  // guards cause_ only; taken alone, never across a stop request
  mutable Cause cause_ GUARDED_BY(mutex_) = Cause::kNone;
  mutable std::stop_source stop_;
  // The three below are set once under watchOnce_, then read only by the destructor.
  mutable std::once_flag watchOnce_;
  // Declared after stop_ so that it ends before the source it stops.
  mutable std::unique_ptr<std::stop_callback<std::function<void()>>> clientGoneCallback_;
  mutable http::DepartureWatch* deadlineWatch_ = nullptr;
  mutable std::uint64_t deadlineWatchId_ = 0;  // 0: the deadline is not under watch
};

// The sending side of a server-streaming call. Each Write sends one message as one frame and
// flushes it to the client at once. Write returns false once the client is gone or the handler
// has returned. Writes may come from any thread while the handler runs; they are serialised.
// The writer itself lives until the handler returns: nothing may keep it beyond.
template <class T>
class ServerWriter {
 public:
  // A writer whose messages go to `sink` and whose header goes out through `sendHeaders` (the
  // call layer's, or a test's own collectors; without one, there is no header to send).
  explicit ServerWriter(std::function<bool(const T&)> sink,
                        std::function<bool()> sendHeaders = nullptr)
      : sink_(std::move(sink)), sendHeaders_(std::move(sendHeaders)) {}
  bool Write(const T& message) { return sink_(message); }
  // Sends the response header now, without a message, so the client sees its call answered
  // before the first message (a stream that may wait long for it). Later writes add to the same
  // response; sending twice sends once. False when the client is gone or the call is over.
  bool SendHeaders() { return sendHeaders_ ? sendHeaders_() : true; }

 private:
  std::function<bool(const T&)> sink_;
  std::function<bool()> sendHeaders_;
};

// A set of handlers for one service. Registration happens at start-up on one thread; Finish
// checks it; afterwards Handle may run on any number of threads at once.
class Service {
 public:
  // `descriptor` describes the service; its full name is the first segment of every call path.
  explicit Service(const google::protobuf::ServiceDescriptor* descriptor);

  // Unary method: `handler(ServerContext&, const Request&)` returns std::pair<Response, Status>;
  // the response is sent only with an OK status.
  template <class Request, class Response, class Handler>
  void AddUnary(const std::string& method, Handler handler);
  // Server-streaming method: `handler(ServerContext&, const Request&, ServerWriter<Response>&)`
  // returns the final Status.
  template <class Request, class Response, class Handler>
  void AddServerStreaming(const std::string& method, Handler handler);

  // Ends registration. Fails when a handler names a method the descriptor lacks, or its request
  // type, response type or streaming kind differ from the descriptor's, or a name was registered
  // twice. Methods of the descriptor with no handler are answered as unknown methods.
  Error Finish();

  // Serves one gRPC-Web call on the exchange's thread; returns when the call is over. Any
  // exception of a handler becomes the status UNKNOWN with its text.
  void Handle(http::Exchange& exchange) const;

 private:
  // Sends one response message; false when it could not be sent.
  using MessageSink = std::function<bool(const google::protobuf::Message&)>;
  // Where a call's response goes: its messages, and its header ahead of any message.
  struct Sinks {
    MessageSink message;
    std::function<bool()> headers;
  };
  struct Method {
    const google::protobuf::Descriptor* requestType = nullptr;
    const google::protobuf::Descriptor* responseType = nullptr;
    bool serverStreaming = false;
    std::function<std::unique_ptr<google::protobuf::Message>()> newRequest;
    // Runs the handler; unary handlers send their response through the sink themselves.
    std::function<Status(ServerContext&, const google::protobuf::Message&, const Sinks&)> invoke;
  };
  void add(const std::string& name, Method method);
  // A method entry with its message types filled in; the caller sets invoke.
  template <class Request, class Response>
  static Method describe(bool serverStreaming);

  const google::protobuf::ServiceDescriptor* descriptor_;
  std::map<std::string, Method, std::less<>> methods_;
  Error registrationErr_;
};

// True for the requests this layer serves: POST with a Content-Type beginning
// "application/grpc-web" (binary, "+proto" and the "-text" variants alike).
bool IsGrpcWebRequest(std::string_view method, std::string_view contentType);

// ---- Template definitions.

template <class Request, class Response>
Service::Method Service::describe(bool serverStreaming) {
  static_assert(std::is_base_of_v<google::protobuf::Message, Request>);
  static_assert(std::is_base_of_v<google::protobuf::Message, Response>);
  Method m;
  m.requestType = Request::descriptor();
  m.responseType = Response::descriptor();
  m.serverStreaming = serverStreaming;
  m.newRequest = [] { return std::make_unique<Request>(); };
  return m;
}

template <class Request, class Response, class Handler>
void Service::AddUnary(const std::string& method, Handler handler) {
  Method m = describe<Request, Response>(false);
  m.invoke = [handler = std::move(handler)](ServerContext& ctx,
                                            const google::protobuf::Message& request,
                                            const Sinks& send) -> Status {
    std::pair<Response, Status> result = handler(ctx, static_cast<const Request&>(request));
    if (result.second.Ok()) send.message(result.first);
    return std::move(result.second);
  };
  add(method, std::move(m));
}

template <class Request, class Response, class Handler>
void Service::AddServerStreaming(const std::string& method, Handler handler) {
  Method m = describe<Request, Response>(true);
  m.invoke = [handler = std::move(handler)](ServerContext& ctx,
                                            const google::protobuf::Message& request,
                                            const Sinks& send) -> Status {
    ServerWriter<Response> writer(
        [&send](const Response& message) { return send.message(message); }, send.headers);
    return handler(ctx, static_cast<const Request&>(request), writer);
  };
  add(method, std::move(m));
}

}  // namespace platform::grpcweb
