/*
 * A blocking test HTTP client over one loopback TCP socket. Received bytes wait in pending_, which
 * fill appends to and pos_ consumes. ReadByte takes single bytes, ReadHeader parses the head from
 * them, and ReadChunk searches pending_ directly, so it first drops the bytes already consumed. A
 * failed connect leaves fd_ at -1, and after that every send and read fails at once.
 */
#include "platform/testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace platform::testing {

std::string Response::Header(const std::string& name) const {
  auto it = headers.find(name);
  // A missing field gives "", the same as an empty value.
  return it == headers.end() ? "" : it->second;
}

std::string RequestBytes(std::string_view method, std::string_view target, const Headers& headers,
                         std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value) += "\r\n";
  // POST gets "Content-Length: 0" even with an empty body. Other methods get the field only when
  // they carry a body.
  if (!body.empty() || method == "POST") {
    out.append("Content-Length: ").append(std::to_string(body.size())) += "\r\n";
  }
  out.append("\r\n").append(body);
  return out;
}

Client::Client(std::uint16_t port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the socket is closed, so Connected reports false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE. A partial send loops for
    // the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Client::fill(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A time-out (0) and an error (negative) both count as no data.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char chunk[64 * 1024];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool Client::ClosedByServer(std::optional<std::chrono::milliseconds> timeout) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(timeout_);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Each poll waits only for what is left of one deadline, so data that keeps arriving cannot
    // stretch the wait.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // recv returns 0 on an orderly close, and a reset also counts as closed. Any data received is
    // dropped and the loop reads on.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

int Client::ReadByte() {
  // When every buffered byte has been consumed, the buffer is emptied before it is refilled, so
  // pending_ does not grow without end.
  if (pos_ == pending_.size()) {
    pending_.clear();
    pos_ = 0;
    if (!fill(timeout_)) return -1;
  }
  return static_cast<unsigned char>(pending_[pos_++]);
}

std::string Client::ReadUntil(std::string_view text) {
  std::string got;
  while (!got.ends_with(text)) {
    int c = ReadByte();
    if (c < 0) break;
    got.push_back(static_cast<char>(c));
  }
  return got;
}

Response Client::ReadHeader() {
  Response r;
  std::string head = ReadUntil("\r\n\r\n");
  // 12 is the shortest head that holds the status digits at offsets 9 to 11, as in "HTTP/1.1 200".
  if (!head.ends_with("\r\n\r\n") || head.size() < 12) return r;
  r.status = std::atoi(head.substr(9, 3).c_str());
  std::size_t lineStart = head.find("\r\n") + 2;
  // The loop stops at the final blank line: once lineStart reaches its CRLF, lineStart + 2 equals
  // the size.
  while (lineStart + 2 < head.size()) {
    std::size_t lineEnd = head.find("\r\n", lineStart);
    std::string line = head.substr(lineStart, lineEnd - lineStart);
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t valueStart =
        colon == std::string::npos ? std::string::npos : line.find_first_not_of(' ', colon + 1);
    r.headers.emplace(name, valueStart == std::string::npos ? "" : line.substr(valueStart));
    lineStart = lineEnd + 2;
  }
  r.chunked = r.Header("transfer-encoding") == "chunked";
  return r;
}

std::optional<std::string> Client::ReadChunk(std::optional<std::chrono::milliseconds> timeout) {
  const std::chrono::milliseconds wait = timeout.value_or(timeout_);
  pending_.erase(0, pos_);  // fill only appends, so offsets found below stay valid
  pos_ = 0;
  std::size_t eol;
  while ((eol = pending_.find("\r\n")) == std::string::npos) {
    if (!fill(wait)) return std::nullopt;
  }
  // strtoul stops at the first character that is not hex, so a chunk extension after the size is
  // ignored. For example, "1a\r\n" gives 26.
  const std::size_t size = std::strtoul(pending_.c_str(), nullptr, 16);
  const std::size_t payloadAt = eol + 2;
  // The last chunk is followed by (empty) trailers and one more CRLF.
  while (pending_.size() < payloadAt + size + 2) {
    if (!fill(wait)) return std::nullopt;
  }
  std::string payload = pending_.substr(payloadAt, size);
  // pos_ skips the payload and its CRLF. For the last chunk, that CRLF is the one that ends the
  // empty trailers.
  pos_ = payloadAt + size + 2;
  return payload;
}

Response Client::Read(bool toHead) {
  Response r = ReadHeader();
  if (r.status == 0 || toHead) return r;
  if (r.chunked) {
    for (;;) {
      std::optional<std::string> chunk = ReadChunk();
      // A chunk that does not arrive ends the body with what was read so far.
      if (!chunk || chunk->empty()) return r;
      r.body += *chunk;
    }
  }
  if (std::string length = r.Header("content-length"); !length.empty()) {
    // The bytes go through ReadByte, so bytes already buffered after the head are counted first.
    std::size_t size = std::strtoul(length.c_str(), nullptr, 10);
    for (std::size_t i = 0; i < size; ++i) {
      int c = ReadByte();
      if (c < 0) break;
      r.body.push_back(static_cast<char>(c));
    }
  } else if (r.status >= 200 && r.status != 204 && r.status != 304) {
    // No length and not chunked: the body ends with the connection.
    for (int c; (c = ReadByte()) >= 0;) r.body.push_back(static_cast<char>(c));
  }
  return r;
}

Response Client::Do(std::string_view method, std::string_view target, const Headers& headers,
                    std::string_view body) {
  if (!Send(RequestBytes(method, target, headers, body))) return {};
  // A reply to HEAD is read without a body, whatever length it states.
  return Read(method == "HEAD");
}

}  // namespace platform::testing
