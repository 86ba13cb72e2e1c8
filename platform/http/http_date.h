#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate) for a time in seconds since 1970. English names
// from a fixed table, whatever the process locale.
std::string FormatHTTPDate(std::time_t t);
// Parses the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime), each exactly as laid
// out (fixed widths, English names as spelt above); nullopt otherwise.
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

}  // namespace platform::http
