/*
 * Implements the gRPC-Web wire helpers: frame header encoding and decoding, the trailer frame with
 * its escaped grpc-message, incremental base64 decoding and grpc-timeout parsing. Request bodies
 * are pulled through ByteSource functions: Base64Source wraps a text source and feeds each chunk
 * through its one Base64Decoder, and ReadFrame reads one header and payload from any source, raw
 * or decoded. Failures are Error values; the two constants here are compared by identity, so
 * callers can tell codec faults from errors of the source itself.
 */
#include "platform/grpcweb/codec.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include <boost/endian/conversion.hpp>

#include "platform/base64.h"
#include "platform/text.h"

namespace platform::grpcweb {

const Error& ErrShortFrame = Error::Constant("frame shorter than its 5-byte header");
const Error& ErrCorruptBase64 = Error::Constant("corrupt base64 text");

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each base64 character, -1 for characters outside the alphabet.
constexpr std::array<int8_t, 256> makeBase64Values() {
  // Every entry starts at -1 and only the 64 alphabet characters get their index, so '=', CR and
  // LF also map to -1 and are dealt with before any lookup.
  std::array<int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i)
    values[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return values;
}
constexpr std::array<int8_t, 256> kBase64Values = makeBase64Values();

constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

std::pair<FrameHeader, Error> DecodeFrameHeader(std::span<const uint8_t> bytes) {
  // On a short input the header returned is zeroed.
  if (bytes.size() < kFrameHeaderSize) return {FrameHeader{}, ErrShortFrame};
  FrameHeader header;
  header.flags = bytes[0];
  // Bytes 1 to 4 hold the payload length in network byte order, e.g. 00 00 01 00 means 256.
  header.length = boost::endian::load_big_u32(bytes.data() + 1);
  return {header, Error()};
}

std::string EncodeFrame(uint8_t flags, std::string_view payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  // The header is zero-filled first and then overwritten with the flag and length before the
  // payload is appended, so a 3-byte payload yields an 8-byte frame.
  std::string frame(kFrameHeaderSize, '\0');
  frame[0] = static_cast<char>(flags);
  boost::endian::store_big_u32(reinterpret_cast<unsigned char*>(frame.data() + 1), length);
  frame.append(payload);
  return frame;
}

std::string EncodeTrailerFrame(int code, std::string_view message) {
  // Names in sorted order, the order clients of this service have always seen.
  std::string block;
  // An empty message leaves out the grpc-message line altogether, so the block is then just the
  // grpc-status line.
  if (!message.empty())
    block.append("grpc-message: ").append(EncodeGrpcMessage(message)).append("\r\n");
  block.append("grpc-status: ").append(std::to_string(code)).append("\r\n");
  return EncodeFrame(kFlagTrailer, block);
}

std::string EncodeGrpcMessage(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  // Each escaped byte becomes three characters, e.g. 0x0A turns into "%0A" and '%' itself into
  // "%25".
  const auto escape = [&out](uint8_t b) {
    out.push_back('%');
    out.push_back(kUpperHex[b >> 4]);
    out.push_back(kUpperHex[b & 0xF]);
  };
  for (size_t i = 0; i < message.size();) {
    const auto b = static_cast<uint8_t>(message[i]);
    // Printable ASCII other than '%' is copied as is; everything else, valid multi-byte UTF-8
    // included, goes through the escape path.
    if (b >= 0x20 && b <= 0x7E && b != '%') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    uint32_t rune = 0;
    // DecodeRune gives the length of the UTF-8 sequence starting at i; a length of zero is taken
    // as a byte that does not start one.
    const size_t size = DecodeRune(message, i, &rune);
    if (size == 0) {
      for (uint8_t r : {0xEF, 0xBF, 0xBD}) escape(r);  // U+FFFD in place of the stray byte
      ++i;
      continue;
    }
    // A valid sequence is escaped byte for byte, e.g. "é" (C3 A9) becomes "%C3%A9".
    for (size_t k = 0; k < size; ++k) escape(static_cast<uint8_t>(message[i + k]));
    i += size;
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return platform::Base64Encode(bytes); }

std::string IllegalBase64Text(uint64_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

Error Base64Decoder::Decode(std::string_view text, std::string& out) {
  // An earlier failure is sticky: later input is neither decoded nor counted.
  if (err_) return err_;
  for (char c : text) {
    // The offset advances for every character, CR and LF included, so error offsets index the raw
    // text as it was fed.
    const uint64_t at = offset_++;
    if (c == '\r' || c == '\n') continue;
    // The slot is the character's place in its group: '=' in slot 0 or 1 is rejected, '=' in slot
    // 2 requires '=' in slot 3, and a data character in slot 2 may be followed by '=' in slot 3.
    const int slot = pendingCount_;
    const bool isPad = c == '=';
    // Padding may stand only in the last two places of a group, and "x=y" is never valid.
    const bool bad =
        isPad ? slot < 2
              : (kBase64Values[static_cast<uint8_t>(c)] < 0 || (slot == 3 && pending_[2] == '='));
    if (bad) {
      err_ = Error::New(IllegalBase64Text(at));
      return err_;
    }
    pending_[pendingCount_++] = c;
    if (pendingCount_ < 4) continue;
    // A full group resets the count at once, so a padded group ends there and the next character
    // opens a fresh group.
    pendingCount_ = 0;
    uint32_t v = 0;
    int dataChars = 0;
    // Each character adds six bits, padding adding zeros: "QQ==" gives v = 0x410000 with two data
    // characters, which yields the single byte 0x41.
    for (char p : pending_) {
      v <<= 6;
      if (p != '=') {
        v |= static_cast<uint32_t>(kBase64Values[static_cast<uint8_t>(p)]);
        ++dataChars;
      }
    }
    // Two data characters carry one byte, three carry two, four carry three.
    out.push_back(static_cast<char>(v >> 16));
    if (dataChars >= 3) out.push_back(static_cast<char>(v >> 8));
    if (dataChars == 4) out.push_back(static_cast<char>(v));
  }
  return Error();
}

std::pair<size_t, Error> Base64Source::Read(std::span<uint8_t> dst) {
  std::array<uint8_t, 4096> textBuf;
  // The loop runs until decoded bytes are on hand, because a text chunk holding only CR/LF or part
  // of a group decodes to nothing.
  while (decodedPos_ == decoded_.size()) {
    // Bytes decoded before a fault are handed out first; the fault is reported after them.
    if (!corruptText_.empty()) return {0, ErrCorruptBase64};
    if (textEnded_) return {0, Error()};
    decoded_.clear();
    decodedPos_ = 0;
    // A refill reads at most 4096 text characters, which decode to at most 3072 bytes.
    auto [n, err] = text_(textBuf);
    // Errors of the text source pass through unchanged and are not recorded, so a later call reads
    // from the source again.
    if (err) return {0, err};
    if (n == 0) {
      textEnded_ = true;
      // A body that ends inside a group is corrupt; the offset named is that of the group's first
      // character.
      if (!decoder_.AtGroupBoundary()) corruptText_ = IllegalBase64Text(decoder_.PendingOffset());
      continue;
    }
    Error decodeErr = decoder_.Decode(
        std::string_view(reinterpret_cast<const char*>(textBuf.data()), n), decoded_);
    // Bytes decoded before the bad character stay in decoded_, so the loop exits and hands them
    // out before the fault is reported.
    if (decodeErr) corruptText_ = decodeErr.Text();
  }
  // A short dst takes only part of decoded_; the rest waits for the next Read.
  const size_t n = std::min(dst.size(), decoded_.size() - decodedPos_);
  std::copy_n(decoded_.data() + decodedPos_, n, dst.data());
  decodedPos_ += n;
  return {n, Error()};
}

ReadFrameResult ReadFrame(const ByteSource& source, uint32_t maxLength) {
  ReadFrameResult result;
  // Fills `buf` completely; returns the count read before the body ended.
  const auto readFull = [&](std::span<uint8_t> buf) -> std::pair<size_t, Error> {
    size_t got = 0;
    while (got < buf.size()) {
      auto [n, err] = source(buf.subspan(got));
      if (err) return {got, err};
      // A zero read means the source ended; the short count returned tells the caller how far it
      // got.
      if (n == 0) break;
      got += n;
    }
    return {got, Error()};
  };

  std::array<uint8_t, kFrameHeaderSize> headerBytes{};
  auto [got, err] = readFull(headerBytes);
  if (err) {
    result.status = FrameStatus::kSourceError;
    result.err = err;
    return result;
  }
  // No bytes at all is an empty body, reported apart from a body cut off inside the header.
  if (got == 0) {
    result.status = FrameStatus::kEmpty;
    return result;
  }
  if (got < kFrameHeaderSize) {
    result.status = FrameStatus::kTruncated;
    return result;
  }
  result.header = DecodeFrameHeader(headerBytes).first;
  // A length equal to maxLength is accepted; for a larger one the payload is left unread.
  if (result.header.length > maxLength) {
    result.status = FrameStatus::kTooLarge;
    return result;
  }
  // Grow as bytes arrive rather than trusting the declared length up front.
  size_t have = 0;
  const size_t want = result.header.length;
  while (have < want) {
    // Steps of at most 64 KiB keep memory tied to bytes actually received: a declared length of
    // 100000 is read as 65536 then 34464, and a body that stops early costs at most one step
    // beyond what arrived.
    const size_t step = std::min<size_t>(want - have, 64 * 1024);
    result.payload.resize(have + step);
    auto [n, readErr] = readFull(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(result.payload.data()) + have, step));
    have += n;
    if (readErr) {
      // On failure the payload is trimmed to the bytes that did arrive.
      result.payload.resize(have);
      result.status = FrameStatus::kSourceError;
      result.err = readErr;
      return result;
    }
    if (n < step) {
      result.payload.resize(have);
      result.status = FrameStatus::kTruncated;
      return result;
    }
  }
  result.status = FrameStatus::kFrame;
  return result;
}

std::pair<std::chrono::nanoseconds, Error> ParseTimeout(std::string_view value) {
  using std::chrono::nanoseconds;
  // The length checks come first: two characters is the shortest value with a digit and a unit,
  // and nine allows eight digits, or a sign and seven.
  if (value.size() < 2)
    return {nanoseconds(0), Error::New("transport: timeout string is too short: " + Quote(value))};
  if (value.size() > 9)
    return {nanoseconds(0), Error::New("transport: timeout string is too long: " + Quote(value))};
  int64_t unitNanos = 0;
  switch (value.back()) {
    case 'H':
      unitNanos = 3600LL * 1000000000LL;
      break;
    case 'M':
      unitNanos = 60LL * 1000000000LL;
      break;
    case 'S':
      unitNanos = 1000000000LL;
      break;
    case 'm':
      unitNanos = 1000000LL;
      break;
    case 'u':
      unitNanos = 1000LL;
      break;
    case 'n':
      unitNanos = 1LL;
      break;
    default:
      return {nanoseconds(0),
              Error::New("transport: timeout unit is not recognized: " + Quote(value))};
  }
  // Decimal integer with an optional sign, as the peers' integer parser accepts it.
  const std::string_view digits = value.substr(0, value.size() - 1);
  size_t i = 0;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    i = 1;
  }
  if (i == digits.size()) {
    return {nanoseconds(0),
            Error::New("strconv.ParseInt: parsing " + Quote(digits) + ": invalid syntax")};
  }
  int64_t number = 0;  // at most 8 digits: cannot overflow
  for (; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') {
      return {nanoseconds(0),
              Error::New("strconv.ParseInt: parsing " + Quote(digits) + ": invalid syntax")};
    }
    number = number * 10 + (digits[i] - '0');
  }
  if (negative) number = -number;
  // Only hours can exceed the limit: INT64_MAX / 3600000000000 is 2562047, so "2562048H" gives the
  // largest duration, while eight digits of minutes stay below their limit of 153722867.
  const int64_t limit = std::numeric_limits<int64_t>::max() / unitNanos;
  if (number > limit) return {nanoseconds::max(), Error()};
  return {nanoseconds(number * unitNanos), Error()};
}

}  // namespace platform::grpcweb
