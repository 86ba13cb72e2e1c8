// Text clean-up of arbitrary bytes: the result must be well-formed UTF-8 without U+FFFD. The
// validity test must agree with an independent decoder, and escaping must give valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/util/util.h"

namespace {

// Decodes by code point arithmetic rather than the byte-range table of the code under test.
bool wellFormed(std::string_view s, bool replacementAllowed) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t length = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    if (length == 0 || i + length > s.size()) return false;
    uint32_t cp = length == 1 ? b : b & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
        (cp == 0xFFFD && !replacementAllowed)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = util::MakeUtf8Valid(in);
  if (!wellFormed(out, false)) std::abort();
  if (out.size() > in.size()) std::abort();
  if (util::MakeUtf8Valid(out) != out) std::abort();
  if (wellFormed(in, false) && out != in) std::abort();

  const bool valid = wellFormed(in, true);
  if (util::IsValidUtf8(in) != valid) std::abort();
  const std::string escaped = util::EscapeInvalidUtf8(in);
  if (!wellFormed(escaped, true)) std::abort();
  if (valid != (escaped == in)) std::abort();
  return 0;
}
