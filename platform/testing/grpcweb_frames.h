#pragma once
// gRPC-Web framing for tests: building calls and taking responses apart into frames.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/http_client.h"

namespace platform::testing {

inline constexpr std::string_view kGrpcWebType = "application/grpc-web";
inline constexpr std::string_view kGrpcWebTextType = "application/grpc-web-text";

struct Frame {
  std::uint8_t flags = 0;
  std::string payload;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// The bytes of a gRPC-Web POST to `path` carrying `body` as given (already framed, and already
// base64 for the text variant) under `contentType`; `extraHeaders` are whole "Name: value\r\n"
// lines.
std::string GrpcWebCall(std::string_view path, std::string_view body,
                        std::string_view contentType = kGrpcWebType,
                        std::string_view extraHeaders = "");

// Splits a binary gRPC-Web body into its whole frames; `rest`, when given, receives the bytes
// after the last whole frame.
std::vector<Frame> SplitFrames(std::string_view body, std::string* rest = nullptr);

// Decodes a text-variant body (one or more padded base64 segments); "" with `ok` false when it
// is not valid base64 or ends inside a group.
std::string DecodeText(std::string_view text, bool* ok = nullptr);

// The frames of a whole response body, decoded first when `r` carries the text variant.
std::vector<Frame> ResponseFrames(const Response& r);

}  // namespace platform::testing
