#pragma once
// Writes TIFF bytes in either byte order, so that tests build their fixtures in place.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/tiff/tiff.h"

namespace util::testing {

struct TiffEntry {
  uint16_t id;
  uint16_t type;
  uint32_t count;
  std::vector<uint8_t> value;  // in the file's byte order; over 4 bytes it goes after the directory
};

class TiffBuilder {
 public:
  // Writes the 8-byte header with the first directory offset still 0.
  explicit TiffBuilder(tiff::ByteOrder order) : order_(order) {
    if (order == tiff::ByteOrder::kLittleEndian) {
      bytes = {'I', 'I'};
    } else {
      bytes = {'M', 'M'};
    }
    Append(U16({42}));
    Append(U32({0}));
  }

  std::vector<uint8_t> bytes;

  // A header over totalSize bytes of filler, for tests that write numbers at fixed places.
  static TiffBuilder Filled(tiff::ByteOrder order, size_t totalSize, uint8_t filler) {
    TiffBuilder b(order);
    b.bytes.resize(totalSize, filler);
    return b;
  }

  // TIFF data as the thumbnail tests need it, padded with filler to totalSize: IFD0 at 8 with
  // ifd0Entries (their bytes left filler) linking to ifd1Offset and, when that is not 0 and
  // fits, an IFD1 of two entries there that ends the chain.
  static std::vector<uint8_t> ThumbnailChain(tiff::ByteOrder order, uint16_t ifd0Entries,
                                             uint32_t ifd1Offset, size_t totalSize) {
    TiffBuilder b = Filled(order, totalSize, 0xAB);
    b.SetFirst(8);
    b.Put16(8, ifd0Entries);
    b.Put32(8 + 2 + 12 * ifd0Entries, ifd1Offset);
    if (ifd1Offset != 0 && ifd1Offset + 30 <= totalSize) {
      b.Put16(ifd1Offset, 2);
      b.Put32(ifd1Offset + 2 + 24, 0);
    }
    return b.bytes;
  }

  std::vector<uint8_t> U16(std::initializer_list<uint64_t> values) const {
    return encode(2, values);
  }
  std::vector<uint8_t> U32(std::initializer_list<uint64_t> values) const {
    return encode(4, values);
  }
  std::vector<uint8_t> U64(std::initializer_list<uint64_t> values) const {
    return encode(8, values);
  }

  TiffEntry Short(uint16_t id, uint16_t value) const { return {id, tiff::kShort, 1, U16({value})}; }
  TiffEntry Long(uint16_t id, uint32_t value) const { return {id, tiff::kLong, 1, U32({value})}; }
  TiffEntry Ascii(uint16_t id, const std::string& text) const {
    std::vector<uint8_t> value(text.begin(), text.end());
    value.push_back(0);
    return {id, tiff::kAscii, uint32_t(value.size()), value};
  }
  TiffEntry Rational(uint16_t id, uint32_t num, uint32_t den) const {
    return {id, tiff::kRational, 1, U32({num, den})};
  }

  // Appends a directory and, after it, the values that do not fit in their entries.
  // Returns the directory's offset.
  uint32_t Dir(const std::vector<TiffEntry>& entries, uint32_t next = 0) {
    uint32_t offset = uint32_t(bytes.size());
    Append(U16({entries.size()}));
    uint32_t dataPos = offset + 2 + 12 * uint32_t(entries.size()) + 4;
    std::vector<uint8_t> data;
    for (const TiffEntry& e : entries) {
      Append(U16({e.id, e.type}));
      Append(U32({e.count}));
      if (e.value.size() <= 4) {
        std::vector<uint8_t> field = e.value;
        field.resize(4);
        Append(field);
      } else {
        Append(U32({dataPos + data.size()}));
        data.insert(data.end(), e.value.begin(), e.value.end());
      }
    }
    Append(U32({next}));
    Append(data);
    return offset;
  }

  uint32_t Append(const std::vector<uint8_t>& more) {
    uint32_t offset = uint32_t(bytes.size());
    bytes.insert(bytes.end(), more.begin(), more.end());
    return offset;
  }

  void Put32(uint32_t pos, uint32_t value) {
    std::vector<uint8_t> b = U32({value});
    std::copy(b.begin(), b.end(), bytes.begin() + pos);
  }
  void Put16(uint32_t pos, uint16_t value) {
    std::vector<uint8_t> b = U16({value});
    std::copy(b.begin(), b.end(), bytes.begin() + pos);
  }
  // Overwrites the id, type or count of entry index in the directory at dirOffset.
  void SetId(uint32_t dirOffset, int index, uint16_t id) { Put16(dirOffset + 2 + 12 * index, id); }
  void SetType(uint32_t dirOffset, int index, uint16_t type) {
    Put16(dirOffset + 2 + 12 * index + 2, type);
  }
  void SetCount(uint32_t dirOffset, int index, uint32_t count) {
    Put32(dirOffset + 2 + 12 * index + 4, count);
  }
  void SetFirst(uint32_t offset) { Put32(4, offset); }
  // Overwrites the 4-byte value field of entry index in the directory at dirOffset.
  void SetValue(uint32_t dirOffset, int index, uint32_t value) {
    Put32(dirOffset + 2 + 12 * index + 8, value);
  }
  void SetNext(uint32_t dirOffset, uint32_t next) {
    uint32_t count =
        bytes[dirOffset] | bytes[dirOffset + 1];  // directories here hold < 256 entries
    Put32(dirOffset + 2 + 12 * count, next);
  }

 private:
  std::vector<uint8_t> encode(int size, std::initializer_list<uint64_t> values) const {
    std::vector<uint8_t> out;
    for (uint64_t v : values) {
      for (int i = 0; i < size; ++i) {
        int shift = order_ == tiff::ByteOrder::kLittleEndian ? 8 * i : 8 * (size - 1 - i);
        out.push_back(uint8_t(v >> shift));
      }
    }
    return out;
  }

  tiff::ByteOrder order_;
};

// An EXIF APP1 segment (marker and length included) whose IFD1 carries preview as its JPEG
// thumbnail, in little-endian TIFF: IFD0 at 8 holds an Orientation of 1 and links to IFD1 at 26;
// the preview follows IFD1, at 56.
inline std::vector<uint8_t> ExifPreviewSegment(const std::vector<uint8_t>& preview) {
  TiffBuilder b(tiff::ByteOrder::kLittleEndian);
  const uint32_t ifd0 = b.Dir({b.Short(0x0112, 1)});
  const uint32_t ifd1 = b.Dir({b.Long(0x0201, 0), b.Long(0x0202, uint32_t(preview.size()))});
  b.SetValue(ifd1, 0, b.Append(preview));
  b.SetFirst(ifd0);
  b.SetNext(ifd0, ifd1);
  const size_t length = 2 + 6 + b.bytes.size();
  std::vector<uint8_t> app1 = {
      0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length), 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), b.bytes.begin(), b.bytes.end());
  return app1;
}

// The JPEG main with such a segment right after its start-of-image.
inline std::vector<uint8_t> WithExifPreview(const std::vector<uint8_t>& main,
                                            const std::vector<uint8_t>& preview) {
  std::vector<uint8_t> out(main.begin(), main.begin() + 2);
  const std::vector<uint8_t> app1 = ExifPreviewSegment(preview);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), main.begin() + 2, main.end());
  return out;
}

}  // namespace util::testing
