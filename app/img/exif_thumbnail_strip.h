#pragma once
// Removal of the embedded thumbnail from the TIFF data of an EXIF payload, in place: IFD0 is
// unlinked from IFD1 (the thumbnail directory) and the data may then be cut where IFD1 starts. The
// TIFF structure is read only as far as the chain of image file directories and what IFD0 points
// at. Views point into the data they were parsed from: a write through an IFD changes that data.
//
//   TIFF header: byte order "II"/"MM" (2) | 42 (2) | offset of IFD0 (4)
//   IFD:         entry count (2) | entries (12 each) | offset of next IFD (4, 0 = none)
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app/tiff/tiff.h"
#include "platform/errors.h"

namespace img {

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
  tiff::ByteOrder order = tiff::ByteOrder::kLittleEndian;

  // Writes value into the next-IFD field, in the IFD's byte order.
  void SetNextIfdOffset(uint32_t value);
};

struct Tiff {
  std::vector<IFD> Ifds;  // IFD0 first, then the chain
  tiff::ByteOrder Order = tiff::ByteOrder::kLittleEndian;
  std::span<uint8_t> raw;
};

// Fails with "tiff length < 8", "not tiffBuf", or an error for an offset or field that lies
// outside tiffBuf. A byte-order mark other than "MM" reads as little-endian. A chain that leads
// back to an IFD already read ends there.
std::pair<Tiff, Error> parseTiff(std::span<uint8_t> tiffBuf);
// ifdBuff runs from the IFD's first byte to the end of the TIFF data. A next-IFD offset larger than
// ifdBuff ends the chain (reads as 0). Fails when the count or the next-IFD field is cut off.
std::pair<IFD, Error> parseIFD(std::span<uint8_t> ifdBuff, tiff::ByteOrder order);

// Unlinks IFD1 from IFD0 in tiffBuf and returns IFD1's offset: the caller cuts the data there,
// losing only the thumbnail. None, with nothing changed, when IFD0 links to no IFD1. Fails with
// nothing changed on data parseTiff refuses, or with ErrThumbnailNotLast.
std::pair<std::optional<uint32_t>, Error> unlinkExifThumbnail(std::span<uint8_t> tiffBuf);

}  // namespace img
