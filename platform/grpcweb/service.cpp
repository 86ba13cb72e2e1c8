#include "platform/grpcweb/service.h"

#include <array>
#include <exception>

#include "platform/grpcweb/codec.h"
#include "platform/http/server.h"
#include "platform/text.h"

namespace platform::grpcweb {

namespace {

constexpr std::string_view kGrpcWebType = "application/grpc-web";
constexpr std::string_view kGrpcWebTextType = "application/grpc-web-text";
constexpr std::string_view kGrpcType = "application/grpc";

// Deadlines further out than this count as none: adding them to the clock could overflow.
constexpr auto kLongestDeadline = std::chrono::hours(24 * 365 * 100);

// The content type the call would carry as plain gRPC: the first web type replaced.
std::string plainGrpcContentType(std::string_view contentType, bool text) {
  const std::string_view webType = text ? kGrpcWebTextType : kGrpcWebType;
  std::string rewritten(contentType);
  if (const size_t at = rewritten.find(webType); at != std::string::npos)
    rewritten.replace(at, webType.size(), kGrpcType);
  return rewritten;
}

// "application/grpc", optionally followed by "+subtype" or ";parameters".
bool isGrpcContentType(std::string_view contentType) {
  if (!contentType.starts_with(kGrpcType)) return false;
  if (contentType.size() == kGrpcType.size()) return true;
  const char next = contentType[kGrpcType.size()];
  return next == '+' || next == ';';
}

// The response side of one call. Every write is one flush: one HTTP chunk, and in the text
// variant one padded base64 segment. Thread-safe; writes end once close() was called.
class Call {
 public:
  Call(http::Exchange& exchange, std::string contentType, bool text)
      : exchange_(exchange), contentType_(std::move(contentType)), text_(text) {}

  bool writeMessage(const google::protobuf::Message& message) EXCLUDES(mutex_) {
    std::string payload;
    if (!message.SerializeToString(&payload)) return false;
    MutexLock lock(mutex_);
    if (closed_) return false;
    return write(EncodeDataFrame(payload));
  }

  // Sends the response header unless it went out already; false once the call is over.
  bool sendHeaders() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (closed_) return false;
    return begin(200);
  }

  // Ends the call with its trailer; later writes are refused.
  void finish(const Status& status) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    closed_ = true;
    (void)write(
        EncodeTrailerFrame(status.code, status.message));  // a departed client hears nothing
  }

  // A fault found before the call reached a handler: a short text answer with HTTP `status`,
  // followed by an empty trailer frame so that gRPC-Web clients still find the end of the body.
  void fail(unsigned status, std::string_view message) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    closed_ = true;
    exchange_.SetHeader("Content-Type", "text/plain; charset=utf-8");
    exchange_.SetHeader("X-Content-Type-Options", "nosniff");
    if (!begin(status)) return;
    std::string body(message);
    body.append("\n").append(EncodeFrame(kFlagTrailer, ""));
    (void)exchange_.Write(text_ ? Base64Encode(body) : body);
  }

 private:
  bool begin(unsigned status) REQUIRES(mutex_) {
    if (exchange_.Begun()) return true;
    if (exchange_.ResponseHeader("Content-Type").empty())
      exchange_.SetHeader("Content-Type", contentType_);
    exchange_.AddHeader("Vary", "Origin");
    std::string exposed;
    for (std::string_view name : {"Access-Control-Allow-Headers", "Access-Control-Allow-Origin",
                                  "Content-Type", "Vary", "X-Content-Type-Options"}) {
      if (!exchange_.ResponseHeader(name).empty()) exposed.append(name).append(", ");
    }
    exposed.append("grpc-status, grpc-message");
    exchange_.SetHeader("Access-Control-Expose-Headers", exposed);
    return exchange_.BeginStream(status);
  }

  bool write(const std::string& frame) REQUIRES(mutex_) {
    if (!begin(200)) return false;
    return exchange_.Write(text_ ? Base64Encode(frame) : frame);
  }

  http::Exchange& exchange_;
  const std::string contentType_;
  const bool text_;
  Mutex mutex_;  // guards closed_ and every write to the exchange; taken alone
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace

// ---- ServerContext

ServerContext::ServerContext(http::Exchange* exchange, std::optional<Clock::time_point> deadline)
    : exchange_(exchange), deadline_(deadline) {}

ServerContext::~ServerContext() {
  // Before any member goes: the deadline's callback may be running on the watch's thread.
  if (deadlineWatchId_ != 0) deadlineWatch_->Unwatch(deadlineWatchId_);
}

ServerContext::Cause ServerContext::end(Cause cause) const {
  Cause recorded;
  {
    MutexLock lock(mutex_);
    if (cause_ == Cause::kNone) cause_ = cause;
    recorded = cause_;
  }
  // Outside the lock: stop callbacks run here and may ask this context again.
  if (recorded != Cause::kNone) stop_.request_stop();
  return recorded;
}

ServerContext::Cause ServerContext::observe() const {
  if (deadline_ && Clock::now() >= *deadline_) return end(Cause::kDeadline);
  if (exchange_ && exchange_->IsClientGone()) return end(Cause::kCanceled);
  return end(Cause::kNone);
}

void ServerContext::startWatch() const {
  std::call_once(watchOnce_, [this] {
    if (exchange_) {
      clientGoneCallback_ = std::make_unique<std::stop_callback<std::function<void()>>>(
          exchange_->ClientGone(), std::function<void()>([this] { end(Cause::kCanceled); }));
    }
    if (deadline_) {
      http::DepartureWatch* watch = exchange_ ? exchange_->Departures() : nullptr;
      deadlineWatch_ = watch ? watch : &http::ProcessDepartureWatch();
      // Without a watch to spare, WaitFor and IsCancelled still see the deadline themselves.
      deadlineWatchId_ = deadlineWatch_->WakeAt(*deadline_, [this] { end(Cause::kDeadline); });
    }
  });
}

bool ServerContext::IsCancelled() const { return observe() != Cause::kNone; }

bool ServerContext::WaitFor(std::chrono::nanoseconds timeout) const {
  if (IsCancelled()) return true;
  startWatch();
  auto until = Clock::now() + std::min<std::chrono::nanoseconds>(timeout, kLongestDeadline);
  if (deadline_ && *deadline_ < until) until = *deadline_;
  std::mutex m;
  std::unique_lock lock(m);
  std::condition_variable_any cv;
  cv.wait_until(lock, stop_.get_token(), until, [] { return false; });
  return IsCancelled();
}

std::stop_token ServerContext::StopToken() const {
  startWatch();
  (void)observe();  // a call already over hands out a stopped token
  return stop_.get_token();
}

Status ServerContext::Err() const {
  switch (observe()) {
    case Cause::kDeadline:
      return {kCodeDeadlineExceeded, "context deadline exceeded"};
    case Cause::kCanceled:
      return {kCodeCancelled, "context canceled"};
    case Cause::kNone:
      break;
  }
  return {};
}

void ServerContext::Cancel() { (void)end(Cause::kCanceled); }

// ---- Service

Service::Service(const google::protobuf::ServiceDescriptor* descriptor) : descriptor_(descriptor) {}

void Service::add(const std::string& name, Method method) {
  if (!methods_.emplace(name, std::move(method)).second && !registrationErr_) {
    registrationErr_ = Error::New("method " + name + " registered twice");
  }
}

Error Service::Finish() {
  if (registrationErr_) return registrationErr_;
  if (descriptor_ == nullptr) return Error::New("no service descriptor");
  const std::string& service = descriptor_->full_name();
  for (const auto& [name, m] : methods_) {
    const google::protobuf::MethodDescriptor* want = descriptor_->FindMethodByName(name);
    if (want == nullptr) return Error::New("method " + name + " is not part of service " + service);
    if (want->input_type() != m.requestType) {
      return Error::New("method " + service + "." + name + " takes " +
                        want->input_type()->full_name() + ", handler takes " +
                        m.requestType->full_name());
    }
    if (want->output_type() != m.responseType) {
      return Error::New("method " + service + "." + name + " returns " +
                        want->output_type()->full_name() + ", handler returns " +
                        m.responseType->full_name());
    }
    if (want->client_streaming() || want->server_streaming() != m.serverStreaming) {
      return Error::New("method " + service + "." + name + " is " +
                        (want->client_streaming()   ? "client-streaming"
                         : want->server_streaming() ? "server-streaming"
                                                    : "unary") +
                        ", handler is " + (m.serverStreaming ? "server-streaming" : "unary"));
    }
  }
  return Error();
}

bool IsGrpcWebRequest(std::string_view method, std::string_view contentType) {
  return method == "POST" && contentType.starts_with(kGrpcWebType);
}

void Service::Handle(http::Exchange& exchange) const {
  const std::string contentType(exchange.Header("Content-Type"));
  const bool text = contentType.starts_with(kGrpcWebTextType);
  Call call(exchange, contentType, text);

  // Transport-level checks come first and are answered outside the gRPC layer.
  if (const std::string plain = plainGrpcContentType(contentType, text);
      !isGrpcContentType(plain)) {
    call.fail(415, "invalid gRPC request content-type " + Quote(plain));
    return;
  }
  std::optional<ServerContext::Clock::time_point> deadline;
  if (const std::string_view timeoutText = exchange.Header("grpc-timeout"); !timeoutText.empty()) {
    auto [timeout, err] = ParseTimeout(timeoutText);
    if (err) {
      call.fail(400, "malformed grpc-timeout: " + err.Text());
      return;
    }
    if (timeout < kLongestDeadline) deadline = ServerContext::Clock::now() + timeout;
  }

  // Path: one leading '/' dropped, then split at the last '/' into service and method.
  // Method names are matched on the decoded path, as clients may escape any character. A bad
  // escape is kept as sent: the lookup then fails with the gRPC status clients expect, where an
  // HTTP 400 would leave them without one.
  const std::string path = *PercentDecode(exchange.Path(), BadEscape::kKeep);
  std::string_view name = path;
  if (name.starts_with('/')) name.remove_prefix(1);
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    call.finish({kCodeUnimplemented, "malformed method name: " + Quote(path)});
    return;
  }
  const std::string_view serviceName = name.substr(0, slash);
  const std::string_view methodName = name.substr(slash + 1);
  if (descriptor_ == nullptr || serviceName != descriptor_->full_name()) {
    call.finish({kCodeUnimplemented, "unknown service " + std::string(serviceName)});
    return;
  }
  const auto found = methods_.find(methodName);
  if (found == methods_.end() ||
      descriptor_->FindMethodByName(std::string(methodName)) == nullptr) {
    call.finish({kCodeUnimplemented, "unknown method " + std::string(methodName) + " for service " +
                                         std::string(serviceName)});
    return;
  }
  const Method& method = found->second;
  if (const std::string_view encoding = exchange.Header("grpc-encoding");
      !encoding.empty() && encoding != "identity") {
    call.finish({kCodeUnimplemented,
                 "grpc: Decompressor is not installed for grpc-encoding " + Quote(encoding)});
    return;
  }

  // Exactly one request frame; what follows it is left for the server to drain.
  const ByteSource body = [&exchange](std::span<uint8_t> dst) {
    return exchange.Read(reinterpret_cast<char*>(dst.data()), dst.size());
  };
  std::optional<Base64Source> decoded;
  ByteSource source = body;
  if (text) {
    decoded.emplace(body);
    source = [&decoded](std::span<uint8_t> dst) { return decoded->Read(dst); };
  }
  ReadFrameResult frame = ReadFrame(source);
  switch (frame.status) {
    case FrameStatus::kFrame:
      break;
    case FrameStatus::kEmpty:
      call.finish({kCodeUnknown, "EOF"});
      return;
    case FrameStatus::kTruncated:
      call.finish({method.serverStreaming ? kCodeInternal : kCodeUnknown, "unexpected EOF"});
      return;
    case FrameStatus::kTooLarge:
      call.finish({kCodeResourceExhausted, "grpc: received message larger than max (" +
                                               std::to_string(frame.header.length) + " vs. " +
                                               std::to_string(kMaxReceiveMessageSize) + ")"});
      return;
    case FrameStatus::kSourceError:
      if (frame.err == ErrCorruptBase64) {
        call.finish(
            {kCodeInternal, "grpc: malformed base64 request body: " + decoded->CorruptText()});
      } else {
        call.finish({kCodeInternal, "grpc: error reading request: " + frame.err.Text()});
      }
      return;
  }
  if (frame.header.flags == kFlagCompressed) {
    call.finish({kCodeInternal, "grpc: compressed flag set with identity or empty encoding"});
    return;
  }
  if (frame.header.flags != 0) {
    call.finish({kCodeInternal,
                 "grpc: received unexpected payload format " + std::to_string(frame.header.flags)});
    return;
  }
  std::unique_ptr<google::protobuf::Message> request = method.newRequest();
  if (!request->ParseFromString(frame.payload)) {
    const std::string detail = "proto: cannot parse invalid wire-format data";
    call.finish({kCodeInternal, method.serverStreaming
                                    ? "grpc: failed to unmarshal the received message: " + detail
                                    : "grpc: error unmarshalling request: " + detail});
    return;
  }
  // A held call must not keep its request twice: the payload goes now, and fields this side does
  // not know (kept by the parser as raw bytes) are never read.
  std::string().swap(frame.payload);
  request->DiscardUnknownFields();

  ServerContext context(&exchange, deadline);
  const Sinks send{
      [&call](const google::protobuf::Message& message) { return call.writeMessage(message); },
      [&call] { return call.sendHeaders(); }};
  Status status;
  try {
    status = method.invoke(context, *request, send);
  } catch (const std::exception& e) {
    status = {kCodeUnknown, e.what()};
  } catch (...) {
    status = {kCodeUnknown, "unknown exception"};
  }
  call.finish(status);
}

}  // namespace platform::grpcweb
