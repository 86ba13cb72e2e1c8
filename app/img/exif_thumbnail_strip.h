#pragma once
// Removal of the embedded thumbnail from the TIFF data of an EXIF payload, in place: IFD0 is
// unlinked from IFD1 (the thumbnail directory) and the data may then be cut where IFD1 starts.
// The chain of directories is read with tiff::Decode; only IFD0's next-directory link is written.
//
//   TIFF header: byte order "II"/"MM" (2) | 42 (2) | offset of IFD0 (4)
//   IFD:         entry count (2) | entries (12 each) | offset of next IFD (4, 0 = none)
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "platform/errors.h"

namespace img {

// "tiff length < 8": an EXIF payload too short for its TIFF header.
extern const Error& ErrTiffTooShort;
// "tiff: header does not hold 42": not TIFF data.
extern const Error& ErrNotTiff;
// "tiff offset out of range": a directory or one of its fields lies past the end of the data.
extern const Error& ErrTiffOutOfRange;

// "exif: thumbnail IFD is not stored last": IFD1 starts before the end of IFD0, of its Exif, GPS
// or interoperability directory, or of a value one of them points at; the cut would lose it.
extern const Error& ErrThumbnailNotLast;

// Unlinks IFD1 from IFD0 in tiffData and returns IFD1's offset: the caller cuts the data there,
// losing only the thumbnail. None, with nothing changed, when IFD0 links to no IFD1; a link past
// the bytes from IFD0 on counts as none. A byte-order mark other than "MM" reads as
// little-endian, and a chain that loops back ends there. Any error leaves tiffData unchanged.
std::pair<std::optional<uint32_t>, Error> UnlinkExifThumbnail(std::span<uint8_t> tiffData);

}  // namespace img
