#pragma once
// A deliberately dumb HTTP/1.1 client over a raw socket, for tests: it sends exactly the bytes it
// is given and reads answers byte by byte, so it cannot hide what the server put on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/server.h"

namespace platform::http::testing {

// A server on a free loopback port, serving on a thread of its own until the test ends.
class TestServer {
 public:
  explicit TestServer(Handler handler) : server_(std::move(handler)) {
    Error err = server_.Listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.Text();
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~TestServer() {
    server_.Close();
    thread_.join();
  }
  std::uint16_t Port() const { return server_.Port(); }

 private:
  Server server_;
  std::thread thread_;
};

struct Response {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool chunked = false;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    EXPECT_TRUE(connected_);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One byte, or -1 at EOF, error or after `timeout` of silence (so a broken server fails the
  // test instead of hanging it).
  int ReadByte(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (pos_ < pending_.size()) return static_cast<unsigned char>(pending_[pos_++]);
    pending_.clear();
    pos_ = 0;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    pending_.assign(chunk, static_cast<std::size_t>(n));
    return static_cast<unsigned char>(pending_[pos_++]);
  }

  // Reads until `text` has been seen; returns everything read up to and including it, or what
  // arrived before EOF / time-out.
  std::string ReadUntil(std::string_view text) {
    std::string got;
    while (!got.ends_with(text)) {
      int c = ReadByte();
      if (c < 0) break;
      got.push_back(static_cast<char>(c));
    }
    return got;
  }

  // True when the server closed the connection (EOF) with nothing more to read.
  bool AtEOF() { return ReadByte() < 0; }

  // Reads one whole response; status 0 when the connection ended before a status line. A reply
  // to HEAD has a Content-Length but no body.
  Response Read(bool toHead = false) {
    Response r;
    std::string head = ReadUntil("\r\n\r\n");
    if (!head.ends_with("\r\n\r\n") || head.size() < 12) return r;
    r.status = std::stoi(head.substr(9, 3));
    std::size_t lineStart = head.find("\r\n") + 2;
    while (lineStart + 2 < head.size()) {
      std::size_t lineEnd = head.find("\r\n", lineStart);
      std::string line = head.substr(lineStart, lineEnd - lineStart);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace(name, valueStart == std::string::npos ? "" : line.substr(valueStart));
      lineStart = lineEnd + 2;
    }
    if (toHead) return r;
    if (r.Header("transfer-encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        std::string sizeLine = ReadUntil("\r\n");
        if (!sizeLine.ends_with("\r\n")) return r;
        std::size_t size = std::stoul(sizeLine, nullptr, 16);
        if (size == 0) {
          ReadUntil("\r\n");
          return r;
        }
        for (std::size_t i = 0; i < size; ++i) r.body.push_back(static_cast<char>(ReadByte()));
        ReadUntil("\r\n");
      }
    }
    if (std::string length = r.Header("content-length"); !length.empty()) {
      std::size_t size = std::stoul(length);
      for (std::size_t i = 0; i < size; ++i) {
        int c = ReadByte();
        if (c < 0) break;
        r.body.push_back(static_cast<char>(c));
      }
    }
    return r;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
  std::size_t pos_ = 0;
};

}  // namespace platform::http::testing
