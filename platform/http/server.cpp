#include "platform/http/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <system_error>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/http_date.h"
#include "platform/log.h"
#include "platform/text.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

const Error& ErrUnexpectedEnd = Error::Constant("unexpected end of request body");
const Error& ErrBodyTooLarge = Error::Constant("http: request body too large");

namespace {

// An unread body up to this size is read and dropped so the connection can carry another request;
// a longer one costs less to abandon with the connection.
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;

std::string_view toStd(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view toBeast(std::string_view s) { return {s.data(), s.size()}; }

// Error texts in the lower-case shape of system-call errors ("address already in use").
std::string systemText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool peerHungUp(int fd, int timeoutMs) {
  pollfd p{fd, POLLRDHUP, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The current time as the Date header carries it.
std::string httpDate() { return FormatHTTPDate(std::time(nullptr)); }

// Answers a request that never reached a handler, then lets the connection close.
void writeConnectionError(tcp::socket& socket, unsigned status, std::string_view text) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " ";
  reply.append(text.substr(4));  // the reason phrase after "NNN "
  reply.append("\r\nDate: ").append(httpDate());
  reply.append(
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  reply.append(std::to_string(text.size())).append("\r\n\r\n").append(text);
  boost::system::error_code ec;
  net::write(socket, net::buffer(reply), ec);  // the client may be gone already: nothing to do
}

// Half-closes, then reads what the client still sends for a short while: closing with unread
// bytes queued makes the kernel reset the connection, which can destroy the answer in flight.
void lingerClose(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char scratch[16 * 1024];
  std::size_t dropped = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (dropped < 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;
    ssize_t n = ::recv(socket.native_handle(), scratch, sizeof scratch, 0);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  socket.close(ec);
}

// True when the last coding of every Transfer-Encoding field, taken together, is chunked: only
// then does the body have an end this server can find. Absent means no such field at all.
bool transferEncodingEndsInChunked(const Exchange::Parser& parser) {
  std::string_view last;
  bool any = false;
  auto range = parser.get().equal_range(bhttp::field::transfer_encoding);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    std::size_t comma = value.rfind(',');
    last = TrimSpace(comma == std::string_view::npos ? value : value.substr(comma + 1));
    any = true;
  }
  return !any || beast::iequals(toBeast(last), "chunked");
}

// Origin form ("/path"), absolute form ("http://host/path") or "*"; anything else is malformed.
bool isValidTarget(std::string_view target) {
  if (target.starts_with('/') || target == "*") return true;
  std::size_t colon = target.find("://");
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = target[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
                               c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// The refusal owed to a request whose header parsed but must not reach a handler; "" for none.
std::string_view refusal(const Exchange::Parser& parser) {
  const auto& request = parser.get();
  if (!transferEncodingEndsInChunked(parser)) return "501 Not Implemented";
  auto hosts = request.equal_range(bhttp::field::host);
  const auto hostCount = std::distance(hosts.first, hosts.second);
  if (hostCount > 1 || (hostCount == 0 && request.version() >= 11)) return "400 Bad Request";
  if (!isValidTarget(toStd(request.target()))) return "400 Bad Request";
  return "";
}

using Clock = std::chrono::steady_clock;

// "10s", "250ms": a limit as the log shows it.
std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// "1024 bytes in 10s": the body rate as the log shows it.
std::string rateText(const ReadLimits& limits) {
  return std::to_string(limits.bodyMinBytes) + " bytes in " + limitText(limits.bodyWindow);
}

// Which limit a read waits under, and so which one cuts the connection when it runs out.
enum class ReadLimit { kNone, kHeader, kRequest, kBodyRate };

struct ReadBudget {
  std::chrono::milliseconds left{};  // zero: no limit
  ReadLimit limit = ReadLimit::kNone;
};

// What is left of `limit` once `spent` has gone against it; at least a millisecond, so that a
// spent limit still cuts rather than turning into none.
ReadBudget budgetLeft(std::chrono::milliseconds limit, Clock::duration spent, ReadLimit which) {
  if (limit <= std::chrono::milliseconds::zero()) return {};
  return {std::max(std::chrono::milliseconds(1),
                   std::chrono::ceil<std::chrono::milliseconds>(limit - spent)),
          which};
}

// The budget that runs out first; the first one on a tie.
ReadBudget nearer(ReadBudget a, ReadBudget b) {
  if (a.limit == ReadLimit::kNone) return b;
  if (b.limit == ReadLimit::kNone) return a;
  return b.left < a.left ? b : a;
}

// The one warning for a connection cut by a read limit.
void logCut(ReadLimit limit, const ReadLimits& limits, std::uint64_t bodyBytes,
            const std::string& remote) {
  switch (limit) {
    case ReadLimit::kHeader:
      log::Warn("http: connection cut: request header too slow",
                {{"limit", limitText(limits.header)}, {"remote", remote}});
      break;
    case ReadLimit::kRequest:
      log::Warn("http: connection cut: whole request too slow",
                {{"limit", limitText(limits.request)}, {"remote", remote}});
      break;
    case ReadLimit::kBodyRate:
      log::Warn("http: connection cut: request body too slow",
                {{"limit", rateText(limits)},
                 {"received", std::to_string(bodyBytes)},
                 {"remote", remote}});
      break;
    case ReadLimit::kNone:
      break;
  }
}

// Cuts a connection whose read outlives its limit: at the deadline the watch shuts the socket
// down, which ends the blocked read on the connection's own thread. No thread waits for it.
class ReadDeadline {
 public:
  // No deadline without a watch or with a zero limit.
  ReadDeadline(DepartureWatch* watch, int fd, std::chrono::milliseconds limit) : watch_(watch) {
    if (watch_ == nullptr || limit <= std::chrono::milliseconds::zero()) return;
    id_ = watch_->WakeAt(DepartureWatch::Clock::now() + limit, [this, fd] {
      expired_ = true;
      ::shutdown(fd, SHUT_RDWR);
    });
  }
  ~ReadDeadline() { (void)Disarm(); }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

  // Ends the deadline; true when it had passed, so the connection is cut.
  bool Disarm() {
    if (id_ != 0) watch_->Unwatch(id_);
    id_ = 0;
    return expired_;
  }

 private:
  DepartureWatch* const watch_;
  std::uint64_t id_ = 0;
  std::atomic<bool> expired_ = false;
};

// Waits up to `limit` (none when zero) for the first byte of the next request; false when none
// came. A hang-up or a shutdown counts as arrived: the read that follows finds the end.
bool awaitNextRequest(int fd, std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT32_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

}  // namespace

// ---------------------------------------------------------------- Exchange

Exchange::Exchange(Socket& socket, beast::flat_buffer& buffer, Parser& parser,
                   std::string remoteAddress, DepartureWatch* departures, const ReadLimits& limits,
                   Clock::duration headerWait)
    : socket_(socket),
      buffer_(buffer),
      parser_(parser),
      remoteAddress_(std::move(remoteAddress)),
      departures_(departures),
      limits_(limits),
      requestWait_(headerWait) {
  response_.version(parser_.get().version());
  isHead_ = parser_.get().method() == bhttp::verb::head;
}

Exchange::~Exchange() { stopWatcher(); }

std::string_view Exchange::Method() const { return toStd(parser_.get().method_string()); }

std::string_view Exchange::Target() const { return toStd(parser_.get().target()); }

std::string_view Exchange::Path() const {
  std::string_view target = Target();
  // Absolute form ("http://host/path") is legal from clients that think they talk to a proxy.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      std::size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  return target.substr(0, target.find('?'));
}

int Exchange::Version() const { return static_cast<int>(parser_.get().version()); }

std::string_view Exchange::Header(std::string_view name) const {
  auto it = parser_.get().find(toBeast(name));
  return it == parser_.get().end() ? std::string_view() : toStd(it->value());
}

std::vector<std::string_view> Exchange::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> values;
  auto range = parser_.get().equal_range(toBeast(name));
  for (auto it = range.first; it != range.second; ++it) values.push_back(toStd(it->value()));
  return values;
}

std::optional<std::uint64_t> Exchange::ContentLength() const {
  if (parser_.chunked()) return std::nullopt;
  auto length = parser_.content_length();
  if (!length) return std::nullopt;
  return static_cast<std::uint64_t>(*length);
}

std::pair<std::size_t, Error> Exchange::Read(char* dst, std::size_t size) {
  if (size == 0 || parser_.is_done()) return {0, Error()};
  if (bodyRead_ > bodyLimit_) {
    keepAlive_ = false;
    return {0, ErrBodyTooLarge};
  }
  if (!sentContinue_) {
    // A client that asked to wait for our go-ahead sends the body only after it.
    sentContinue_ = true;
    if (Version() >= 11 && beast::iequals(toBeast(Header("Expect")), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code ec;
      net::write(socket_, net::buffer(kContinue.data(), kContinue.size()), ec);
    }
  }
  // One byte past the limit tells a body that is too long from one that fits exactly.
  std::uint64_t allowed = bodyLimit_ - bodyRead_ + 1;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, allowed));
  auto& body = parser_.get().body();
  std::size_t got = 0;
  while (got == 0 && !parser_.is_done()) {
    body.data = dst;
    body.size = want;
    boost::system::error_code ec;
    if (Error cut = readSomeBody(ec)) {
      keepAlive_ = false;
      body.data = nullptr;
      body.size = 0;
      return {0, cut};
    }
    got = want - body.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      keepAlive_ = false;
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
        return {0, Error::New("client closed the connection inside the request body")};
      }
      return {0, Error::New("read request body: " + ec.message())};
    }
  }
  body.data = nullptr;
  body.size = 0;
  bodyRead_ += got;
  if (bodyRead_ > bodyLimit_) {
    keepAlive_ = false;
    return {0, ErrBodyTooLarge};
  }
  return {got, Error()};
}

Error Exchange::readSomeBody(boost::system::error_code& ec) {
  const bool rated = limits_.bodyMinBytes > 0;
  const ReadBudget budget = nearer(
      budgetLeft(limits_.request, requestWait_, ReadLimit::kRequest),
      rated ? budgetLeft(limits_.bodyWindow, windowWait_, ReadLimit::kBodyRate) : ReadBudget{});
  const std::size_t room = parser_.get().body().size;
  const auto started = Clock::now();
  bool expired;
  {
    ReadDeadline deadline(departures_, socket_.native_handle(), budget.left);
    bhttp::read_some(socket_, buffer_, parser_, ec);
    expired = deadline.Disarm();
  }
  // Only the time spent waiting for the client counts, never the handler's between reads.
  const auto waited = Clock::now() - started;
  requestWait_ += waited;
  windowWait_ += waited;
  windowBytes_ += room - parser_.get().body().size;
  if (expired) {
    logCut(budget.limit, limits_, windowBytes_, remoteAddress_);
    if (budget.limit == ReadLimit::kRequest) {
      return Error::New("request not whole within " + limitText(limits_.request));
    }
    return Error::New("request body under " + rateText(limits_));
  }
  if (rated && windowBytes_ >= limits_.bodyMinBytes) {
    // The body kept its rate: the next window starts now.
    windowWait_ = {};
    windowBytes_ = 0;
  }
  return Error();
}

std::pair<std::size_t, Error> Exchange::ReadFull(char* dst, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto [n, err] = Read(dst + done, size - done);
    if (err) return {done, err};
    if (n == 0) return {done, ErrUnexpectedEnd};
    done += n;
  }
  return {done, Error()};
}

std::pair<std::string, Error> Exchange::ReadAll(std::size_t limit) {
  std::string all;
  char chunk[16 * 1024];
  for (;;) {
    auto [n, err] = Read(chunk, sizeof chunk);
    if (err) return {std::move(all), err};
    if (n == 0) return {std::move(all), Error()};
    if (all.size() + n > limit) return {std::move(all), ErrBodyTooLarge};
    all.append(chunk, n);
  }
}

void Exchange::AddHeader(std::string_view name, std::string_view value) {
  response_.insert(toBeast(name), toBeast(value));
}

void Exchange::SetHeader(std::string_view name, std::string_view value) {
  response_.set(toBeast(name), toBeast(value));
}

std::string_view Exchange::ResponseHeader(std::string_view name) const {
  auto it = response_.find(toBeast(name));
  return it == response_.end() ? std::string_view() : toStd(it->value());
}

bool Exchange::beginResponse(unsigned status, std::optional<std::uint64_t> contentLength) {
  if (begun_) return false;
  begun_ = true;
  status_ = status;
  response_.result(status);
  if (response_.find(bhttp::field::date) == response_.end()) {
    response_.set(bhttp::field::date, httpDate());
  }
  if (!parser_.is_done()) {
    // A body we may have to drain after the answer: beyond the drain budget, close instead. A
    // client still waiting for "100 Continue" would never send it, so close for that one too.
    auto length = parser_.content_length_remaining();
    if (parser_.chunked() || !length || *length > kMaxDrainBytes) keepAlive_ = false;
    if (!sentContinue_ && !Header("Expect").empty()) keepAlive_ = false;
  }
  if (beast::iequals(toBeast(ResponseHeader("Connection")), "close")) keepAlive_ = false;
  if (!contentLength && Version() < 11) keepAlive_ = false;  // an HTTP/1.0 body ends at close
  response_.keep_alive(keepAlive_ && parser_.get().keep_alive());
  if (status < 200 || status == 204 || status == 304) {
    remainingFixed_ = 0;  // these answers never have a body, so neither length nor chunks
  } else if (contentLength) {
    response_.content_length(*contentLength);
    remainingFixed_ = *contentLength;
  } else if (Version() >= 11) {
    response_.chunked(true);
    chunked_ = true;
  }
  bhttp::response_serializer<bhttp::empty_body> serializer{response_};
  boost::system::error_code ec;
  bhttp::write_header(socket_, serializer, ec);
  if (ec) {
    markGone();
    return false;
  }
  return true;
}

bool Exchange::BeginStream(unsigned status) { return beginResponse(status, std::nullopt); }

bool Exchange::BeginFixed(unsigned status, std::uint64_t contentLength) {
  return beginResponse(status, contentLength);
}

bool Exchange::Respond(unsigned status, std::string_view body) {
  if (!beginResponse(status, body.size())) return false;
  return Write(body) && End();
}

bool Exchange::writeRaw(std::string_view data) {
  boost::system::error_code ec;
  net::write(socket_, net::buffer(data.data(), data.size()), ec);
  if (ec) {
    markGone();
    return false;
  }
  return true;
}

bool Exchange::Write(std::string_view data) {
  if (!begun_ || ended_ || gone_.stop_requested()) return false;
  if (data.empty()) return true;  // an empty chunk would end the body
  if (remainingFixed_) {
    if (data.size() > *remainingFixed_) return false;
    *remainingFixed_ -= data.size();
  }
  if (isHead_) return true;
  if (!chunked_) return writeRaw(data);
  boost::system::error_code ec;
  net::write(socket_, bhttp::make_chunk(net::buffer(data.data(), data.size())), ec);
  if (ec) {
    markGone();
    return false;
  }
  return true;
}

bool Exchange::End() {
  if (!begun_) return false;
  if (ended_) return true;
  ended_ = true;
  if (remainingFixed_ && *remainingFixed_ > 0 && !isHead_) {
    keepAlive_ = false;  // the client cannot tell a short body from a slow one
    return false;
  }
  if (!chunked_ || isHead_ || gone_.stop_requested()) return !gone_.stop_requested();
  boost::system::error_code ec;
  net::write(socket_, bhttp::make_chunk_last(), ec);
  if (ec) {
    markGone();
    return false;
  }
  return true;
}

void Exchange::markGone() { gone_.request_stop(); }

bool Exchange::IsClientGone() {
  if (gone_.stop_requested()) return true;
  if (peerHungUp(socket_.native_handle(), 0)) markGone();
  return gone_.stop_requested();
}

bool Exchange::WaitClientGone(std::chrono::milliseconds timeout) {
  // Sliced so that a departure seen by a failed write on another thread ends the wait too.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (gone_.stop_requested()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (peerHungUp(socket_.native_handle(),
                   static_cast<int>(std::min<long long>(left.count(), 100)))) {
      markGone();
    }
  }
}

std::stop_token Exchange::ClientGone() {
  MutexLock lock(watchMutex_);
  if (!watchAsked_ && !gone_.stop_requested() && departures_ != nullptr) {
    watchAsked_ = true;
    watchId_ = departures_->Watch(socket_.native_handle(), [this] { markGone(); });
  }
  return gone_.get_token();
}

void Exchange::stopWatcher() {
  MutexLock lock(watchMutex_);
  if (watchId_ != 0) departures_->Unwatch(watchId_);
  watchId_ = 0;
}

void Exchange::Finish() {
  if (!begun_) {
    Respond(200, "");
  } else {
    End();
  }
  stopWatcher();
  if (keepAlive_ && !parser_.is_done() && !gone_.stop_requested()) {
    // Drop the unread rest of the body so the next request starts at its first byte.
    bodyLimit_ = bodyRead_ + kMaxDrainBytes;
    char scratch[16 * 1024];
    for (;;) {
      auto [n, err] = Read(scratch, sizeof scratch);
      if (err) {
        keepAlive_ = false;
        break;
      }
      if (n == 0) break;
    }
  }
}

bool Exchange::KeepAlive() const {
  return keepAlive_ && ended_ && !gone_.stop_requested() && parser_.is_done() &&
         parser_.get().keep_alive();
}

// ---------------------------------------------------------------- Server

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::make_shared<const Handler>(std::move(handler))),
      options_(options),
      acceptor_(io_) {}

Server::~Server() { Close(); }

Error Server::Listen(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Error::New("listen tcp " + address + ": address " + address +
                      ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return Error::New("listen tcp: address " + address + ": invalid port");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";

  boost::system::error_code err;
  tcp::resolver resolver(io_);
  auto results = resolver.resolve(host, portText, tcp::resolver::numeric_service, err);
  if (err || results.empty()) {
    return Error::New("listen tcp: lookup " + host + ": " +
                      (err ? systemText(err) : "no such host"));
  }
  tcp::endpoint endpoint = results.begin()->endpoint();
  std::string prefix = "listen tcp " + address + ": ";
  acceptor_.open(endpoint.protocol(), err);
  if (err) return Error::New(prefix + "socket: " + systemText(err));
  acceptor_.set_option(net::socket_base::reuse_address(true), err);
  acceptor_.bind(endpoint, err);
  if (err) {
    Error failed = Error::New(prefix + "bind: " + systemText(err));
    acceptor_.close(err);
    return failed;
  }
  acceptor_.listen(net::socket_base::max_listen_connections, err);
  if (err) {
    Error failed = Error::New(prefix + "listen: " + systemText(err));
    acceptor_.close(err);
    return failed;
  }
  port_ = acceptor_.local_endpoint(err).port();
  return Error();
}

std::uint16_t Server::Port() const { return port_; }

Error Server::Serve() {
  int backoffMs = 5;
  for (;;) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    {
      MutexLock lock(mutex_);
      if (closed_) return Error();
    }
    if (ec) {
      // Out of descriptors or memory, or a connection dropped in the queue: pass, like any
      // long-lived server, instead of giving up on every future client.
      if (ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
          ec == net::error::no_buffer_space || ec == net::error::no_memory ||
          ec.value() == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
        backoffMs = std::min(backoffMs * 2, 1000);
        continue;
      }
      return Error::New("accept tcp " + std::to_string(port_) + ": " + systemText(ec));
    }
    backoffMs = 5;
    std::string refused;
    bool firstOverLimit = false;
    {
      // Under the lock, so the new thread cannot end and forget its connection before it is
      // counted.
      MutexLock lock(mutex_);
      if (threads_ >= options_.maxConnections) {
        firstOverLimit = refusedInBurst_++ == 0;
        socket.close(ec);  // unread: nothing of it is worth a thread
        if (firstOverLimit) {
          log::Warn("http: connection refused: too many open connections",
                    {{"limit", std::to_string(options_.maxConnections)}});
        }
        continue;
      }
      const int fd = socket.native_handle();
      try {
        // Detached: the thread ends with its connection, and Close waits for every one of them.
        std::thread([this, s = std::move(socket)]() mutable {
          serveConnection(std::move(s));
        }).detach();
        connections_.insert(fd);
        ++threads_;
      } catch (const std::system_error& e) {
        // Out of threads (a process limit, say): the socket went with the thread's state, closed.
        refused = e.what();
      }
    }
    if (!refused.empty()) {
      log::Warn("http: no thread for a new connection, connection closed", {{"error", refused}});
    }
  }
}

bool Server::readRequestHeader(tcp::socket& socket, beast::flat_buffer& buffer,
                               Exchange::Parser& parser, bool firstRequest,
                               const std::string& remote, Clock::duration& waited) {
  const ReadLimits& limits = options_.limits;
  // The first request's clock starts at the connection; a later one's at its first byte.
  if (!firstRequest && buffer.size() == 0 &&
      !awaitNextRequest(socket.native_handle(), limits.idle)) {
    log::Debug("http: idle connection closed", {{"remote", remote}});
    return false;
  }
  boost::system::error_code ec;
  const ReadBudget budget = nearer(budgetLeft(limits.header, {}, ReadLimit::kHeader),
                                   budgetLeft(limits.request, {}, ReadLimit::kRequest));
  const auto started = Clock::now();
  bool expired;
  {
    ReadDeadline deadline(&departures_, socket.native_handle(), budget.left);
    bhttp::read_header(socket, buffer, parser, ec);
    expired = deadline.Disarm();
  }
  waited = Clock::now() - started;
  if (expired) {
    logCut(budget.limit, limits, 0, remote);
    return false;
  }
  if (ec == bhttp::error::header_limit) {
    writeConnectionError(socket, 431, "431 Request Header Fields Too Large");
    return false;
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return false;
  if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
    writeConnectionError(socket, 400, "400 Bad Request");
    return false;
  }
  if (ec) return false;
  if (std::string_view refused = refusal(parser); !refused.empty()) {
    writeConnectionError(socket, std::stoi(std::string(refused.substr(0, 3))), refused);
    return false;
  }
  return true;
}

void Server::serveConnection(tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);  // each streamed chunk must leave at once
  std::string remote;
  auto endpoint = socket.remote_endpoint(ec);
  if (!ec) remote = endpoint.address().to_string();

  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    Exchange::Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(
        std::numeric_limits<std::uint64_t>::max());  // the exchange limits bodies itself
    Clock::duration headerWait{};
    if (!readRequestHeader(socket, buffer, parser, first, remote, headerWait)) break;

    Exchange ex(socket, buffer, parser, remote, &departures_, options_.limits, headerWait);
    try {
      (*handler_)(ex);
    } catch (const std::exception& e) {
      // Last resort: the handler's own layer should have answered already.
      log::Error("http: handler threw", {{"error", e.what()},
                                         {"method", std::string(ex.Method())},
                                         {"target", std::string(ex.Target())}});
      if (!ex.Begun()) RespondPlainError(ex, 500, "Internal Server Error");
      ex.CloseConnection();
    } catch (...) {
      log::Error("http: handler threw",
                 {{"method", std::string(ex.Method())}, {"target", std::string(ex.Target())}});
      if (!ex.Begun()) RespondPlainError(ex, 500, "Internal Server Error");
      ex.CloseConnection();
    }
    ex.Finish();
    if (!ex.KeepAlive()) break;
  }

  {
    MutexLock lock(mutex_);
    connections_.erase(socket.native_handle());
  }
  lingerClose(socket);
  MutexLock lock(mutex_);
  --threads_;
  if (threads_ < options_.maxConnections && refusedInBurst_ > 0) {
    // The server has room again: the burst of refusals is over. Its first was logged already.
    const std::uint64_t refused = std::exchange(refusedInBurst_, 0);
    if (refused > 1) {
      log::Warn("http: connections refused while full",
                {{"limit", std::to_string(options_.maxConnections)},
                 {"refused", std::to_string(refused)}});
    }
  }
  connectionsDone_.notify_all();
}

void Server::Close() {
  MutexLock lock(mutex_);
  if (!closed_) {
    closed_ = true;
    // shutdown, not close: it wakes a thread blocked in accept or read without freeing the
    // descriptor under it.
    if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  while (threads_ != 0) connectionsDone_.wait(mutex_);
}

Error ListenAndServe(const std::string& address, Handler handler, ServerOptions options) {
  Server server(std::move(handler), options);
  if (Error err = server.Listen(address)) return err;
  return server.Serve();
}

bool RespondPlainError(Exchange& ex, unsigned status, std::string_view message) {
  ex.SetHeader("Content-Type", "text/plain; charset=utf-8");
  ex.SetHeader("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  return ex.Respond(status, body);
}

}  // namespace platform::http
