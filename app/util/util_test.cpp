#include "app/util/util.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace util {
namespace {

TEST(StringInSlice, ExactByteComparison) {
  const std::vector<std::string> list = {"sRGB", "gAMA", "iCCP"};
  EXPECT_TRUE(StringInSlice("gAMA", list));
  // Comparison is by bytes: a different case or a mere prefix is no match.
  EXPECT_FALSE(StringInSlice("srgb", list));
  EXPECT_FALSE(StringInSlice("iCC", list));
  // An empty list holds nothing, yet an empty entry matches an empty string.
  EXPECT_FALSE(StringInSlice("", {}));
  EXPECT_TRUE(StringInSlice("", {"a", ""}));
}

TEST(MakeUtf8Valid, ReplacesEveryBrokenByte) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "plain text\n", "plain text\n"},
      {"cut three-byte sequence",
       "\xE2\x82"
       "A",
       "??A"},
      {"two-byte letter", "\xC3\xA9", "\xC3\xA9"},
      {"four-byte emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"replacement character",
       "a\xEF\xBF\xBD"
       "b",
       "a?b"},
      {"lone continuation bytes", "\x80\xBF", "??"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"overlong three-byte", "\xE0\x80\xAF", "???"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"invalid lead bytes", "\xF5\xFF\xFE", "???"},
      {"cut at the end", "ok\xF0\x9F\x98", "ok???"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeUtf8Valid(c.in), c.want);
  }
}

TEST(MakeUtf8Valid, LongBrokenInputStaysLinear) {
  // Megabytes of lead bytes with no continuation: one "?" each, and no deep work per byte.
  std::string in(4 << 20, '\xE2');
  std::string out = MakeUtf8Valid(in);
  EXPECT_EQ(out, std::string(in.size(), '?'));
}

// A name from an old disk (Latin-1) must be recognised and shown with its bytes, never sent as is.
TEST(Utf8, ValidatesAndEscapesBrokenBytes) {
  struct Case {
    const char* name;
    std::string in;
    bool valid;
    std::string escaped;
  };
  // U+FFFD counts as valid here and is kept, unlike in MakeUtf8Valid; only broken bytes are
  // escaped, so "\xC3\xA9\x80" keeps its letter.
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii path", "/photos/a.jpg", true, "/photos/a.jpg"},
      {"UTF-8 e acute", "caf\xC3\xA9.jpg", true, "caf\xC3\xA9.jpg"},
      {"replacement character is valid", "\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},
      {"Latin-1 e acute", "caf\xE9.jpg", false, "caf\\xE9.jpg"},
      {"Latin-1 folder and file", "d\xE9j\xE0/\xE9t\xE9.png", false,
       "d\\xE9j\\xE0/\\xE9t\\xE9.png"},
      {"cut at the end", "ok\xF0\x9F\x98", false, "ok\\xF0\\x9F\\x98"},
      {"overlong slash", "\xC0\xAF", false, "\\xC0\\xAF"},
      {"surrogate", "\xED\xA0\x80", false, "\\xED\\xA0\\x80"},
      {"lone continuation after a letter", "\xC3\xA9\x80", false, "\xC3\xA9\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUtf8(c.in), c.valid);
    const std::string escaped = EscapeInvalidUtf8(c.in);
    EXPECT_EQ(escaped, c.escaped);
    // Whatever the input, the escaped text must itself pass validation.
    EXPECT_TRUE(IsValidUtf8(escaped));
  }
}

TEST(Paths, BaseNameAndExtension) {
  struct Case {
    std::string path, base, ext;
  };
  // BaseName cleans its input while Ext does not: "/a/b/" has the base "b" but no extension, since
  // Ext stops at the trailing '/'.
  const Case cases[] = {
      {"/a/b/photo.JPG", "photo.JPG", ".JPG"},  // the extension keeps its case
      {"photo.tar.gz", "photo.tar.gz", ".gz"},
      {"/a/b/", "b", ""},
      {"/a.d/file", "file", ""},  // a dot in a folder name is no extension
      {"/a/.jpg", ".jpg", ".jpg"},
      {"photo.", "photo.", "."},
      {"/", "/", ""},
      {"", ".", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(BaseName(c.path), c.base);
    EXPECT_EQ(Ext(c.path), c.ext);
  }
}

TEST(Paths, IsWithinAFolderByWholeElements) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  // "/a/bc/d.jpg" and "/a/b.jpg" share the folder's text as a prefix but not a whole element, so
  // they are outside it.
  const Case cases[] = {
      {"/a/b", "/a/b", true},        {"/a/b/c.jpg", "/a/b", true}, {"/a/bc/d.jpg", "/a/b", false},
      {"/a", "/a/b", false},         {"/x/y", "/", true},          {"/", "/", true},
      {"/a/b.jpg", "/a/b.j", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
    EXPECT_EQ(IsWithin(c.path, c.folder), c.within);
  }
}

TEST(Paths, CleanJoinDir) {
  struct Case {
    std::string in, clean, dir;
  };
  // DirPath of a path with a trailing slash is the whole path cleaned; ".." collapses at the root
  // ("/../x") but stays at the front of a relative path.
  const Case cases[] = {
      {"", ".", "."},
      {"a", "a", "."},
      {"/", "/", "/"},
      {"a//b/./c/", "a/b/c", "a/b/c"},
      {"a/b/../c", "a/c", "a"},
      {"/../x", "/x", "/"},
      {"../../x", "../../x", "../.."},
      {"/a/b", "/a/b", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(DirPath(c.in), c.dir);
  }
  EXPECT_EQ(JoinPath("dir/", "name"), "dir/name");
  // The "." element is dropped and "a/.." cancels, leaving "b".
  EXPECT_EQ(JoinPath("./a", "../b"), "b");
}

}  // namespace
}  // namespace util
