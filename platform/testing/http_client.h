#pragma once
// A deliberately plain HTTP/1.1 client for tests and benchmarks: it sends exactly the bytes it is
// given and parses answers itself, so it cannot hide what the server put on the wire. Every read
// gives up after a time-out, so a silent server fails a test instead of hanging it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::testing {

struct Response {
  int status = 0;  // 0 when no whole status line and header arrived
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool chunked = false;

  // First value of the field (lower-case name), or "".
  std::string Header(const std::string& name) const;
  std::size_t Count(const std::string& name) const { return headers.count(name); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The bytes of a request with "Host: 127.0.0.1", the given fields and, when there is a body or
// the method is POST, its Content-Length.
std::string RequestBytes(std::string_view method, std::string_view target,
                         const Headers& headers = {}, std::string_view body = "");

// One connection to 127.0.0.1:port. Single owner; not thread-safe.
class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Hangs up; later reads see the end.
  void Close();

  // ---- Raw reads.
  // One byte, or -1 at the end, on an error or after the time-out.
  int ReadByte();
  // Reads until `text` has been seen; returns everything read, up to and including it, or what
  // arrived before the end or the time-out.
  std::string ReadUntil(std::string_view text);
  // True when the server closed the connection with nothing more to read.
  bool AtEOF() { return ReadByte() < 0; }
  // Reads and drops whatever arrives until the server closes the connection (an end or a
  // reset); true when it did within `timeout` (the client's own when not given), false when the
  // time ran out first.
  bool ClosedByServer(std::optional<std::chrono::milliseconds> timeout = {});

  // ---- Responses.
  // The status line and header fields (status 0 when they did not arrive whole).
  Response ReadHeader();
  // The payload of the next chunk of a chunked body; "" for the last chunk; nullopt when none
  // came within `timeout` (the client's own when not given) or the connection ended.
  std::optional<std::string> ReadChunk(std::optional<std::chrono::milliseconds> timeout = {});
  // One whole response. A reply to HEAD has a Content-Length but no body: say so with `toHead`.
  Response Read(bool toHead = false);
  // Sends a request built by RequestBytes and reads its response.
  Response Do(std::string_view method, std::string_view target, const Headers& headers = {},
              std::string_view body = "");

 private:
  bool fill(std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;  // received, not yet consumed
  std::size_t pos_ = 0;
};

}  // namespace platform::testing
