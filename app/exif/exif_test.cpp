/*
 * Tests build EXIF data with TiffBuilder, wrap it as bare TIFF, a raw Exif block or a JPEG APP1
 * segment, and feed it to Decode through a string stream. Camera lays out a camera-like file and
 * patches its offsets once all positions are known; cases then damage one entry by directory and
 * index through SetValue, SetType, SetCount, SetId or SetNext and check the decoded fields, exact
 * error texts and the thumbnail span. Further tests cover the read buffer's edge, how far a JPEG
 * is read, every truncated prefix, the field tables and fixture files checked with djpeg.
 */
#include "app/exif/exif.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "app/img/testing/tiff_builder.h"

namespace exif {
namespace {

using tiff::ByteOrder;
using util::testing::TiffBuilder;
using Bytes = std::vector<uint8_t>;

// Tests loop over these to run every layout in both byte orders.
constexpr ByteOrder kBothOrders[] = {ByteOrder::kLittleEndian, ByteOrder::kBigEndian};

const char* orderName(ByteOrder order) {
  return order == ByteOrder::kLittleEndian ? "little-endian" : "big-endian";
}

// Strings holding NUL bytes must be built with an explicit length, as the callers do with
// std::string(text, n).
Bytes bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A marker segment: FF, the marker, a big-endian length that counts itself, the payload.
Bytes segment(uint8_t marker, const Bytes& payload) {
  // The length counts its own two bytes, so an empty payload gives 00 02.
  size_t length = payload.size() + 2;
  return concat({{0xFF, marker, uint8_t(length >> 8), uint8_t(length)}, payload});
}

const Bytes kExifIntro = {'E', 'x', 'i', 'f', 0, 0};
// An APP0 segment placed ahead of APP1, so the scanner must pass one segment first.
const Bytes kJfif = segment(0xE0, bytesOf(std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14)));
// A quantization-table segment, a stub scan header and the end marker, so the JPEG goes on past
// its header segments.
const Bytes kImageData =
    concat({segment(0xDB, Bytes(65, 1)), {0xFF, 0xDA, 0, 2, 0x12, 0x34, 0xFF, 0xD9}});

Bytes jpegWith(const Bytes& segments) { return concat({{0xFF, 0xD8}, segments, kImageData}); }
Bytes jpegWithExif(const Bytes& tiffBytes) {
  return jpegWith(concat({kJfif, segment(0xE1, concat({kExifIntro, tiffBytes}))}));
}

// Camera-like EXIF data: IFD0 with the Exif and GPS pointers, the Exif directory with the
// Interoperability pointer, and IFD1 pointing at a small JPEG thumbnail at the end.
struct Camera {
  // Entries that point elsewhere are written with 0 first; SetValue(dir, index, value) patches
  // entry index once Dir and Append have fixed every position.
  explicit Camera(ByteOrder order) : b(order) {
    // Entry indices matter to the tests: 0 is Make, 2 the Exif pointer, 3 the GPS pointer, 4
    // Model.
    ifd0 = b.Dir({b.Ascii(0x010F, "Cam"), b.Short(0x0112, 1), b.Long(0x8769, 0), b.Long(0x8825, 0),
                  b.Ascii(0x0110, "Test Camera")});
    // Entry 1, tag 0xA005, is the Interoperability pointer.
    exifDir = b.Dir({b.Rational(0x829A, 1, 125), b.Long(0xA005, 0)});
    // GPSLatitude is given as three rationals written as raw 32-bit pairs; the test reads 2400/100
    // as the third.
    gps = b.Dir(
        {b.Ascii(0x0001, "N"), {0x0002, tiff::kRational, 3, b.U32({48, 1, 51, 1, 2400, 100})}});
    interop = b.Dir({b.Ascii(0x0001, "R98")});
    // Entry 1 is the thumbnail offset, patched below, and entry 2 its length, already known from
    // thumb.
    ifd1 = b.Dir({b.Short(0x0103, 6), b.Long(0x0201, 0), b.Long(0x0202, uint32_t(thumb.size()))});
    // The thumbnail is appended last, so any truncation of the TIFF bytes cuts into it.
    uint32_t thumbAt = b.Append(thumb);
    b.SetFirst(ifd0);
    // Links IFD1 as the directory after IFD0.
    b.SetNext(ifd0, ifd1);
    b.SetValue(ifd0, 2, exifDir);
    b.SetValue(ifd0, 3, gps);
    b.SetValue(exifDir, 1, interop);
    b.SetValue(ifd1, 1, thumbAt);
  }
  TiffBuilder b;
  uint32_t ifd0, exifDir, gps, interop, ifd1;
  // Initialized before the constructor body runs, where its size and bytes are already used.
  const Bytes thumb = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x04, 0x01, 0x02, 0xFF, 0xD9};
};

std::pair<std::optional<Exif>, Error> decode(const Bytes& bytes) {
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  return Decode(in);
}

std::string str(const Exif& x, const FieldName& name) {
  auto [tag, err] = x.Get(name);
  // Errors come back as text in angle brackets, so a missing tag shows up in a failed comparison.
  if (err) return "<" + err.Text() + ">";
  return tag.StringVal().first;
}

TEST(ExifDecode, FindsExifDataInEveryContainer) {
  for (ByteOrder order : kBothOrders) {
    SCOPED_TRACE(orderName(order));
    Camera cam(order);
    const Bytes& tiffBytes = cam.b.bytes;
    const Bytes app1 = segment(0xE1, concat({kExifIntro, tiffBytes}));
    struct Case {
      std::string name;
      Bytes stream;
    };
    // The empty APP1 of length 2 must be passed over for the real one behind it to be found.
    std::vector<Case> cases = {
        {"TIFF stream", tiffBytes},
        {"raw Exif block", concat({kExifIntro, tiffBytes})},
        {"JPEG", jpegWithExif(tiffBytes)},
        {"JPEG with an empty APP1 first", jpegWith(concat({{0xFF, 0xE1, 0, 2}, app1}))},
    };
    // The APP1 marker, its length and its payload each across the 4096-byte read buffer.
    for (size_t filler = 4080; filler < 4100; ++filler) {
      // After FF D8 and the filler segment, APP1 starts at offset filler + 2; the first refill
      // covers stream bytes 4 to 4099 behind the four primed ones, so with filler 4095 the two
      // length bytes sit at 4099 and 4100, split by the refill.
      cases.push_back({"APP1 after " + std::to_string(filler) + " filler bytes",
                       jpegWith(concat({segment(0xE2, Bytes(filler - 4, 0)), app1}))});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto [x, err] = decode(c.stream);
      ASSERT_FALSE(err) << err.Text();
      ASSERT_TRUE(x);
      EXPECT_EQ(x->Tiff.Order, order);
      // Raw matches the builder's bytes in every container: the intro is stripped and the TIFF
      // header kept.
      EXPECT_EQ(Bytes(x->Raw().begin(), x->Raw().end()), tiffBytes);
      EXPECT_EQ(x->Tiff.Dirs.size(), 2u);
      EXPECT_EQ(str(*x, "Make"), "Cam");
      EXPECT_EQ(str(*x, "Model"), "Test Camera");
      auto [exposure, exposureErr] = x->Get("ExposureTime");  // Exif directory
      EXPECT_EQ(exposure.Rat(0).first.Den, 125);
      EXPECT_EQ(str(*x, "GPSLatitudeRef"), "N");  // GPS directory
      auto [latitude, latitudeErr] = x->Get("GPSLatitude");
      EXPECT_EQ(latitude.Rat(2).first.Num, 2400);
      EXPECT_EQ(str(*x, kInteroperabilityIndex), "R98");  // via the pointer in the Exif directory
      auto [thumb, thumbErr] = x->JpegThumbnail();
      ASSERT_FALSE(thumbErr) << thumbErr.Text();
      EXPECT_EQ(Bytes(thumb.begin(), thumb.end()), cam.thumb);
    }
  }
}

TEST(ExifDecode, ReadsAJpegOnlyUpToItsExifSegment) {
  Camera cam(ByteOrder::kLittleEndian);
  Bytes head = concat({{0xFF, 0xD8}, kJfif, segment(0xE1, concat({kExifIntro, cam.b.bytes}))});
  // A megabyte of data after the EXIF segment.
  Bytes stream = concat({head, Bytes(1 << 20, 0x55)});
  std::istringstream in(std::string(stream.begin(), stream.end()));
  auto [x, err] = Decode(in);
  ASSERT_FALSE(err) << err.Text();
  // Still good means the decoder stopped short of the end instead of reading everything.
  ASSERT_TRUE(in.good());
  // At most one 4096-byte buffer of read-ahead past the segment.
  EXPECT_LE(size_t(in.tellg()), head.size() + 4096);
}

TEST(ExifDecode, ReportsMissingOrBrokenExifData) {
  Camera cam(ByteOrder::kBigEndian);
  const Bytes& tiffBytes = cam.b.bytes;
  struct Case {
    const char* name;
    Bytes stream;
    std::string want;
  };
  // Bare "EOF" texts are the scanner reaching the end without a usable APP1. In the fill-byte case
  // the stream is FF D8 FF FF E1: the second FF is taken as a marker code, so the APP1 is never
  // seen. "IFD0 beyond the raw block" points IFD0 at 0xFF in an eight-byte TIFF.
  const Case cases[] = {
      {"empty", {}, "exif: error reading 4 byte header, got 0, EOF"},
      {"three bytes", {'M', 'M', 0}, "exif: error reading 4 byte header, got 3, unexpected EOF"},
      {"raw block cut in its header", bytesOf("Exif"),
       "exif: unexpected raw exif header read error"},
      {"raw block cut after five bytes", bytesOf(std::string("Exif\0", 5)),
       "exif: unexpected raw exif header read error"},
      {"raw block with a wrong header", concat({bytesOf("Exif\x01\""), tiffBytes}),
       "exif: unexpected raw exif header; got \"Exif\\x01\\\"\", want \"Exif\\x00\\x00\""},
      {"JPEG without APP1", jpegWith(kJfif), "EOF"},
      {"JPEG with XMP ahead of EXIF",
       jpegWith(concat({segment(0xE1, bytesOf("http://ns.adobe.com/xap/1.0/")),
                        segment(0xE1, concat({kExifIntro, tiffBytes}))})),
       "exif: failed to find exif intro marker"},
      {"APP1 length 0", jpegWith({0xFF, 0xE1, 0, 0}), "exif: failed to find exif intro marker"},
      {"APP1 shorter than the intro", jpegWith(segment(0xE1, bytesOf("Exif"))),
       "exif: failed to find exif intro marker"},
      {"APP1 behind a fill byte is not seen",
       concat({{0xFF, 0xD8, 0xFF}, segment(0xE1, concat({kExifIntro, tiffBytes}))}), "EOF"},
      {"APP1 cut in its length", {0xFF, 0xD8, 0xFF, 0xE1, 0x01}, "unexpected EOF"},
      {"APP1 cut in its payload", {0xFF, 0xD8, 0xFF, 0xE1, 0x01, 0x00, 'E', 'x'}, "unexpected EOF"},
      {"broken TIFF in a JPEG", jpegWith(segment(0xE1, concat({kExifIntro, bytesOf("MM\0+")}))),
       "exif: decode failed (tiff: could not find special tiff marker) "},
      {"IFD0 beyond the raw block",
       concat({kExifIntro, bytesOf(std::string("II*\0\xff\0\0\0", 8))}),
       "exif: decode failed (tiff: seek offset after EOF) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [x, err] = decode(c.stream);
    EXPECT_EQ(err.Text(), c.want);
    // Every failure here leaves no Exif, unlike the directory failures tested below.
    EXPECT_FALSE(x);
  }

  auto [x, err] = decode(jpegWith(kJfif));
  EXPECT_EQ(err, tiff::ErrEOF) << "the reader's own end-of-data error, unwrapped";
}

TEST(ExifDecode, NoDirectoryComesWithTheExif) {
  // A big-endian header whose IFD0 offset is 0 gives no directory; the Exif comes back with its
  // eight bytes and an error.
  auto [x, err] = decode(bytesOf(std::string("MM\0*\0\0\0\0", 8)));
  EXPECT_EQ(err.Text(), "exif: parser 0 failed (Invalid exif data)");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Raw().size(), 8u);
  EXPECT_TRUE(x->Tiff.Dirs.empty());
}

TEST(ExifDecode, SubDirectoryFailuresComeWithTheExif) {
  for (ByteOrder order : kBothOrders) {
    SCOPED_TRACE(orderName(order));
    {
      SCOPED_TRACE("GPS pointer beyond the data");
      Camera cam(order);
      // Entry 3 of IFD0 is the GPS pointer; 100000 lies far beyond the data.
      cam.b.SetValue(cam.ifd0, 3, 100000);
      auto [x, err] = decode(cam.b.bytes);
      EXPECT_EQ(err.Text(),
                "loading GPS sub-IFD: exif: sub-IFD GPSInfoIFDPointer decode failed: "
                "tiff: failed to read IFD tag count: EOF\n");
      ASSERT_TRUE(x);
      EXPECT_EQ(str(*x, "Make"), "Cam");
      // The Interoperability stage still runs after the GPS failure, and IFD1 is untouched.
      EXPECT_EQ(str(*x, kInteroperabilityIndex), "R98");
      EXPECT_FALSE(x->JpegThumbnail().second);
    }
    {
      SCOPED_TRACE("Exif pointer beyond, GPS pointer negative");
      Camera cam(order);
      // Pointing at the last byte leaves only one of the two count bytes, hence unexpected EOF
      // rather than EOF.
      cam.b.SetValue(cam.ifd0, 2, uint32_t(cam.b.bytes.size()) - 1);
      // As a signed long, 0xFFFFFFFC reads back as -4 and is refused before any read.
      cam.b.SetType(cam.ifd0, 3, tiff::kSLong);
      cam.b.SetValue(cam.ifd0, 3, uint32_t(-4));
      auto [x, err] = decode(cam.b.bytes);
      // Each message ends in a newline and the two are joined by one more, hence the empty line.
      EXPECT_EQ(err.Text(),
                "loading EXIF sub-IFD: exif: sub-IFD ExifIFDPointer decode failed: "
                "tiff: failed to read IFD tag count: unexpected EOF\n"
                "\n"
                "loading GPS sub-IFD: exif: seek to sub-IFD GPSInfoIFDPointer failed: "
                "negative position\n");
      ASSERT_TRUE(x);
      EXPECT_FALSE(x->JpegThumbnail().second);
    }
    {
      SCOPED_TRACE("a pointer that is not an integer is passed over");
      Camera cam(order);
      // An Exif pointer stored as ASCII is skipped without an error, so neither the Exif nor the
      // Interoperability directory is loaded.
      cam.b.SetType(cam.ifd0, 2, tiff::kAscii);
      auto [x, err] = decode(cam.b.bytes);
      EXPECT_FALSE(err) << err.Text();
      ASSERT_TRUE(x);
      EXPECT_TRUE(x->Get("ExposureTime").second);
      EXPECT_EQ(str(*x, "GPSLatitudeRef"), "N");
    }
  }
}

TEST(ExifDecode, BadEntriesInIFD0DoNotHideTheThumbnail) {
  struct Case {
    const char* name;
    void (*damage)(Camera&);
    std::string wantMake;
  };
  // Each damage hits IFD0 only; the first two keep Make, while an unknown type in entry 0 drops
  // that tag.
  const Case cases[] = {
      {"count 0 after Make", [](Camera& c) { c.b.SetCount(c.ifd0, 1, 0); }, "Cam"},
      {"Model's value beyond the data", [](Camera& c) { c.b.SetValue(c.ifd0, 4, 90000); }, "Cam"},
      {"first entry of unknown type", [](Camera& c) { c.b.SetType(c.ifd0, 0, 99); },
       "<exif: tag \"Make\" is not present>"},
  };
  for (ByteOrder order : kBothOrders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(orderName(order)) + ", " + c.name);
      Camera cam(order);
      c.damage(cam);
      auto [x, err] = decode(jpegWithExif(cam.b.bytes));
      // IFD0 damage still decodes without error and leaves IFD1 loaded.
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(str(*x, "Make"), c.wantMake);
      auto [thumb, thumbErr] = x->JpegThumbnail();
      ASSERT_FALSE(thumbErr) << thumbErr.Text();
      EXPECT_EQ(Bytes(thumb.begin(), thumb.end()), cam.thumb);
    }
  }
}

TEST(ExifJpegThumbnail, FailsCleanlyOnMissingOrBadFields) {
  struct Case {
    const char* name;
    void (*damage)(Camera&);
    std::string want;  // empty: any error
  };
  const Case cases[] = {
      {"no IFD1", [](Camera& c) { c.b.SetNext(c.ifd0, 0); },
       "exif: tag \"ThumbJPEGInterchangeFormat\" is not present"},
      {"no length", [](Camera& c) { c.b.SetId(c.ifd1, 2, 0x0203); },
       "exif: tag \"ThumbJPEGInterchangeFormatLength\" is not present"},
      {"offset stored as rational", [](Camera& c) { c.b.SetType(c.ifd1, 1, tiff::kRational); },
       "cannot convert tag type 'rational' into 'int'"},
      {"length stored as ascii", [](Camera& c) { c.b.SetType(c.ifd1, 2, tiff::kAscii); },
       "cannot convert tag type 'ascii' into 'int'"},
      {"length one byte past the end",
       [](Camera& c) { c.b.SetValue(c.ifd1, 2, uint32_t(c.thumb.size() + 1)); }, ""},
      {"offset past the end", [](Camera& c) { c.b.SetValue(c.ifd1, 1, 70000); }, ""},
      {"offset and length that wrap around",
       [](Camera& c) {
         // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10; the bounds check must not be fooled by
         // that.
         c.b.SetValue(c.ifd1, 1, 0xFFFFFFF0);
         c.b.SetValue(c.ifd1, 2, 0x20);
       },
       ""},
      {"negative offset",
       [](Camera& c) {
         c.b.SetType(c.ifd1, 1, tiff::kSLong);
         c.b.SetValue(c.ifd1, 1, uint32_t(-2));
       },
       ""},
  };
  for (ByteOrder order : kBothOrders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(orderName(order)) + ", " + c.name);
      Camera cam(order);
      c.damage(cam);
      auto [x, err] = decode(cam.b.bytes);
      // The damage lies in IFD1 values only, so Decode itself succeeds.
      ASSERT_FALSE(err) << err.Text();
      auto [thumb, thumbErr] = x->JpegThumbnail();
      EXPECT_TRUE(thumbErr);
      // A failing call returns an empty span.
      EXPECT_TRUE(thumb.empty());
      if (!c.want.empty()) {
        EXPECT_EQ(thumbErr.Text(), c.want);
      }
    }
  }
}

// Every proper prefix of the EXIF data loses something the thumbnail needs (the thumbnail is last),
// so each must fail somewhere, and never read outside what it was given.
TEST(ExifDecode, EveryProperPrefixFails) {
  for (ByteOrder order : kBothOrders) {
    SCOPED_TRACE(orderName(order));
    Camera cam(order);
    const Bytes jpeg = concat({{0xFF, 0xD8}, segment(0xE1, concat({kExifIntro, cam.b.bytes}))});
    // Both the bare TIFF and a minimal JPEG holding only SOI and APP1, so every cut falls inside
    // the EXIF data.
    for (const Bytes* whole : {static_cast<const Bytes*>(&cam.b.bytes), &jpeg}) {
      for (size_t n = 0; n < whole->size(); ++n) {
        auto [x, err] = decode(Bytes(whole->begin(), whole->begin() + n));
        // A prefix may fail in Decode, yield no Exif, or lose the thumbnail.
        bool failed = err || !x || x->JpegThumbnail().second;
        EXPECT_TRUE(failed) << "prefix of " << n << " bytes";
      }
    }
  }
}

TEST(ExifFieldTables, HoldTheNamesTheReaderLoads) {
  // Counts of named entries in each table the reader uses.
  EXPECT_EQ(FieldTableSize(FieldTable::kMain), 86u);
  EXPECT_EQ(FieldTableSize(FieldTable::kGps), 31u);
  EXPECT_EQ(FieldTableSize(FieldTable::kInterop), 1u);
  EXPECT_EQ(FieldTableSize(FieldTable::kThumbnail), 2u);
  EXPECT_EQ(LookupField(FieldTable::kMain, 0xA005), kInteroperabilityIFDPointer);
  EXPECT_EQ(LookupField(FieldTable::kMain, 0x9C9F), "XPSubject");
  EXPECT_EQ(LookupField(FieldTable::kGps, 0x0008), "GPSSatelites");
  EXPECT_EQ(LookupField(FieldTable::kGps, 0x001F), std::nullopt);
  EXPECT_EQ(LookupField(FieldTable::kThumbnail, 0x0202), kThumbJPEGInterchangeFormatLength);
  // 0x0201 is named in the thumbnail table only, so IFD0 cannot supply it.
  EXPECT_EQ(LookupField(FieldTable::kMain, 0x0201), std::nullopt) << "IFD1 only";
}

// Camera-like files written by a real EXIF tool.
TEST(ExifFixtures, CameraJpegsYieldTheirThumbnail) {
  struct Case {
    const char* file;
    ByteOrder order;
  };
  const Case cases[] = {
      {"camera_le.jpg", ByteOrder::kLittleEndian},
      {"camera_be.jpg", ByteOrder::kBigEndian},
      {"progressive.jpg", ByteOrder::kLittleEndian},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Fixtures live under the source tree's testdata directory.
    std::ifstream in(std::string(PELVO_SOURCE_DIR) + "/testdata/" + c.file, std::ios::binary);
    ASSERT_TRUE(in);
    auto [x, err] = Decode(in);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(x->Tiff.Order, c.order);
    EXPECT_EQ(str(*x, "Make"), "Pelvo");
    EXPECT_EQ(str(*x, "GPSLatitudeRef"), "N");
    EXPECT_EQ(x->Get("ISOSpeedRatings").first.Int(0).first, 200);
    auto [thumb, thumbErr] = x->JpegThumbnail();
    ASSERT_FALSE(thumbErr) << thumbErr.Text();
    ASSERT_GT(thumb.size(), 4u);
    EXPECT_EQ(thumb[0], 0xFF);
    EXPECT_EQ(thumb[1], 0xD8);

    // The bytes must be a whole JPEG that a real decoder accepts, at the stored 64 x 48.
    std::string path = std::string(PELVO_BINARY_DIR) + "/exif_thumb_" + c.file;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(thumb.data()), std::streamsize(thumb.size()));
    // The path is single-quoted for the shell, and 2>&1 folds djpeg's messages into the captured
    // output shown on failure.
    FILE* djpeg = popen(("djpeg -pnm '" + path + "' 2>&1").c_str(), "r");
    ASSERT_NE(djpeg, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, djpeg)) > 0;) out.append(buf, n);
    // A wait status of 0 means djpeg exited with 0.
    EXPECT_EQ(pclose(djpeg), 0) << out.substr(0, 200);
    // rfind at position 0 tests for a prefix: the PPM header for 64 x 48 with maxval 255.
    EXPECT_EQ(out.rfind("P6\n64 48\n255\n", 0), 0u) << out.substr(0, 200);
    std::remove(path.c_str());
  }
}

TEST(ExifFixtures, JpegsWithoutUsableExif) {
  struct Case {
    const char* file;
    std::string want;
  };
  // These texts mean the first non-empty APP1 lacked the intro, and that the scan found no APP1
  // before the end.
  const Case cases[] = {
      {"xmp_exif.jpg", "exif: failed to find exif intro marker"},
      {"plain.jpg", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream in(std::string(PELVO_SOURCE_DIR) + "/testdata/" + c.file, std::ios::binary);
    ASSERT_TRUE(in);
    auto [x, err] = Decode(in);
    EXPECT_EQ(err.Text(), c.want);
  }
}

}  // namespace
}  // namespace exif
