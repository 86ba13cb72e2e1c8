/*
 * Tests the TIFF decoder on files assembled in memory by TiffBuilder. Most tests build a header,
 * directories and entries in one or both byte orders, decode them through Decode, DecodeDir or
 * DecodeTag, and check the tags, converted values, recorded positions and error texts that come
 * back. The builder's bytes reach the decoder through share, which wraps them in the shared vector
 * that Decode and Reader take, and decodeOne reduces a one-entry file to its tag. Other cases
 * cover cut and cyclic chains, bad entries, overlapping directories and the raw Load/Store
 * helpers.
 */
#include "app/tiff/tiff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "app/img/testing/tiff_builder.h"

namespace tiff {
namespace {

using util::testing::TiffBuilder;
using util::testing::TiffEntry;

// Every order-dependent case runs once per byte order, so each value is laid out and read back
// both ways.
constexpr ByteOrder kBothOrders[] = {ByteOrder::kLittleEndian, ByteOrder::kBigEndian};

const char* orderName(ByteOrder order) {
  return order == ByteOrder::kLittleEndian ? "little-endian" : "big-endian";
}

std::shared_ptr<const std::vector<uint8_t>> share(std::vector<uint8_t> bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// Copies text bytes one for one; a std::string built with an explicit length keeps embedded zero
// bytes, as the ascii case needs.
std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Decodes a file with one directory holding the entry and returns its only tag.
Tag decodeOne(TiffBuilder& b, const TiffEntry& entry) {
  // Making the entry's directory IFD0 is what lets Decode reach it.
  b.SetFirst(b.Dir({entry}));
  auto [t, err] = Decode(share(b.bytes));
  EXPECT_FALSE(err) << err.Text();
  if (t.Dirs.size() != 1 || t.Dirs[0].Tags.size() != 1) {
    ADD_FAILURE() << "want one directory with one tag";
    // ASSERT macros can only be used in functions returning void, so a mismatch is recorded as a
    // failure and an empty Tag is returned for the caller to go on with.
    return Tag();
  }
  return t.Dirs[0].Tags[0];
}

TEST(TiffTag, ConvertsEveryFieldTypeInBothByteOrders) {
  for (ByteOrder order : kBothOrders) {
    SCOPED_TRACE(orderName(order));
    TiffBuilder b(order);
    struct IntCase {
      const char* name;
      TiffEntry entry;
      uint32_t index;
      int64_t want;
    };
    // Values over four bytes go at an offset (three shorts take six), so inline and out-of-line
    // values are both covered. A long of 0xFFFFFFFF stays 4294967295 through Int64, while the
    // signed forms sign-extend: 0xFE as a signed byte reads as -2.
    const IntCase intCases[] = {
        {"byte", {1, kByte, 3, {1, 200, 255}}, 1, 200},
        {"short inline", {1, kShort, 1, b.U16({0xBEEF})}, 0, 0xBEEF},
        {"shorts at an offset", {1, kShort, 3, b.U16({1, 2, 0xFFFF})}, 2, 0xFFFF},
        {"long", {1, kLong, 1, b.U32({0xFFFFFFFF})}, 0, 0xFFFFFFFF},
        {"signed byte", {1, kSByte, 2, {0x05, 0xFE}}, 1, -2},
        {"signed short", {1, kSShort, 1, b.U16({0xFFFE})}, 0, -2},
        {"signed long", {1, kSLong, 2, b.U32({7, 0xFFFFFFFE})}, 1, -2},
    };
    for (const IntCase& c : intCases) {
      SCOPED_TRACE(c.name);
      // A fresh builder per case keeps each file to that case's single directory.
      TiffBuilder fresh(order);
      Tag tag = decodeOne(fresh, c.entry);
      EXPECT_EQ(tag.Fmt, Format::kInt);
      EXPECT_EQ(tag.Count, c.entry.count);
      auto [value, err] = tag.Int64(c.index);
      EXPECT_FALSE(err);
      EXPECT_EQ(value, c.want);
    }

    {
      SCOPED_TRACE("rational and signed rational");
      TiffBuilder fresh(order);
      // The unsigned numerator 0xFFFFFFFF stays 4294967295, while the same bits in the signed
      // rational below read as -1.
      Tag tag = decodeOne(fresh, {1, kRational, 2, b.U32({1, 125, 0xFFFFFFFF, 2})});
      EXPECT_EQ(tag.Fmt, Format::kRational);
      auto [r, err] = tag.Rat(1);
      EXPECT_FALSE(err);
      EXPECT_EQ(r.Num, 0xFFFFFFFF);
      EXPECT_EQ(r.Den, 2);
      TiffBuilder signedFile(order);
      Tag stag = decodeOne(signedFile, {1, kSRational, 1, b.U32({0xFFFFFFFF, 3})});
      auto [sr, serr] = stag.Rat(0);
      EXPECT_FALSE(serr);
      EXPECT_EQ(sr.Num, -1);
      EXPECT_EQ(sr.Den, 3);
    }
    {
      SCOPED_TRACE("float and double");
      TiffBuilder fresh(order);
      // Under IEEE 754, 0x3FC00000 is the single-precision pattern of 1.5 and 0x4002000000000000
      // the double pattern of 2.25.
      Tag f = decodeOne(fresh, {1, kFloat, 1, b.U32({0x3FC00000})});
      EXPECT_EQ(f.Fmt, Format::kFloat);
      EXPECT_EQ(f.Float(0).first, 1.5);
      TiffBuilder doubleFile(order);
      Tag d = decodeOne(doubleFile, {1, kDouble, 1, b.U64({0x4002000000000000})});
      EXPECT_EQ(d.Float(0).first, 2.25);
    }
    {
      SCOPED_TRACE("ascii and undefined");
      TiffBuilder fresh(order);
      // The explicit length keeps the zero at index 3, so StringVal stops there and gives "abc";
      // the "hello" value has no zero and comes back whole.
      Tag s = decodeOne(fresh, {1, kAscii, 7, bytesOf(std::string("abc\0def", 7))});
      EXPECT_EQ(s.Fmt, Format::kString);
      EXPECT_EQ(s.StringVal().first, "abc");
      TiffBuilder noZero(order);
      EXPECT_EQ(decodeOne(noZero, {1, kAscii, 5, bytesOf("hello")}).StringVal().first, "hello");
      TiffBuilder undefinedFile(order);
      // Undefined values get no conversion, so the raw Val bytes are compared.
      Tag u = decodeOne(undefinedFile, {1, kUndefined, 4, {'0', '2', '2', '0'}});
      EXPECT_EQ(u.Fmt, Format::kUndefined);
      EXPECT_EQ(std::string(u.Val.begin(), u.Val.end()), "0220");
    }
  }
}

TEST(TiffTag, RefusesWrongFormatsAndIndexes) {
  TiffBuilder b(ByteOrder::kLittleEndian);
  // A rational refuses both Int and Float, and the message names the tag's type and the format
  // asked for.
  Tag rational = decodeOne(b, {1, kRational, 1, b.U32({1, 2})});
  auto [v, err] = rational.Int(0);
  EXPECT_EQ(err.Text(), "cannot convert tag type 'rational' into 'int'");
  EXPECT_EQ(rational.Float(0).second.Text(), "cannot convert tag type 'rational' into 'float'");

  TiffBuilder l(ByteOrder::kLittleEndian);
  Tag longTag = decodeOne(l, {1, kLong, 2, l.U32({0xFFFFFFFF, 5})});
  // Int rejects 4294967295 because it exceeds the int range, although Int64 accepted the same
  // value above; index 2 is out of range for a count of 2, and a long has no string form.
  EXPECT_TRUE(longTag.Int(0).second) << "4294967295 does not fit an int";
  EXPECT_EQ(longTag.Int(1).first, 5);
  EXPECT_TRUE(longTag.Int64(2).second) << "index past the count";
  EXPECT_TRUE(longTag.StringVal().second);
}

TEST(TiffDecode, RejectsBrokenHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Error want;
  };
  // The order of the checks shows in the cases: the byte order mark comes first (also for empty or
  // one-byte data), then marker 42 read in that order, then the four-byte IFD0 offset, then its
  // range. {'I','I',0,42} reads as 0x2A00 in little-endian and fails the marker check; 0xFFFFFFF0
  // is negative as int32 and fails the seek; offset 8 equals the data size, so it already counts
  // as after the end.
  const Case cases[] = {
      {"empty", {}, ErrByteOrder},
      {"one byte", {'I'}, ErrByteOrder},
      {"unknown order", bytesOf("XX*\0\x08\0\0\0"), ErrByteOrder},
      {"mixed order mark", bytesOf("IM*\0\x08\0\0\0"), ErrByteOrder},
      {"no marker", bytesOf("II"), ErrSpecialMarker},
      {"marker in the other order", {'I', 'I', 0, 42, 8, 0, 0, 0}, ErrSpecialMarker},
      {"wrong marker", {'M', 'M', 0, 43, 0, 0, 0, 8}, ErrSpecialMarker},
      {"offset cut short", {'I', 'I', 42, 0, 8, 0, 0}, ErrFirstIFDOffset},
      {"negative offset", {'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xF0}, ErrSeekToIFD},
      {"offset at the end", {'I', 'I', 42, 0, 8, 0, 0, 0}, ErrSeekAfterEOF},
      {"offset far beyond", {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F}, ErrSeekAfterEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [t, err] = Decode(share(c.bytes));
    EXPECT_EQ(err, c.want);
  }
}

TEST(TiffDecode, ReadsTheChainInOrderFromAStream) {
  for (ByteOrder order : kBothOrders) {
    SCOPED_TRACE(orderName(order));
    TiffBuilder b(order);
    uint32_t ifd0 = b.Dir({b.Short(0x0112, 6), b.Ascii(0x010F, "Camera")});
    uint32_t ifd1 = b.Dir({b.Long(0x0201, 0), b.Long(0x0202, 0)});
    b.SetFirst(ifd0);
    b.SetNext(ifd0, ifd1);

    // Goes through the istream overload, which reads the whole stream before decoding.
    std::istringstream in(std::string(b.bytes.begin(), b.bytes.end()));
    auto [t, err] = Decode(in);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(t.Order, order);
    ASSERT_EQ(t.Dirs.size(), 2u);
    ASSERT_EQ(t.Dirs[0].Tags.size(), 2u);
    EXPECT_EQ(t.Dirs[0].Tags[0].Id, 0x0112);
    EXPECT_EQ(t.Dirs[0].Tags[0].Int(0).first, 6);
    EXPECT_EQ(t.Dirs[0].Tags[1].StringVal().first, "Camera");
    EXPECT_EQ(t.Dirs[1].Tags[1].Id, 0x0202);
    // Where each directory and its link lie, as a caller rewriting the chain needs them.
    EXPECT_EQ(t.Dirs[0].Offset, ifd0);
    // A 2-byte count followed by two 12-byte entries puts the link at Offset + 26, and reading it
    // back from the built bytes gives ifd1.
    EXPECT_EQ(t.Dirs[0].NextLinkAt, ifd0 + 2 + 24);
    EXPECT_EQ(Load32(b.bytes, t.Dirs[0].NextLinkAt, order), ifd1);
    EXPECT_EQ(t.Dirs[1].Offset, ifd1);
    EXPECT_EQ(t.Dirs[1].NextLinkAt, ifd1 + 2 + 24);
  }
}

TEST(TiffDecode, FirstOffsetZeroMeansNoDirectories) {
  // A zero IFD0 offset ends the chain before any directory: no error and no directories.
  auto [t, err] = Decode(share({'I', 'I', 42, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(err);
  EXPECT_TRUE(t.Dirs.empty());
}

TEST(TiffDecode, StopsAtCyclesAndBrokenLinks) {
  TiffBuilder b(ByteOrder::kBigEndian);
  uint32_t a = b.Dir({b.Short(1, 1)});
  uint32_t c = b.Dir({b.Short(2, 2)});
  b.SetFirst(a);

  struct Case {
    const char* name;
    uint32_t aNext, cNext;
    std::string want;
  };
  // Cycles are caught whether a directory points at itself, two point at each other, or the second
  // loops after the first was decoded. 0x80000000 is negative as int32, and an offset one byte
  // before the end leaves one byte of the two-byte count, an unexpected EOF wrapped in the count
  // message.
  const Case cases[] = {
      {"points at itself", a, 0, "tiff: recursive IFD"},
      {"two point at each other", c, a, "tiff: recursive IFD"},
      {"second points at itself", c, c, "tiff: recursive IFD"},
      {"next beyond the data", 5000, 0, "tiff: seek offset after EOF"},
      {"next negative", 0x80000000, 0, "tiff: seek to IFD failed"},
      {"count cut at the last byte", uint32_t(b.bytes.size() - 1), 0,
       "tiff: failed to read IFD tag count: unexpected EOF"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case patches a copy, so its links do not carry into the next case.
    TiffBuilder copy = b;
    copy.SetNext(a, k.aNext);
    copy.SetNext(c, k.cNext);
    auto [t, err] = Decode(share(copy.bytes));
    EXPECT_EQ(err.Text(), k.want);
  }
}

TEST(TiffDecodeDir, EndsAtTheFirstBadEntryButKeepsTheChain) {
  for (ByteOrder order : kBothOrders) {
    SCOPED_TRACE(orderName(order));
    struct Case {
      const char* name;
      TiffEntry bad;
      int patchValueTo;  // >= 0: overwrite the bad entry's value offset
    };
    TiffBuilder probe(order);
    // Each bad entry sits between two good ones: Decode keeps only the tag before it and still
    // follows IFD0's link to IFD1. Type 13 has no size; 0x40000000 longs need 2^32 bytes, which
    // wraps to 0 in 32 bits; an offset of 0xFFFFFFF0 plus 32 bytes of doubles passes 2^32.
    const Case cases[] = {
        {"count 0", {0x0110, kAscii, 0, {}}, -1},
        {"unknown type", {0x0110, 13, 1, {1, 2, 3, 4}}, -1},
        {"count of all ones", {0x0110, kByte, 0xFFFFFFFF, {1, 2, 3, 4}}, -1},
        {"value beyond the data", {0x0110, kAscii, 8, bytesOf("1234567")}, 4000},
        {"four gigabytes of longs", {0x0110, kLong, 0x40000000, probe.U32({1, 2})}, 8},
        {"offset plus length wraps", {0x0110, kDouble, 4, probe.U64({1, 2, 3, 4})}, -16},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TiffBuilder b(order);
      uint32_t ifd0 = b.Dir({b.Short(0x0112, 1), c.bad, b.Short(0x0128, 2)});
      // Every value other than -1 is written, so -16 lands as uint32 0xFFFFFFF0.
      if (c.patchValueTo != -1) b.SetValue(ifd0, 1, uint32_t(c.patchValueTo));
      uint32_t ifd1 = b.Dir({b.Long(0x0201, 9)});
      b.SetFirst(ifd0);
      b.SetNext(ifd0, ifd1);

      auto [t, err] = Decode(share(b.bytes));
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(t.Dirs.size(), 2u) << "the chain goes on after a bad entry";
      ASSERT_EQ(t.Dirs[0].Tags.size(), 1u);
      EXPECT_EQ(t.Dirs[0].Tags[0].Id, 0x0112);
      EXPECT_EQ(t.Dirs[1].Tags.size(), 1u);
    }
  }
}

TEST(TiffDecodeDir, NegativeCountMeansNoEntries) {
  TiffBuilder b(ByteOrder::kLittleEndian);
  // 0x8000 is negative as an int16 count, so the directory reads as empty, and its link is taken
  // right after the count, where the appended zero gives next 0.
  uint32_t dir = b.Append(b.U16({0x8000}));
  b.Append(b.U32({0}));
  Reader r(share(b.bytes), dir);
  DirResult result = DecodeDir(r, ByteOrder::kLittleEndian);
  EXPECT_FALSE(result.err);
  EXPECT_TRUE(result.dir.Tags.empty());
  EXPECT_EQ(result.next, 0);
  EXPECT_EQ(result.dir.Offset, dir);
  EXPECT_EQ(result.dir.NextLinkAt, dir + 2) << "the link follows a count read as 0";
}

TEST(TiffDecodeDir, MissingNextOffset) {
  TiffBuilder b(ByteOrder::kLittleEndian);
  uint32_t dir = b.Dir({b.Short(1, 1)});
  // Dropping the last four bytes removes the next-directory offset, which DecodeDir reports as an
  // error; with no byte left it is EOF, not unexpected EOF.
  b.bytes.resize(b.bytes.size() - 4);
  Reader r(share(b.bytes), dir);
  DirResult result = DecodeDir(r, ByteOrder::kLittleEndian);
  EXPECT_EQ(result.err.Text(), "tiff: falied to read offset to next IFD: EOF");
}

TEST(TiffDecodeTag, ReportsWhereAnEntryIsCut) {
  TiffBuilder b(ByteOrder::kLittleEndian);
  b.Dir({{0x0110, kAscii, 8, bytesOf("Model X")}});
  // The builder's directory lies at 8, after the header, so bytes 10 to 22 are its single entry.
  const std::vector<uint8_t> entry(b.bytes.begin() + 10, b.bytes.begin() + 22);
  struct Case {
    size_t keep;
    std::string want;
  };
  // The fields are id 0-2, type 2-4, count 4-8 and value 8-12. A cut at a field boundary gives
  // EOF, a cut inside a field unexpected EOF.
  const Case cases[] = {
      {0, "tiff: tag id read failed: EOF"},
      {1, "tiff: tag id read failed: unexpected EOF"},
      {2, "tiff: tag type read failed: EOF"},
      {5, "tiff: tag component count read failed: unexpected EOF"},
      {8, "tiff: tag offset read failed: EOF"},
      {11, "tiff: tag offset read failed: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    Reader r(share(std::vector<uint8_t>(entry.begin(), entry.begin() + c.keep)));
    auto [tag, err] = DecodeTag(r, ByteOrder::kLittleEndian);
    EXPECT_EQ(err.Text(), c.want);
  }

  // All 12 bytes decode, but the 8-byte ascii value lies at an offset outside them, so only the
  // value read fails.
  Reader whole(share(entry));
  auto [tag, err] = DecodeTag(whole, ByteOrder::kLittleEndian);
  EXPECT_EQ(err, ErrShortReadTagValue) << "the value lies outside the bytes given";
  EXPECT_EQ(tag.Id, 0x0110) << "the tag comes back as far as it was read";
  EXPECT_EQ(tag.Count, 8u);
}

TEST(TiffDecodeTag, ValueOutlivesTheDecodedFile) {
  TiffBuilder b(ByteOrder::kBigEndian);
  b.SetFirst(b.Dir({b.Ascii(0x010F, "Long maker name")}));
  Tag kept;
  {
    auto [t, err] = Decode(share(b.bytes));
    ASSERT_FALSE(err);
    kept = t.Dirs[0].Tags[0];
  }
  EXPECT_EQ(kept.StringVal().first, "Long maker name");
  // 8 bytes of header, a 2-byte count, one 12-byte entry and the 4-byte link give 26, where the
  // value follows the directory.
  EXPECT_EQ(kept.ValOffset, 8u + 2 + 12 + 4);
}

TEST(TiffDecode, OverlappingDirectoriesCannotMultiplyTags) {
  // A chain of directories 12 bytes apart, each claiming the same run of 1000 entries: without a
  // cap the tags kept grow with the square of the data (here 2 million from 100 KiB).
  const uint32_t perDir = 1000, dirs = 2000, entries = perDir + dirs;
  // IFD0's count lies at 0x10000 and its entries start here. A next-offset field read in
  // little-endian is id + (1 << 16) = 12 x (m - perDir + 1) + 0x10000, the count position of the
  // following directory.
  const uint32_t first =
      0x10002;  // so that an entry's id and type (type 1) read as the next offset
  std::vector<uint8_t> bytes(first + 12 * entries, 0);
  auto put16 = [&](uint32_t pos, uint32_t v) {
    bytes[pos] = uint8_t(v);
    bytes[pos + 1] = uint8_t(v >> 8);
  };
  const uint8_t header[] = {'I', 'I', 42, 0, 0x00, 0x00, 0x01, 0x00};  // IFD0 at 0x10000
  std::copy(std::begin(header), std::end(header), bytes.begin());
  // IFD0's count, two bytes before the first entry.
  put16(first - 2, perDir);
  for (uint32_t m = 0; m + 1 < entries; ++m) {  // the last entry stays zero: next offset 0
    uint32_t pos = first + 12 * m;
    // TiffEntry m is the next-offset field of directory m - perDir: point it at the following one.
    put16(pos, m >= perDir ? 12 * (m - perDir + 1) : 1);
    put16(pos + 2, kByte);
    put16(pos + 4, 4);
    // Bytes 10-11 of entry m are the two bytes before entry m + 1, where the count of the
    // directory starting at that entry lies.
    put16(pos + 10, perDir);  // the entry count of the directory starting here
  }
  auto [t, err] = Decode(share(bytes));
  ASSERT_FALSE(err) << err.Text();
  // All 2000 directories are still followed; only the number of tags kept is limited.
  EXPECT_EQ(t.Dirs.size(), dirs);
  size_t tags = 0;
  for (const Dir& d : t.Dirs) tags += d.Tags.size();
  EXPECT_GE(tags, perDir);
  // The bound is one tag per 12 bytes: (0x10002 + 36000) / 12 = 8461, against 2 million without a
  // limit.
  EXPECT_LE(tags, bytes.size() / 12);
}

TEST(TiffBytes, LoadsAndStoresAtAnOffsetInEitherOrder) {
  const std::vector<uint8_t> bytes = {0xEE, 1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    ByteOrder order;
    uint16_t want16;
    uint32_t want32;
    uint64_t want64;
    std::vector<uint8_t> stored;  // five zero bytes once 0x01020304 is stored at offset 1
  };
  // The 0xEE at index 0 shows that reads start at position 1: little-endian makes 01 the low byte,
  // big-endian the high one, and the store leaves out[0] untouched.
  const Case cases[] = {
      {ByteOrder::kLittleEndian, 0x0201, 0x04030201, 0x0807060504030201, {0, 4, 3, 2, 1}},
      {ByteOrder::kBigEndian, 0x0102, 0x01020304, 0x0102030405060708, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(orderName(c.order));
    EXPECT_EQ(Load16(bytes, 1, c.order), c.want16);
    EXPECT_EQ(Load32(bytes, 1, c.order), c.want32);
    EXPECT_EQ(Load64(bytes, 1, c.order), c.want64);
    std::vector<uint8_t> out(5, 0);
    Store32(out, 1, 0x01020304, c.order);
    EXPECT_EQ(out, c.stored);
  }
}

}  // namespace
}  // namespace tiff
