#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/http/server.h"

namespace platform::http {

// Answers `ex` with the file at `path`, the way browsers and HTTP clients expect a static file:
//  - 200 with Content-Type (by the name's extension, else sniffed from the first 512 bytes),
//    Content-Length, Accept-Ranges and Last-Modified (whole seconds, left out for an mtime of 0);
//  - conditional requests: If-Match / If-Unmodified-Since (412), If-None-Match /
//    If-Modified-Since (304 without body, type or length), If-Range;
//  - byte ranges: one range as 206 with Content-Range, several as 206 multipart/byteranges, none
//    satisfiable as 416 with "Content-Range: bytes */SIZE" (an empty file: 200), a malformed
//    header as 416. Overlapping and adjacent ranges are merged (and then sent in file order). A
//    plain 200 with the whole file answers ranges that add up to more than the file, a multipart
//    body that would be longer than the file, and a header of more than kMaxRanges ranges, so no
//    Range header costs more than the file itself;
//  - HEAD: the same status and headers, no body;
//  - a missing file (or a directory) 404 "404 page not found", a file it may not read 403
//    "403 Forbidden", any other failure 500 "500 Internal Server Error";
//  - a named pipe, socket or device 404 with the reason after that text, e.g. "404 page not
//    found: not a regular file (FIFO)", at once: it is never waited on or read.
// The file is opened once; everything after (type, size, bytes) comes from that descriptor.
// The body is read in small pieces as it is sent, so a large file costs a small buffer, not its
// size. A file that shrinks while it is sent ends the response short (the connection closes).
void ServeFile(Exchange& ex, const std::string& path);

// ServeFile for a file the caller has opened (for reading, never waiting on it), which must stay
// the file served even if its name moves meanwhile; name gives the type by its extension and the
// log lines. Closes file.
void ServeOpenFile(Exchange& ex, platform::UniqueFd file, const std::string& name);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The most ranges one Range header may ask for. A client with a real use for several ranges (a
// document viewer) asks for a few; beyond this the header is ignored and the whole file sent, as
// established servers do, so parsing and answering never grow with the header.
inline constexpr std::size_t kMaxRanges = 100;

enum class RangeParse {
  kOk,         // `ranges` holds the satisfiable ranges, in request order (empty: no ranges)
  kInvalid,    // malformed: answered 416 "invalid range"
  kNoOverlap,  // every range lies beyond the end: 416 "invalid range: failed to overlap"
  kTooMany,    // more than kMaxRanges ranges, read no further: the whole file, 200
};

// Parses a Range header value against a file of `size` bytes. Ranges are neither merged nor
// sorted. A zero-length range (a suffix of 0) is unsatisfiable, like one that starts at or past
// the end, whatever end it names. A number above 2^63-1 makes the header malformed.
RangeParse ParseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& ranges);

// Merges ranges that overlap or touch into one, and then sorts them by start. Ranges that are all
// apart keep their order: a client may want its parts in the order it asked for them.
void MergeRanges(std::vector<ByteRange>& ranges);

}  // namespace platform::http
