/*
 * Tests UnlinkExifThumbnail on TIFF data built with TiffBuilder. Each test runs it on a copy and
 * compares the result with the original. A pass therefore means that either only IFD0's four-byte
 * next link became 0, or, when there is no IFD1 or there is an error, nothing changed. ExifLayout
 * and layoutTiff place IFD0, its sub-directories, their out-of-entry values and IFD1 at chosen
 * offsets to test the stored-last rule.
 */
#include "app/img/exif_thumbnail_strip.h"

#include <string>
#include <vector>

#include "app/img/testing/tiff_builder.h"
#include "gtest/gtest.h"

namespace img {
namespace {

using Bytes = std::vector<uint8_t>;
using tiff::ByteOrder;
using util::testing::TiffBuilder;

// Loops over this run every case once per byte order, so a link read or written in the wrong order
// fails.
constexpr ByteOrder kBothOrders[] = {ByteOrder::kLittleEndian, ByteOrder::kBigEndian};

const char* orderName(ByteOrder order) { return order == ByteOrder::kBigEndian ? "MM" : "II"; }

TEST(UnlinkExifThumbnail, UnlinksIfd1InBothByteOrders) {
  for (ByteOrder order : kBothOrders) {
    SCOPED_TRACE(orderName(order));
    // IFD0 at 8 with three entries keeps its next link at 8 + 2 + 3·12 = 46, so only bytes 46..49
    // may differ; 50 is the IFD1 offset expected back.
    const Bytes original = TiffBuilder::ThumbnailChain(order, 3, 50, 120);
    Bytes tiffData = original;
    auto [ifd1Offset, err] = UnlinkExifThumbnail(tiffData);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(ifd1Offset, 50u);
    // Only IFD0's link (at 8 + 2 + 36) changes, to 0.
    Bytes want = original;
    std::fill(want.begin() + 46, want.begin() + 50, 0);
    EXPECT_EQ(tiffData, want);
  }
}

TEST(UnlinkExifThumbnail, LeavesDataWithoutThumbnailAlone) {
  struct Case {
    const char* name;
    Bytes tiffData;
  };
  // An IFD1 offset of 8 is IFD0 itself; the expected result is no IFD1, no error and no change.
  Bytes ifd0LinksToItself = TiffBuilder::ThumbnailChain(ByteOrder::kLittleEndian, 2, 8, 100);
  Bytes noIfd0 = TiffBuilder::ThumbnailChain(ByteOrder::kLittleEndian, 2, 0, 100);
  // Byte 4 is the low byte of the little-endian IFD0 offset 8, so zeroing it leaves the header
  // pointing at no IFD0.
  noIfd0[4] = 0;
  const Case cases[] = {
      {"no IFD1", TiffBuilder::ThumbnailChain(ByteOrder::kBigEndian, 3, 0, 200)},
      // 290 is inside the TIFF data but beyond the 288 bytes from IFD0 on.
      {"IFD1 offset past the bytes after IFD0",
       TiffBuilder::ThumbnailChain(ByteOrder::kLittleEndian, 3, 290, 296)},
      {"IFD0 linking to itself", ifd0LinksToItself},
      {"IFD0 offset 0", noIfd0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes tiffData = c.tiffData;
    auto [ifd1Offset, err] = UnlinkExifThumbnail(tiffData);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_FALSE(ifd1Offset.has_value());
    EXPECT_EQ(tiffData, c.tiffData);
  }
}

TEST(UnlinkExifThumbnail, UnknownByteOrderMarkReadsLittleEndian) {
  Bytes tiffData = TiffBuilder::ThumbnailChain(ByteOrder::kLittleEndian, 2, 100, 400);
  // Only the decoder's copy is rewritten to "II"; the caller keeps "XY", and the link at 8 + 2 +
  // 2·12 = 34 is zeroed little-endian.
  tiffData[0] = 'X', tiffData[1] = 'Y';
  auto [ifd1Offset, err] = UnlinkExifThumbnail(tiffData);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ifd1Offset, 100u);
  EXPECT_EQ(tiff::Load32(tiffData, 8 + 2 + 24, ByteOrder::kLittleEndian), 0u);
}

TEST(UnlinkExifThumbnail, RejectsBrokenTiffWithoutChanges) {
  auto patched = [](Bytes tiffData, size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), tiffData.begin() + static_cast<ptrdiff_t>(at));
    return tiffData;
  };
  // IFD0 at 8 and IFD1 at 60 within 120 bytes; each case overwrites a few bytes to break one
  // bound.
  const Bytes good = TiffBuilder::ThumbnailChain(ByteOrder::kLittleEndian, 2, 60, 120);
  struct Case {
    const char* name;
    Bytes tiffData;
    Error wantErr;
  };
  // 0xF0 = 240 lies past the 120 bytes. At 119 only one count byte exists. 0x40 = 64 entries from
  // 8 need 768 bytes. 0x30 = 48 entries from 60 need 576.
  const Case cases[] = {
      {"empty", {}, ErrTiffTooShort},
      {"4 bytes", Bytes(4, 0), ErrTiffTooShort},
      {"not 42", patched(good, 2, {43, 0}), ErrNotTiff},
      {"42 in the wrong order", patched(good, 2, {0, 42}), ErrNotTiff},
      {"IFD0 beyond the end", patched(good, 4, {0xF0, 0, 0, 0}), ErrTiffOutOfRange},
      {"IFD0 offset huge", patched(good, 4, {0xFF, 0xFF, 0xFF, 0xFF}), ErrTiffOutOfRange},
      {"IFD0 count cut off", patched(good, 4, {119, 0, 0, 0}), ErrTiffOutOfRange},
      {"IFD0 entries past the end", patched(good, 8, {0x40, 0}), ErrTiffOutOfRange},
      {"IFD1 entries past the end", patched(good, 60, {0x30, 0}), ErrTiffOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes tiffData = c.tiffData;
    auto [ifd1Offset, err] = UnlinkExifThumbnail(tiffData);
    EXPECT_EQ(err, c.wantErr) << err.Text();
    EXPECT_FALSE(ifd1Offset.has_value());
    EXPECT_EQ(tiffData, c.tiffData);
  }
}

// Where each part of a camera-like EXIF block is stored, as offsets into its TIFF data: IFD0 with
// a Make string and links to the Exif and GPS directories, the Exif directory with a date string
// and a link to the interoperability directory, the GPS directory with a latitude, and IFD1 with
// its thumbnail. The defaults store IFD1 and the thumbnail last, as most cameras do.
struct ExifLayout {
  // The default offsets are packed back to back. IFD0's three entries end at 8 + 2 + 36 + 4 = 50,
  // the 20-byte Make ends at 70, the Exif directory at 100, the date at 120, the interoperability
  // directory at 138, the GPS directory at 156, and the 24-byte latitude at 180, where IFD1
  // begins.
  uint32_t ifd0 = 8, make = 50, exif = 70, dateTime = 100, interop = 120, gps = 138, latitude = 156,
           ifd1 = 180, thumbnail = 210;
  uint16_t latitudeType = 5;  // three rationals: 24 bytes
};

Bytes layoutTiff(ByteOrder order, const ExifLayout& at) {
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  // IFD0 at 300 still sees IFD1 at 180 within the bytes after it.
  TiffBuilder b = TiffBuilder::Filled(order, 600, 0x5A);
  auto dir = [&](uint32_t pos, std::initializer_list<Entry> entries, uint32_t next) {
    b.Put16(pos, static_cast<uint16_t>(entries.size()));
    int index = 0;
    for (const Entry& e : entries) {
      b.SetId(pos, index, e.tag), b.SetType(pos, index, e.type);
      b.SetCount(pos, index, e.count), b.SetValue(pos, index, e.value);
      ++index;
    }
    b.SetNext(pos, next);
  };
  b.SetFirst(at.ifd0);
  dir(at.ifd0, {{0x010F, 2, 20, at.make}, {0x8769, 4, 1, at.exif}, {0x8825, 4, 1, at.gps}},
      at.ifd1);
  dir(at.exif, {{0x9003, 2, 20, at.dateTime}, {0xA005, 4, 1, at.interop}}, 0);
  dir(at.interop, {{0x0001, 2, 4, 0x00383952}}, 0);  // "R98" fits in the entry
  dir(at.gps, {{0x0002, at.latitudeType, 3, at.latitude}}, 0);
  // The thumbnail's length of 50 at 210 ends it at 260, short of the 300 used for moved parts.
  dir(at.ifd1, {{0x0201, 4, 1, at.thumbnail}, {0x0202, 4, 1, 50}}, 0);
  return b.bytes;
}

TEST(UnlinkExifThumbnail, UnlinksOnlyWhenTheThumbnailDirectoryIsStoredLast) {
  struct Case {
    const char* name;
    ExifLayout layout;
    bool wantCut;
  };
  // Default layout with the single offset member named by part set to a new place.
  auto moved = [](uint32_t ExifLayout::*part, uint32_t to) {
    ExifLayout layout;
    layout.*part = to;
    return layout;
  };
  // 300 lies after IFD1 (180..210) and its thumbnail (210..260).
  const Case cases[] = {
      {"everything before IFD1", ExifLayout{}, true},
      {"IFD0 after IFD1", moved(&ExifLayout::ifd0, 300), false},
      {"a value of IFD0 after IFD1", moved(&ExifLayout::make, 300), false},
      {"a value of IFD0 running into IFD1", moved(&ExifLayout::make, 170), false},
      {"the Exif directory after IFD1", moved(&ExifLayout::exif, 300), false},
      {"a value of the Exif directory after IFD1", moved(&ExifLayout::dateTime, 300), false},
      {"the interoperability directory after IFD1", moved(&ExifLayout::interop, 300), false},
      {"the GPS directory after IFD1", moved(&ExifLayout::gps, 300), false},
      {"a value of the GPS directory after IFD1", moved(&ExifLayout::latitude, 300), false},
      {"a value pointing past the data", moved(&ExifLayout::latitude, 5000), true},
      // Type 13 (IFD) holds 4-byte offsets: three of them do not fit in the entry.
      {"IFD-typed values after IFD1",
       [] {
         // Three type-13 values need 3·4 = 12 bytes at 300, so the extent walk reaches past IFD1
         // at 180.
         ExifLayout layout;
         layout.latitude = 300;
         layout.latitudeType = 13;
         return layout;
       }(),
       false},
  };
  // A Make at 170 ends at 190, inside IFD1. A latitude at 5000 lies past the 600 bytes, so it is
  // ignored and the cut still goes ahead.
  for (ByteOrder order : kBothOrders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " (" + orderName(order) + ")");
      const Bytes original = layoutTiff(order, c.layout);
      Bytes tiffData = original;
      auto [ifd1Offset, err] = UnlinkExifThumbnail(tiffData);
      if (c.wantCut) {
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(ifd1Offset, 180u);
        // Both cutting cases keep IFD0 at 8, so its link is at 46.
        EXPECT_EQ(tiff::Load32(tiffData, 8 + 2 + 36, order), 0u);
      } else {
        EXPECT_EQ(err, ErrThumbnailNotLast);
        // A refused cut must leave every byte alone, IFD0's link included.
        EXPECT_EQ(tiffData, original);
      }
    }
  }
}

TEST(UnlinkExifThumbnail, EndsLoopingAndDeadChains) {
  struct Case {
    const char* name;
    uint32_t ifd1Next;
  };
  const Case cases[] = {
      {"IFD1 links to IFD0", 8},
      {"IFD1 links to itself", 60},
      {"IFD1 links past the data", 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes tiffData = TiffBuilder::ThumbnailChain(ByteOrder::kLittleEndian, 2, 60, 200);
    // 60 + 26 = 60 + 2 + 2·12 is IFD1's next link here. A loop back or a link past the data ends
    // the chain after IFD1 instead of failing.
    tiff::Store32(tiffData, 60 + 26, c.ifd1Next, ByteOrder::kLittleEndian);
    auto [ifd1Offset, err] = UnlinkExifThumbnail(tiffData);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ifd1Offset, 60u);
  }
}

}  // namespace
}  // namespace img
