#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Length of the valid UTF-8 sequence starting at s[i] (i < s.size()), or 0 when the byte there
// does not start one: overlong forms, surrogates and values above U+10FFFF are invalid. Sets
// *rune on success.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

// Double-quoted text with C-like escapes (\n, \", \xNN for bytes outside valid UTF-8, \u00a0 for
// invisible characters), the way error texts quote outside input. Valid printable UTF-8 passes.
std::string Quote(std::string_view text);

// text with every ASCII control character (below 0x20, and 0x7F) written as Quote writes it (\n,
// \t, \x1b...) and every other byte unchanged, so that outside text (an encoder's standard error,
// say) keeps a line-based record on one line without quoting the readable part.
std::string EscapeControls(std::string_view text);

// text without the spaces and tabs at either end: HTTP's optional whitespace around a header value
// or a list element. Other whitespace (line breaks, form feeds) is not optional whitespace and
// stays.
std::string_view TrimSpace(std::string_view text);

// What PercentDecode does with a '%' that is not followed by two hex digits.
enum class BadEscape {
  kReject,  // the whole text is refused (nullopt)
  kKeep,    // the '%' and what follows it stay as they are
};

// Decodes %XX escapes (either hex case); every other byte passes unchanged, '+' included.
std::optional<std::string> PercentDecode(std::string_view text, BadEscape bad);

}  // namespace platform
