#pragma once
// Wire pieces of gRPC-Web over HTTP/1.1: length-prefixed frames, the trailer block, the base64
// text variant, grpc-message escaping and grpc-timeout values. Pure functions and small
// single-owner decoders; nothing here touches a socket.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.h"

namespace platform::grpcweb {

// Frame layout:
//   +--------+----------------------------+--------------------+
//   | flags  | length (uint32 big-endian) | payload (length B) |
//   | 1 byte | 4 bytes                    |                    |
//   +--------+----------------------------+--------------------+
// flags: 0x00 data, 0x01 compressed payload, 0x80 trailer block.
inline constexpr size_t kFrameHeaderSize = 5;
inline constexpr uint8_t kFlagCompressed = 0x01;
inline constexpr uint8_t kFlagTrailer = 0x80;
// Largest request message the server accepts (declared length; equal is allowed).
inline constexpr uint32_t kMaxReceiveMessageSize = 4194304;

struct FrameHeader {
  uint8_t flags = 0;
  uint32_t length = 0;
};

// Fewer than five bytes were given.
extern const Error& ErrShortFrame;

// Decodes the first five bytes of `bytes`; any further bytes are ignored.
std::pair<FrameHeader, Error> DecodeFrameHeader(std::span<const uint8_t> bytes);

// One frame: header followed by the payload.
std::string EncodeFrame(uint8_t flags, std::string_view payload);
inline std::string EncodeDataFrame(std::string_view payload) { return EncodeFrame(0, payload); }

// The closing frame of every response: flag 0x80 and the lines "name: value\r\n" with
// "grpc-message" (only when `message` is not empty, escaped by EncodeGrpcMessage) before
// "grpc-status".
std::string EncodeTrailerFrame(int code, std::string_view message);

// Escapes a status message for the grpc-message trailer: bytes 0x20-0x7E other than '%' pass,
// every other byte becomes %XX (upper-case hex); a byte that is not part of valid UTF-8 is first
// replaced by U+FFFD, i.e. "%EF%BF%BD", so clients that decode the value as UTF-8 never fail.
std::string EncodeGrpcMessage(std::string_view message);

// Standard base64 with '=' padding.
std::string Base64Encode(std::string_view bytes);

// Decodes the text variant's body, which is a concatenation of independently padded base64
// segments: input is taken in 4-character groups, a padded group ends a segment and the next
// character starts a new group. CR and LF are skipped anywhere. Input may be fed in pieces of
// any size; a partial group waits for the next piece. Single owner; not thread-safe.
class Base64Decoder {
 public:
  // Appends the bytes of every complete group of `text` to `out`. On a character outside the
  // alphabet or misplaced padding returns an error naming the input offset (counted over all
  // pieces fed so far), and every later call returns the same error.
  Error Decode(std::string_view text, std::string& out);
  // True when no partial group is pending, i.e. the input so far ends on a group boundary.
  bool AtGroupBoundary() const { return pendingCount_ == 0; }
  // Offset of the first character of the pending partial group.
  uint64_t PendingOffset() const { return offset_ - pendingCount_; }

 private:
  Error err_;
  char pending_[4] = {};
  int pendingCount_ = 0;
  uint64_t offset_ = 0;  // characters consumed so far, CR/LF included
};

// Text of a corrupt base64 input at `offset`, the form Decode uses.
std::string IllegalBase64Text(uint64_t offset);

// A pull source of body bytes: fills the front of `dst` and returns how many bytes it wrote;
// 0 with no error means the end of the body.
using ByteSource = std::function<std::pair<size_t, Error>(std::span<uint8_t> dst)>;

// Turns a source of base64 text into a source of the decoded bytes. Reads the text only as far
// as needed to deliver the bytes asked for. A text body ending inside a group, or holding bad
// characters, yields an error whose identity ErrCorruptBase64 tells apart from errors of the
// underlying source (its own errors pass through unchanged); the reason is in CorruptText().
class Base64Source {
 public:
  explicit Base64Source(ByteSource text) : text_(std::move(text)) {}
  std::pair<size_t, Error> Read(std::span<uint8_t> dst);
  const std::string& CorruptText() const { return corruptText_; }

 private:
  ByteSource text_;
  Base64Decoder decoder_;
  std::string decoded_;  // decoded bytes not yet handed out
  size_t decodedPos_ = 0;
  std::string corruptText_;
  bool textEnded_ = false;
};
extern const Error& ErrCorruptBase64;

// Result of reading one request frame from a body.
enum class FrameStatus {
  kFrame,        // header and full payload read
  kEmpty,        // the body ended before its first byte
  kTruncated,    // the body ended inside the header or the payload
  kTooLarge,     // the declared length exceeds the limit; the payload was not read
  kSourceError,  // the source failed; see `err`
};
struct ReadFrameResult {
  FrameStatus status = FrameStatus::kEmpty;
  FrameHeader header;
  std::string payload;
  Error err;
};

// Reads exactly one frame from `source`: five header bytes, then exactly `length` payload bytes,
// never more, so what follows stays unread.
ReadFrameResult ReadFrame(const ByteSource& source, uint32_t maxLength = kMaxReceiveMessageSize);

// Parses a grpc-timeout value: 1 to 8 decimal digits and a unit (H M S m u n). The error texts
// are those the clients of this service already know, without the "malformed grpc-timeout: "
// prefix. A value in hours too large for 64-bit nanoseconds is clamped to the largest duration.
std::pair<std::chrono::nanoseconds, Error> ParseTimeout(std::string_view value);

}  // namespace platform::grpcweb
