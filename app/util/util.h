#pragma once
// Small path and text helpers shared across the service.
#include <string>
#include <string_view>
#include <vector>

namespace util {

// True when some entry equals a byte for byte.
bool StringInSlice(std::string_view a, const std::vector<std::string>& list);

// s with every byte that does not begin a well-formed UTF-8 sequence, and every U+FFFD, replaced by
// "?". Linear time.
std::string MakeUtf8Valid(std::string_view s);

// Whether s is well-formed UTF-8 throughout, as a protobuf string field must be. Linear time.
bool IsValidUtf8(std::string_view s);

// s with every byte that does not begin a well-formed UTF-8 sequence written as "\xE9" (upper-case
// hex) and everything else unchanged: a valid text for a client, which still shows which bytes a
// name held. Valid UTF-8 comes back as it is. Linear time.
std::string EscapeInvalidUtf8(std::string_view s);

// Lexical path helpers with the usual semantics: one separator between elements, "." and ".."
// resolved where possible, no trailing separator; "." for an empty result.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view name);
// Everything before the last separator, cleaned; "." when there is none.
std::string DirPath(std::string_view path);
// The last element of the cleaned path ("/" for the root, "." for an empty path).
std::string BaseName(std::string_view path);
// The last element's text from its last "." on, case kept; empty when it has no ".".
std::string Ext(std::string_view path);
// path made absolute against the working directory and cleaned: one spelling per place. When the
// working directory cannot be read, path cleaned as it is.
std::string AbsoluteCleanPath(const std::string& path);
// Whether path is folder or lies below it, both clean and absolute ("/" holds every path); by
// text, with no look at the disk.
bool IsWithin(std::string_view path, std::string_view folder);

}  // namespace util
