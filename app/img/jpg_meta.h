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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/img/byte_source.h"
#include "app/img/exif_thumbnail_strip.h"
#include "platform/errors.h"

namespace img {

// "invalid chunk start": the bytes at the read position do not begin a marker segment. It ends a
// parse normally and is never returned by ParseJPGChunks / ParseJPGChunksFromReader.
extern const Error& ErrInvalidChunkStart;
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
  // Removes the embedded thumbnail from every EXIF segment, in place (see UnlinkExifThumbnail):
  // IFD0 is unlinked from IFD1 and the payload is cut at IFD1's first byte. Prints "get exif N"
  // and "get exif after N". Stops at the first EXIF segment that is not valid TIFF (returning its
  // error), whose IFD1 is not stored after everything else (ErrThumbnailNotLast, that segment
  // unchanged) or that has no IFD1 (returning no error).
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

}  // namespace img
