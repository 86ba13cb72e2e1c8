#pragma once
// A lossless model of a JPEG header: the marker segments before the first entropy-coded byte, each
// kept byte for byte, and the untouched rest of the stream. Segments can be inspected, removed and
// inserted; Bytes() writes the stream back by concatenation. Nothing is decoded.
//
// Segment layout on disk:
//   +------+------+-----------------+------------------------------+
//   | 0xFF | code | length (2, BE)  | payload (length - 2 bytes)   |
//   +------+------+-----------------+------------------------------+
// SOI (0xD8) and EOI (0xD9) are the two bytes of their marker only.
//
// A JPGChunks and its chunks belong to one caller at a time; they are not safe for concurrent use.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/fd.h"

namespace img {

// "invalid chunk start": the bytes at the read position do not begin a marker segment. It ends a
// parse normally and is never returned by ParseJPGChunks / ParseJPGChunksFromReader.
extern const Error& ErrInvalidChunkStart;
// ErrEOF: a source has no byte left to read. ErrUnexpectedEOF: a fixed-size field was cut off by
// the end of the data.
using platform::ErrEOF;
using platform::ErrUnexpectedEOF;

// A readable, seekable byte source.
class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  // Reads up to buf.size() bytes in one request; returns fewer only at the end of the data or on a
  // failure. At the end of the data with nothing read: (0, ErrEOF).
  virtual std::pair<size_t, Error> Read(std::span<uint8_t> buf) = 0;
  // Current position, in bytes from the start.
  virtual int64_t Position() const = 0;
  // Moves to an absolute position.
  virtual Error Seek(int64_t position) = 0;
};

// Reads bytes it owns.
class MemoryReader : public ReadSeeker {
 public:
  explicit MemoryReader(std::vector<uint8_t> blob) : blob_(std::move(blob)) {}
  std::pair<size_t, Error> Read(std::span<uint8_t> buf) override;
  int64_t Position() const override { return static_cast<int64_t>(pos_); }
  Error Seek(int64_t position) override;

 private:
  std::vector<uint8_t> blob_;
  size_t pos_ = 0;
};

// Reads an open file, which it closes when destroyed.
class FileReader : public ReadSeeker {
 public:
  // Opens path for reading.
  static std::pair<std::shared_ptr<FileReader>, Error> Open(const std::string& path);

  std::pair<size_t, Error> Read(std::span<uint8_t> buf) override;
  int64_t Position() const override;
  Error Seek(int64_t position) override;

 private:
  FileReader(platform::UniqueFile file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  platform::UniqueFile file_;
  std::string path_;
};

struct APP1;

// One marker segment.
class JPGChunk {
 public:
  // The marker code: second byte of the marker; 0 when the marker is missing.
  uint8_t Type() const;
  // Size on disk: marker + length field + payload (2 for SOI and EOI).
  uint32_t Length() const;
  const std::vector<uint8_t>& Data() const { return data_; }
  // Marker, length field and payload as they appear in the file.
  std::vector<uint8_t> Bytes() const;
  // "<FFE1 30 [69 120 105 102 0 ...]>": marker in hex, Length(), first 20 payload bytes.
  std::string String() const;
  bool isApp1() const { return Type() == 0xE1; }
  // The APP1 payload split at its first zero byte; none for other segments and for an APP1
  // payload without a zero byte.
  std::optional<APP1> App1() const;
  void SetType(uint8_t type);
  // Replaces the payload and rewrites the length field (dropped for an empty payload). Payloads
  // over 65533 bytes do not fit the length field and are refused with an error.
  Error SetData(std::vector<uint8_t> data);

 private:
  friend class JPGChunks;
  friend std::pair<std::shared_ptr<JPGChunk>, Error> ParserJPGChunkFromReader(ReadSeeker& r);
  std::vector<uint8_t> mark_;    // 0xFF, code; empty only in a default-made chunk
  std::vector<uint8_t> length_;  // the length field as stored: 0 or 2 bytes
  std::vector<uint8_t> data_;
};

// An APP1 payload split at its first 0x00: Key before it ("Exif"), Value every byte after it.
struct APP1 {
  std::string Key;
  std::vector<uint8_t> Value;
  // A new APP1 segment whose payload is Key, 0x00, Value.
  std::shared_ptr<JPGChunk> chunk() const;
};

// One parsed JPEG.
class JPGChunks {
 public:
  // The segments in stream order, as parsed and then edited. Edits other than StripThumbnail
  // replace the list; the chunk records themselves are shared with earlier copies of it.
  std::vector<std::shared_ptr<JPGChunk>> Chunks;

  // First chunk for which predict holds, with its index; (nullptr, -1) when none does.
  std::pair<std::shared_ptr<JPGChunk>, int> Next(
      const std::function<bool(const JPGChunk&)>& predict) const;
  // Every chunk's Bytes() in list order.
  std::vector<uint8_t> Data() const;
  // The whole stream: Data() followed by the unparsed rest. The first call reads the rest from the
  // source (which must still be open then) and keeps it; a read failure returns its error.
  std::pair<std::vector<uint8_t>, Error> Bytes();
  // Drops every APP1 segment carrying an XMP packet or an extended-XMP portion.
  void StripXMP();
  // The first APP1 segment with the key "Exif"; nullptr when there is none.
  std::shared_ptr<JPGChunk> GetExif() const;
  // App1() of the first chunk that has one, and that chunk's index; (nullopt, -1) when none has.
  std::pair<std::optional<APP1>, int> GetFirstApp1() const;
  // Inserts app1 as a new segment in front of the first APP1 segment, or right after the first
  // segment (SOI) when there is none. Nothing is replaced.
  void SetFirstApp1(const APP1& app1);
  // Removes the embedded thumbnail from every EXIF segment, in place: IFD0 is unlinked from IFD1
  // and the payload is cut at IFD1's first byte. Prints "get exif N" and "get exif after N".
  // Stops at the first EXIF segment that is not valid TIFF (returning its error), whose IFD1 is
  // not stored after everything else (ErrThumbnailNotLast, that segment unchanged) or that has no
  // IFD1 (returning no error).
  Error StripThumbnail();

 private:
  friend std::pair<JPGChunks, Error> ParseJPGChunksFromReader(std::shared_ptr<ReadSeeker> r);
  // Shared by copies of one parse, so that whichever copy reads the rest first reads it for all.
  struct Rest {
    std::shared_ptr<ReadSeeker> r;             // positioned after the last parsed segment
    std::optional<std::vector<uint8_t>> left;  // the unparsed rest, once read
  };
  std::shared_ptr<Rest> rest_;
};

// Reads one segment at the source's position. (nullptr, ErrEOF) when no byte is left;
// ErrInvalidChunkStart (source moved back to where the segment began) when the bytes there do not
// start a complete segment; other read failures unchanged.
std::pair<std::shared_ptr<JPGChunk>, Error> ParserJPGChunkFromReader(ReadSeeker& r);

// Reads segments until the first one that cannot be parsed. The end of the header
// (ErrInvalidChunkStart) is no error; any other error comes back with the chunks read so far. The
// result keeps r to read the rest of the stream in Bytes().
std::pair<JPGChunks, Error> ParseJPGChunksFromReader(std::shared_ptr<ReadSeeker> r);

// ParseJPGChunksFromReader over the bytes of blob, which the result owns.
std::pair<JPGChunks, Error> ParseJPGChunks(std::vector<uint8_t> blob);

// The TIFF structure inside an EXIF payload, read only as far as the chain of image file
// directories. Views point into the payload they were parsed from: a write through an IFD changes
// the segment.
//
//   TIFF header: byte order "II"/"MM" (2) | 42 (2) | offset of IFD0 (4)
//   IFD:         entry count (2) | entries (12 each) | offset of next IFD (4, 0 = none)
enum class ByteOrder { kLittleEndian, kBigEndian };

// "tiff length < 8": an EXIF payload too short for its TIFF header.
extern const Error& ErrTiffTooShort;
// "not tiffBuf": the TIFF header does not hold 42.
extern const Error& ErrNotTiff;
// "tiff offset out of range": an IFD or one of its fields lies past the end of the TIFF data.
extern const Error& ErrTiffOutOfRange;

// "exif: thumbnail IFD is not stored last": IFD1 starts before the end of IFD0, of its Exif, GPS
// or interoperability directory, or of a value one of them points at; the cut would lose it.
extern const Error& ErrThumbnailNotLast;

struct IFD {
  uint16_t TagCount = 0;
  uint16_t EndPosition = 0;    // 2 + 12 * TagCount, in 16 bits: where the next-IFD field starts
  uint32_t NextIfdOffset = 0;  // from the start of the TIFF data; 0 for none
  std::span<uint8_t> Data;     // first NextIfdOffset bytes of raw
  std::span<uint8_t> raw;      // from the IFD's first byte to the end of the TIFF data
  ByteOrder order = ByteOrder::kLittleEndian;

  // Writes value into the next-IFD field, in the IFD's byte order.
  void SetNextIfdOffset(uint32_t value);
};

struct Tiff {
  std::vector<IFD> Ifds;  // IFD0 first, then the chain
  ByteOrder Order = ByteOrder::kLittleEndian;
  std::span<uint8_t> raw;
};

// Fails with "tiff length < 8", "not tiffBuf", or an error for an offset or field that lies
// outside tiffBuf. A chain that leads back to an IFD already read ends there.
std::pair<Tiff, Error> parseTiff(std::span<uint8_t> tiffBuf);
// ifdBuff runs from the IFD's first byte to the end of the TIFF data. A next-IFD offset larger than
// ifdBuff ends the chain (reads as 0). Fails when the count or the next-IFD field is cut off.
std::pair<IFD, Error> parseIFD(std::span<uint8_t> ifdBuff, ByteOrder order);

}  // namespace img
