/*
 * Table-driven tests for the text helpers. Each case runs under a SCOPED_TRACE, so a failing case
 * can be told apart in the output.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Quote, EscapesControlsAndInvalidBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"/Compress", "\"/Compress\""},     {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},        {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""}, {"\xFF", "\"\\xff\""},
      {"\xC2\xA0", "\"\\u00a0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(EscapeControls, EscapesAsciiControlsOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The last case checks that everything Quote would escape, apart from controls, stays as it is.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"line\nbreak\r\n", "line\\nbreak\\r\\n"},
      {std::string("\x00\x1b\x7f\t", 4), "\\x00\\x1b\\x7f\\t"},
      {"caf\xC3\xA9 \"q\" \\ \xFF", "caf\xC3\xA9 \"q\" \\ \xFF"},  // the rest untouched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EscapeControls(c.in), c.want);
  }
}

TEST(DecodeRune, AcceptsValidSequencesOnly) {
  struct Case {
    std::string in;
    size_t wantSize;
    uint32_t wantRune;
  };
  // The rejected cases cover an overlong form, a surrogate, a value above the Unicode range, a
  // sequence cut short and a lone continuation byte.
  const Case cases[] = {
      {"A", 1, 'A'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xC0\x80", 0, 0},          // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x82", 0, 0},          // cut short
      {"\x80", 0, 0},              // stray continuation byte
  };
  for (const Case& c : cases) {
    // PrintToString shows control and high bytes in a readable way, so the trace for a raw-byte
    // case can be read.
    SCOPED_TRACE(testing::PrintToString(c.in));
    uint32_t rune = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, &rune), c.wantSize);
    // rune is only set when decoding succeeds, so it is checked only for the valid cases.
    if (c.wantSize != 0) {
      EXPECT_EQ(rune, c.wantRune);
    }
  }
}

TEST(TrimSpace, TrimsSpacesAndTabsAtTheEndsOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Only spaces and tabs at the ends are removed; text that is all blanks ends up empty.
  const Case cases[] = {
      {" \t chunked\t ", "chunked"},
      {"gzip,  chunked", "gzip,  chunked"},  // inner spaces stay
      {" \t ", ""},
      {"", ""},
      {"\r\nx\v\f", "\r\nx\v\f"},  // no optional whitespace in HTTP
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(PercentDecode, DecodesEscapesAndTreatsBadOnesAsAsked) {
  struct Case {
    std::string in;
    std::optional<std::string> wantRejecting;
    std::string wantKeeping;
  };
  // Each input is decoded in both modes. A plus sign stays as it is, and %00 decodes to a real NUL
  // byte. Malformed escapes are refused in one mode and copied in the other.
  const Case cases[] = {
      {"/image/%37/a%20b", "/image/7/a b", "/image/7/a b"},
      {"%2f%2F+", "//+", "//+"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"/a%zz", std::nullopt, "/a%zz"},
      {"/a%4", std::nullopt, "/a%4"},
      {"/a%", std::nullopt, "/a%"},
      {"%%41", std::nullopt, "%A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, BadEscape::kReject), c.wantRejecting);
    EXPECT_EQ(PercentDecode(c.in, BadEscape::kKeep), c.wantKeeping);
  }
}

}  // namespace
}  // namespace platform
