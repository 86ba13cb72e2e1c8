/*
 * Drives ServeFile through a real test server and a raw HTTP client, one request per served
 * response, and checks status, headers and body against what the header promises. The fixture
 * writes each file into a scratch directory with a fixed modification time, so Last-Modified and
 * every date precondition compare against one known instant. Table-driven cases cover the choice
 * of type, conditional requests, single and multipart ranges, the range limits, empty files, HEAD,
 * open failures and files that are not regular. Helpers turn a multipart body back into its list
 * of Content-Range values and check each part's bytes against the file.
 */
#include "platform/http/static_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fd.h"
#include "platform/testing/files.h"
#include "platform/testing/http_client.h"
#include "platform/testing/http_server.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using testing::Response;
using testing::TestServer;

// 2019-05-09 05:46:00 UTC, and the same instant in the three date forms clients send.
constexpr std::time_t kMTime = 1557380760;
constexpr const char* kMTimeText = "Thu, 09 May 2019 05:46:00 GMT";
// Range cases index into these bytes, so a range maps directly to characters: bytes=15- is
// "fghij", bytes=-3 is "hij".
const std::string kContent = "0123456789abcdefghij";  // 20 bytes

class StaticFileTest : public ::testing::Test {
 protected:
  // Writes a file with the fixed modification time (plus `nanos`, to show they are dropped).
  std::string file(const std::string& name, const std::string& content, long nanos = 0) {
    std::string path = (dir_ / name).string();
    EXPECT_TRUE(testing::WriteFile(path, content));
    // Both the access and the modification time get the same value; only the modification time
    // reaches the response.
    timespec times[2] = {{kMTime, nanos}, {kMTime, nanos}};
    // EXPECT rather than ASSERT, so a failed write or touch is reported and the path is still
    // returned to the caller.
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  // Serves `path` for every request and sends one raw request for it.
  Response get(const std::string& path, const std::string& headers = "",
               const std::string& method = "GET") {
    // A new server per call gives each request its own connection; the handler ignores the request
    // target, so "/f" can name any file.
    TestServer server([path](Exchange& ex) { ServeFile(ex, path); });
    Client client(server.Port());
    // Each caller-supplied header must end in CRLF of its own; the final CRLF closes the header
    // block.
    client.Send(method + " /f HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
    // The flag tells the client whether the request was HEAD, since a HEAD answer carries
    // Content-Length but no body to wait for.
    return client.Read(method == "HEAD");
  }

  const testing::ScratchDir scratch_{"static_file_test"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(StaticFileTest, ServesTheWholeFileWithItsHeaders) {
  // Almost a whole second of nanoseconds: the served time uses tv_sec only, so Last-Modified must
  // not round up to the next second.
  Response r = get(file("a.txt", kContent, 999'999'999));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kContent);
  EXPECT_EQ(r.Header("content-length"), "20");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");  // sniffed: no table entry
  EXPECT_EQ(r.Header("accept-ranges"), "bytes");
  EXPECT_EQ(r.Header("last-modified"), kMTimeText);  // sub-second part dropped
}

TEST_F(StaticFileTest, TypeComesFromTheExtensionThenFromTheBytes) {
  const std::string png = "\x89PNG\r\n\x1A\n rest";
  struct Case {
    const char* name;
    std::string content;
    const char* wantType;
  };
  const Case cases[] = {
      {"photo.JPG", "not really a jpeg", "image/jpeg"},  // extension wins, upper case too
      {"p.png", "text", "image/png"},
      {"noext", png, "image/png"},
      {"unknown.xyz", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"anim", "GIF89a...", "image/gif"},
      {"w", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"b", "BM......", "image/bmp"},
      {"i", std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"page", "  <html><body>", "text/html; charset=utf-8"},
      {"bin", std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  // Each case writes its own file, so the type seen depends only on that case's name and bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = get(file(c.name, c.content));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), c.wantType);
    EXPECT_EQ(r.body, c.content);
  }
}

TEST_F(StaticFileTest, AnswersConditionalRequests) {
  // The .png name gives the file a known type, so a 304 lacking Content-Type shows the header is
  // left out, not merely unknown.
  std::string path = file("c.png", kContent);
  struct Case {
    const char* name;
    std::string headers;
    int wantStatus;
  };
  // A 304 comes when mtime <= the If-Modified-Since date, so equal and later dates both match; an
  // unparsable date disables the check. `*` counts only as the whole value, and any tag list never
  // matches, because the files carry no tags. A present If-None-Match makes If-Modified-Since go
  // unread. If-Match passes only as `*`; If-Unmodified-Since fails when the file is newer than the
  // date.
  const Case cases[] = {
      {"IMS equal", "If-Modified-Since: Thu, 09 May 2019 05:46:00 GMT\r\n", 304},
      {"IMS later", "If-Modified-Since: Thu, 09 May 2019 05:46:01 GMT\r\n", 304},
      {"IMS earlier", "If-Modified-Since: Thu, 09 May 2019 05:45:59 GMT\r\n", 200},
      {"IMS RFC 850", "If-Modified-Since: Thursday, 09-May-19 05:46:00 GMT\r\n", 304},
      {"IMS asctime", "If-Modified-Since: Thu May  9 05:46:00 2019\r\n", 304},
      {"IMS unparsable", "If-Modified-Since: yesterday\r\n", 200},
      {"IMS loosely written", "If-Modified-Since: Thu, 9 May 2019 5:46:00 GMT\r\n", 200},
      {"INM star", "If-None-Match: *\r\n", 304},
      {"INM star after a malformed tag", "If-None-Match: x, *\r\n", 200},
      {"INM star inside a tag list", "If-None-Match: \"a\", *\r\n", 200},
      {"INM other tag skips IMS",
       "If-None-Match: \"x\"\r\nIf-Modified-Since: Thu, 09 May 2019 05:46:00 GMT\r\n", 200},
      {"If-Match star", "If-Match: *\r\n", 200},
      {"If-Match tag", "If-Match: \"x\"\r\n", 412},
      {"If-Match star after a malformed tag", "If-Match: x, *\r\n", 412},
      {"If-Match star inside a tag list", "If-Match: \"a\", *\r\n", 412},
      {"IUS earlier", "If-Unmodified-Since: Thu, 09 May 2019 05:45:59 GMT\r\n", 412},
      {"IUS equal", "If-Unmodified-Since: Thu, 09 May 2019 05:46:00 GMT\r\n", 200},
      {"IUS unparsable", "If-Unmodified-Since: never\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = get(path, c.headers);
    EXPECT_EQ(r.status, c.wantStatus);
    // Every outcome, 200, 304 or 412, carries Last-Modified, because it is set before both the
    // precondition answers and the full response.
    EXPECT_EQ(r.Header("last-modified"), kMTimeText);
    if (c.wantStatus == 304) {
      EXPECT_EQ(r.headers.count("content-type"), 0u);
      EXPECT_EQ(r.headers.count("content-length"), 0u);
      EXPECT_EQ(r.body, "");
    }
    if (c.wantStatus == 412) {
      EXPECT_EQ(r.body, "");
    }
  }
}

// An mtime of 0 counts as no modification time: hasModTime is false, so If-Modified-Since is
// skipped (200 here) and Last-Modified is omitted.
TEST_F(StaticFileTest, NoLastModifiedOrDateChecksForAnEpochFile) {
  std::string path = file("e.txt", kContent);
  timespec times[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  Response r = get(path, "If-Modified-Since: Thu, 09 May 2019 05:46:00 GMT\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.count("last-modified"), 0u);
}

TEST_F(StaticFileTest, ServesRanges) {
  std::string path = file("r.bin", kContent);
  struct Case {
    const char* name;
    std::string range;
    int wantStatus;
    std::string wantBody;
    std::string wantContentRange;
  };
  // Traced on 20 bytes: "-50" is clamped to the whole file yet stays a 206; "18-99" ends at byte
  // 19. 2^63-1 still parses, and as a start lands past the end; one more overflows and makes the
  // header malformed, with no Content-Range. "bytes=" gives no ranges and so a 200. "0-15,5-19"
  // asks for 16+15=31 bytes, more than 20, so the file is sent whole.
  const Case cases[] = {
      {"first bytes", "bytes=0-4", 206, "01234", "bytes 0-4/20"},
      {"open end", "bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"suffix", "bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"suffix beyond size", "bytes=-50", 206, kContent, "bytes 0-19/20"},
      {"end clamped", "bytes=18-99", 206, "ij", "bytes 18-19/20"},
      {"spaces and empty elements", "bytes= 1-2 ,", 206, "12", "bytes 1-2/20"},
      {"one valid, one beyond", "bytes=2-3,40-50", 206, "23", "bytes 2-3/20"},
      {"start at size", "bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"start beyond size", "bytes=30-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      // Past the end, the element is dropped before its end is read.
      {"beyond size, end before start", "bytes=30-10", 416, "invalid range: failed to overlap\n",
       "bytes */20"},
      {"beyond size, end not a number", "bytes=30-x", 416, "invalid range: failed to overlap\n",
       "bytes */20"},
      {"beyond size, then a valid one", "bytes=30-10,0-4", 206, "01234", "bytes 0-4/20"},
      {"largest start", "bytes=9223372036854775807-", 416, "invalid range: failed to overlap\n",
       "bytes */20"},
      {"largest end", "bytes=0-9223372036854775807", 206, kContent, "bytes 0-19/20"},
      {"zero-padded", "bytes=000000000000000000001-2", 206, "12", "bytes 1-2/20"},
      {"start above 2^63-1", "bytes=9223372036854775808-", 416, "invalid range\n", ""},
      {"end above 2^63-1", "bytes=0-9223372036854775808", 416, "invalid range\n", ""},
      {"suffix above 2^63-1", "bytes=-9223372036854775808", 416, "invalid range\n", ""},
      {"zero suffix", "bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"end before start", "bytes=5-3", 416, "invalid range\n", ""},
      {"not a number", "bytes=abc", 416, "invalid range\n", ""},
      {"other unit", "items=0-1", 416, "invalid range\n", ""},
      {"no ranges", "bytes=", 200, kContent, ""},
      {"more than the file", "bytes=0-15,5-19", 200, kContent, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = get(path, "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(r.Header("content-range"), c.wantContentRange);
    // Content-Length must match the body in every case, the plain-text 416 answers included.
    EXPECT_EQ(r.Header("content-length"), std::to_string(c.wantBody.size()));
    // A 416 describes no file, so no Last-Modified; the test expects nosniff on these plain error
    // answers.
    if (c.wantStatus == 416) {
      EXPECT_EQ(r.headers.count("last-modified"), 0u);
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    }
  }
}

TEST_F(StaticFileTest, ServesSeveralRangesAsMultipart) {
  // Long enough that the parts' headers cost less than the whole file.
  const std::string content = kContent + std::string(1000, '.');
  // 3 + 2 bytes plus two part headers stay under the 1020-byte file, so multipart wins. Nothing
  // merges, so the parts keep the order asked, 10-12 before 0-1.
  Response r = get(file("m.png", content), "Range: bytes=10-12, 0-1\r\n");
  ASSERT_EQ(r.status, 206);
  std::string type = r.Header("content-type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary = type.substr(prefix.size());
  // randomBoundary writes 30 random bytes as two lowercase hex digits each, giving 60 characters.
  EXPECT_THAT(boundary, ::testing::MatchesRegex("[0-9a-f]{60}"));
  // Only the first part opens without a CRLF; every later delimiter and the closing one start with
  // CRLF.
  std::string want = "--" + boundary +
                     "\r\nContent-Range: bytes 10-12/1020\r\nContent-Type: image/png\r\n\r\nabc"
                     "\r\n--" +
                     boundary +
                     "\r\nContent-Range: bytes 0-1/1020\r\nContent-Type: image/png\r\n\r\n01"
                     "\r\n--" +
                     boundary + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.Header("content-length"), std::to_string(want.size()));
}

// The bytes of `content` that a Content-Range value "bytes FIRST-LAST/SIZE" names; nullopt when it
// names none.
std::optional<std::string> bytesOf(const std::string& contentRange, const std::string& content) {
  unsigned long long first = 0, last = 0;
  // Only FIRST and LAST are read; a range that is reversed or runs past the content names no
  // bytes.
  if (std::sscanf(contentRange.c_str(), "bytes %llu-%llu/", &first, &last) != 2 || last < first ||
      last >= content.size()) {
    return std::nullopt;
  }
  return content.substr(first, last - first + 1);
}

// The Content-Range of each part of a multipart/byteranges body, checked against `content`.
std::vector<std::string> partRanges(const Response& r, const std::string& content) {
  const std::string prefix = "multipart/byteranges; boundary=";
  const std::string type = r.Header("content-type");
  if (!type.starts_with(prefix)) return {"not multipart: " + type};
  const std::string delimiter = "\r\n--" + type.substr(prefix.size());
  // With a CRLF in front, the opening delimiter has the same "\r\n--boundary" form as all later
  // ones, so a single search finds them all.
  const std::string body = "\r\n" + r.body;  // every part then starts with the same delimiter
  std::vector<std::string> ranges;
  for (std::size_t at = body.find(delimiter); at != std::string::npos;) {
    at += delimiter.size();
    // "--" right after the boundary marks the closing delimiter, the only way to return without an
    // error entry.
    if (body.compare(at, 4, "--\r\n") == 0) return ranges;  // the closing delimiter
    const std::size_t headEnd = body.find("\r\n\r\n", at);
    const std::size_t next = body.find(delimiter, headEnd);
    // A part with no blank line or no following delimiter means a truncated body, reported below
    // as a missing closing delimiter.
    if (headEnd == std::string::npos || next == std::string::npos) break;
    const std::string head = body.substr(at, headEnd - at);
    const std::string data = body.substr(headEnd + 4, next - headEnd - 4);
    const std::size_t from = head.find("Content-Range: ");
    // 15 is the length of "Content-Range: "; the value runs to the end of that header line.
    std::string range = head.substr(from + 15, head.find("\r\n", from) - from - 15);
    // A part carrying the wrong bytes is tagged, so the vector comparison fails and names the
    // part.
    if (bytesOf(range, content) != data) range += " with the wrong bytes";
    ranges.push_back(range);
    at = next;
  }
  ranges.push_back("no closing delimiter");
  return ranges;
}

TEST_F(StaticFileTest, NoRangeHeaderCostsMoreThanTheFile) {
  // Long enough that a hundred parts cost less than the file: then only their count decides.
  std::string big(64 * 1024, '\0');
  // Letters repeat every 26 bytes, so a part read from the wrong offset usually shows different
  // bytes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string bigPath = file("big.bin", big);
  const std::string smallPath = file("small.bin", kContent);
  // `count` one-byte ranges, `step` bytes apart.
  auto ranges = [](std::size_t count, std::size_t step) {
    std::string header = "bytes=";
    for (std::size_t i = 0; i < count; ++i) {
      header += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step);
    }
    return header;
  };
  std::vector<std::string> hundredParts;
  // What 100 one-byte ranges 100 apart should produce, the last being "bytes 9900-9900/65536";
  // their 100 part headers still total less than 65536 bytes.
  for (std::size_t i = 0; i < kMaxRanges; ++i) {
    hundredParts.push_back("bytes " + std::to_string(i * 100) + "-" + std::to_string(i * 100) +
                           "/65536");
  }
  struct Case {
    const char* name;
    std::string path;
    std::string range;
    int wantStatus;
    std::vector<std::string> wantRanges;  // of the one range or of each part; none for 200
  };
  // The limit is counted on elements before parsing or merging: 101 ranges that would merge into
  // one still give a 200, and a malformed 101st element is never parsed, so it yields 200, not
  // 416. On the 20-byte file two one-byte parts cost more than the file, while one range carries
  // no part headers and stays a 206.
  const std::vector<Case> cases = {
      {"two apart, in the order asked",
       bigPath,
       "bytes=200-209,0-9",
       206,
       {"bytes 200-209/65536", "bytes 0-9/65536"}},
      {"overlapping", bigPath, "bytes=0-9,5-14", 206, {"bytes 0-14/65536"}},
      {"one inside another", bigPath, "bytes=0-99,10-19", 206, {"bytes 0-99/65536"}},
      {"adjacent", bigPath, "bytes=10-19,0-9", 206, {"bytes 0-19/65536"}},
      {"merged, then in file order",
       bigPath,
       "bytes=300-309,20-29,0-9,5-14",
       206,
       {"bytes 0-14/65536", "bytes 20-29/65536", "bytes 300-309/65536"}},
      {"as many as allowed", bigPath, ranges(kMaxRanges, 100), 206, hundredParts},
      {"one more than allowed", bigPath, ranges(kMaxRanges + 1, 100), 200, {}},
      {"more than allowed, though they merge into one",
       bigPath,
       ranges(kMaxRanges + 1, 1),
       200,
       {}},
      {"more than allowed, the last one malformed",
       bigPath,
       ranges(kMaxRanges, 100) + ",x",
       200,
       {}},
      {"parts that cost more than the file", smallPath, "bytes=0-0,5-5", 200, {}},
      {"a single range costs what it asks", smallPath, "bytes=5-5", 206, {"bytes 5-5/20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& content = c.path == bigPath ? big : kContent;
    Response r = get(c.path, "Range: " + c.range + "\r\n");
    ASSERT_EQ(r.status, c.wantStatus);
    // Whatever the status, the declared length must equal the bytes received.
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
    if (c.wantStatus == 200) {
      EXPECT_EQ(r.body, content);
      EXPECT_EQ(r.Header("content-range"), "");
    } else if (c.wantRanges.size() == 1) {
      EXPECT_EQ(r.Header("content-range"), c.wantRanges.front());
      EXPECT_EQ(bytesOf(c.wantRanges.front(), content), r.body);
    } else {
      EXPECT_EQ(partRanges(r, content), c.wantRanges);
      // A multipart answer is chosen only when its whole body is no longer than the file.
      EXPECT_LE(r.body.size(), content.size());
    }
  }
}

TEST_F(StaticFileTest, IfRangeDecidesBetweenPartAndWhole) {
  std::string path = file("ir.bin", kContent);
  struct Case {
    const char* name;
    std::string ifRange;
    int wantStatus;
  };
  // If-Range passes only as a date equal to the mtime; another date or any entity tag drops the
  // Range header, and the whole file follows.
  const Case cases[] = {
      {"same date", kMTimeText, 206},
      {"other date", "Thu, 09 May 2019 05:46:01 GMT", 200},
      {"entity tag", "\"abc\"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = get(path, "Range: bytes=0-1\r\nIf-Range: " + c.ifRange + "\r\n");
    EXPECT_EQ(r.status, c.wantStatus);
  }
}

TEST_F(StaticFileTest, EmptyFileIgnoresUnsatisfiableRangesButNotMalformedOnes) {
  std::string path = file("zero", "");
  struct Case {
    std::string range;
    int wantStatus;
    std::string wantBody;
  };
  // On a 0-byte file every start is at or past the end, so 0- and 3-1 are unsatisfiable before
  // their ends are read, and -5 clamps to a zero suffix. kNoOverlap on an empty file breaks out to
  // a plain 200. Malformed units, digits and overflowing numbers still give 416.
  const Case cases[] = {
      {"bytes=0-", 200, ""},
      {"bytes=-5", 200, ""},
      {"bytes=3-1", 200, ""},
      {"items=0-1", 416, "invalid range\n"},
      {"bytes=abc", 416, "invalid range\n"},
      {"bytes=99999999999999999999-", 416, "invalid range\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Response r = get(path, "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(r.Header("content-length"), std::to_string(c.wantBody.size()));
    // Neither the 200 nor the malformed-range 416 sets Content-Range here.
    EXPECT_EQ(r.Header("content-range"), "");
  }
}

TEST_F(StaticFileTest, HeadSendsTheHeadersOfGetAndKeepsTheConnection) {
  std::string path = file("h.txt", kContent);
  // One connection serves every case, so any body bytes sent wrongly after a HEAD would spoil the
  // later reads.
  TestServer server([path](Exchange& ex) { ServeFile(ex, path); });
  Client client(server.Port());
  struct Case {
    const char* name;
    std::string headers;
    int wantStatus;
    std::string wantLength;
  };
  // 33 is the length of "invalid range: failed to overlap\n"; the 304 carries no Content-Length at
  // all.
  const Case cases[] = {
      {"whole", "", 200, "20"},
      {"range", "Range: bytes=0-4\r\n", 206, "5"},
      {"not modified", std::string("If-Modified-Since: ") + kMTimeText + "\r\n", 304, ""},
      {"unsatisfiable", "Range: bytes=30-\r\n", 416, "33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.Send("HEAD /f HTTP/1.1\r\nHost: localhost\r\n" + c.headers + "\r\n"));
    Response r = client.Read(true);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.Header("content-length"), c.wantLength);
  }
  // Nothing stray arrived: the same connection still answers a GET.
  ASSERT_TRUE(client.Send("GET /f HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(client.Read().body, kContent);
}

TEST_F(StaticFileTest, AnswersFilesItCannotServe) {
  std::string locked = file("locked", kContent);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // A root user reads a file even with mode 0, so the 403 case is added only when access is really
  // refused.
  bool rootReadsAnyway = ::access(locked.c_str(), R_OK) == 0;
  struct Case {
    const char* name;
    std::string path;
    int wantStatus;
    std::string wantBody;
  };
  // A path under a regular file fails with ENOTDIR, and a directory is refused rather than listed;
  // both are answered as missing.
  std::vector<Case> cases = {
      {"missing", (dir_ / "none").string(), 404, "404 page not found\n"},
      {"under a file", locked + "/x", 404, "404 page not found\n"},
      {"directory", dir_.string(), 404, "404 page not found\n"},
  };
  if (!rootReadsAnyway) cases.push_back({"unreadable", locked, 403, "403 Forbidden\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = get(c.path);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.body, c.wantBody);
    // Error answers are plain text, whatever the file's name suggests.
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  }
}

TEST_F(StaticFileTest, RefusesWhatIsNotARegularFileAtOnce) {
  testing::LogCapture log;  // each refusal is logged with its path
  // The .jpg names would give an image type by extension; the refusal comes first, so the answer
  // stays plain text.
  const std::string fifo = (dir_ / "pipe.jpg").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = (dir_ / "socket.jpg").string();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  const std::string device = (dir_ / "null.jpg").string();
  // The link is followed when opening, so the mode seen is that of the device it points to.
  fs::create_symlink("/dev/null", device);

  // Should opening the pipe ever block again, a writer frees the server so the test fails
  // instead of hanging in the server's shutdown.
  std::jthread unblocker([&fifo](std::stop_token stop) {
    std::mutex m;
    std::unique_lock lock(m);
    // The predicate is never true, so only a stop request or the 15-second timeout ends the wait;
    // the jthread's destructor requests stop and joins, so a passing test never opens the pipe.
    std::condition_variable_any().wait_for(lock, stop, std::chrono::seconds(15),
                                           [] { return false; });
    // A nonblocking write-side open releases a reader blocked in open; the temporary UniqueFd
    // closes it at once.
    if (!stop.stop_requested()) UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  });

  struct Case {
    const char* name;
    std::string path;
    std::string wantBody;
  };
  const Case cases[] = {
      {"named pipe", fifo, "404 page not found: not a regular file (FIFO)\n"},
      {"socket", socketPath, "404 page not found: not a regular file (socket)\n"},
      {"device behind a link", device,
       "404 page not found: not a regular file (character device)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = get(c.path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(StaticFileTest, LargeFileIsSentWhole) {
  // Several read chunks, with a tail that does not fill one.
  std::string big(3 * 64 * 1024 + 123, '\0');
  // 251 is prime, so the pattern does not repeat every 64 KiB chunk, and a chunk sent at the wrong
  // offset shows different bytes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  // Starting at 1000 leaves 196731 - 1000 = 195731 bytes: two full 64 KiB reads and a shorter
  // third.
  Response r = get(file("big.dat", big), "Range: bytes=1000-\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, big.substr(1000));
}

}  // namespace
}  // namespace platform::http
