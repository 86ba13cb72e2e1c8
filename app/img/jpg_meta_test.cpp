/*
 * Tests JPEG segment parsing, editing and EXIF thumbnail stripping, using segments built byte by
 * byte with seg, cat and baselineJpeg, and photo fixtures read from testdata. ParseJPGChunks and
 * ParseJPGChunksFromReader split the header into JPGChunk objects up to SOS and keep whatever
 * follows as a rest that Bytes() appends, so most tests check that Bytes() gives back the input
 * unchanged. StripXMP, SetFirstApp1 and StripThumbnail then edit the chunk list in place. strip
 * captures what StripThumbnail prints, and those numbers are the EXIF segment's Length() before
 * and after the cut.
 */
#include "app/img/jpg_meta.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/exif/exif.h"
#include "app/img/exif_thumbnail_strip.h"
#include "app/img/testing/tiff_builder.h"
#include "app/util/file.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

namespace img {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using tiff::ByteOrder;

// Reads a fixture from the source tree's testdata directory; only the bytes are kept and the
// read's error is ignored here.
Bytes readFixture(const std::string& name) {
  return util::ReadFile(std::string(PELVO_SOURCE_DIR) + "/testdata/" + name).first;
}

// Fixtures the round-trip tests walk; all but plain.jpg also go through the thumbnail test that
// expects an EXIF thumbnail in them.
const char* const kJpegFixtures[] = {"camera_le.jpg", "camera_be.jpg", "xmp_exif.jpg", "plain.jpg",
                                     "progressive.jpg"};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A marker segment with a correct length field.
Bytes seg(uint8_t code, const Bytes& payload) {
  // The length field counts itself but not the marker: a 4-byte payload gives 6, written
  // big-endian after 0xFF and the code.
  const size_t length = payload.size() + 2;
  return cat(
      {{0xFF, code, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)}, payload});
}

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};
// Entropy-coded bytes: neither starts a marker (0xFF 0x00 is a stuffed byte).
const Bytes kScanData = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56};

// TIFF data with IFD0 at offset 8 and, when ifd1Offset is not 0, an IFD1 there followed by
// thumbnail bytes; padded to totalSize.
Bytes tiffData(ByteOrder order, uint16_t ifd0Entries, uint32_t ifd1Offset, size_t totalSize) {
  return util::testing::TiffBuilder::ThumbnailChain(order, ifd0Entries, ifd1Offset, totalSize);
}

// The six-byte EXIF header ("Exif" and two zeros) goes before the TIFF data, so a payload is
// always 6 bytes longer than its TIFF data.
Bytes exifPayload(const Bytes& tiff) { return cat({text(std::string("Exif\0\0", 6)), tiff}); }

// SOI, APP0, APP1 (EXIF), DQT, SOF0, DHT, SOS, then scan data and EOI.
Bytes baselineJpeg(const Bytes& exif) {
  // The segments through SOS become chunks; kScanData and EOI stay in the rest, as the first test
  // checks.
  return cat({kSoi, seg(0xE0, text(std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14))),
              seg(0xE1, exif), seg(0xDB, Bytes(65, 1)), seg(0xC0, Bytes(15, 2)),
              seg(0xC4, Bytes(29, 3)), seg(0xDA, Bytes(10, 4)), kScanData, kEoi});
}

// Marker codes of the chunks in order, for ElementsAre checks; SOI counts as 0xD8.
std::vector<uint8_t> types(const JPGChunks& chunks) {
  std::vector<uint8_t> out;
  for (const auto& c : chunks.Chunks) out.push_back(c->Type());
  return out;
}

// Stands in for a source whose rest cannot be read.
class FailingReader : public ReadSeeker {
 public:
  FailingReader(Bytes head, Error failure) : head_(std::move(head)), failure_(failure) {}
  // Serves head from memory, then answers every read at or past its end with failure and no bytes;
  // Seek moves to any position without checks, so a rewind serves head again.
  std::pair<size_t, Error> Read(std::span<uint8_t> buf) override {
    if (pos_ >= head_.size()) return {0, failure_};
    size_t n = std::min(buf.size(), head_.size() - pos_);
    std::copy_n(head_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, Error()};
  }
  int64_t Position() const override { return static_cast<int64_t>(pos_); }
  Error Seek(int64_t position) override {
    pos_ = static_cast<size_t>(position);
    return Error();
  }

 private:
  Bytes head_;
  Error failure_;
  size_t pos_ = 0;
};

TEST(ParseJPGChunks, SplitsBaselineHeaderFromScanData) {
  const Bytes jpeg = baselineJpeg(exifPayload(tiffData(ByteOrder::kLittleEndian, 1, 0, 40)));
  auto [chunks, err] = ParseJPGChunks(jpeg);
  ASSERT_FALSE(err);
  // Seven chunks: SOI and six segments up to and including SOS; scan data and EOI are not chunks.
  EXPECT_THAT(types(chunks), ElementsAre(0xD8, 0xE0, 0xE1, 0xDB, 0xC0, 0xC4, 0xDA));
  const Bytes data = chunks.Data();
  // Data() is the chunks' bytes alone, so it is the input minus the 7 scan bytes and the 2-byte
  // EOI.
  ASSERT_EQ(data.size(), jpeg.size() - kScanData.size() - kEoi.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), jpeg.begin()));
  // Copied before the first Bytes() call, while the rest has not yet been read.
  const JPGChunks copy = chunks;
  auto [out, bytesErr] = chunks.Bytes();
  ASSERT_FALSE(bytesErr);
  EXPECT_EQ(out, jpeg);
  auto [again, againErr] = chunks.Bytes();  // the rest is kept, not read a second time
  EXPECT_FALSE(againErr);
  EXPECT_EQ(again, jpeg);
  // A copy made before the rest was read shares it rather than finding the source used up.
  EXPECT_EQ(JPGChunks(copy).Bytes().first, jpeg);
}

TEST(ParseJPGChunks, EndsOfStream) {
  const Bytes app0 = seg(0xE0, text("JFIF"));
  struct Case {
    const char* name;
    Bytes stream;
    size_t wantChunks;
    Error wantErr;
  };
  // Each case gives the expected chunk count and error. A stream that ends right after a whole
  // chunk (empty, ending in EOI, or ending after a length field) reports ErrEOF, and a cut inside
  // a length field gives ErrUnexpectedEOF. Bytes the parser cannot split, such as a non-marker or
  // a cut or too-short payload, end it without error and stay in the rest.
  const Case cases[] = {
      {"empty", {}, 0, ErrEOF},
      {"no marker at the start", text("GIF89a"), 0, Error()},
      {"stuffed zero", {0xFF, 0x00, 0x01}, 0, Error()},
      {"fill byte", {0xFF, 0xFF, 0xD8}, 0, Error()},
      {"lone 0xFF", {0xFF}, 0, Error()},
      {"segments then one byte", cat({kSoi, app0, {0x07}}), 2, Error()},
      {"segments then one 0xFF", cat({kSoi, app0, {0xFF}}), 2, Error()},
      {"segments to the very end", cat({kSoi, app0, kEoi}), 3, ErrEOF},
      {"marker without length", cat({kSoi, {0xFF, 0xE0}}), 1, ErrEOF},
      {"cut inside the length", cat({kSoi, {0xFF, 0xE0, 0x00}}), 1, ErrUnexpectedEOF},
      {"length then nothing", cat({kSoi, {0xFF, 0xE0, 0x00, 0x10}}), 1, ErrEOF},
      {"payload cut short", cat({kSoi, {0xFF, 0xE0, 0x00, 0x10, 1, 2, 3}}), 1, Error()},
      {"length below 2", cat({kSoi, {0xFF, 0xE0, 0x00, 0x01, 9, 9}}), 1, Error()},
      {"empty payload", cat({kSoi, {0xFF, 0xFE, 0x00, 0x02}, kScanData}), 2, Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures printed lines such as "data short" for the duration of one case.
    platform::testing::LogCapture printed;
    auto [chunks, err] = ParseJPGChunks(c.stream);
    EXPECT_EQ(err, c.wantErr);
    EXPECT_EQ(chunks.Chunks.size(), c.wantChunks);
    // Only an error-free parse is expected to round-trip; after ErrEOF the chunk list stands as it
    // is.
    if (!err) {
      auto [out, bytesErr] = chunks.Bytes();
      EXPECT_FALSE(bytesErr);
      EXPECT_EQ(out, c.stream);  // whatever was not parsed is kept as the rest
    }
  }
}

TEST(ParseJPGChunks, CutPayloadPrintsDataShortAndStaysInRest) {
  // Length 0x0100 is 256, so the APP1 needs 254 payload bytes but only 100 follow; the segment
  // stays unparsed in the rest, and SOI is the one chunk.
  const Bytes stream = cat({kSoi, {0xFF, 0xE1, 0x01, 0x00}, Bytes(100, 7)});
  platform::testing::LogCapture printed;
  auto [chunks, err] = ParseJPGChunks(stream);
  EXPECT_EQ(printed.Text(), "data short, total 100, needed 254\n");
  EXPECT_FALSE(err);
  EXPECT_EQ(chunks.Chunks.size(), 1u);
  EXPECT_EQ(chunks.Bytes().first, stream);
}

TEST(ParseJPGChunks, EveryPrefixParsesAndRoundTripsOrReportsEndOfData) {
  std::vector<Bytes> inputs = {
      baselineJpeg(exifPayload(tiffData(ByteOrder::kBigEndian, 2, 40, 80)))};
  for (const char* name : kJpegFixtures) inputs.push_back(readFixture(name));
  platform::testing::LogCapture printed;  // "data short" lines
  for (const Bytes& input : inputs) {
    ASSERT_FALSE(input.empty());
    // Every length from 0 to size - 1, so cut points fall inside markers, length fields, payloads
    // and scan data alike.
    for (size_t n = 0; n < input.size(); ++n) {
      const Bytes prefix(input.begin(), input.begin() + static_cast<ptrdiff_t>(n));
      auto [chunks, err] = ParseJPGChunks(prefix);
      // A prefix may fail only with an end-of-data error; any other error, or a round trip that
      // changes the bytes, fails the test.
      if (err) {
        ASSERT_TRUE(err == ErrEOF || err == ErrUnexpectedEOF) << n << ": " << err.Text();
        continue;
      }
      auto [out, bytesErr] = chunks.Bytes();
      ASSERT_FALSE(bytesErr);
      ASSERT_EQ(out, prefix) << "prefix of " << n << " bytes";
    }
  }
}

TEST(ParseJPGChunks, FixturesRoundTripFromMemoryAndFile) {
  for (const char* name : kJpegFixtures) {
    SCOPED_TRACE(name);
    const Bytes input = readFixture(name);
    auto [chunks, err] = ParseJPGChunks(input);
    ASSERT_FALSE(err);
    // A whole fixture parses from SOI to SOS, the last chunk; the scan after it is the rest.
    EXPECT_EQ(chunks.Chunks.front()->Type(), 0xD8);
    EXPECT_EQ(chunks.Chunks.back()->Type(), 0xDA);
    EXPECT_EQ(chunks.Bytes().first, input);

    auto [file, openErr] = FileReader::Open(std::string(PELVO_SOURCE_DIR) + "/testdata/" + name);
    ASSERT_FALSE(openErr);
    // The reader path must give as many chunks and the same bytes as the in-memory one.
    auto [fromFile, fileErr] = ParseJPGChunksFromReader(file);
    ASSERT_FALSE(fileErr);
    EXPECT_EQ(fromFile.Chunks.size(), chunks.Chunks.size());
    EXPECT_EQ(fromFile.Bytes().first, input);
  }
}

TEST(ParseJPGChunks, ReaderFailuresComeBack) {
  auto [missing, openErr] = FileReader::Open("no/such/file.jpg");
  EXPECT_TRUE(openErr);
  EXPECT_EQ(missing, nullptr);

  const Error failure = Error::New("disk gone");
  // DB's length 5 promises 3 payload bytes that head does not hold, so the read fails inside a
  // segment after SOI and APP0 were parsed.
  const Bytes head = cat({kSoi, seg(0xE0, text("JFIF")), {0xFF, 0xDB, 0x00, 0x05}});
  auto [chunks, err] = ParseJPGChunksFromReader(std::make_shared<FailingReader>(head, failure));
  EXPECT_EQ(err, failure);  // a failure inside a segment fails the parse
  EXPECT_EQ(chunks.Chunks.size(), 2u);

  // Header complete, rest unreadable: Bytes reports the failure.
  const Bytes header = cat({kSoi, seg(0xDA, Bytes(4, 1)), {0x01}});
  // SOS ends the header, so the parse succeeds; the failure comes back only when Bytes() reads the
  // rest, and the result is then empty rather than partial.
  auto [whole, wholeErr] =
      ParseJPGChunksFromReader(std::make_shared<FailingReader>(header, failure));
  ASSERT_FALSE(wholeErr);
  auto [out, bytesErr] = whole.Bytes();
  EXPECT_EQ(bytesErr, failure);
  EXPECT_TRUE(out.empty());
}

TEST(JPGChunk, ViewsAndEdits) {
  auto [chunks, err] =
      ParseJPGChunks(cat({kSoi, seg(0xE1, cat({text("Exif"), {0, 0}, Bytes(30, 5)})), kScanData}));
  ASSERT_FALSE(err);
  ASSERT_EQ(chunks.Chunks.size(), 2u);
  const JPGChunk& start = *chunks.Chunks[0];
  const JPGChunk& exif = *chunks.Chunks[1];
  EXPECT_EQ(start.String(), "<FFD8 2 []>");
  EXPECT_EQ(start.Length(), 2u);
  // 36 data bytes: "Exif", two zeros and thirty 5s; Length adds 2 for the marker and 2 for the
  // length field.
  EXPECT_EQ(exif.Length(), 2u + 2 + 36);
  // String shows the marker, Length() and at most the first 20 data bytes.
  EXPECT_EQ(exif.String(), "<FFE1 40 [69 120 105 102 0 0 5 5 5 5 5 5 5 5 5 5 5 5 5 5]>");
  EXPECT_TRUE(exif.isApp1());

  auto app1 = exif.App1();
  ASSERT_TRUE(app1.has_value());
  EXPECT_EQ(app1->Key, "Exif");
  // The 4 key bytes and one separating zero leave 31 of the 36 bytes.
  ASSERT_EQ(app1->Value.size(), 31u);
  EXPECT_EQ(app1->Value[0], 0);  // split at the first zero only
  EXPECT_EQ(app1->chunk()->Bytes(), exif.Bytes());

  // A default chunk has type 0 and no data until set.
  JPGChunk edited;
  EXPECT_EQ(edited.Type(), 0);
  edited.SetType(0xFE);
  EXPECT_FALSE(edited.SetData(text("note")));
  // A 4-byte payload sets the length field to 6.
  EXPECT_EQ(edited.Bytes(), cat({{0xFF, 0xFE, 0x00, 0x06}, text("note")}));
  EXPECT_FALSE(edited.App1().has_value());  // not an APP1
  // An empty payload drops the length field entirely, leaving only the two marker bytes and a
  // Length of 2.
  EXPECT_FALSE(edited.SetData({}));
  EXPECT_EQ(edited.Bytes(), Bytes({0xFF, 0xFE}));
  EXPECT_EQ(edited.Length(), 2u);
  EXPECT_TRUE(edited.SetData(Bytes(65534, 0)));  // no room in the length field
  // 65533 bytes plus the field's own 2 is 65535, the most the field holds; Length adds 2 marker
  // and 2 field bytes for 65537.
  EXPECT_FALSE(edited.SetData(Bytes(65533, 0)));
  EXPECT_EQ(edited.Length(), 65537u);

  const APP1 empty;
  // A default APP1 has an empty key, so its chunk holds just the separating zero, with length 1 +
  // 2 = 3.
  EXPECT_EQ(empty.chunk()->Bytes(), Bytes({0xFF, 0xE1, 0x00, 0x03, 0x00}));
}

TEST(JPGChunks, StripXMPMatchesOnlyTheNamespacePrefix) {
  // The payloads are the main and extension XMP namespaces with their zero separators, one with
  // the shared prefix and no zero, and one shorter than the prefix. The main namespace also
  // appears once as APP0.
  const std::string xmpMain = std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41);
  const std::string xmpExtension = std::string("http://ns.adobe.com/xmp/extension/\0GUID", 39);
  const Bytes noZero = text("http://ns.adobe.com/ and no zero byte at all");
  const Bytes tooShort = text("http://ns.adobe.com");  // 19 bytes
  const Bytes exif = exifPayload(tiffData(ByteOrder::kLittleEndian, 1, 0, 40));
  // The zero byte after EOI keeps EOI from ending the stream, which EndsOfStream shows would give
  // ErrEOF.
  auto [chunks, err] = ParseJPGChunks(cat({kSoi,
                                           seg(0xE1, text(xmpMain)),
                                           seg(0xE1, exif),
                                           seg(0xE1, text(xmpExtension)),
                                           seg(0xE1, noZero),
                                           seg(0xE1, tooShort),
                                           seg(0xE0, text(xmpMain)),
                                           kEoi,
                                           {0}}));
  ASSERT_FALSE(err);
  JPGChunks before = chunks;
  chunks.StripXMP();
  // Three APP1 segments go: both namespaced ones and the zero-less one with the prefix. The
  // 19-byte one, the EXIF one and the APP0 stay, so SOI, two APP1, APP0 and EOI remain.
  ASSERT_EQ(chunks.Chunks.size(), 5u);
  EXPECT_EQ(chunks.Chunks[1]->Data(), exif);
  EXPECT_EQ(chunks.Chunks[2]->Data(), tooShort);
  EXPECT_EQ(chunks.Chunks[3]->Type(), 0xE0);
  EXPECT_EQ(before.Chunks.size(), 8u);  // an earlier copy of the list is not changed

  const Bytes fixture = readFixture("xmp_exif.jpg");
  auto [photo, photoErr] = ParseJPGChunks(fixture);
  ASSERT_FALSE(photoErr);
  photo.StripXMP();
  auto [out, bytesErr] = photo.Bytes();
  ASSERT_FALSE(bytesErr);
  EXPECT_LT(out.size(), fixture.size() - 3000);  // the XMP packet is about 3 KB
  // With the XMP packet gone, the EXIF segment is the first APP1.
  EXPECT_EQ(photo.GetFirstApp1().first->Key, "Exif");
}

TEST(JPGChunks, FindsAndInsertsApp1) {
  const Bytes exif = exifPayload(tiffData(ByteOrder::kLittleEndian, 1, 0, 40));
  const Bytes noZero = text("NoZeroHere");
  const APP1 added{"Added", {1, 2, 3}};

  {  // no APP1 view at all: the new segment follows SOI
    auto [chunks, err] = ParseJPGChunks(
        cat({kSoi, seg(0xE0, text("JFIF")), seg(0xE1, noZero), seg(0xDB, Bytes(3, 0)), kEoi, {0}}));
    ASSERT_FALSE(err);
    // The zero-less APP1 gives no APP1 view, so neither GetExif nor GetFirstApp1 finds one, and
    // the index is -1.
    EXPECT_EQ(chunks.GetExif(), nullptr);
    EXPECT_EQ(chunks.GetFirstApp1().second, -1);
    // With no APP1 found, the new segment goes right after SOI, at index 1.
    chunks.SetFirstApp1(added);
    EXPECT_THAT(types(chunks), ElementsAre(0xD8, 0xE1, 0xE0, 0xE1, 0xDB, 0xD9));
    EXPECT_EQ(chunks.Chunks[1]->App1()->Key, "Added");
  }
  {  // first APP1 at index 2: the new segment takes its place, the old one moves on
    auto [chunks, err] = ParseJPGChunks(cat({kSoi,
                                             seg(0xE0, text("JFIF")),
                                             seg(0xE1, cat({text("XMPish"), {0}})),
                                             seg(0xE1, exif),
                                             kEoi,
                                             {0}}));
    ASSERT_FALSE(err);
    // GetExif picks the APP1 keyed Exif at index 3, not the first APP1 at index 2.
    EXPECT_EQ(chunks.GetExif(), chunks.Chunks[3]);
    auto [first, index] = chunks.GetFirstApp1();
    EXPECT_EQ(index, 2);
    EXPECT_EQ(first->Key, "XMPish");
    auto old = chunks.Chunks[2];
    chunks.SetFirstApp1(added);
    ASSERT_EQ(chunks.Chunks.size(), 6u);
    EXPECT_EQ(chunks.Chunks[2]->App1()->Key, "Added");
    EXPECT_EQ(chunks.Chunks[3], old);
    // Next returns the first chunk that matches and its index; the insert moved the EXIF segment
    // from 3 to 4.
    auto [next, nextIndex] =
        chunks.Next([](const JPGChunk& c) { return c.App1() && c.App1()->Key == "Exif"; });
    EXPECT_EQ(nextIndex, 4);
    EXPECT_EQ(next, chunks.GetExif());
  }
  {  // an empty list has no SOI; the insert must still be safe
    JPGChunks none;
    // With no chunks at all, the new APP1 becomes the only one.
    none.SetFirstApp1(added);
    EXPECT_EQ(none.Chunks.size(), 1u);
    EXPECT_EQ(none.Next([](const JPGChunk&) { return false; }).second, -1);
  }
}

// ---- thumbnail stripping ----

struct Stripped {
  // Result of StripThumbnail, the lines it printed, and the chunks after it.
  Error err;
  std::string printed;
  JPGChunks chunks;
};

// The jpeg must parse without error; the capture starts after parsing so that only
// StripThumbnail's lines are recorded.
Stripped strip(const Bytes& jpeg) {
  auto [chunks, parseErr] = ParseJPGChunks(jpeg);
  EXPECT_FALSE(parseErr);
  platform::testing::LogCapture printed;
  Error err = chunks.StripThumbnail();
  return {err, printed.Text(), std::move(chunks)};
}

// Reads the 4-byte unsigned field at offset at in the given byte order, as TIFF stores its
// next-IFD offset.
uint32_t nextField(const Bytes& payload, size_t at, ByteOrder order) {
  const uint8_t* p = payload.data() + at;
  if (order == ByteOrder::kBigEndian) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

TEST(StripThumbnail, CutsAtIfd1InBothByteOrders) {
  // 12,000-byte payload, IFD0 at 8 with 10 entries, IFD1 at 9,000.
  for (ByteOrder order : {ByteOrder::kLittleEndian, ByteOrder::kBigEndian}) {
    SCOPED_TRACE(order == ByteOrder::kBigEndian ? "MM" : "II");
    // 6 fewer TIFF bytes leave room for the EXIF header within the 12,000.
    const Bytes payload = exifPayload(tiffData(order, 10, 9000, 12000 - 6));
    ASSERT_EQ(payload.size(), 12000u);
    Stripped s = strip(baselineJpeg(payload));
    ASSERT_FALSE(s.err);
    // Both numbers are the segment's Length(): 12000 + 4 = 12004 before; the cut keeps 6 header
    // bytes + 9000 TIFF bytes up to IFD1, so 9006 + 4 = 9010 after.
    EXPECT_EQ(s.printed, "get exif 12004\nget exif after 9010\n");
    const JPGChunk& exif = *s.chunks.Chunks[2];
    ASSERT_EQ(exif.Data().size(), 9006u);
    // IFD0's next-IFD field: TIFF offset 8, plus 2 count bytes, plus 10 entries × 12, is 130; the
    // 6-byte header makes 136. It is zeroed, so no IFD1 is linked.
    EXPECT_EQ(nextField(exif.Data(), 136, order), 0u);
    // Everything before that field is unchanged.
    EXPECT_TRUE(std::equal(exif.Data().begin(), exif.Data().begin() + 136, payload.begin()));
    const Bytes bytes = exif.Bytes();
    // The length field is the 9006 data bytes plus its own 2.
    EXPECT_EQ(bytes[2] << 8 | bytes[3], 9008);
    EXPECT_EQ(s.chunks.Chunks.size(), 7u);
  }
}

TEST(StripThumbnail, LeavesSegmentsWithoutThumbnailAlone) {
  struct Case {
    const char* name;
    Bytes tiff;
    std::string printed;
  };
  // Each case prints only the first line, TIFF size + 10 (200 → 210, 296 → 306), with no "after"
  // line, and the JPEG comes back unchanged.
  const Case cases[] = {
      {"no IFD1", tiffData(ByteOrder::kBigEndian, 3, 0, 200), "get exif 210\n"},
      // 290 is inside the TIFF data but beyond the 288 bytes from IFD0 on.
      {"IFD1 offset past the bytes after IFD0", tiffData(ByteOrder::kLittleEndian, 3, 290, 296),
       "get exif 306\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes jpeg = baselineJpeg(exifPayload(c.tiff));
    Stripped s = strip(jpeg);
    EXPECT_FALSE(s.err);
    EXPECT_EQ(s.printed, c.printed);
    EXPECT_EQ(s.chunks.Bytes().first, jpeg);
  }

  // Without an EXIF segment nothing is printed.
  Stripped none = strip(readFixture("plain.jpg"));
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.printed, "");
  EXPECT_EQ(none.chunks.Bytes().first, readFixture("plain.jpg"));
}

// The TIFF faults themselves are the strip's tests; here: the payload's own length, and that a
// refused segment stays as it was.
TEST(StripThumbnail, RejectsBrokenTiffWithoutChanges) {
  // Overwrites bytes of a copy of tiff at offset at, to break one field.
  auto withCount = [](Bytes tiff, size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), tiff.begin() + static_cast<ptrdiff_t>(at));
    return tiff;
  };
  // A valid little-endian TIFF whose IFD1 is at 60.
  const Bytes good = tiffData(ByteOrder::kLittleEndian, 2, 60, 120);
  struct Case {
    const char* name;
    Bytes payload;
    Error wantErr;
  };
  // Offset 2 holds the magic 42, stored as 42, 0 in little endian. At 60 is IFD1's entry count:
  // 0x30 = 48 entries × 12 bytes runs past the 120 bytes. The first two cases leave 4 and 0 TIFF
  // bytes.
  const Case cases[] = {
      {"10-byte payload", exifPayload(Bytes(4, 0)), ErrTiffTooShort},
      {"header only", cat({text(std::string("Exif\0", 5))}), ErrTiffTooShort},
      {"not 42", exifPayload(withCount(good, 2, {43, 0})), ErrNotTiff},
      {"42 in the wrong order", exifPayload(withCount(good, 2, {0, 42})), ErrNotTiff},
      {"IFD1 entries past the end", exifPayload(withCount(good, 60, {0x30, 0})), ErrTiffOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes jpeg = baselineJpeg(c.payload);
    Stripped s = strip(jpeg);
    EXPECT_EQ(s.err, c.wantErr);
    // A refused segment leaves the whole JPEG byte-identical.
    EXPECT_EQ(s.chunks.Bytes().first, jpeg);
  }
}

TEST(StripThumbnail, VisitsEveryExifSegmentInOrder) {
  const Bytes first = exifPayload(tiffData(ByteOrder::kBigEndian, 1, 40, 100));
  const Bytes second = exifPayload(tiffData(ByteOrder::kLittleEndian, 2, 50, 120));
  const Bytes bare = exifPayload(tiffData(ByteOrder::kLittleEndian, 1, 0, 50));
  {
    Stripped s = strip(cat({kSoi, seg(0xE1, first), seg(0xE1, second), kScanData}));
    ASSERT_FALSE(s.err);
    // 100 + 10 = 110, cut to 6 + 40 + 4 = 50; then 120 + 10 = 130, cut to 6 + 50 + 4 = 60.
    EXPECT_EQ(s.printed, "get exif 110\nget exif after 50\nget exif 130\nget exif after 60\n");
  }
  {  // a segment without IFD1 ends the operation: the one after it is not looked at
    Stripped s = strip(cat({kSoi, seg(0xE1, bare), seg(0xE1, second), kScanData}));
    ASSERT_FALSE(s.err);
    EXPECT_EQ(s.printed, "get exif 60\n");
    // The second segment's payload is untouched.
    EXPECT_EQ(s.chunks.Chunks[2]->Data(), second);
  }
  {  // an error stops too, after the earlier segment was already cut
    Stripped s = strip(cat({kSoi, seg(0xE1, first), seg(0xE1, exifPayload({1, 2})), kScanData}));
    EXPECT_EQ(s.err, ErrTiffTooShort);
    // The first segment was already cut to 6 header bytes + 40 TIFF bytes.
    EXPECT_EQ(s.chunks.Chunks[1]->Data().size(), 46u);
  }
}

// Path of the first PATH directory that holds an executable named tool, or empty when there is
// none or PATH is unset.
std::string findInPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + tool;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

TEST(StripThumbnail, CameraFixturesStayDecodableAndLoseOnlyIfd1) {
  const std::string djpeg = findInPath("djpeg");
  // Scratch directory for the stripped file handed to djpeg.
  const platform::testing::ScratchDir scratch("jpg_meta_test");
  const std::string tmp = scratch / "stripped.jpg";
  for (const char* name : {"camera_le.jpg", "camera_be.jpg", "xmp_exif.jpg", "progressive.jpg"}) {
    SCOPED_TRACE(name);
    const Bytes input = readFixture(name);
    {  // the fixture does carry a thumbnail
      auto [parsed, parseErr] = ParseJPGChunks(input);
      ASSERT_FALSE(parseErr);
      const Bytes& segment = parsed.GetExif()->Data();
      std::istringstream in(std::string(segment.begin(), segment.end()));
      auto [exif, err] = exif::Decode(in);
      ASSERT_TRUE(exif.has_value());
      ASSERT_FALSE(err);
      // Two directories: IFD0 and the thumbnail's IFD1.
      EXPECT_EQ(exif->Tiff.Dirs.size(), 2u);
      // The thumbnail lookup succeeds before stripping.
      EXPECT_FALSE(exif->JpegThumbnail().second);
    }
    Stripped s = strip(input);
    ASSERT_FALSE(s.err);
    // Decoded from the EXIF segment itself: the decoder looks only at a JPEG's first APP1, which
    // in one fixture is the XMP packet.
    const Bytes& segment = s.chunks.GetExif()->Data();
    EXPECT_THAT(s.printed, ::testing::MatchesRegex("get exif [0-9]+\nget exif after [0-9]+\n"));
    auto [out, err] = s.chunks.Bytes();
    ASSERT_FALSE(err);
    EXPECT_LT(out.size() + 781, input.size());  // the thumbnail is 781 bytes

    std::istringstream in(std::string(segment.begin(), segment.end()));
    auto [exif, exifErr] = exif::Decode(in);
    ASSERT_TRUE(exif.has_value());
    EXPECT_FALSE(exifErr);
    // Only IFD0 is left and the thumbnail lookup now fails, while IFD0's tags stay readable.
    EXPECT_EQ(exif->Tiff.Dirs.size(), 1u);
    EXPECT_TRUE(exif->JpegThumbnail().second);
    EXPECT_FALSE(exif->Get("Make").second);
    EXPECT_FALSE(exif->Get("GPSInfoIFDPointer").second);

    // Without djpeg only the decode check is left out; the EXIF checks above still ran for each
    // fixture.
    if (djpeg.empty()) continue;
    ASSERT_TRUE(platform::testing::WriteFile(tmp, out));
    // djpeg decodes the stripped file with its output discarded; exit status 0 means it decoded.
    const std::string command = djpeg + " -outfile /dev/null " + tmp + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  // The skip comes after the loop so that every fixture's other checks have run.
  if (djpeg.empty()) GTEST_SKIP() << "djpeg not in PATH: decode check skipped";
}

}  // namespace
}  // namespace img
