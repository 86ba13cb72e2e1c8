#pragma once
// A blocking HTTP/1.1 client over one keep-alive connection, for tests that talk to a real server
// on loopback. Reads time out (SO_RCVTIMEO) so a silent server fails the test instead of hanging
// it.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace web::testing {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct Frame {
  uint8_t flags;
  std::string payload;
};

// Splits a gRPC-Web body into frames; a cut final frame is left out.
inline std::vector<Frame> SplitFrames(const std::string& body) {
  std::vector<Frame> frames;
  size_t at = 0;
  while (body.size() - at >= 5) {
    auto b = [&](size_t i) { return static_cast<uint8_t>(body[at + i]); };
    uint32_t length =
        (uint32_t{b(1)} << 24) | (uint32_t{b(2)} << 16) | (uint32_t{b(3)} << 8) | b(4);
    if (body.size() - at - 5 < length) break;
    frames.push_back({b(0), body.substr(at + 5, length)});
    at += 5 + length;
  }
  return frames;
}

inline std::string DataFrame(const std::string& payload) {
  std::string frame(5, '\0');
  uint32_t n = static_cast<uint32_t>(payload.size());
  frame[1] = static_cast<char>(n >> 24);
  frame[2] = static_cast<char>(n >> 16);
  frame[3] = static_cast<char>(n >> 8);
  frame[4] = static_cast<char>(n);
  return frame + payload;
}

class Client {
 public:
  explicit Client(uint16_t port, std::chrono::milliseconds readTimeout = std::chrono::seconds(10))
      : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval tv{static_cast<time_t>(readTimeout.count() / 1000),
               static_cast<suseconds_t>(readTimeout.count() % 1000 * 1000)};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Sends a request and reads its whole response; nullopt when the read failed or timed out.
  std::optional<bhttp::response<bhttp::string_body>> Do(const std::string& method,
                                                        const std::string& target,
                                                        const Headers& headers = {},
                                                        const std::string& body = "") {
    if (!Send(method, target, headers, body)) return std::nullopt;
    bhttp::response<bhttp::string_body> res;
    beast::error_code ec;
    bhttp::read(socket_, buffer_, res, ec);
    if (ec) return std::nullopt;
    return res;
  }

  bool Send(const std::string& method, const std::string& target, const Headers& headers,
            const std::string& body) {
    bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) req.insert(name, value);
    req.body() = body;
    req.prepare_payload();
    beast::error_code ec;
    bhttp::write(socket_, req, ec);
    return !ec;
  }

  // For streamed responses: reads the header, then body bytes as they arrive.
  bool ReadHeader() {
    beast::error_code ec;
    bhttp::read_header(socket_, buffer_, parser_, ec);
    return !ec;
  }
  const bhttp::response<bhttp::string_body>& Response() { return parser_.get(); }
  // Reads until the body holds `frames` complete frames or the response ends; false on a read
  // error or time-out.
  bool ReadFrames(size_t frames) {
    while (!parser_.is_done() && SplitFrames(parser_.get().body()).size() < frames) {
      beast::error_code ec;
      bhttp::read_some(socket_, buffer_, parser_, ec);
      if (ec) return false;
    }
    return true;
  }
  // Reads the rest of the streamed response.
  bool ReadToEnd() {
    beast::error_code ec;
    bhttp::read(socket_, buffer_, parser_, ec);
    return !ec;
  }
  bool Done() const { return parser_.is_done(); }

  void Close() {
    beast::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::string_body> parser_;
};

}  // namespace web::testing
