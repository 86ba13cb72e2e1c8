/*
 * Lexical path helpers and UTF-8 checks over plain strings. CleanPath does the real path work:
 * JoinPath, DirPath, BaseName and AbsoluteCleanPath pass their results through it, while Ext and
 * IsWithin read their input as given. MakeUtf8Valid and EscapeInvalidUtf8 share one scan and
 * differ only in what stands in for a broken byte.
 */
#include "app/util/util.h"

#include <algorithm>
#include <cstdint>

#include "platform/path.h"
#include "platform/text.h"

namespace util {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // A rooted path keeps its leading '/', and ".." never climbs above it.
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(i, next - i);
    i = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the previous element unless that is itself ".."; otherwise a relative path
      // keeps it ("../../x") and a rooted one drops it ("/../x" gives "/x").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the substring so that "/x" gives "/", not "."; a trailing slash makes the
  // whole path the directory ("a/b/" gives "a/b").
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  std::string cleaned = CleanPath(path);
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos || cleaned == "/") return cleaned;
  return cleaned.substr(slash + 1);
}

std::string Ext(std::string_view path) {
  // Stops at the last '/' of the uncleaned path, so "/a/b/" has no extension and a dot in a folder
  // name is never seen.
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

bool StringInSlice(std::string_view a, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

namespace {

// A copy of s in which every byte that starts no valid UTF-8 sequence, and every U+FFFD when
// replaceFFFD, is replaced by what standIn(byte) appends.
template <typename StandIn>
std::string replaceBrokenBytes(std::string_view s, bool replaceFFFD, StandIn standIn) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    const size_t size = platform::DecodeRune(s, i, &rune);
    if (size == 0 || (replaceFFFD && rune == 0xFFFD)) {
      standIn(static_cast<uint8_t>(s[i]), out);
      i += size == 0 ? 1 : size;
      continue;
    }
    out.append(s.substr(i, size));
    i += size;
  }
  return out;
}

}  // namespace

std::string MakeUtf8Valid(std::string_view s) {
  // U+FFFD is replaced too: it would hide where the text was broken.
  return replaceBrokenBytes(s, true, [](uint8_t, std::string& out) { out += '?'; });
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {  // most names are ASCII throughout
      ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t size = platform::DecodeRune(s, i, &rune);
    if (size == 0) return false;
    i += size;
  }
  return true;
}

std::string EscapeInvalidUtf8(std::string_view s) {
  return replaceBrokenBytes(s, false, [](uint8_t byte, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  });
}

std::string AbsoluteCleanPath(const std::string& path) {
  auto [absolute, err] = platform::AbsolutePath(path);
  return CleanPath(err ? path : absolute);
}

bool IsWithin(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  // The prefix must end at an element boundary: "/a/bc" starts with "/a/b" but is not within it.
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

}  // namespace util
