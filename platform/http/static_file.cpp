#include "platform/http/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>

#include "platform/log.h"

namespace platform::http {
namespace {

constexpr std::size_t kSniffLength = 512;
// Large enough that the per-call overhead vanishes, small enough that many concurrent downloads
// stay cheap.
constexpr std::size_t kChunkSize = 64 * 1024;

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---- Content types.

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};
// A fixed table, so the answer never depends on the machine's MIME database.
constexpr ExtensionType kExtensionTypes[] = {
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jfif", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".pjp", "image/jpeg"},
    {".pjpeg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

std::string_view lookupExtension(std::string_view ext) {
  for (const ExtensionType& e : kExtensionTypes) {
    if (e.extension == ext) return e.type;
  }
  return "";
}

bool isSniffSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

std::string_view skipSpace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && isSniffSpace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// An HTML signature: case-insensitive tag after leading space, followed by a space or '>'.
bool matchesHTML(std::string_view data, std::string_view tag) {
  data = skipSpace(data);
  if (data.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// A signature whose zero mask bytes are wildcards.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((data[i] & mask[i]) != pattern[i]) return false;
  }
  return true;
}

bool matchesMP4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (boxSize % 4 != 0 || data.size() < boxSize) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at + 3 <= boxSize; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool looksBinary(std::string_view data) {
  for (unsigned char c : skipSpace(data)) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return true;
    }
  }
  return false;
}

// ---- Dates.

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

// Reads a date text field by field from the front. A step that does not match consumes nothing
// and returns false, so a layout is a chain of steps joined with &&.
class DateCursor {
 public:
  explicit DateCursor(std::string_view text) : rest_(text) {}

  bool Literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  // Exactly `width` ASCII digits.
  bool Number(std::size_t width, int& out) {
    if (rest_.size() < width) return false;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (rest_[i] < '0' || rest_[i] > '9') return false;
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(width);
    out = value;
    return true;
  }
  // One of `names`, spelt exactly; `index` is its place in the table.
  template <std::size_t N>
  bool Name(const std::array<const char*, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct DateFields {
  int year = 0;
  int month = 0;  // 0 = January
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

bool readClock(DateCursor& c, DateFields& f) {
  return c.Number(2, f.hour) && c.Literal(":") && c.Number(2, f.minute) && c.Literal(":") &&
         c.Number(2, f.second);
}

// Mon, 02 Jan 2006 15:04:05 GMT
bool readIMFFixdate(std::string_view text, DateFields& f) {
  DateCursor c(text);
  int weekday;
  return c.Name(kDays, weekday) && c.Literal(", ") && c.Number(2, f.day) && c.Literal(" ") &&
         c.Name(kMonths, f.month) && c.Literal(" ") && c.Number(4, f.year) && c.Literal(" ") &&
         readClock(c, f) && c.Literal(" GMT") && c.AtEnd();
}

// Monday, 02-Jan-06 15:04:05 GMT
bool readRFC850(std::string_view text, DateFields& f) {
  DateCursor c(text);
  int weekday;
  if (!(c.Name(kLongDays, weekday) && c.Literal(", ") && c.Number(2, f.day) && c.Literal("-") &&
        c.Name(kMonths, f.month) && c.Literal("-") && c.Number(2, f.year) && c.Literal(" ") &&
        readClock(c, f) && c.Literal(" GMT") && c.AtEnd())) {
    return false;
  }
  f.year += f.year < 69 ? 2000 : 1900;
  return true;
}

// Mon Jan _2 15:04:05 2006: the day takes two places, a space and a digit or two digits.
bool readAsctime(std::string_view text, DateFields& f) {
  DateCursor c(text);
  int weekday;
  return c.Name(kDays, weekday) && c.Literal(" ") && c.Name(kMonths, f.month) && c.Literal(" ") &&
         (c.Literal(" ") ? c.Number(1, f.day) : c.Number(2, f.day)) && c.Literal(" ") &&
         readClock(c, f) && c.Literal(" ") && c.Number(4, f.year) && c.AtEnd();
}

bool isLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Rejects what the layouts let through but no calendar has (31 April, 25:00).
bool isValidDate(const DateFields& f) {
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int monthDays = kMonthDays[f.month] + (f.month == 1 && isLeapYear(f.year) ? 1 : 0);
  return f.day >= 1 && f.day <= monthDays && f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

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
  std::string_view first = trimSpaces(element.substr(0, dash));
  std::string_view last = trimSpaces(element.substr(dash + 1));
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
bool isStar(std::string_view header) { return trimSpaces(header) == "*"; }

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

// What a path names when it is not a regular file, for the answer that refuses it.
std::string_view fileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Refuses a file that is not a regular one: reading a pipe or a device could block for ever or
// never end. Answered like a missing file, with the reason after the usual text.
void respondNotRegular(Exchange& ex, const std::string& path, std::string_view kind) {
  log::Warn("http: refused to serve a file that is not a regular file",
            {{"kind", std::string(kind)}, {"path", path}});
  RespondPlainError(ex, 404, "404 page not found: " + std::string(kind) + ", not a regular file");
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

void serveMultipart(Exchange& ex, int fd, const std::vector<ByteRange>& ranges, std::uint64_t size,
                    std::string_view type, std::vector<char>& buffer) {
  const std::string boundary = randomBoundary();
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  std::uint64_t total = closing.size();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    total += partHeader(boundary, i == 0, ranges[i], size, type).size() + ranges[i].length;
  }
  ex.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  ex.SetHeader("Accept-Ranges", "bytes");
  if (!ex.BeginFixed(206, total) || ex.Method() == "HEAD") return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!ex.Write(partHeader(boundary, i == 0, ranges[i], size, type))) return;
    if (!sendRange(ex, fd, ranges[i].start, ranges[i].length, buffer)) return;
  }
  ex.Write(closing);
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = name.substr(dot);
  if (std::string_view type = lookupExtension(ext); !type.empty()) return type;
  std::string lower(ext);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lookupExtension(lower);
}

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLength));
  static constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (std::string_view tag : kHTMLTags) {
    if (matchesHTML(data, tag)) return "text/html; charset=utf-8";
  }
  if (skipSpace(data).starts_with("<?xml")) return "text/xml; charset=utf-8";

  using namespace std::literals;
  struct Signature {
    std::string_view pattern;
    std::string_view mask;  // empty: every byte must match
    std::string_view type;
  };
  static constexpr Signature kSignatures[] = {
      {"%PDF-", "", "application/pdf"},
      {"%!PS-Adobe-", "", "application/postscript"},
      {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "", "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "", "image/x-icon"},
      {"BM", "", "image/bmp"},
      {"GIF87a", "", "image/gif"},
      {"GIF89a", "", "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       "image/webp"},
      {"\x89PNG\r\n\x1A\n", "", "image/png"},
      {"\xFF\xD8\xFF", "", "image/jpeg"},
      {".snd", "", "audio/basic"},
      {"FORM\x00\x00\x00\x00AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "audio/aiff"},
      {"ID3", "", "audio/mpeg"},
      {"OggS\x00"sv, "", "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
      {"RIFF\x00\x00\x00\x00AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "audio/wave"},
  };
  for (const Signature& s : kSignatures) {
    bool match =
        s.mask.empty() ? data.starts_with(s.pattern) : matchesMasked(data, s.pattern, s.mask);
    if (match) return s.type;
  }
  if (matchesMP4(data)) return "video/mp4";

  static constexpr Signature kLaterSignatures[] = {
      {"\x1A\x45\xDF\xA3", "", "video/webm"},
      {"\x00\x01\x00\x00"sv, "", "font/ttf"},
      {"OTTO", "", "font/otf"},
      {"ttcf", "", "font/collection"},
      {"wOFF", "", "font/woff"},
      {"wOF2", "", "font/woff2"},
      {"\x1F\x8B\x08", "", "application/x-gzip"},
      {"PK\x03\x04", "", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "", "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "", "application/wasm"},
  };
  // Embedded OpenType: 34 bytes of anything, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  for (const Signature& s : kLaterSignatures) {
    if (data.starts_with(s.pattern)) return s.type;
  }
  return looksBinary(data) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  DateFields f;
  if (!readIMFFixdate(text, f) && !readRFC850(text, f) && !readAsctime(text, f)) {
    return std::nullopt;
  }
  if (!isValidDate(f)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  return timegm(&tm);
}

RangeParse ParseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& ranges) {
  ranges.clear();
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeParse::kInvalid;
  header.remove_prefix(kPrefix.size());

  bool anyDropped = false;
  std::size_t at = 0;
  for (;;) {
    std::size_t comma = header.find(',', at);
    std::string_view element = trimSpaces(
        header.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (!element.empty()) {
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

void ServeFile(Exchange& ex, const std::string& path) {
  // Non-blocking, so that opening a named pipe with no writer returns at once; NOCTTY, so that a
  // terminal never becomes ours. Only the descriptor is used from here on: no second look-up by
  // name can meet another file.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENXIO) {
    // A socket, or a device with nothing behind it: never opened, so named by the path alone.
    struct stat byName;
    return respondNotRegular(
        ex, path, ::stat(path.c_str(), &byName) == 0 ? fileKind(byName.st_mode) : "a device");
  }
  if (fd < 0) return respondOpenError(ex, errno);
  ServeOpenFile(ex, platform::UniqueFd(fd), path);
}

void ServeOpenFile(Exchange& ex, platform::UniqueFd file, const std::string& path) {
  const int fd = file.Get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return respondOpenError(ex, errno);
  // A directory listing would expose the user's folders; nothing of ours serves one.
  if (S_ISDIR(st.st_mode)) return respondOpenError(ex, ENOENT);
  if (!S_ISREG(st.st_mode)) return respondNotRegular(ex, path, fileKind(st.st_mode));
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
      case RangeParse::kOk:
        break;
    }
    std::uint64_t sum = 0;
    for (const ByteRange& r : ranges) sum += r.length;
    // Asking for more than the file holds is not worth the parts' overhead: send it whole.
    if (sum > size) ranges.clear();
  }

  setLastModified();
  if (ranges.size() > 1) return serveMultipart(ex, fd, ranges, size, type, buffer);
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
