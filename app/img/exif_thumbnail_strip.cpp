#include "app/img/exif_thumbnail_strip.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "app/tiff/tiff.h"

namespace img {

const Error& ErrTiffTooShort = Error::Constant("tiff length < 8");
const Error& ErrNotTiff = Error::Constant("tiff: header does not hold 42");
const Error& ErrTiffOutOfRange = Error::Constant("tiff offset out of range");
const Error& ErrThumbnailNotLast = Error::Constant("exif: thumbnail IFD is not stored last");

using tiff::ByteOrder;
using tiff::Load16;
using tiff::Load32;

namespace {

// Tags whose value is the offset of a sub-directory: the Exif and GPS directories of IFD0, and the
// interoperability directory of the Exif one.
constexpr uint16_t kExifIfdTag = 0x8769;
constexpr uint16_t kGpsIfdTag = 0x8825;
constexpr uint16_t kInteropIfdTag = 0xA005;
// Deeper than IFD0 -> Exif -> Interop is no layout a camera writes; the bound ends looping links.
constexpr int kMaxIfdDepth = 3;

// Bytes one value of a field type takes; 0 for a type not known. The IFD type (13) is missing
// from the decoder's table, yet its values are 4-byte offsets that a cut must not lose.
uint64_t valueSizeOf(uint16_t type) {
  constexpr uint16_t kIfdType = 13;
  return type == kIfdType ? 4 : tiff::TypeSize(type);
}

// One past the last byte (from the start of the TIFF data) of the directory at offset, of every
// value stored outside its entries, and of the same for the sub-directories it points at. Offsets
// past the data point at nothing a cut could lose; a directory cut off by the end of the data
// reaches to that end.
uint64_t directoryExtent(std::span<const uint8_t> tiffData, uint64_t offset, ByteOrder order,
                         int depth) {
  const uint64_t size = tiffData.size();
  if (offset >= size) return 0;
  if (offset + 2 > size) return size;
  const uint64_t count = Load16(tiffData, offset, order);
  const uint64_t tableEnd = offset + 2 + 12 * count + 4;
  uint64_t extent = std::min(tableEnd, size);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = offset + 2 + 12 * i;
    if (entry + 12 > size) break;
    const uint16_t tag = Load16(tiffData, entry, order);
    const uint16_t type = Load16(tiffData, entry + 2, order);
    const uint64_t valueSize = valueSizeOf(type) * Load32(tiffData, entry + 4, order);
    const uint32_t pointer = Load32(tiffData, entry + 8, order);
    const bool isSubIfd = tag == kExifIfdTag || tag == kGpsIfdTag || tag == kInteropIfdTag;
    if (isSubIfd && depth < kMaxIfdDepth) {
      extent = std::max(extent, directoryExtent(tiffData, pointer, order, depth + 1));
    }
    // Four bytes or fewer sit in the entry itself.
    if (valueSize > 4 && pointer < size) {
      extent = std::max(extent, std::min<uint64_t>(pointer + valueSize, size));
    }
  }
  return extent;
}

// Cutting at IFD1 keeps IFD0 and what it points at only when all of it lies before IFD1: a valid
// block may store the thumbnail directory first and the photo's own data after it.
bool thumbnailIsStoredLast(std::span<const uint8_t> tiffData, ByteOrder order, uint64_t ifd0Offset,
                           uint32_t ifd1Offset) {
  return ifd1Offset > ifd0Offset && directoryExtent(tiffData, ifd0Offset, order, 1) <= ifd1Offset;
}

// Errors of the walk that only say a link leads nowhere: the chain ends there, as it would at 0.
bool isDeadLink(const Error& err) {
  return err == tiff::ErrRecursiveIFD || err == tiff::ErrSeekAfterEOF || err == tiff::ErrSeekToIFD;
}

// The chain as tiff::Decode reads it, from a copy: the decoder keeps its data shared and
// immutable, while the caller's bytes are edited afterwards. Any mark but "MM" reads as "II".
std::pair<tiff::Tiff, Error> decodeChain(std::span<const uint8_t> tiffData) {
  auto copy = std::make_shared<std::vector<uint8_t>>(tiffData.begin(), tiffData.end());
  if (!((*copy)[0] == 'M' && (*copy)[1] == 'M')) (*copy)[0] = (*copy)[1] = 'I';
  return tiff::Decode(std::shared_ptr<const std::vector<uint8_t>>(std::move(copy)));
}

}  // namespace

std::pair<std::optional<uint32_t>, Error> UnlinkExifThumbnail(std::span<uint8_t> tiffData) {
  if (tiffData.size() < 8) return {std::nullopt, ErrTiffTooShort};
  auto [chain, err] = decodeChain(tiffData);
  if (err == tiff::ErrSpecialMarker) return {std::nullopt, ErrNotTiff};
  if (chain.Dirs.empty()) {
    // IFD0 linking to itself is a chain of one; any other failure leaves no IFD0 to unlink.
    if (err == tiff::ErrRecursiveIFD) return {std::nullopt, Error()};
    return {std::nullopt, err ? ErrTiffOutOfRange : Error()};
  }
  const tiff::Dir& ifd0 = chain.Dirs[0];
  const uint32_t ifd1Offset = Load32(tiffData, ifd0.NextLinkAt, chain.Order);
  // Measured from IFD0 on rather than from the header: a link past those bytes ends the chain.
  if (ifd1Offset == 0 || ifd1Offset > tiffData.size() - ifd0.Offset) return {std::nullopt, Error()};
  if (err && !isDeadLink(err)) return {std::nullopt, ErrTiffOutOfRange};
  if (!thumbnailIsStoredLast(tiffData, chain.Order, ifd0.Offset, ifd1Offset)) {
    return {std::nullopt, ErrThumbnailNotLast};
  }
  tiff::Store32(tiffData, ifd0.NextLinkAt, 0, chain.Order);
  return {ifd1Offset, Error()};
}

}  // namespace img
