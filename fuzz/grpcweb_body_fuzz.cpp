// Request bodies in both variants, read in pieces of varying size: reading must end cleanly on any
// input, agree with a one-shot decode, and what it delivers must re-encode to the input.
// Byte 0 picks the piece size; the rest is the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/grpcweb/codec.h"
#include "platform/text.h"

namespace {

using namespace platform::grpcweb;

// Hands out at most `piece` bytes per call and 0 at the end. `body` and `pos` are captured by
// reference and must outlive the source. `pos` stays with the caller so the checks can see how far
// the reader consumed.
ByteSource piecewise(const std::string& body, size_t piece, size_t& pos) {
  return [&body, piece, &pos](std::span<uint8_t> dst) -> std::pair<size_t, Error> {
    const size_t n = std::min({dst.size(), piece, body.size() - pos});
    std::copy_n(body.data() + pos, n, dst.data());
    pos += n;
    return {n, Error()};
  };
}

void checkBinary(const std::string& body, size_t piece) {
  size_t pos = 0;
  const ReadFrameResult r = ReadFrame(piecewise(body, piece, pos));
  switch (r.status) {
    case FrameStatus::kFrame:
      // Re-encoding the header flags and payload must reproduce exactly the bytes consumed. The
      // next check shows that nothing past header plus length was read.
      if (EncodeFrame(r.header.flags, r.payload) != body.substr(0, pos)) std::abort();
      if (pos != kFrameHeaderSize + r.header.length) std::abort();
      break;
    case FrameStatus::kEmpty:
      if (!body.empty()) std::abort();
      break;
    // Truncated is allowed only when all input was consumed and it was shorter than a header, or
    // than header plus the declared length.
    case FrameStatus::kTruncated:
      if (pos != body.size()) std::abort();
      if (body.size() >= kFrameHeaderSize && body.size() >= kFrameHeaderSize + r.header.length)
        std::abort();
      break;
    case FrameStatus::kTooLarge:
      // An oversized frame must be refused straight after its header, before any payload is read.
      if (pos != kFrameHeaderSize || r.header.length <= kMaxReceiveMessageSize) std::abort();
      break;
    case FrameStatus::kSourceError:
      std::abort();  // the source never fails
  }
}

// The streaming decoder must match a one-shot decode of the whole body. Input is corrupt when
// decoding fails or when it ends inside a group.
void checkText(const std::string& body, size_t piece) {
  Base64Decoder whole;
  std::string want;
  const Error wholeErr = whole.Decode(body, want);
  const bool wantCorrupt = wholeErr || !whole.AtGroupBoundary();

  size_t pos = 0;
  Base64Source source(piecewise(body, piece, pos));
  std::string got;
  // A 7-byte buffer makes decoded output span several Read calls.
  uint8_t buf[7];
  for (;;) {
    auto [n, err] = source.Read(buf);
    if (err) {
      if (err != ErrCorruptBase64 || !wantCorrupt) std::abort();
      // A stream error must carry the same text as the one-shot decoder's error.
      if (wholeErr && source.CorruptText() != wholeErr.Text()) std::abort();
      break;
    }
    if (n == 0) {
      if (wantCorrupt) std::abort();
      break;
    }
    got.append(reinterpret_cast<const char*>(buf), n);
  }
  if (got != want) std::abort();

  Base64Decoder roundTrip;
  std::string back;
  // Encoding then decoding any body must give it back unchanged.
  if (roundTrip.Decode(Base64Encode(body), back) || back != body) std::abort();
}

// Encoded messages must be printable ASCII, each '%' followed by two uppercase hex digits. Quote
// must wrap any text in double quotes. ParseTimeout may only have to survive the input.
void checkMessage(const std::string& text) {
  const std::string encoded = EncodeGrpcMessage(text);
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c < 0x20 || c > 0x7E) std::abort();
    if (c == '%') {
      if (i + 2 >= encoded.size()) std::abort();
      for (char h : {encoded[i + 1], encoded[i + 2]}) {
        if (!((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'))) std::abort();
      }
    }
  }
  const std::string quoted = platform::Quote(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  (void)ParseTimeout(std::string_view(text).substr(0, 12));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Piece sizes run from 1 to 16; data[0] = 33 gives 33 % 16 + 1 = 2 bytes per read.
  const size_t piece = data[0] % 16 + 1;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkBinary(body, piece);
  checkText(body, piece);
  checkMessage(body);
  return 0;
}
