#pragma once
#include <string>
#include <string_view>

namespace platform {

// Base64 of bytes with padding: the standard alphabet ("+", "/"), or the URL- and file-name-safe
// one ("-", "_") of RFC 4648 section 5, whose output can be used as a file name.
std::string Base64Encode(std::string_view bytes);
std::string Base64URLEncode(std::string_view bytes);

}  // namespace platform
