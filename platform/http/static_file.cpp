#include "platform/http/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <utility>

#include "platform/http/content_type.h"
#include "platform/http/http_date.h"
#include "platform/log.h"
#include "platform/regular_file.h"
#include "platform/text.h"

namespace platform::http {
namespace {

// Large enough that the per-call overhead vanishes, small enough that many concurrent downloads
// stay cheap.
constexpr std::size_t kChunkSize = 64 * 1024;

// ---- Ranges.

// A decimal that fits a signed 64-bit integer: larger values are malformed, never wrapped.
bool parseRangeNumber(std::string_view digits, std::uint64_t& out) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

enum class RangeElement { kRange, kBeyondEnd, kInvalid };

// One comma-separated element of a Range header: "S-E", "S-" or "-N".
RangeElement parseRangeElement(std::string_view element, std::uint64_t size, ByteRange& r) {
  std::size_t dash = element.find('-');
  if (dash == std::string_view::npos) return RangeElement::kInvalid;
  std::string_view first = TrimSpace(element.substr(0, dash));
  std::string_view last = TrimSpace(element.substr(dash + 1));
  if (first.empty()) {
    // "-N": the last N bytes. A suffix of 0 asks for nothing, which no file can satisfy.
    std::uint64_t suffix;
    if (!parseRangeNumber(last, suffix)) return RangeElement::kInvalid;
    suffix = std::min(suffix, size);
    if (suffix == 0) return RangeElement::kBeyondEnd;
    r = {size - suffix, suffix};
    return RangeElement::kRange;
  }
  std::uint64_t start;
  if (!parseRangeNumber(first, start)) return RangeElement::kInvalid;
  // Starting past the end settles the element before its end is looked at.
  if (start >= size) return RangeElement::kBeyondEnd;
  std::uint64_t end = size - 1;
  if (!last.empty()) {
    std::uint64_t lastByte;
    if (!parseRangeNumber(last, lastByte) || lastByte < start) return RangeElement::kInvalid;
    end = std::min(end, lastByte);
  }
  r = {start, end - start + 1};
  return RangeElement::kRange;
}

// ---- Preconditions.

enum class Cond { kNone, kTrue, kFalse };

// If-Match / If-None-Match: `*` stands only as the whole value; otherwise the value lists entity
// tags, and the files served carry none, so no listed tag (strong or weak) ever matches.
bool isStar(std::string_view header) { return TrimSpace(header) == "*"; }

// True when the modification time can take part in date comparisons.
bool hasModTime(std::time_t mtime) { return mtime != 0; }

Cond checkIfMatch(Exchange& ex) {
  std::string_view header = ex.Header("If-Match");
  if (header.empty()) return Cond::kNone;
  return isStar(header) ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfUnmodifiedSince(Exchange& ex, std::time_t mtime) {
  std::string_view header = ex.Header("If-Unmodified-Since");
  if (header.empty() || !hasModTime(mtime)) return Cond::kNone;
  auto date = ParseHTTPDate(header);
  if (!date) return Cond::kNone;
  return mtime <= *date ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfNoneMatch(Exchange& ex) {
  std::string_view header = ex.Header("If-None-Match");
  if (header.empty()) return Cond::kNone;
  return isStar(header) ? Cond::kFalse : Cond::kTrue;
}

Cond checkIfModifiedSince(Exchange& ex, std::time_t mtime) {
  if (ex.Method() != "GET" && ex.Method() != "HEAD") return Cond::kNone;
  std::string_view header = ex.Header("If-Modified-Since");
  if (header.empty() || !hasModTime(mtime)) return Cond::kNone;
  auto date = ParseHTTPDate(header);
  if (!date) return Cond::kNone;
  return mtime <= *date ? Cond::kFalse : Cond::kTrue;
}

// If-Range with no entity tags in play: it passes only as a date equal to the modification time.
Cond checkIfRange(Exchange& ex, std::time_t mtime) {
  if (ex.Method() != "GET" && ex.Method() != "HEAD") return Cond::kNone;
  std::string_view header = ex.Header("If-Range");
  if (header.empty()) return Cond::kNone;
  if (header.front() == '"' || header.starts_with("W/")) return Cond::kFalse;
  if (!hasModTime(mtime)) return Cond::kFalse;
  auto date = ParseHTTPDate(header);
  return date && *date == mtime ? Cond::kTrue : Cond::kFalse;
}

// Refuses a file that is not a regular one: reading a pipe or a device could block for ever or
// never end. Answered like a missing file, with the reason after the usual text.
void respondNotRegular(Exchange& ex, const std::string& path, mode_t mode) {
  log::Warn("http: refused to serve a file that is not a regular file",
            {{"kind", std::string(FileKindName(mode))}, {"path", path}});
  RespondPlainError(ex, 404, "404 page not found: " + NotRegularFileText(mode));
}

void respondOpenError(Exchange& ex, int code) {
  if (code == ENOENT || code == ENOTDIR) {
    RespondPlainError(ex, 404, "404 page not found");
  } else if (code == EACCES || code == EPERM) {
    RespondPlainError(ex, 403, "403 Forbidden");
  } else {
    RespondPlainError(ex, 500, "500 Internal Server Error");
  }
}

// Reads up to `size` bytes at `offset`, retrying interrupted and short reads; the count read.
std::size_t readAt(int fd, char* dst, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, dst + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Sends `length` bytes of the file from `offset`; false when the file or the client gave out.
bool sendRange(Exchange& ex, int fd, std::uint64_t offset, std::uint64_t length,
               std::vector<char>& buffer) {
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    std::size_t got = readAt(fd, buffer.data(), want, offset);
    if (got == 0) return false;
    if (!ex.Write(std::string_view(buffer.data(), got))) return false;
    offset += got;
    length -= got;
  }
  return true;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string boundary;
  for (int i = 0; i < 30; ++i) {
    unsigned byte = random() & 0xFF;
    boundary.push_back(kHex[byte >> 4]);
    boundary.push_back(kHex[byte & 0xF]);
  }
  return boundary;
}

// The header of one part of a multipart/byteranges body; the first part has no leading CRLF.
std::string partHeader(const std::string& boundary, bool first, const ByteRange& r,
                       std::uint64_t size, std::string_view type) {
  std::string header = first ? "--" : "\r\n--";
  header += boundary;
  header += "\r\nContent-Range: ";
  header += contentRange(r, size);
  header += "\r\nContent-Type: ";
  header += type;
  header += "\r\n\r\n";
  return header;
}

std::string closingBoundary(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

// The length of the multipart/byteranges body that carries `ranges`.
std::uint64_t multipartLength(const std::string& boundary, const std::vector<ByteRange>& ranges,
                              std::uint64_t size, std::string_view type) {
  std::uint64_t total = closingBoundary(boundary).size();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    total += partHeader(boundary, i == 0, ranges[i], size, type).size() + ranges[i].length;
  }
  return total;
}

void serveMultipart(Exchange& ex, int fd, const std::vector<ByteRange>& ranges, std::uint64_t size,
                    std::string_view type, const std::string& boundary, std::uint64_t total,
                    std::vector<char>& buffer) {
  ex.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  ex.SetHeader("Accept-Ranges", "bytes");
  if (!ex.BeginFixed(206, total) || ex.Method() == "HEAD") return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!ex.Write(partHeader(boundary, i == 0, ranges[i], size, type))) return;
    if (!sendRange(ex, fd, ranges[i].start, ranges[i].length, buffer)) return;
  }
  ex.Write(closingBoundary(boundary));
}

}  // namespace

RangeParse ParseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& ranges) {
  ranges.clear();
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeParse::kInvalid;
  header.remove_prefix(kPrefix.size());

  bool anyDropped = false;
  std::size_t elements = 0;
  std::size_t at = 0;
  for (;;) {
    std::size_t comma = header.find(',', at);
    std::string_view element = TrimSpace(
        header.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (!element.empty()) {
      if (++elements > kMaxRanges) {
        ranges.clear();
        return RangeParse::kTooMany;
      }
      ByteRange r;
      switch (parseRangeElement(element, size, r)) {
        case RangeElement::kInvalid:
          return RangeParse::kInvalid;
        case RangeElement::kBeyondEnd:
          anyDropped = true;
          break;
        case RangeElement::kRange:
          ranges.push_back(r);
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (ranges.empty() && anyDropped) return RangeParse::kNoOverlap;
  return RangeParse::kOk;
}

void MergeRanges(std::vector<ByteRange>& ranges) {
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : sorted) {
    if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
      ByteRange& last = merged.back();
      last.length = std::max(last.start + last.length, r.start + r.length) - last.start;
    } else {
      merged.push_back(r);
    }
  }
  if (merged.size() < ranges.size()) ranges = std::move(merged);
}

void ServeFile(Exchange& ex, const std::string& path) {
  // Only the descriptor is used from here on: no second look-up by name can meet another file.
  RegularFile opened = OpenRegularFile(path);
  if (!opened.err) return ServeOpenFile(ex, std::move(opened.fd), path);
  // A directory listing would expose the user's folders; nothing of ours serves one.
  if (S_ISDIR(opened.mode)) return respondOpenError(ex, ENOENT);
  if (opened.mode != 0) return respondNotRegular(ex, path, opened.mode);
  respondOpenError(ex, opened.errnoCode);
}

void ServeOpenFile(Exchange& ex, platform::UniqueFd file, const std::string& path) {
  const int fd = file.Get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return respondOpenError(ex, errno);
  // A directory listing would expose the user's folders; nothing of ours serves one.
  if (S_ISDIR(st.st_mode)) return respondOpenError(ex, ENOENT);
  if (!S_ISREG(st.st_mode)) return respondNotRegular(ex, path, st.st_mode);
  // Reads of a regular file never wait anyway; cleared so the descriptor behaves as usual.
  if (const int flags = ::fcntl(fd, F_GETFL);
      flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return respondOpenError(ex, errno);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::time_t mtime = st.st_mtim.tv_sec;  // whole seconds, in headers and comparisons

  // Precondition answers carry Last-Modified; error answers (416) describe no file and do not.
  auto setLastModified = [&] {
    if (hasModTime(mtime)) ex.SetHeader("Last-Modified", FormatHTTPDate(mtime));
  };
  Cond ifMatch = checkIfMatch(ex);
  if (ifMatch == Cond::kNone) ifMatch = checkIfUnmodifiedSince(ex, mtime);
  if (ifMatch == Cond::kFalse) {
    setLastModified();
    ex.Respond(412, "");
    return;
  }
  Cond ifNoneMatch = checkIfNoneMatch(ex);
  if (ifNoneMatch == Cond::kNone) ifNoneMatch = checkIfModifiedSince(ex, mtime);
  if (ifNoneMatch == Cond::kFalse) {
    setLastModified();
    ex.Respond(ex.Method() == "GET" || ex.Method() == "HEAD" ? 304 : 412, "");
    return;
  }
  std::string_view rangeHeader = ex.Header("Range");
  if (!rangeHeader.empty() && checkIfRange(ex, mtime) == Cond::kFalse) rangeHeader = {};

  std::vector<char> buffer(static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(size, kSniffLength), kChunkSize)));
  std::string type(ex.ResponseHeader("Content-Type"));
  if (type.empty()) {
    type = TypeByExtension(path);
    if (type.empty()) {
      std::size_t got = readAt(fd, buffer.data(), std::min<std::size_t>(kSniffLength, size), 0);
      type = DetectContentType(std::string_view(buffer.data(), got));
    }
  }

  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty()) {
    switch (ParseRange(rangeHeader, size, ranges)) {
      case RangeParse::kInvalid:
        return (void)RespondPlainError(ex, 416, "invalid range");
      case RangeParse::kNoOverlap:
        // An empty file has nothing to range over: its whole (empty) body is the answer.
        if (size == 0) break;
        ex.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        return (void)RespondPlainError(ex, 416, "invalid range: failed to overlap");
      case RangeParse::kTooMany:
      case RangeParse::kOk:
        break;
    }
    std::uint64_t sum = 0;
    for (const ByteRange& r : ranges) sum += r.length;
    // Asking for more than the file holds is not worth the parts' overhead: send it whole.
    if (sum > size) ranges.clear();
    MergeRanges(ranges);
  }

  setLastModified();
  if (ranges.size() > 1) {
    const std::string boundary = randomBoundary();
    const std::uint64_t total = multipartLength(boundary, ranges, size, type);
    if (total <= size) return serveMultipart(ex, fd, ranges, size, type, boundary, total, buffer);
    ranges.clear();  // the parts' headers would cost more than the whole file
  }
  ex.SetHeader("Content-Type", type);
  ex.SetHeader("Accept-Ranges", "bytes");
  unsigned status = 200;
  ByteRange send{0, size};
  if (ranges.size() == 1) {
    status = 206;
    send = ranges.front();
    ex.SetHeader("Content-Range", contentRange(send, size));
  }
  if (!ex.BeginFixed(status, send.length) || ex.Method() == "HEAD") return;
  if (!sendRange(ex, fd, send.start, send.length, buffer)) ex.CloseConnection();
}

}  // namespace platform::http
