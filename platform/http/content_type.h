#pragma once
#include <cstddef>
#include <string_view>

namespace platform::http {

// The bytes DetectContentType looks at; a caller sniffing a file need read no more.
inline constexpr std::size_t kSniffLength = 512;

// The Content-Type for a file name's extension (the text from the last '.' of the base name,
// looked up as is, then lower-cased) from a fixed table; "" when the extension says nothing.
std::string_view TypeByExtension(std::string_view name);

// The Content-Type sniffed from the first bytes of a file (at most kSniffLength are looked at):
// known image, document and archive signatures, else "text/plain; charset=utf-8" for bytes that
// look like text and "application/octet-stream" for the rest.
std::string_view DetectContentType(std::string_view data);

}  // namespace platform::http
