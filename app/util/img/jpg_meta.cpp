#include "app/util/img/jpg_meta.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>

#include <boost/endian/conversion.hpp>

#include "platform/log.h"

namespace img {

const Error& ErrInvalidChunkStart = Error::Constant("invalid chunk start");
const Error& ErrTiffTooShort = Error::Constant("tiff length < 8");
const Error& ErrNotTiff = Error::Constant("not tiffBuf");
const Error& ErrTiffOutOfRange = Error::Constant("tiff offset out of range");
const Error& ErrThumbnailNotLast = Error::Constant("exif: thumbnail IFD is not stored last");

namespace {

constexpr uint8_t kMarkerSOI = 0xD8;
constexpr uint8_t kMarkerEOI = 0xD9;
constexpr uint8_t kMarkerAPP1 = 0xE1;
constexpr size_t kMaxPayload = 0xFFFF - 2;

// Every XMP namespace identifier in an APP1 segment, main packet and extended portions alike,
// starts with these 20 bytes.
constexpr std::string_view kXmpPrefix = "http://ns.adobe.com/";
static_assert(kXmpPrefix.size() == 20);

// Reads until buf is full or the data ends. (0, error) when nothing arrived; (n < size,
// ErrUnexpectedEOF) when the data ended part way.
std::pair<size_t, Error> readFull(ReadSeeker& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = r.Read(buf.subspan(got));
    got += n;
    if (err) {
      if (got == 0) return {0, err};
      return {got, err == ErrEOF ? ErrUnexpectedEOF : err};
    }
    if (n == 0) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
  }
  return {got, Error()};
}

// Callers check that the bytes are there.
uint16_t read16(std::span<const uint8_t> b, size_t pos, ByteOrder order) {
  const uint8_t* p = b.data() + pos;
  return order == ByteOrder::kBigEndian ? boost::endian::load_big_u16(p)
                                        : boost::endian::load_little_u16(p);
}

uint32_t read32(std::span<const uint8_t> b, size_t pos, ByteOrder order) {
  const uint8_t* p = b.data() + pos;
  return order == ByteOrder::kBigEndian ? boost::endian::load_big_u32(p)
                                        : boost::endian::load_little_u32(p);
}

}  // namespace

std::pair<size_t, Error> MemoryReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, Error()};
  if (pos_ >= blob_.size()) return {0, ErrEOF};
  size_t n = std::min(buf.size(), blob_.size() - pos_);
  std::memcpy(buf.data(), blob_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

Error MemoryReader::Seek(int64_t position) {
  if (position < 0) return Error::New("seek: negative position");
  pos_ = static_cast<size_t>(position);
  return Error();
}

std::pair<std::shared_ptr<FileReader>, Error> FileReader::Open(const std::string& path) {
  platform::UniqueFile file(std::fopen(path.c_str(), "rbe"));
  if (!file) return {nullptr, Error::FromErrno(errno, "open", path)};
  return {std::shared_ptr<FileReader>(new FileReader(std::move(file), path)), Error()};
}

std::pair<size_t, Error> FileReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, Error()};
  size_t n = std::fread(buf.data(), 1, buf.size(), file_.get());
  if (n < buf.size() && std::ferror(file_.get())) {
    Error err = Error::FromErrno(errno, "read", path_);
    std::clearerr(file_.get());
    return {n, err};
  }
  if (n == 0) return {0, ErrEOF};
  return {n, Error()};
}

int64_t FileReader::Position() const { return static_cast<int64_t>(ftello(file_.get())); }

Error FileReader::Seek(int64_t position) {
  if (fseeko(file_.get(), static_cast<off_t>(position), SEEK_SET) != 0) {
    return Error::FromErrno(errno, "seek", path_);
  }
  return Error();
}

uint8_t JPGChunk::Type() const { return mark_.size() < 2 ? 0 : mark_[1]; }

uint32_t JPGChunk::Length() const {
  return static_cast<uint32_t>(length_.size() + data_.size() + 2);
}

std::vector<uint8_t> JPGChunk::Bytes() const {
  std::vector<uint8_t> out;
  out.reserve(mark_.size() + length_.size() + data_.size());
  out.insert(out.end(), mark_.begin(), mark_.end());
  out.insert(out.end(), length_.begin(), length_.end());
  out.insert(out.end(), data_.begin(), data_.end());
  return out;
}

std::string JPGChunk::String() const {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "<";
  for (uint8_t b : mark_) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  out += ' ';
  out += std::to_string(Length());
  out += " [";
  for (size_t i = 0; i < data_.size() && i < 20; ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(data_[i]);
  }
  out += "]>";
  return out;
}

std::optional<APP1> JPGChunk::App1() const {
  if (!isApp1()) return std::nullopt;
  auto zero = std::find(data_.begin(), data_.end(), uint8_t{0});
  if (zero == data_.end()) return std::nullopt;
  APP1 app1;
  app1.Key.assign(data_.begin(), zero);
  app1.Value.assign(zero + 1, data_.end());
  return app1;
}

void JPGChunk::SetType(uint8_t type) { mark_ = {0xFF, type}; }

Error JPGChunk::SetData(std::vector<uint8_t> data) {
  if (data.size() > kMaxPayload) {
    return Error::New("segment payload of " + std::to_string(data.size()) +
                      " bytes does not fit its length field");
  }
  if (data.empty()) {
    length_.clear();
  } else {
    length_.resize(2);
    boost::endian::store_big_u16(length_.data(), static_cast<uint16_t>(data.size() + 2));
  }
  data_ = std::move(data);
  return Error();
}

std::shared_ptr<JPGChunk> APP1::chunk() const {
  auto c = std::make_shared<JPGChunk>();
  c->SetType(kMarkerAPP1);
  std::vector<uint8_t> payload;
  payload.reserve(Key.size() + 1 + Value.size());
  payload.insert(payload.end(), Key.begin(), Key.end());
  payload.push_back(0);
  payload.insert(payload.end(), Value.begin(), Value.end());
  // A Key and Value taken from an existing segment always fit; anything larger is cut rather
  // than given a length field that lies.
  if (payload.size() > kMaxPayload) payload.resize(kMaxPayload);
  (void)c->SetData(std::move(payload));
  return c;
}

std::pair<std::shared_ptr<JPGChunk>, Error> ParserJPGChunkFromReader(ReadSeeker& r) {
  const int64_t start = r.Position();
  // Moves back so that the bytes stay in the unparsed rest.
  auto notAChunk = [&]() -> std::pair<std::shared_ptr<JPGChunk>, Error> {
    Error err = r.Seek(start);
    return {nullptr, err ? err : ErrInvalidChunkStart};
  };

  uint8_t mark[2];
  auto [markRead, markErr] = readFull(r, mark);
  if (markRead == 0) return {nullptr, markErr};
  if (markRead < 2 || mark[0] != 0xFF || mark[1] == 0x00 || mark[1] == 0xFF) return notAChunk();

  auto chunk = std::make_shared<JPGChunk>();
  chunk->mark_ = {mark[0], mark[1]};
  if (mark[1] == kMarkerSOI || mark[1] == kMarkerEOI) return {chunk, Error()};

  uint8_t length[2];
  if (auto [n, err] = readFull(r, length); err) return {nullptr, err};
  const size_t fieldValue = boost::endian::load_big_u16(length);
  // A length below 2 cannot count its own field: not a segment we can keep.
  if (fieldValue < 2) return notAChunk();
  const size_t payloadSize = fieldValue - 2;

  std::vector<uint8_t> payload(payloadSize);  // at most 65533 bytes
  if (payloadSize > 0) {
    auto [n, err] = r.Read(payload);
    if (n == 0 && err) return {nullptr, err};
    if (n < payloadSize) {
      platform::log::PrintLine("data short, total " + std::to_string(n) + ", needed " +
                               std::to_string(payloadSize));
      return notAChunk();
    }
  }
  chunk->length_ = {length[0], length[1]};
  chunk->data_ = std::move(payload);
  return {chunk, Error()};
}

std::pair<JPGChunks, Error> ParseJPGChunksFromReader(std::shared_ptr<ReadSeeker> r) {
  JPGChunks chunks;
  if (!r) return {std::move(chunks), Error::New("jpeg: no source to read")};
  Error result;
  for (;;) {
    auto [chunk, err] = ParserJPGChunkFromReader(*r);
    if (err) {
      if (err != ErrInvalidChunkStart) result = err;
      break;
    }
    chunks.Chunks.push_back(std::move(chunk));
  }
  chunks.rest_ = std::make_shared<JPGChunks::Rest>();
  chunks.rest_->r = std::move(r);
  return {std::move(chunks), result};
}

std::pair<JPGChunks, Error> ParseJPGChunks(std::vector<uint8_t> blob) {
  return ParseJPGChunksFromReader(std::make_shared<MemoryReader>(std::move(blob)));
}

std::pair<std::shared_ptr<JPGChunk>, int> JPGChunks::Next(
    const std::function<bool(const JPGChunk&)>& predict) const {
  for (size_t i = 0; i < Chunks.size(); ++i) {
    if (predict(*Chunks[i])) return {Chunks[i], static_cast<int>(i)};
  }
  return {nullptr, -1};
}

std::vector<uint8_t> JPGChunks::Data() const {
  size_t total = 0;
  for (const auto& c : Chunks) total += c->Length();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& c : Chunks) {
    out.insert(out.end(), c->mark_.begin(), c->mark_.end());
    out.insert(out.end(), c->length_.begin(), c->length_.end());
    out.insert(out.end(), c->data_.begin(), c->data_.end());
  }
  return out;
}

std::pair<std::vector<uint8_t>, Error> JPGChunks::Bytes() {
  if (!rest_) rest_ = std::make_shared<Rest>();
  if (!rest_->left) {
    std::vector<uint8_t> left;
    if (rest_->r) {
      size_t used = 0;
      left.resize(512);
      for (;;) {
        if (used == left.size()) left.resize(left.size() * 2);
        auto [n, err] = rest_->r->Read(std::span<uint8_t>(left).subspan(used));
        used += n;
        if (err == ErrEOF || (!err && n == 0)) break;
        if (err) return {{}, err};
      }
      left.resize(used);
    }
    rest_->left = std::move(left);
  }
  std::vector<uint8_t> out = Data();
  out.insert(out.end(), rest_->left->begin(), rest_->left->end());
  return {std::move(out), Error()};
}

void JPGChunks::StripXMP() {
  std::vector<std::shared_ptr<JPGChunk>> kept;
  kept.reserve(Chunks.size());
  for (auto& c : Chunks) {
    const auto& d = c->Data();
    const bool isXMP = c->Type() == kMarkerAPP1 && d.size() >= kXmpPrefix.size() &&
                       std::equal(kXmpPrefix.begin(), kXmpPrefix.end(), d.begin());
    if (!isXMP) kept.push_back(c);
  }
  Chunks = std::move(kept);
}

std::shared_ptr<JPGChunk> JPGChunks::GetExif() const {
  for (const auto& c : Chunks) {
    auto app1 = c->App1();
    if (app1 && app1->Key == "Exif") return c;
  }
  return nullptr;
}

std::pair<std::optional<APP1>, int> JPGChunks::GetFirstApp1() const {
  for (size_t i = 0; i < Chunks.size(); ++i) {
    if (auto app1 = Chunks[i]->App1()) return {std::move(app1), static_cast<int>(i)};
  }
  return {std::nullopt, -1};
}

void JPGChunks::SetFirstApp1(const APP1& app1) {
  auto [first, index] = GetFirstApp1();
  size_t at = index < 1 ? 1 : static_cast<size_t>(index);
  at = std::min(at, Chunks.size());  // an empty list has no SOI to follow
  std::vector<std::shared_ptr<JPGChunk>> next;
  next.reserve(Chunks.size() + 1);
  next.insert(next.end(), Chunks.begin(), Chunks.begin() + static_cast<ptrdiff_t>(at));
  next.push_back(app1.chunk());
  next.insert(next.end(), Chunks.begin() + static_cast<ptrdiff_t>(at), Chunks.end());
  Chunks = std::move(next);
}

void IFD::SetNextIfdOffset(uint32_t value) {
  uint8_t* p = raw.data() + EndPosition;  // parseIFD checked the 4 bytes are there
  if (order == ByteOrder::kBigEndian) {
    boost::endian::store_big_u32(p, value);
  } else {
    boost::endian::store_little_u32(p, value);
  }
}

std::pair<IFD, Error> parseIFD(std::span<uint8_t> ifdBuff, ByteOrder order) {
  IFD ifd;
  if (ifdBuff.size() < 2) return {ifd, ErrTiffOutOfRange};
  ifd.TagCount = read16(ifdBuff, 0, order);
  ifd.EndPosition = static_cast<uint16_t>(2 + 12 * ifd.TagCount);
  if (size_t{ifd.EndPosition} + 4 > ifdBuff.size()) return {ifd, ErrTiffOutOfRange};
  ifd.NextIfdOffset = read32(ifdBuff, ifd.EndPosition, order);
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
  if (read16(tiffBuf, 2, tiff.Order) != 42) return {tiff, ErrNotTiff};
  const uint32_t ifd0Offset = read32(tiffBuf, 4, tiff.Order);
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

// Bytes one value of a TIFF field type takes; 0 for a type this reader does not know.
uint64_t typeSize(uint16_t type) {
  switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
      return 8;
    default:
      return 0;
  }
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
  const uint64_t count = read16(tiffBuf, offset, order);
  const uint64_t tableEnd = offset + 2 + 12 * count + 4;
  uint64_t extent = std::min(tableEnd, size);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = offset + 2 + 12 * i;
    if (entry + 12 > size) break;
    const uint16_t tag = read16(tiffBuf, entry, order);
    const uint16_t type = read16(tiffBuf, entry + 2, order);
    const uint64_t valueSize = typeSize(type) * read32(tiffBuf, entry + 4, order);
    const uint32_t pointer = read32(tiffBuf, entry + 8, order);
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
  const uint32_t ifd0Offset = read32(tiffBuf, 4, order);
  return ifd1Offset > ifd0Offset && directoryExtent(tiffBuf, ifd0Offset, order, 1) <= ifd1Offset;
}

}  // namespace

Error JPGChunks::StripThumbnail() {
  constexpr size_t kExifHeaderSize = 6;  // "Exif", 0x00, 0x00
  for (auto& chunk : Chunks) {
    auto app1 = chunk->App1();
    if (!app1 || app1->Key != "Exif") continue;
    platform::log::PrintLine("get exif " + std::to_string(chunk->Length()));

    std::vector<uint8_t>& payload = chunk->data_;
    std::span<uint8_t> tiffBuf;
    if (payload.size() > kExifHeaderSize) {
      tiffBuf = std::span<uint8_t>(payload).subspan(kExifHeaderSize);
    }
    auto [tiff, err] = parseTiff(tiffBuf);
    if (err) return err;
    // Ends the whole walk, not just this segment: a later EXIF segment stays byte for byte what
    // the encoder wrote, which DoCjpeg's results have always been.
    if (tiff.Ifds.size() < 2) return Error();

    IFD& ifd0 = tiff.Ifds[0];
    const uint32_t ifd1Offset = ifd0.NextIfdOffset;
    if (!thumbnailIsStoredLast(tiffBuf, tiff.Order, ifd1Offset)) return ErrThumbnailNotLast;
    ifd0.SetNextIfdOffset(0);
    payload.resize(kExifHeaderSize + ifd1Offset);  // IFD1 and all after it go
    (void)chunk->SetData(std::move(payload));      // only shorter: always fits
    platform::log::PrintLine("get exif after " + std::to_string(chunk->Length()));
  }
  return Error();
}

}  // namespace img
