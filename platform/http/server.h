#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/errors.h"
#include "platform/http/departure.h"
#include "platform/thread_annotations.h"

namespace platform::http {

// Reading a request body ended before the bytes the caller asked for.
extern const Error& ErrUnexpectedEnd;
// The request body went over the exchange's body limit; the connection closes after the answer.
extern const Error& ErrBodyTooLarge;

// Longest request header (request line and fields) accepted; a longer one is answered 431.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Default cap on the bytes one request body may deliver through the readers below.
inline constexpr std::uint64_t kDefaultBodyLimit = 32 * 1024 * 1024;

// How long a client may take to send a request. A client past a limit loses its connection (the
// server logs one line for a cut header or body, none for an idle close), so a slow or silent
// client costs its own connection and never a thread for ever. Only time spent waiting for the
// client's bytes counts: a handler that works between reads, and a response however long it
// lasts (a live stream), never bring a connection closer to a cut. A zero limit is no limit.
struct ReadLimits {
  // From the connection's start, or a later request's first byte, to the end of its header.
  std::chrono::milliseconds header = std::chrono::seconds(10);
  // The whole request, header and body, from the same start: a client keeping to the body rate
  // below still cannot make one request last for hours.
  std::chrono::milliseconds request = std::chrono::minutes(1);
  // A body must deliver `bodyMinBytes` in every `bodyWindow` of waiting for it: a body that
  // stops, or trickles a byte at a time, is cut; a slow but steady upload is served.
  std::chrono::milliseconds bodyWindow = std::chrono::seconds(10);
  std::uint64_t bodyMinBytes = 1024;
  // The longest wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idle = std::chrono::seconds(120);

  // No limit at all, for exchanges made outside a server.
  static constexpr ReadLimits None() { return {{}, {}, {}, 0, {}}; }
};

// Open connections a server serves at once by default. The front end holds a few streams and a
// few dozen picture requests (a browser engine keeps six connections per host); this is ten times
// that, while it bounds the threads a flood of connections can start and leaves most of the
// default 1024 descriptors to files and encoders.
inline constexpr std::size_t kDefaultMaxConnections = 256;

struct ServerOptions {
  ReadLimits limits;
  // Connections past this many are closed as soon as they are accepted (see Server).
  std::size_t maxConnections = kDefaultMaxConnections;
};

// One request and its response on a connection. The server creates it once the request header has
// been read, hands it to the handler on the connection's thread and finishes it when the handler
// returns: a response never begun becomes "200" with an empty body, a chunked stream gets its last
// chunk, an unread body is drained (or the connection closed when it is long).
//
// The body is read on the handler's thread only. The response may be written from another thread
// while the handler runs, provided the caller keeps writes from overlapping (a stream fed by
// worker threads serialises them under its own lock). IsClientGone, WaitClientGone
// and ClientGone may be called from any thread while the handler runs. The exchange, and every
// reference it hands out, lives until the handler returns.
class Exchange {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // `departures` (may be null) watches for the client's departure once ClientGone is asked for,
  // and keeps the request and body limits of `limits` while the body is read; `headerWait` is the
  // time the request's header already took, which counts against the whole-request limit.
  Exchange(Socket& socket, boost::beast::flat_buffer& buffer, Parser& parser,
           std::string remoteAddress, DepartureWatch* departures = nullptr,
           const ReadLimits& limits = ReadLimits::None(),
           std::chrono::steady_clock::duration headerWait = {});
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // ---- Request header.
  std::string_view Method() const;  // "GET", as sent (case-sensitive)
  std::string_view Target() const;  // request target as sent, e.g. "/image/1/original?x=1"
  std::string_view Path() const;    // Target up to the first '?', still percent-encoded
  int Version() const;              // 10 or 11
  // First value of the named field (case-insensitive name), or "" when absent.
  std::string_view Header(std::string_view name) const;
  // Every value of the named field, in arrival order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  // The declared Content-Length; none for a chunked body or a request without one.
  std::optional<std::uint64_t> ContentLength() const;
  // The client's IP address without the port, e.g. "127.0.0.1".
  const std::string& RemoteAddress() const { return remoteAddress_; }

  // ---- Request body, read incrementally (Content-Length or chunked), never buffered whole.
  // Reads up to `size` bytes into `dst`. Returns 0 with no error at the end of the body. An error
  // (ErrBodyTooLarge, a malformed chunk, a broken connection, a body below the limits' rate or
  // past the whole-request limit) also marks the connection to close.
  std::pair<std::size_t, Error> Read(char* dst, std::size_t size);
  // Reads exactly `size` bytes; ErrUnexpectedEnd when the body ends first (the count says how
  // many arrived, 0 when the body was already at its end).
  std::pair<std::size_t, Error> ReadFull(char* dst, std::size_t size);
  // Reads the rest of the body; ErrBodyTooLarge once it exceeds `limit` bytes (reads limit+1 at
  // most).
  std::pair<std::string, Error> ReadAll(std::size_t limit);
  // Total bytes the body readers will deliver before failing with ErrBodyTooLarge.
  void SetBodyLimit(std::uint64_t limit) { bodyLimit_ = limit; }

  // ---- Response. Header fields may be changed until the response begins.
  // Appends a field; an existing field of the same name keeps its values.
  void AddHeader(std::string_view name, std::string_view value);
  // Replaces every value of the field.
  void SetHeader(std::string_view name, std::string_view value);
  // First value of a response field set so far, or "".
  std::string_view ResponseHeader(std::string_view name) const;

  // Sends a whole response: status, the fields set so far, Content-Length and the body. For HEAD
  // the body is left out. Returns false when the response had already begun or the write failed.
  bool Respond(unsigned status, std::string_view body);
  // Begins a streamed response: the header goes out at once with Transfer-Encoding: chunked
  // (HTTP/1.0 clients get the raw body and a closed connection instead).
  bool BeginStream(unsigned status);
  // Begins a response of known length; Write then sends the body bytes as they come.
  bool BeginFixed(unsigned status, std::uint64_t contentLength);
  // Writes body bytes and flushes them to the socket: one chunk per call in a stream. Returns
  // false once the client is gone or the write fails; never raises a signal.
  bool Write(std::string_view data);
  // Ends a stream with its last chunk. Done by the server anyway when the handler returns.
  bool End();

  bool Begun() const { return begun_; }
  unsigned Status() const { return status_; }  // 0 until the response begins
  // Asks for the connection to close after this exchange.
  void CloseConnection() { keepAlive_ = false; }

  // ---- Client departure: a hang-up or reset by the client, noticed even while no write is
  // pending. Bytes the client sends meanwhile stay queued for the next request. A client that
  // half-closes its side after the request counts as gone: no client of ours does so while it
  // still wants an answer.
  bool IsClientGone();
  // Blocks up to `timeout`; true as soon as the client is gone, false when the time ran out.
  bool WaitClientGone(std::chrono::milliseconds timeout);
  // A token that is stopped when the client goes, for std::condition_variable_any waits and
  // std::stop_callback. The first call puts the connection under the server's one departure
  // watch; without one, only a failed write stops the token.
  std::stop_token ClientGone() EXCLUDES(watchMutex_);
  // The server's watch (null for an exchange without one), for deadlines of the call it carries.
  DepartureWatch* Departures() const { return departures_; }

  // ---- Used by the server once the handler returns.
  void Finish();
  bool KeepAlive() const;

 private:
  bool beginResponse(unsigned status, std::optional<std::uint64_t> contentLength);
  // One read of the parser from the socket, under the request and body limits; an error when a
  // limit ran out (the connection is then cut).
  Error readSomeBody(boost::system::error_code& ec);
  bool writeRaw(std::string_view data);
  void markGone();
  void stopWatcher() EXCLUDES(watchMutex_);

  Socket& socket_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  std::string remoteAddress_;

  std::uint64_t bodyLimit_ = kDefaultBodyLimit;
  std::uint64_t bodyRead_ = 0;
  bool sentContinue_ = false;

  boost::beast::http::response<boost::beast::http::empty_body> response_;
  bool begun_ = false;
  bool ended_ = false;
  bool chunked_ = false;
  bool isHead_ = false;
  std::optional<std::uint64_t> remainingFixed_;
  unsigned status_ = 0;
  bool keepAlive_ = true;

  std::stop_source gone_;
  DepartureWatch* const departures_;
  const ReadLimits limits_;
  // Time spent waiting for this request's bytes (header included), and for the body's bytes since
  // it last made its minimum; bytes of the body since then.
  std::chrono::steady_clock::duration requestWait_;
  std::chrono::steady_clock::duration windowWait_{};
  std::uint64_t windowBytes_ = 0;
  // Taken before the watch's own lock (Unwatch runs under it); never taken by a watch callback.
  Mutex watchMutex_;
  std::uint64_t watchId_ GUARDED_BY(watchMutex_) = 0;
  bool watchAsked_ GUARDED_BY(watchMutex_) = false;
};

// Serves every request of every connection with one function, on the connection's thread.
using Handler = std::function<void(Exchange&)>;

// An HTTP/1.1 server: one thread per accepted connection, keep-alive (Connection: close and
// HTTP/1.0 honoured), header limit kMaxHeaderBytes (431 and close), malformed requests 400 and
// close: among them an HTTP/1.1 request without exactly one Host, and a request target that is
// neither "/..." nor absolute nor "*". A Transfer-Encoding that does not end in chunked is
// answered 501 and closed, so its body can never pass for the next request. Every response
// carries a Date. When the system refuses a thread for a new connection, that connection is
// closed with a warning and serving goes on. Reading a request is bounded by ReadLimits; a live
// response is not, and may last for ever.
//
// At most maxConnections connections are served at once. One past it is closed as soon as it is
// accepted, unread and unanswered: a refusal costs no thread and no wait, and a 503 written ahead
// of an unread request would mostly be lost to the reset its close causes. The first refusal logs
// a warning; the refusals that follow while the server stays full are counted, and the count is
// logged once a connection ends and frees a place.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" (port 0 picks a free port). Fails with texts shaped like
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  Error Listen(const std::string& address);
  // The bound port, after a successful Listen.
  std::uint16_t Port() const;
  // Accepts connections until Close; returns the error that stopped accepting (none after Close).
  Error Serve() EXCLUDES(mutex_);
  // Stops accepting, hangs up every open connection and waits for their threads to end (so a
  // handler must return once its client is gone). Safe to call more than once, from any thread
  // but a connection's own (a handler), which it would wait for. Destroy the server only after
  // Serve has returned.
  void Close() EXCLUDES(mutex_);

 private:
  void serveConnection(Exchange::Socket socket) EXCLUDES(mutex_);
  // Reads the next request header within the limits; false when the connection is to close.
  // `waited` is set to the time the header took.
  bool readRequestHeader(Exchange::Socket& socket, boost::beast::flat_buffer& buffer,
                         Exchange::Parser& parser, bool firstRequest, const std::string& remote,
                         std::chrono::steady_clock::duration& waited);

  std::shared_ptr<const Handler> handler_;
  const ServerOptions options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;

  DepartureWatch departures_;

  // Guards everything below; taken alone, but for the logger's own lock taken under it (a burst's
  // count is logged before Close can return).
  Mutex mutex_;
  std::condition_variable_any connectionsDone_;
  std::set<int> connections_ GUARDED_BY(mutex_);         // native handles of open connections
  std::size_t threads_ GUARDED_BY(mutex_) = 0;           // connection threads still running
  std::uint64_t refusedInBurst_ GUARDED_BY(mutex_) = 0;  // since the server last had room
  bool closed_ GUARDED_BY(mutex_) = false;
};

// Listen then Serve, returning only the error that ends serving.
Error ListenAndServe(const std::string& address, Handler handler, ServerOptions options = {});

// The conventional short error answer: `message` plus a newline as text/plain with
// "X-Content-Type-Options: nosniff", e.g. status 404 with "404 page not found".
bool RespondPlainError(Exchange& ex, unsigned status, std::string_view message);

}  // namespace platform::http
