/*
 * Tests ParsePNGChunk and PNGExistColorProfile on files built byte by byte with chunk and png, and
 * on files from the testdata directory. The helpers write a dummy CRC, which the parser accepts as
 * it is.
 */
#include "app/img/png_meta.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "app/util/file.h"
#include "gtest/gtest.h"

namespace img {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// A chunk with the given declared length (the data's size unless stated) and a dummy CRC.
Bytes chunk(const std::string& type, Bytes data, int64_t declared = -1) {
  // A declared length other than the data's size builds chunks whose length field is false, for
  // the length checks.
  const auto n = static_cast<uint32_t>(declared < 0 ? data.size() : declared);
  Bytes out = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  return out;
}

Bytes png(std::initializer_list<Bytes> chunks) {
  Bytes out = kSignature;
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes readFixture(const std::string& name) {
  return util::ReadFile(std::string(PELVO_SOURCE_DIR) + "/testdata/" + name).first;
}

TEST(ParsePNGChunk, ViewsAndLengthCheck) {
  const Bytes whole = chunk("IHDR", Bytes(13, 7));
  auto [c, err] = ParsePNGChunk(whole);
  ASSERT_FALSE(err);
  EXPECT_EQ(c.TypeName(), "IHDR");
  EXPECT_EQ(c.Length(), 13u);
  EXPECT_EQ(c.data.data(), whole.data() + 8);  // a view, not a copy
  EXPECT_EQ(c.crc.size(), 4u);
  EXPECT_EQ(c.crc[0], 0xDE);
  EXPECT_FALSE(c.dirty);

  // Declared length fits all of raw, but the data and CRC run past its end: views are cut.
  const Bytes cut = {0, 0, 0, 12, 'i', 'C', 'C', 'P', 1, 2, 3, 4, 5};
  // The declared 12 is within the 13 input bytes, so the check passes. Only 5 data bytes follow
  // the 8-byte header, so data has 5 bytes and no CRC remains.
  auto [short_, shortErr] = ParsePNGChunk(cut);
  ASSERT_FALSE(shortErr);
  EXPECT_EQ(short_.Length(), 5u);
  EXPECT_TRUE(short_.crc.empty());

  struct Case {
    const char* name;
    Bytes raw;
  };
  // Each case breaks the length rule: fewer than 8 bytes, or a declared length above all the input
  // (9 > 8, 0xFFFFFFFF > 12). The returned chunk is empty.
  const Case bad[] = {
      {"empty", {}},
      {"header cut", {0, 0, 0, 0, 'I', 'E', 'N'}},
      {"length over the rest", {0, 0, 0, 9, 'I', 'D', 'A', 'T'}},
      {"length near 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T', 0, 0, 0, 0}},
  };
  for (const Case& b : bad) {
    SCOPED_TRACE(b.name);
    auto [none, e] = ParsePNGChunk(b.raw);
    EXPECT_EQ(e, ErrPNGChunkLength);
    EXPECT_EQ(e.Text(), "LEN ERROR");
    EXPECT_TRUE(none.typ.empty());
  }
}

TEST(PNGExistColorProfile, WalksChunks) {
  const Bytes ihdr = chunk("IHDR", Bytes(13, 0));
  const Bytes idat = chunk("IDAT", Bytes(40, 0x55));
  const Bytes iend = chunk("IEND", {});
  struct Case {
    const char* name;
    Bytes blob;
    bool want;
  };
  // At the tEXt chunk only 60 bytes remain against a declared 1000, so the walk stops before the
  // iCCP. Nine bytes never parse, because the walk starts at 8 and needs at least two bytes. Type
  // names compare case-sensitively.
  const Case cases[] = {
      {"sRGB and gAMA",
       png({ihdr, chunk("sRGB", {0}), chunk("gAMA", {0, 0, 0xB1, 0x8F}), idat, iend}), true},
      {"gAMA only", png({ihdr, chunk("gAMA", {0, 0, 0xB1, 0x8F}), idat, iend}), true},
      {"iCCP after the image data", png({ihdr, idat, chunk("iCCP", Bytes(20, 1)), iend}), true},
      {"palette only", png({ihdr, chunk("PLTE", Bytes(6, 9)), idat, iend}), false},
      {"lower-case srgb", png({ihdr, chunk("srgb", {0}), idat, iend}), false},
      {"length over the rest hides a later iCCP",
       png({ihdr, chunk("tEXt", Bytes(4, 0), 1000), chunk("iCCP", Bytes(20, 1)), iend}), false},
      {"cut inside an iCCP whose length still fits",
       [&] {
         // The 42-byte iCCP chunk is cut to 32 bytes. Its declared 30 still fits, so the walk
         // meets it.
         Bytes b = png({ihdr, chunk("iCCP", Bytes(30, 1))});
         b.resize(b.size() - 10);
         return b;
       }(),
       true},
      {"signature only", kSignature, false},
      {"nine bytes", png({{0}}), false},
      {"empty", {}, false},
      {"signature not checked",
       [&] {
         Bytes b = png({ihdr, chunk("sRGB", {0})});
         // The walk skips the first 8 bytes without reading them, so changing the signature still
         // finds the sRGB chunk.
         b[1] = 'X';
         return b;
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PNGExistColorProfile(c.blob), c.want);
  }
}

TEST(PNGExistColorProfile, Fixtures) {
  EXPECT_TRUE(PNGExistColorProfile(readFixture("srgb.png")));
  EXPECT_TRUE(PNGExistColorProfile(readFixture("iccp.png")));
  EXPECT_FALSE(PNGExistColorProfile(readFixture("plain.png")));
  // The file must be read for the check to mean anything. A GIF walked from byte 8 must not report
  // a profile.
  const Bytes gif = readFixture("small.gif");
  ASSERT_FALSE(gif.empty());
  EXPECT_FALSE(PNGExistColorProfile(gif));
}

}  // namespace
}  // namespace img
