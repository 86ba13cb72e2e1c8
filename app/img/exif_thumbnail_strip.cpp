#include "app/img/exif_thumbnail_strip.h"

#include <algorithm>
#include <unordered_set>

namespace img {

const Error& ErrTiffTooShort = Error::Constant("tiff length < 8");
const Error& ErrNotTiff = Error::Constant("not tiffBuf");
const Error& ErrTiffOutOfRange = Error::Constant("tiff offset out of range");
const Error& ErrThumbnailNotLast = Error::Constant("exif: thumbnail IFD is not stored last");

using tiff::ByteOrder;
using tiff::Load16;
using tiff::Load32;

void IFD::SetNextIfdOffset(uint32_t value) {
  tiff::Store32(raw, EndPosition, value, order);  // parseIFD checked the 4 bytes are there
}

std::pair<IFD, Error> parseIFD(std::span<uint8_t> ifdBuff, ByteOrder order) {
  IFD ifd;
  if (ifdBuff.size() < 2) return {ifd, ErrTiffOutOfRange};
  ifd.TagCount = Load16(ifdBuff, 0, order);
  ifd.EndPosition = static_cast<uint16_t>(2 + 12 * ifd.TagCount);
  if (size_t{ifd.EndPosition} + 4 > ifdBuff.size()) return {ifd, ErrTiffOutOfRange};
  ifd.NextIfdOffset = Load32(ifdBuff, ifd.EndPosition, order);
  // Compared with the bytes from this IFD on, not the whole TIFF data: an offset past them ends
  // the chain.
  if (ifd.NextIfdOffset > ifdBuff.size()) ifd.NextIfdOffset = 0;
  ifd.Data = ifdBuff.first(ifd.NextIfdOffset);
  ifd.raw = ifdBuff;
  ifd.order = order;
  return {ifd, Error()};
}

namespace {

// The IFD that current links to, parsed from the whole TIFF data; none when the link is 0.
std::pair<std::optional<IFD>, Error> nextIFD(const IFD& current, std::span<uint8_t> tiffBuf) {
  if (current.NextIfdOffset == 0) return {std::nullopt, Error()};
  if (current.NextIfdOffset > tiffBuf.size()) return {std::nullopt, ErrTiffOutOfRange};
  auto [ifd, err] = parseIFD(tiffBuf.subspan(current.NextIfdOffset), current.order);
  if (err) return {std::nullopt, err};
  return {ifd, Error()};
}

}  // namespace

std::pair<Tiff, Error> parseTiff(std::span<uint8_t> tiffBuf) {
  Tiff tiff;
  if (tiffBuf.size() < 8) return {tiff, ErrTiffTooShort};
  tiff.Order =
      tiffBuf[0] == 'M' && tiffBuf[1] == 'M' ? ByteOrder::kBigEndian : ByteOrder::kLittleEndian;
  if (Load16(tiffBuf, 2, tiff.Order) != 42) return {tiff, ErrNotTiff};
  const uint32_t ifd0Offset = Load32(tiffBuf, 4, tiff.Order);
  if (ifd0Offset > tiffBuf.size()) return {tiff, ErrTiffOutOfRange};
  auto [ifd0, err] = parseIFD(tiffBuf.subspan(ifd0Offset), tiff.Order);
  if (err) return {tiff, err};
  tiff.Ifds.push_back(ifd0);

  // A chain may lead back to an IFD already read; it would never end, so it ends there.
  std::unordered_set<uint32_t> seen = {ifd0Offset};
  while (tiff.Ifds.back().NextIfdOffset != 0) {
    const uint32_t offset = tiff.Ifds.back().NextIfdOffset;
    if (!seen.insert(offset).second) break;
    auto [next, nextErr] = nextIFD(tiff.Ifds.back(), tiffBuf);
    if (nextErr) return {tiff, nextErr};
    tiff.Ifds.push_back(*next);
  }
  tiff.raw = tiffBuf;
  return {std::move(tiff), Error()};
}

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
uint64_t directoryExtent(std::span<const uint8_t> tiffBuf, uint64_t offset, ByteOrder order,
                         int depth) {
  const uint64_t size = tiffBuf.size();
  if (offset >= size) return 0;
  if (offset + 2 > size) return size;
  const uint64_t count = Load16(tiffBuf, offset, order);
  const uint64_t tableEnd = offset + 2 + 12 * count + 4;
  uint64_t extent = std::min(tableEnd, size);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = offset + 2 + 12 * i;
    if (entry + 12 > size) break;
    const uint16_t tag = Load16(tiffBuf, entry, order);
    const uint16_t type = Load16(tiffBuf, entry + 2, order);
    const uint64_t valueSize = valueSizeOf(type) * Load32(tiffBuf, entry + 4, order);
    const uint32_t pointer = Load32(tiffBuf, entry + 8, order);
    const bool isSubIfd = tag == kExifIfdTag || tag == kGpsIfdTag || tag == kInteropIfdTag;
    if (isSubIfd && depth < kMaxIfdDepth) {
      extent = std::max(extent, directoryExtent(tiffBuf, pointer, order, depth + 1));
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
bool thumbnailIsStoredLast(std::span<const uint8_t> tiffBuf, ByteOrder order, uint32_t ifd1Offset) {
  const uint32_t ifd0Offset = Load32(tiffBuf, 4, order);
  return ifd1Offset > ifd0Offset && directoryExtent(tiffBuf, ifd0Offset, order, 1) <= ifd1Offset;
}

}  // namespace

std::pair<std::optional<uint32_t>, Error> unlinkExifThumbnail(std::span<uint8_t> tiffBuf) {
  auto [tiff, err] = parseTiff(tiffBuf);
  if (err) return {std::nullopt, err};
  if (tiff.Ifds.size() < 2) return {std::nullopt, Error()};
  IFD& ifd0 = tiff.Ifds[0];
  const uint32_t ifd1Offset = ifd0.NextIfdOffset;
  if (!thumbnailIsStoredLast(tiffBuf, tiff.Order, ifd1Offset)) {
    return {std::nullopt, ErrThumbnailNotLast};
  }
  ifd0.SetNextIfdOffset(0);
  return {ifd1Offset, Error()};
}

}  // namespace img
