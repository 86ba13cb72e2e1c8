/*
 * Maps file names and leading bytes to Content-Type strings; each answer is a view of a literal or
 * a static table entry. TypeByExtension strips the directory, takes the text from the last dot,
 * and looks it up exactly and then lower-cased. DetectContentType works on at most kSniffLength
 * bytes. It checks HTML tags and an XML declaration after leading whitespace, then byte
 * signatures, an MP4 box, and a font and archive table. Failing all of those, a scan for control
 * bytes picks text or binary. The first match wins, so the order of checks and rows decides
 * overlapping cases.
 */
#include "platform/http/content_type.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

namespace platform::http {
namespace {

// One table row. The extension keeps its leading dot and is compared exactly, so an upper-case
// name can only match after TypeByExtension lower-cases it.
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

// Linear scan with exact comparison, returning "" on a miss. The returned view points into the
// table, never into ext.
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
  // At least one byte must follow the tag for the terminator check below, so data "<p" against tag
  // "<P" fails.
  if (data.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 upper-cases an ASCII letter, for example 'h' (0x68) becomes 'H' (0x48).
    // This is done only where the tag holds a letter, so '!' and '-' are compared exactly.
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
    // Pattern bytes under a zero mask byte are zero, so any data byte passes there, as with the
    // four bytes after "RIFF". The data must still be at least as long as the whole pattern.
    if ((data[i] & mask[i]) != pattern[i]) return false;
  }
  return true;
}

// Reads a big-endian box size from bytes 0 to 3 and requires "ftyp" at bytes 4 to 7. It then scans
// each 4-byte slot from offset 8 to the box end for one starting with "mp4".
bool matchesMP4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The size must be a multiple of 4 and lie wholly inside the sniffed data. A size of 0 passes
  // here, but the loop then checks nothing.
  if (boxSize % 4 != 0 || data.size() < boxSize) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // For example, a box size of 24 checks offsets 8, 16 and 20 (12 is skipped), since at + 3 <= 24
  // stops after 20. A size of 16 checks only offset 8.
  for (std::size_t at = 8; at + 3 <= boxSize; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// True when any byte is a control byte other than tab, line feed, form feed, carriage return or
// escape (0x1B). Bytes 0x7F and above count as text, and so does empty input.
bool looksBinary(std::string_view data) {
  for (unsigned char c : skipSpace(data)) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// For example, "/pics/PHOTO.JPG" loses its directory, gives ".JPG", misses the table, and is then
// found as ".jpg". "trailing." yields ".", which no row matches.
std::string_view TypeByExtension(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = name.substr(dot);
  if (std::string_view type = lookupExtension(ext); !type.empty()) return type;
  // The result outlives this local copy because lookupExtension returns the table's string, not a
  // view of its argument.
  std::string lower(ext);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lookupExtension(lower);
}

std::string_view DetectContentType(std::string_view data) {
  // Everything below sees at most kSniffLength bytes, so a signature or tag terminator past that
  // point counts for nothing.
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
  // HTML is tested first and skips leading whitespace, unlike the byte signatures, which must
  // start at byte 0.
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
  // Checked in order and the first hit wins. An empty mask needs an exact prefix; a masked row
  // goes through matchesMasked.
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
  // Reached when nothing matched, including empty input, which has no control byte and so reports
  // plain UTF-8 text.
  return looksBinary(data) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace platform::http
