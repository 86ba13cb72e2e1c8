/*
 * Builds raw gRPC-Web calls and takes response bodies apart for tests. ResponseFrames picks the
 * text or binary reading from the content type, decodes base64 with DecodeText when the body is
 * text, and passes the bytes to SplitFrames, which reads each frame header with the codec.
 */
#include "platform/testing/grpcweb_frames.h"

#include <span>

#include "platform/grpcweb/codec.h"

namespace platform::testing {

std::string GrpcWebCall(std::string_view path, std::string_view body, std::string_view contentType,
                        std::string_view extraHeaders) {
  std::string out = "POST ";
  // Host, Content-Type and Content-Length are always written. extraHeaders follow as given, then
  // the blank line.
  out.append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ").append(contentType);
  out.append("\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append(extraHeaders).append("\r\n").append(body);
  return out;
}

std::vector<Frame> SplitFrames(std::string_view body, std::string* rest) {
  std::vector<Frame> frames;
  while (body.size() >= grpcweb::kFrameHeaderSize) {
    // Only the flags and length of the decoded header are used.
    auto [header, err] = grpcweb::DecodeFrameHeader(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    // Written as a subtraction so that a huge length cannot overflow. For example, a header plus 3
    // payload bytes with a length of 10 stops the loop, and all of those bytes go to rest.
    if (body.size() - grpcweb::kFrameHeaderSize < header.length) break;
    frames.push_back(
        {header.flags, std::string(body.substr(grpcweb::kFrameHeaderSize, header.length))});
    body.remove_prefix(grpcweb::kFrameHeaderSize + header.length);
  }
  if (rest != nullptr) *rest = std::string(body);
  return frames;
}

std::string DecodeText(std::string_view text, bool* ok) {
  grpcweb::Base64Decoder decoder;
  std::string out;
  // The body is good only when Decode reports nothing and the input ends on a group boundary.
  const bool good = !decoder.Decode(text, out) && decoder.AtGroupBoundary();
  if (ok != nullptr) *ok = good;
  return good ? out : "";
}

std::vector<Frame> ResponseFrames(const Response& r) {
  if (r.Header("content-type").starts_with(kGrpcWebTextType)) {
    return SplitFrames(DecodeText(r.body));
  }
  return SplitFrames(r.body);
}

}  // namespace platform::testing
