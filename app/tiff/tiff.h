#pragma once
// Decoding of TIFF structures (header, image file directories, 12-byte entries), as they carry
// EXIF data. Everything here works on bytes held in memory; a decoded Tag keeps those bytes alive,
// so tags stay valid after the Tiff or Reader they came from is gone.
//
//   header:  "II" | "MM"   42 (int16)   offset of IFD0 (int32)
//   IFD:     count (int16)   count x entry   offset of the next IFD (int32, 0 ends the chain)
//   entry:   id (uint16)  type (uint16)  count (uint32)  value, or its offset when over 4 bytes
//
// Offsets count from the first byte of the header. Thread safety: decoded values are immutable
// and may be read from several threads; a Reader belongs to one caller.
#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/endian/conversion.hpp>

#include "platform/errors.h"

namespace tiff {

// The reader's end-of-data errors: nothing left at all, or less left than a read asked for.
using platform::ErrEOF;
using platform::ErrUnexpectedEOF;

// Fixed decode errors, compared by identity.
extern const Error& ErrCouldNotReadData;    // "tiff: could not read data"
extern const Error& ErrByteOrder;           // "tiff: could not read tiff byte order"
extern const Error& ErrSpecialMarker;       // "tiff: could not find special tiff marker"
extern const Error& ErrFirstIFDOffset;      // "tiff: could not read offset to first IFD"
extern const Error& ErrSeekToIFD;           // "tiff: seek to IFD failed"
extern const Error& ErrSeekAfterEOF;        // "tiff: seek offset after EOF"
extern const Error& ErrRecursiveIFD;        // "tiff: recursive IFD"
extern const Error& ErrInvalidCount;        // "invalid Count offset in tag"
extern const Error& ErrZeroLengthTagValue;  // "zero length tag value"
extern const Error& ErrShortReadTagValue;   // "tiff: short read of tag value"

enum class ByteOrder { kLittleEndian, kBigEndian };

// Numbers at b[pos] in the given byte order. Callers check that the bytes are there: these sit in
// the inner loops of every directory walk.
inline uint16_t Load16(std::span<const uint8_t> b, size_t pos, ByteOrder order) {
  const uint8_t* p = b.data() + pos;
  return order == ByteOrder::kLittleEndian ? boost::endian::load_little_u16(p)
                                           : boost::endian::load_big_u16(p);
}
inline uint32_t Load32(std::span<const uint8_t> b, size_t pos, ByteOrder order) {
  const uint8_t* p = b.data() + pos;
  return order == ByteOrder::kLittleEndian ? boost::endian::load_little_u32(p)
                                           : boost::endian::load_big_u32(p);
}
inline uint64_t Load64(std::span<const uint8_t> b, size_t pos, ByteOrder order) {
  const uint8_t* p = b.data() + pos;
  return order == ByteOrder::kLittleEndian ? boost::endian::load_little_u64(p)
                                           : boost::endian::load_big_u64(p);
}
// Writes value at b[pos] in the given byte order, as an offset field is rewritten in place.
inline void Store32(std::span<uint8_t> b, size_t pos, uint32_t value, ByteOrder order) {
  uint8_t* p = b.data() + pos;
  if (order == ByteOrder::kLittleEndian) {
    boost::endian::store_little_u32(p, value);
  } else {
    boost::endian::store_big_u32(p, value);
  }
}

// Field types of an entry.
enum DataType : uint16_t {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kSByte = 6,
  kUndefined = 7,
  kSShort = 8,
  kSLong = 9,
  kSRational = 10,
  kFloat = 11,
  kDouble = 12,
};

// The converted form of a tag's values.
enum class Format { kInt, kFloat, kRational, kString, kUndefined, kOther };

// "byte", "ascii", ... for the types above; "unknown" for any other number.
std::string TypeName(uint16_t type);
// Element size in bytes; 0 for a type number outside the table.
uint32_t TypeSize(uint16_t type);
// "int", "float", "rational", "string", "undefined".
std::string FormatName(Format format);

struct Rational {
  int64_t Num = 0;
  int64_t Den = 0;
};

// One directory entry. Val holds the value bytes (Count elements of the type's size, in the
// stream's byte order); the accessors convert one element on request. A conversion to a form
// other than the tag's own gives "cannot convert tag type '<type>' into '<format>'".
struct Tag {
  uint16_t Id = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  std::span<const uint8_t> Val;
  uint32_t ValOffset = 0;  // where Val lies in the data, when it is outside the entry
  ByteOrder Order = ByteOrder::kLittleEndian;
  Format Fmt = Format::kOther;

  // Integer types (byte, short, long and their signed forms).
  std::pair<int, Error> Int(uint32_t i) const;  // also fails when the value does not fit an int
  std::pair<int64_t, Error> Int64(uint32_t i) const;
  // Rational and signed rational.
  std::pair<Rational, Error> Rat(uint32_t i) const;
  // Float and double.
  std::pair<double, Error> Float(uint32_t i) const;
  // Ascii: the value bytes up to the first zero byte, or all of them.
  std::pair<std::string, Error> StringVal() const;

  // Keeps the bytes behind Val alive.
  std::shared_ptr<const std::vector<uint8_t>> Data;
};

struct Dir {
  std::vector<Tag> Tags;
  // Where the directory lies in the data, so that a caller can rewrite its link in place.
  uint64_t Offset = 0;      // its entry count
  uint64_t NextLinkAt = 0;  // its next-directory offset: Offset + 2 + 12 x the count as read
};

struct Tiff {
  std::vector<Dir> Dirs;  // the main chain, IFD0 first
  ByteOrder Order = ByteOrder::kLittleEndian;
};

// Sequential reads with random access over bytes in memory. The position may lie past the end;
// reads there fail with ErrEOF.
class Reader {
 public:
  explicit Reader(std::shared_ptr<const std::vector<uint8_t>> data, uint64_t pos = 0)
      : data_(std::move(data)), pos_(pos) {}

  // Fills out completely or fails: ErrEOF when no byte was left, ErrUnexpectedEOF when some were.
  // On failure the position moves to the end of the data.
  Error ReadFull(std::span<uint8_t> out);
  uint64_t Pos() const { return pos_; }
  void Seek(uint64_t pos) { pos_ = pos; }
  const std::shared_ptr<const std::vector<uint8_t>>& Data() const { return data_; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> data_;
  uint64_t pos_;
};

// Reads the whole rest of the stream and decodes it.
std::pair<Tiff, Error> Decode(std::istream& in);
// Decodes TIFF data held in memory; data[0] is the first byte of the header.
std::pair<Tiff, Error> Decode(std::shared_ptr<const std::vector<uint8_t>> data);

struct DirResult {
  Dir dir;
  int32_t next = 0;  // offset of the next directory, 0 at the end of the chain
  Error err;
};
// Decodes the directory at the reader's position. Entries that fail to decode end the directory
// silently; only a missing entry count or next offset is an error.
DirResult DecodeDir(Reader& r, ByteOrder order);

// Decodes the 12-byte entry at the reader's position and leaves the reader after it. The tag is
// returned as far as it was read, also with an error.
std::pair<Tag, Error> DecodeTag(Reader& r, ByteOrder order);

}  // namespace tiff
