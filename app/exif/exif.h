#pragma once
// Finds EXIF data in a stream (raw TIFF, a raw "Exif\0\0" block, or a JPEG file), loads its named
// fields and hands out the embedded JPEG thumbnail of IFD1.
//
//   JPEG:  ... FF E1 <length:2, big-endian> "Exif\0\0" <TIFF data = Raw> ...
//
// An Exif owns its bytes and belongs to one caller; decodes on different threads are independent.
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app/exif/tag.h"
#include "app/tiff/tiff.h"
#include "platform/errors.h"

namespace exif {

using tiff::Tag;

class Exif {
 public:
  tiff::Tiff Tiff;

  // The TIFF data from the byte-order mark to the end of the block; tag offsets count from its
  // first byte.
  std::span<const uint8_t> Raw() const;

  // The tag loaded under name, or an error "exif: tag \"<name>\" is not present".
  std::pair<Tag, Error> Get(const FieldName& name) const;

  // The bytes of the embedded JPEG thumbnail (IFD1 tags 513 and 514). They point into Raw() and
  // stay valid as long as this Exif does. Fails when a tag is missing or not an integer, or when
  // the range lies outside Raw().
  std::pair<std::span<const uint8_t>, Error> JpegThumbnail() const;

 private:
  friend std::pair<std::optional<Exif>, Error> Decode(std::istream& in);
  std::shared_ptr<const std::vector<uint8_t>> raw_;
  std::map<FieldName, Tag> main_;  // a later tag under the same name replaces the earlier one
};

// Decodes EXIF data from a stream read sequentially; for a JPEG only as far as its first APP1
// segment. Returns no Exif with the error when the data cannot be found or its TIFF structure is
// broken; returns the Exif together with an error when there is no directory at all or a
// sub-directory (Exif, GPS, Interoperability) failed to load. Callers that need a clean decode
// treat any error as failure.
std::pair<std::optional<Exif>, Error> Decode(std::istream& in);

}  // namespace exif
