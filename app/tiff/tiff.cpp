/*
 * Reads a TIFF held wholly in memory: it checks the byte-order mark and the 42 marker, then
 * follows the chain of directories from the offset at byte 4, decoding each directory's 12-byte
 * entries into Tags. Every Tag's value is a span into the one shared buffer, kept alive by the
 * Tag's shared_ptr to it. Tag's accessors first check the tag's Format, then read element i in the
 * file's byte order, within the bytes the value actually holds. A set of visited offsets ends
 * looping chains, and an entry budget bounds the tags kept across the whole chain.
 */
#include "app/tiff/tiff.h"

#include <bit>
#include <climits>
#include <cstring>
#include <unordered_set>

namespace tiff {

const Error& ErrCouldNotReadData = Error::Constant("tiff: could not read data");
const Error& ErrByteOrder = Error::Constant("tiff: could not read tiff byte order");
const Error& ErrSpecialMarker = Error::Constant("tiff: could not find special tiff marker");
const Error& ErrFirstIFDOffset = Error::Constant("tiff: could not read offset to first IFD");
const Error& ErrSeekToIFD = Error::Constant("tiff: seek to IFD failed");
const Error& ErrSeekAfterEOF = Error::Constant("tiff: seek offset after EOF");
const Error& ErrRecursiveIFD = Error::Constant("tiff: recursive IFD");
const Error& ErrInvalidCount = Error::Constant("invalid Count offset in tag");
const Error& ErrZeroLengthTagValue = Error::Constant("zero length tag value");
const Error& ErrShortReadTagValue = Error::Constant("tiff: short read of tag value");

namespace {

// An entry is a 2-byte id, a 2-byte type, a 4-byte count and a 4-byte value or offset, as
// DecodeTag reads them.
constexpr size_t kEntrySize = 12;

// The result is a new error carrying the step's prefix, not the cause itself.
Error wrap(const char* prefix, const Error& cause) { return Error::New(prefix + cause.Text()); }

// Types outside these cases get kOther, which no accessor accepts.
Format formatOf(uint16_t type) {
  switch (type) {
    case kByte:
    case kShort:
    case kLong:
    case kSByte:
    case kSShort:
    case kSLong:
      return Format::kInt;
    case kAscii:
      return Format::kString;
    case kRational:
    case kSRational:
      return Format::kRational;
    case kUndefined:
      return Format::kUndefined;
    case kFloat:
    case kDouble:
      return Format::kFloat;
    default:
      return Format::kOther;
  }
}

// Element i of the tag's values, checked against the bytes it actually holds.
std::pair<std::span<const uint8_t>, Error> element(const Tag& tag, Format want, uint32_t i) {
  if (tag.Fmt != want) {
    return {{},
            Error::New("cannot convert tag type '" + TypeName(tag.Type) + "' into '" +
                       FormatName(want) + "'")};
  }
  uint64_t size = TypeSize(tag.Type);
  // Both the count and the bytes held are checked: for a kShort tag with Count 3 and 6 bytes, i =
  // 2 needs bytes 4..5 and passes, while i = 3 fails on the count.
  if (i >= tag.Count || (uint64_t(i) + 1) * size > tag.Val.size()) {
    return {{}, Error::New("tiff: tag value index " + std::to_string(i) + " out of range")};
  }
  return {tag.Val.subspan(i * size, size), Error()};
}

// Decodes one directory. budget, when given, caps the entries kept across several calls: a chain
// of overlapping directories could otherwise hold quadratically many tags for its size.
DirResult decodeDir(Reader& r, ByteOrder order, uint64_t* budget) {
  DirResult result;
  uint64_t start = r.Pos();
  result.dir.Offset = start;
  uint8_t buf[4];
  if (Error err = r.ReadFull({buf, 2})) {
    result.err = wrap("tiff: failed to read IFD tag count: ", err);
    return result;
  }
  // The count is read as signed 16 bits, so a count word with the top bit set becomes negative and
  // then 0: no entries are read and the next link is read right after the count.
  int count = int16_t(Load16(buf, 0, order));
  if (count < 0) count = 0;
  for (int i = 0; i < count; ++i) {
    if (budget != nullptr && *budget == 0) break;
    auto [tag, err] = DecodeTag(r, order);
    // Neither a failed entry nor a spent budget changes where the next link is read, so the rest
    // of the chain is still followed.
    if (err) break;  // an undecodable entry ends the directory, without failing it
    result.dir.Tags.push_back(std::move(tag));
    if (budget != nullptr) --*budget;
  }
  // Derived from the declared count, not the entries decoded: a directory at offset 8 with count 3
  // has its next link at 8 + 2 + 36 = 46.
  result.dir.NextLinkAt = start + 2 + kEntrySize * uint64_t(count);
  // Needed because a failed or skipped entry leaves the reader part-way through the entries.
  r.Seek(result.dir.NextLinkAt);
  if (Error err = r.ReadFull({buf, 4})) {
    result.err = wrap("tiff: falied to read offset to next IFD: ", err);
    return result;
  }
  // Read as signed, so a link of 2^31 or more becomes negative and Decode rejects it with
  // ErrSeekToIFD.
  result.next = int32_t(Load32(buf, 0, order));
  return result;
}

}  // namespace

std::string TypeName(uint16_t type) {
  static const char* const kNames[] = {
      "byte",        "ascii",           "short",     "long",
      "rational",    "signed byte",     "undefined", "signed short",
      "signed long", "signed rational", "float",     "double"};
  if (type < kByte || type > kDouble) return "unknown";
  return kNames[type - 1];
}

uint32_t TypeSize(uint16_t type) {
  static const uint32_t kSizes[] = {1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  // 0 for an unknown type makes DecodeTag's length 0, so such a tag is rejected with
  // ErrZeroLengthTagValue.
  if (type < kByte || type > kDouble) return 0;
  return kSizes[type - 1];
}

std::string FormatName(Format format) {
  switch (format) {
    case Format::kInt:
      return "int";
    case Format::kFloat:
      return "float";
    case Format::kRational:
      return "rational";
    case Format::kString:
      return "string";
    case Format::kUndefined:
      return "undefined";
    case Format::kOther:
      break;
  }
  // kOther and any value outside the enum end up here.
  return "other";
}

std::pair<int64_t, Error> Tag::Int64(uint32_t i) const {
  auto [p, err] = element(*this, Format::kInt, i);
  if (err) return {0, err};
  switch (Type) {
    case kByte:
      // Unsigned types are zero-extended and signed ones sign-extended: a kSShort whose bytes give
      // 0xFFFE yields -2, while a kLong of 0xFFFFFFFF yields 4294967295.
      return {p[0], Error()};
    case kSByte:
      return {int8_t(p[0]), Error()};
    case kShort:
      return {Load16(p, 0, Order), Error()};
    case kSShort:
      return {int16_t(Load16(p, 0, Order)), Error()};
    case kLong:
      return {Load32(p, 0, Order), Error()};
    default:
      return {int32_t(Load32(p, 0, Order)), Error()};  // kSLong
  }
}

std::pair<int, Error> Tag::Int(uint32_t i) const {
  auto [value, err] = Int64(i);
  if (err) return {0, err};
  // A kLong of 3000000000 fails here rather than wrapping to a negative int.
  if (value < INT_MIN || value > INT_MAX) {
    return {0, Error::New("tiff: tag value " + std::to_string(value) + " overflows int")};
  }
  return {int(value), Error()};
}

std::pair<Rational, Error> Tag::Rat(uint32_t i) const {
  auto [p, err] = element(*this, Format::kRational, i);
  if (err) return {{}, err};
  // Numerator and denominator are two consecutive 32-bit words; for kSRational each is taken as
  // signed.
  uint32_t num = Load32(p, 0, Order), den = Load32(p, 4, Order);
  if (Type == kSRational) return {{int32_t(num), int32_t(den)}, Error()};
  return {{num, den}, Error()};
}

std::pair<double, Error> Tag::Float(uint32_t i) const {
  auto [p, err] = element(*this, Format::kFloat, i);
  if (err) return {0, err};
  // The bits are loaded in the file's byte order before being reinterpreted; a kFloat is widened
  // to double.
  if (Type == kFloat) return {std::bit_cast<float>(Load32(p, 0, Order)), Error()};
  return {std::bit_cast<double>(Load64(p, 0, Order)), Error()};
}

std::pair<std::string, Error> Tag::StringVal() const {
  if (Fmt != Format::kString) {
    return {"", Error::New("cannot convert tag type '" + TypeName(Type) + "' into 'string'")};
  }
  // The string ends at the first NUL, or takes all of Val when there is none: "abc" followed by
  // two NULs gives "abc".
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(Val.data(), 0, Val.size()));
  size_t length = zero != nullptr ? size_t(zero - Val.data()) : Val.size();
  return {std::string(reinterpret_cast<const char*>(Val.data()), length), Error()};
}

Error Reader::ReadFull(std::span<uint8_t> out) {
  if (out.empty()) return Error();
  uint64_t size = data_->size();
  if (pos_ >= size) return ErrEOF;
  // On a short read nothing is copied and the position moves to the end, so any later non-empty
  // read returns ErrEOF.
  if (size - pos_ < out.size()) {
    pos_ = size;
    return ErrUnexpectedEOF;
  }
  std::memcpy(out.data(), data_->data() + pos_, out.size());
  pos_ += out.size();
  return Error();
}

std::pair<Tiff, Error> Decode(std::istream& in) {
  auto data = std::make_shared<std::vector<uint8_t>>();
  char buf[64 * 1024];
  // Reads until the stream fails; gcount keeps the last partial block, and bad() below tells a
  // read error from the end of the stream.
  while (in) {
    in.read(buf, sizeof buf);
    data->insert(data->end(), buf, buf + in.gcount());
  }
  if (in.bad()) return {Tiff(), ErrCouldNotReadData};
  return Decode(std::shared_ptr<const std::vector<uint8_t>>(std::move(data)));
}

std::pair<Tiff, Error> Decode(std::shared_ptr<const std::vector<uint8_t>> data) {
  Tiff result;
  const std::vector<uint8_t>& bytes = *data;
  if (bytes.size() < 2) return {result, ErrByteOrder};
  if (bytes[0] == 'I' && bytes[1] == 'I') {
    result.Order = ByteOrder::kLittleEndian;
  } else if (bytes[0] == 'M' && bytes[1] == 'M') {
    result.Order = ByteOrder::kBigEndian;
  } else {
    return {result, ErrByteOrder};
  }
  if (bytes.size() < 4 || int16_t(Load16(bytes, 2, result.Order)) != 42) {
    return {result, ErrSpecialMarker};
  }
  if (bytes.size() < 8) return {result, ErrFirstIFDOffset};
  // The first offset is taken as signed, like every next link, so the loop below rejects negative
  // values.
  int64_t offset = int32_t(Load32(bytes, 4, result.Order));

  // Directories of a well-formed file never overlap, so they cannot hold more entries than fit
  // side by side in the data.
  uint64_t budget = bytes.size() / kEntrySize;
  std::unordered_set<int64_t> visited;
  while (offset != 0) {
    if (offset < 0) return {result, ErrSeekToIFD};
    // The offset must fall inside the data; an offset of 0 ends the chain.
    if (uint64_t(offset) >= bytes.size()) return {result, ErrSeekAfterEOF};
    Reader r(data, uint64_t(offset));
    DirResult dir = decodeDir(r, result.Order, &budget);
    // Every error return keeps the directories already decoded in result.
    if (dir.err) return {result, dir.err};
    visited.insert(offset);
    // The offset is recorded before the link is checked, so a directory linking to itself or to
    // any earlier one ends the decode, and that directory is not added.
    if (visited.count(dir.next) != 0) return {result, ErrRecursiveIFD};
    result.Dirs.push_back(std::move(dir.dir));
    offset = dir.next;
  }
  return {result, Error()};
}

// Without a budget, so the entries kept are limited only by the declared count.
DirResult DecodeDir(Reader& r, ByteOrder order) { return decodeDir(r, order, nullptr); }

std::pair<Tag, Error> DecodeTag(Reader& r, ByteOrder order) {
  Tag tag;
  tag.Order = order;
  uint8_t buf[4];
  uint64_t start = r.Pos();
  if (Error err = r.ReadFull({buf, 2})) return {tag, wrap("tiff: tag id read failed: ", err)};
  tag.Id = Load16(buf, 0, order);
  if (Error err = r.ReadFull({buf, 2})) return {tag, wrap("tiff: tag type read failed: ", err)};
  tag.Type = Load16(buf, 0, order);
  if (Error err = r.ReadFull({buf, 4})) {
    return {tag, wrap("tiff: tag component count read failed: ", err)};
  }
  tag.Count = Load32(buf, 0, order);
  if (tag.Count == UINT32_MAX) return {tag, ErrInvalidCount};
  uint64_t length =
      uint64_t(TypeSize(tag.Type)) * tag.Count;  // at most 8 * (2^32 - 2): no overflow
  // Zero when the count is 0 or the type is unknown.
  if (length == 0) return {tag, ErrZeroLengthTagValue};
  if (Error err = r.ReadFull({buf, 4})) return {tag, wrap("tiff: tag offset read failed: ", err)};

  const std::vector<uint8_t>& data = *r.Data();
  // Values of at most 4 bytes sit in the entry's last 4 bytes, already read, so they lie within
  // the data: a kShort with count 2 is inline, with count 3 (6 bytes) it is at ValOffset.
  uint64_t valueStart = start + 8;
  if (length > 4) {
    tag.ValOffset = Load32(buf, 0, order);
    valueStart = tag.ValOffset;
    // Checked against the data before anything is taken from it: a count can claim gigabytes.
    if (valueStart > data.size() || length > data.size() - valueStart) {
      return {tag, ErrShortReadTagValue};
    }
  }
  // Val points into the shared buffer; tag.Data holds that buffer, so Val stays valid for as long
  // as the Tag or a copy of it lives.
  tag.Val = std::span<const uint8_t>(data.data() + valueStart, size_t(length));
  tag.Data = r.Data();
  tag.Fmt = formatOf(tag.Type);
  return {tag, Error()};
}

}  // namespace tiff
