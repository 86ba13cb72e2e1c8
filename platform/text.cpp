/*
 * Text helpers for messages and protocol parsing. Quote decodes UTF-8 one rune at a time with
 * DecodeRune and escapes whatever is invalid, not printable or special inside quotes.
 * EscapeControls works byte by byte and escapes only ASCII controls. TrimSpace trims in place and
 * does not copy. PercentDecode decodes %XX escapes, and its BadEscape argument chooses what a
 * malformed escape does.
 */
#include "platform/text.h"

namespace platform {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Printable as Go's unicode.IsPrint judges the characters error texts meet: visible characters
// and the plain space; controls, invisible spaces and noncharacters are not.
bool isPrintableRune(uint32_t r) {
  // For ASCII, printable means 0x20 through 0x7E.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;  // C1 controls, no-break space, soft hyphen
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Masking the low bit matches both U+xFFFE and U+xFFFF in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters U+xFFFE, U+xFFFF
  return true;
}

// Writes exactly digits hex digits, most significant first, padded with zeros: value 0xA0 with 4
// digits takes shifts 12, 8, 4 and 0 and gives "00a0".
void appendLowerHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
}

// The C escape of a control character that has a letter of its own (\n, \t...); false for others.
bool appendShortEscape(std::string& out, uint32_t rune) {
  char letter = 0;
  switch (rune) {
    case '\a':
      letter = 'a';
      break;
    case '\b':
      letter = 'b';
      break;
    case '\f':
      letter = 'f';
      break;
    case '\n':
      letter = 'n';
      break;
    case '\r':
      letter = 'r';
      break;
    case '\t':
      letter = 't';
      break;
    case '\v':
      letter = 'v';
      break;
    default:
      return false;
  }
  out.push_back('\\');
  out.push_back(letter);
  return true;
}

bool isAsciiControl(uint32_t c) { return c < 0x20 || c == 0x7F; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  // Bytes are read as unsigned, so the range checks below compare 0x80 to 0xFF correctly.
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = at(i);
  // Requires i < s.size(); left is the number of bytes a sequence may still use.
  const size_t left = s.size() - i;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t size = 0;
  // The bounds on the second byte reject overlong forms after E0 and F0, surrogates after ED and
  // values above U+10FFFF after F4. A lead byte of C0 or C1 could only start an overlong two-byte
  // form, so the two-byte range starts at C2.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < size) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < size; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. For
  // E2 82 AC this gives 0x2, then 0x82, then 0x20AC.
  uint32_t r = b0 & (0x7F >> size);
  for (size_t k = 1; k < size; ++k) r = (r << 6) | (at(i + k) & 0x3F);
  *rune = r;
  return size;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    const size_t size = DecodeRune(text, i, &rune);
    // A byte that starts no valid sequence is written as \xNN on its own, and decoding resumes at
    // the next byte.
    if (size == 0) {
      out.append("\\x");
      appendLowerHex(out, static_cast<uint8_t>(text[i]), 2);
      ++i;
      continue;
    }
    i += size;
    if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune));
      continue;
    }
    // Controls that have a letter escape (\n, \t...) take it before any hex form.
    if (appendShortEscape(out, rune)) continue;
    if (isPrintableRune(rune)) {
      // Printable runes are copied as their original UTF-8 bytes.
      out.append(text.substr(i - size, size));
    } else if (isAsciiControl(rune)) {
      out.append("\\x");
      appendLowerHex(out, rune, 2);
    } else if (rune < 0x10000) {
      out.append("\\u");
      appendLowerHex(out, rune, 4);
    } else {
      out.append("\\U");
      appendLowerHex(out, rune, 8);
    }
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works on bytes and does not decode UTF-8, so quotes, backslashes and invalid bytes pass
  // through unchanged.
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (!isAsciiControl(byte)) {
      out.push_back(c);
    } else if (!appendShortEscape(out, byte)) {
      out.append("\\x");
      appendLowerHex(out, byte, 2);
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  // Only space and tab count as space; all other bytes stay.
  const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> PercentDecode(std::string_view text, BadEscape bad) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text: "%4" at the end fails this test and is handled as
    // a bad escape.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // In kKeep mode a bad '%' is copied and the loop goes on at the next byte, so "%%41" becomes
    // "%A". In kReject mode the first bad '%' refuses the whole text.
    if (text[i] == '%' && bad == BadEscape::kReject) return std::nullopt;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace platform
