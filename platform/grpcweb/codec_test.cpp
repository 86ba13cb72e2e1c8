/*
 * Tests the gRPC-Web codec: frame headers and frames, grpc-message percent-encoding, base64 text
 * in both directions, frame reading from a byte source, and grpc-timeout parsing. Most tests are
 * case tables checked inside SCOPED_TRACE. The streaming tests feed input through MemorySource in
 * several chunk sizes, so results must not depend on how the body is split. They also check the
 * source's position, which catches reads past a frame.
 */
#include "platform/grpcweb/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::grpcweb {
namespace {

using namespace std::chrono_literals;

// A body held in memory, handed out at most `chunk` bytes per read; counts what was taken.
struct MemorySource {
  explicit MemorySource(std::string body, size_t chunkSize = SIZE_MAX, Error fail = Error())
      : data(std::move(body)), chunk(chunkSize), failAtEnd(std::move(fail)) {}
  std::string data;
  size_t chunk;
  // When set, each read after the body is used up returns this error with zero bytes; when unset,
  // such a read returns {0, no error}, which callers take as the end.
  Error failAtEnd;
  // Bytes handed out so far; the ReadFrame tests compare it with how much a frame should consume.
  size_t pos = 0;  // returned instead of the end of the body, when set

  ByteSource source() {
    return [this](std::span<uint8_t> dst) -> std::pair<size_t, Error> {
      if (pos == data.size() && failAtEnd) return {0, failAtEnd};
      // Each read is capped by the buffer, the chunk size and what is left: with chunk 3 and a
      // 2-byte buffer, a read yields 2.
      const size_t n = std::min({dst.size(), chunk, data.size() - pos});
      std::copy_n(data.data() + pos, n, dst.data());
      pos += n;
      return {n, Error()};
    };
  }
};

// A header is one flag byte and a big-endian 32-bit length. Fewer than five bytes give
// ErrShortFrame, and bytes after the fifth are ignored. For example, {0x00,0x00,0x00,0x01,0x02}
// gives length 0x0102 = 258.
TEST(FrameHeader, DecodesOrRejects) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Error wantErr;
    uint8_t wantFlags;
    uint32_t wantLength;
  };
  const Case cases[] = {
      {"empty", {}, ErrShortFrame, 0, 0},
      {"cut inside the length", {0x00, 0x00, 0x00}, ErrShortFrame, 0, 0},
      {"four bytes", {0x00, 0x00, 0x00, 0x01}, ErrShortFrame, 0, 0},
      {"data frame", {0x00, 0x00, 0x00, 0x01, 0x02}, Error(), 0x00, 258},
      {"trailer, payload bytes ignored", {0x80, 0x00, 0x00, 0x00, 0x10, 'g'}, Error(), 0x80, 16},
      {"big-endian order", {0x01, 0x12, 0x34, 0x56, 0x78}, Error(), 0x01, 0x12345678},
      {"largest length", {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, Error(), 0x00, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [header, err] = DecodeFrameHeader(c.bytes);
    EXPECT_EQ(err, c.wantErr);
    // Header fields are only meaningful when decoding succeeded.
    if (!err) {
      EXPECT_EQ(header.flags, c.wantFlags);
      EXPECT_EQ(header.length, c.wantLength);
    }
  }
}

TEST(FrameEncoding, ExactBytes) {
  EXPECT_EQ(EncodeDataFrame(std::string("\x08\x01", 2)),
            std::string("\x00\x00\x00\x00\x02\x08\x01", 7));
  EXPECT_EQ(EncodeDataFrame(""), std::string(5, '\0'));
  // "grpc-status: 0\r\n" is 16 bytes, hence length 0x10 after the 0x80 trailer flag.
  EXPECT_EQ(EncodeTrailerFrame(0, ""), std::string("\x80\x00\x00\x00\x10grpc-status: 0\r\n", 21));
  const std::string unknownMethod =
      EncodeTrailerFrame(12, "unknown method Foo for service Service");
  // A non-empty message puts a grpc-message line before grpc-status; the 71-byte payload is 0x47
  // in the last length byte.
  EXPECT_EQ(unknownMethod,
            std::string("\x80\x00\x00\x00\x47", 5) +
                "grpc-message: unknown method Foo for service Service\r\ngrpc-status: 12\r\n");
  EXPECT_EQ(unknownMethod.size(), 5u + 71u);
  // A payload above 16 MiB exercises every length byte.
  const std::string big(0x01020304, 'x');
  const std::string frame = EncodeDataFrame(big);
  EXPECT_EQ(frame.substr(0, 5), std::string("\x00\x01\x02\x03\x04", 5));
  EXPECT_EQ(frame.size(), big.size() + 5);
}

// Printable ASCII other than '%' passes through. Every other byte of valid UTF-8 becomes %XX in
// uppercase hex. Each byte that is not part of a valid sequence, including overlong and surrogate
// forms, becomes the three-byte replacement character encoded.
TEST(GrpcMessage, PercentEncodes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"printable ASCII passes", "unknown method Foo for service Service",
       "unknown method Foo for service Service"},
      {"percent sign", "100% done", "100%25 done"},
      {"CR LF and tab", "a\r\nb\tc", "a%0D%0Ab%09c"},
      {"DEL and NUL", std::string("x\x7f\0y", 4), "x%7F%00y"},
      {"two-byte UTF-8", "caf\xC3\xA9", "caf%C3%A9"},
      {"four-byte UTF-8", "\xF0\x9F\x98\x80!", "%F0%9F%98%80!"},
      {"stray continuation byte", "a\x80z", "a%EF%BF%BDz"},
      {"invalid lead byte", "\xFF", "%EF%BF%BD"},
      {"truncated sequence, each byte replaced", "\xE2\x82", "%EF%BF%BD%EF%BF%BD"},
      {"overlong NUL", "\xC0\x80", "%EF%BF%BD%EF%BF%BD"},
      {"UTF-16 surrogate", "\xED\xA0\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"U+FFFD itself stays", "\xEF\xBF\xBD", "%EF%BF%BD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeGrpcMessage(c.in), c.want);
  }
}

// Standard alphabet with '+' and '/', and '=' padding to whole groups of four.
TEST(Base64Text, EncodesPaddedSegments) {
  EXPECT_EQ(Base64Encode(std::string("\x00\x00\x00\x00\x02\x08\x01", 7)), "AAAAAAIIAQ==");
  EXPECT_EQ(Base64Encode(EncodeTrailerFrame(0, "")), "gAAAABBncnBjLXN0YXR1czogMA0K");
  EXPECT_EQ(Base64Encode(std::string(5, '\0')), "AAAAAAA=");
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

// Base64Decoder keeps state between calls. It decodes each complete group of four and skips CR and
// LF. It reports the first bad character by its offset in the whole text, counting skipped CR/LF.
// AtGroupBoundary is false while a partial group is buffered.
TEST(Base64Text, DecodesGroupByGroup) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;       // bytes decoded before any error
    int64_t wantBadOffset;  // -1: no error
    bool wantBoundary;
  };
  const std::string okReply =
      std::string("\x00\x00\x00\x00\x02\x08\x01", 7) + EncodeTrailerFrame(0, "");
  const Case cases[] = {
      {"empty", "", "", -1, true},
      {"one unpadded group", "AAEC", std::string("\x00\x01\x02", 3), -1, true},
      {"padded segments back to back", "AAAAAAIIAQ==gAAAABBncnBjLXN0YXR1czogMA0K", okReply, -1,
       true},
      {"single and double padding", "AA==AAA=", std::string(3, '\0'), -1, true},
      {"CR LF anywhere", "AA\r\nAA\nAA\rIIAQ==\r\n", std::string("\x00\x00\x00\x00\x02\x08\x01", 7),
       -1, true},
      {"alphabet ends", "+/8=", "\xfb\xff", -1, true},
      {"partial group pending", "AAECAw", std::string("\x00\x01\x02", 3), -1, false},
      {"bad character", "AAEC*AAA", std::string("\x00\x01\x02", 3), 4, false},
      {"URL-safe character", "AA-_", "", 2, false},
      {"padding first in group", "=AAA", "", 0, false},
      {"padding second in group", "A=AA", "", 1, false},
      {"data after padding in a group", "AA=A", "", 3, false},
      {"space", "AA AA", "", 2, false},
      {"offset counts CR/LF", "\r\n\r\n!", "", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole text at once, then one character per call: same bytes, same error.
    for (bool piecewise : {false, true}) {
      SCOPED_TRACE(piecewise ? "one char per call" : "all at once");
      Base64Decoder decoder;
      std::string out;
      Error err;
      if (piecewise) {
        for (char ch : c.text) {
          err = decoder.Decode(std::string_view(&ch, 1), out);
          if (err) break;
        }
      } else {
        err = decoder.Decode(c.text, out);
      }
      EXPECT_EQ(out, c.want);
      if (c.wantBadOffset < 0) {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(decoder.AtGroupBoundary(), c.wantBoundary);
      } else {
        EXPECT_EQ(err.Text(), IllegalBase64Text(c.wantBadOffset));
        // After an error, later input is refused with the same error, even valid text.
        EXPECT_EQ(decoder.Decode("AAAA", out), err) << "the first error sticks";
      }
    }
  }
}

// Base64Source wraps a text source and hands out decoded bytes. A bad character, or text ending
// inside a group, shows up as ErrCorruptBase64 only after the bytes before it were delivered.
// CorruptText carries the offset: "AAECAw" reports 4, where the unfinished group starts.
TEST(Base64Source, DeliversBytesThenReportsCorruption) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
    std::string wantCorrupt;  // empty: clean end
  };
  const Case cases[] = {
      {"clean", "AAAAAAIIAQ==", std::string("\x00\x00\x00\x00\x02\x08\x01", 7), ""},
      {"ends inside a group", "AAECAw", std::string("\x00\x01\x02", 3), IllegalBase64Text(4)},
      {"bad character after a group", "AAEC#", std::string("\x00\x01\x02", 3),
       IllegalBase64Text(4)},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      MemorySource text(c.text, chunk);
      Base64Source decoded(text.source());
      std::string got;
      Error err;
      // A 2-byte buffer is smaller than one group's 3 decoded bytes, so the source must hold
      // decoded bytes across reads.
      uint8_t buf[2];
      for (;;) {
        auto [n, readErr] = decoded.Read(buf);
        err = readErr;
        // Stops on the first error or a zero-byte read, the end of the decoded text.
        if (err || n == 0) break;
        got.append(reinterpret_cast<char*>(buf), n);
      }
      EXPECT_EQ(got, c.want);
      if (c.wantCorrupt.empty()) {
        EXPECT_FALSE(err);
      } else {
        EXPECT_EQ(err, ErrCorruptBase64);
        EXPECT_EQ(decoded.CorruptText(), c.wantCorrupt);
      }
    }
  }
}

// An error from the wrapped source is returned as is, not turned into a base64 error.
TEST(Base64Source, PassesSourceErrorsThrough) {
  const Error gone = Error::New("connection reset");
  MemorySource text("", SIZE_MAX, gone);
  Base64Source decoded(text.source());
  uint8_t buf[4];
  EXPECT_EQ(decoded.Read(buf).second, gone);
}

// ReadFrame reads the five header bytes, then exactly the payload length, and nothing after it. A
// body ending before any byte is kEmpty, and one ending partway is kTruncated with the payload
// read so far. A length over the limit stops right after the header: bytes 00 40 00 01 give
// 0x00400001 = 4194305.
TEST(ReadFrame, ReadsExactlyOneFrame) {
  const std::string payload = "\x08\x01";
  const std::string frame = EncodeDataFrame(payload);
  struct Case {
    const char* name;
    std::string body;
    FrameStatus want;
    std::string wantPayload;
    size_t wantConsumed;
  };
  const std::string tooLarge = std::string("\x00\x00\x40\x00\x01", 5) + "some payload";
  const Case cases[] = {
      {"empty body", "", FrameStatus::kEmpty, "", 0},
      {"one header byte", std::string(1, '\0'), FrameStatus::kTruncated, "", 1},
      {"cut inside the length", frame.substr(0, 4), FrameStatus::kTruncated, "", 4},
      {"header only", frame.substr(0, 5), FrameStatus::kTruncated, "", 5},
      {"cut inside the payload", frame.substr(0, 6), FrameStatus::kTruncated, "\x08", 6},
      {"whole frame", frame, FrameStatus::kFrame, payload, 7},
      {"trailing bytes stay unread", frame + "garbage", FrameStatus::kFrame, payload, 7},
      {"zero-length message", std::string(5, '\0') + "x", FrameStatus::kFrame, "", 5},
      {"over the limit: payload not read", tooLarge, FrameStatus::kTooLarge, "", 5},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      MemorySource body(c.body, chunk);
      ReadFrameResult r = ReadFrame(body.source());
      EXPECT_EQ(r.status, c.want);
      EXPECT_EQ(r.payload, c.wantPayload);
      EXPECT_EQ(body.pos, c.wantConsumed);
      if (c.want == FrameStatus::kTooLarge) {
        EXPECT_EQ(r.header.length, 4194305u);
      }
    }
  }
}

// A payload of exactly kMaxReceiveMessageSize is accepted; 100000-byte chunks make ReadFrame loop
// over many reads.
TEST(ReadFrame, LimitIsInclusive) {
  const std::string atLimit(kMaxReceiveMessageSize, 'a');
  MemorySource body(EncodeDataFrame(atLimit), 100000);
  ReadFrameResult r = ReadFrame(body.source());
  EXPECT_EQ(r.status, FrameStatus::kFrame);
  EXPECT_EQ(r.payload.size(), kMaxReceiveMessageSize);
}

TEST(ReadFrame, ReportsSourceErrors) {
  const Error reset = Error::New("connection reset");
  // The source fails before the header, inside the header, and inside a payload that declares 5
  // bytes but has 2.
  for (std::string body :
       {std::string(), std::string("\x00\x00", 2), std::string("\x00\x00\x00\x00\x05xy", 7)}) {
    SCOPED_TRACE(body.size());
    MemorySource source(body, 1, reset);
    ReadFrameResult r = ReadFrame(source.source());
    EXPECT_EQ(r.status, FrameStatus::kSourceError);
    EXPECT_EQ(r.err, reset);
  }
}

// A timeout is one to eight digits, with an optional sign, and a unit: H, M, S, m, u or n. Lengths
// are checked before the unit, and the unit before the digits, so "-S" fails only at number
// parsing. Amounts that overflow nanoseconds saturate to the maximum, as 99999999H shows. Error
// texts are compared word for word.
TEST(ParseTimeout, UnitsAndErrorTexts) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
    std::string wantErr;
  };
  const Case cases[] = {
      {"1H", 1h, ""},
      {"2M", 2min, ""},
      {"1S", 1s, ""},
      {"1500m", 1500ms, ""},
      {"7u", 7us, ""},
      {"99999999n", 99999999ns, ""},
      {"00000001S", 1s, ""},
      {"-5S", -5s, ""},
      {"+5S", 5s, ""},
      {"99999999M", std::chrono::minutes(99999999), ""},
      {"99999999H", std::chrono::nanoseconds::max(), ""},
      {"", 0ns, "transport: timeout string is too short: \"\""},
      {"S", 0ns, "transport: timeout string is too short: \"S\""},
      {"123456789S", 0ns, "transport: timeout string is too long: \"123456789S\""},
      {"10s", 0ns, "transport: timeout unit is not recognized: \"10s\""},
      {"10x", 0ns, "transport: timeout unit is not recognized: \"10x\""},
      {"1.5S", 0ns, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"-S", 0ns, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {" 5S", 0ns, "strconv.ParseInt: parsing \" 5\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [got, err] = ParseTimeout(c.in);
    // Success is checked as empty error text, so a non-empty text on a valid input fails here.
    EXPECT_EQ(err.Text(), c.wantErr);
    if (c.wantErr.empty()) {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace platform::grpcweb
