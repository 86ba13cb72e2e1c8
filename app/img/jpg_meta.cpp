/*
 * Splits a JPEG stream into marker segments read from a ReadSeeker, up to the first bytes that do
 * not form one. The reader is kept so the unparsed remainder can be appended when the stream is
 * put back together. Each JPGChunk stores its marker, raw length field and payload separately, so
 * concatenating them reproduces the input. StripXMP and SetFirstApp1 build a new shared_ptr list,
 * while StripThumbnail rewrites payloads in place through SetData, which recomputes the big-endian
 * length field. The remainder is read lazily on the first Bytes() call and cached in the shared
 * Rest, so the source must still be readable then.
 */
#include "app/img/jpg_meta.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <boost/endian/conversion.hpp>

#include "platform/log.h"

namespace img {

const Error& ErrInvalidChunkStart = Error::Constant("invalid chunk start");

namespace {

constexpr uint8_t kMarkerSOI = 0xD8;
constexpr uint8_t kMarkerEOI = 0xD9;
constexpr uint8_t kMarkerAPP1 = 0xE1;
// The 16-bit length field counts its own two bytes, so 65535 - 2 = 65533 payload bytes is the
// largest segment.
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
      // Data that ends part way through the buffer becomes ErrUnexpectedEOF, which callers can
      // tell apart from a clean end at a boundary.
      return {got, err == ErrEOF ? ErrUnexpectedEOF : err};
    }
    // A zero-byte read without an error would otherwise spin forever, because got would never
    // change; it is treated as the end of the data.
    if (n == 0) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
  }
  return {got, Error()};
}

}  // namespace

uint8_t JPGChunk::Type() const { return mark_.size() < 2 ? 0 : mark_[1]; }

uint32_t JPGChunk::Length() const {
  // The 2 counts the marker. SOI and EOI have empty length_ and data_ and give 2; a 30-byte
  // payload with its length field gives 2 + 30 + 2 = 34.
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
  static const char kHexDigits[] = "0123456789ABCDEF";
  std::string out = "<";
  for (uint8_t b : mark_) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  out += ' ';
  out += std::to_string(Length());
  out += " [";
  // At most 20 payload bytes are printed, in decimal and separated by spaces.
  for (size_t i = 0; i < data_.size() && i < 20; ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(data_[i]);
  }
  out += "]>";
  return out;
}

std::optional<APP1> JPGChunk::App1() const {
  if (!isApp1()) return std::nullopt;
  // Key ends at the first zero byte and Value may contain more zeros. For example, "Exif\0\0MM..."
  // gives Key "Exif" and a Value that begins with 0x00.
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
  // An empty payload drops the length field, as SOI and EOI have none. Otherwise, for example, a
  // 100-byte payload stores 102 big-endian as 0x00 0x66.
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
  // Remembered so that notAChunk can rewind here, which leaves those bytes as part of the
  // remainder that Bytes() appends.
  const int64_t start = r.Position();
  // Moves back so that the bytes stay in the unparsed rest.
  auto notAChunk = [&]() -> std::pair<std::shared_ptr<JPGChunk>, Error> {
    Error err = r.Seek(start);
    return {nullptr, err ? err : ErrInvalidChunkStart};
  };

  uint8_t mark[2];
  auto [markRead, markErr] = readFull(r, mark);
  // Zero bytes read means the data ended, or a read failed, before any segment. That error is
  // returned unchanged and the reader is not rewound.
  if (markRead == 0) return {nullptr, markErr};
  // By the JPEG standard, 0xFF00 is a stuffed zero and 0xFFFF is fill, so neither starts a
  // segment. Entropy-coded bytes that do not begin with 0xFF also end the parse here.
  if (markRead < 2 || mark[0] != 0xFF || mark[1] == 0x00 || mark[1] == 0xFF) return notAChunk();

  auto chunk = std::make_shared<JPGChunk>();
  chunk->mark_ = {mark[0], mark[1]};
  // SOI and EOI carry no length field, so the chunk is complete with its marker alone.
  if (mark[1] == kMarkerSOI || mark[1] == kMarkerEOI) return {chunk, Error()};

  uint8_t length[2];
  // A missing or short length field is returned as a real error, not as ErrInvalidChunkStart.
  // ParseJPGChunksFromReader therefore reports it instead of treating it as the header's end.
  if (auto [n, err] = readFull(r, length); err) return {nullptr, err};
  const size_t fieldValue = boost::endian::load_big_u16(length);
  // A length below 2 cannot count its own field: not a segment we can keep.
  if (fieldValue < 2) return notAChunk();
  // For example, a field of 0x0010 = 16 gives a payload of 14 bytes.
  const size_t payloadSize = fieldValue - 2;

  std::vector<uint8_t> payload(payloadSize);  // at most 65533 bytes
  if (payloadSize > 0) {
    auto [n, err] = r.Read(payload);
    if (n == 0 && err) return {nullptr, err};
    // An incomplete payload rewinds to start, so the partial segment is left in the unparsed
    // remainder.
    if (n < payloadSize) {
      platform::log::PrintLine("data short, total " + std::to_string(n) + ", needed " +
                               std::to_string(payloadSize));
      return notAChunk();
    }
  }
  // The length field is kept exactly as read rather than recomputed, so Bytes() reproduces the
  // input byte for byte.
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
      // Only ErrInvalidChunkStart is swallowed. A stream made entirely of segments ends with
      // ErrEOF, and that error is returned alongside the chunks.
      if (err != ErrInvalidChunkStart) result = err;
      break;
    }
    chunks.Chunks.push_back(std::move(chunk));
  }
  // Rest is created even after an error, so Bytes() can still read whatever follows the reader's
  // position.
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
  // Summing Length() first lets the output be allocated once.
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
  // A default-made JPGChunks has no Rest; it gets an empty one, so Bytes() returns just the
  // chunks.
  if (!rest_) rest_ = std::make_shared<Rest>();
  if (!rest_->left) {
    std::vector<uint8_t> left;
    if (rest_->r) {
      size_t used = 0;
      // The buffer starts at 512 bytes and doubles whenever it fills. For example, a 1500-byte
      // remainder grows it 512 -> 1024 -> 2048, and it is then trimmed to 1500.
      left.resize(512);
      for (;;) {
        if (used == left.size()) left.resize(left.size() * 2);
        auto [n, err] = rest_->r->Read(std::span<uint8_t>(left).subspan(used));
        used += n;
        // Bytes returned by the call that reports EOF have already been counted in used before
        // this check.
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
    // Only the namespace prefix is matched, so an APP1 payload starting "Exif\0" is kept.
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
  // Index 0 (APP1 is the first chunk) and -1 (no APP1) both become 1, so the new segment follows
  // the first chunk. For [SOI, APP0, APP1, DQT] the index is 2, and the insert goes just before
  // the existing APP1.
  size_t at = index < 1 ? 1 : static_cast<size_t>(index);
  at = std::min(at, Chunks.size());  // an empty list has no SOI to follow
  std::vector<std::shared_ptr<JPGChunk>> next;
  next.reserve(Chunks.size() + 1);
  next.insert(next.end(), Chunks.begin(), Chunks.begin() + static_cast<ptrdiff_t>(at));
  next.push_back(app1.chunk());
  next.insert(next.end(), Chunks.begin() + static_cast<ptrdiff_t>(at), Chunks.end());
  Chunks = std::move(next);
}

Error JPGChunks::StripThumbnail() {
  constexpr size_t kExifHeaderSize = 6;  // "Exif", 0x00, 0x00
  for (auto& chunk : Chunks) {
    auto app1 = chunk->App1();
    if (!app1 || app1->Key != "Exif") continue;
    platform::log::PrintLine("get exif " + std::to_string(chunk->Length()));

    // Edited by reference, so the shorter payload is seen by every JPGChunks copy that shares this
    // chunk record.
    std::vector<uint8_t>& payload = chunk->data_;
    std::span<uint8_t> tiffData;
    // A payload of 6 bytes or fewer is passed to UnlinkExifThumbnail as an empty span.
    if (payload.size() > kExifHeaderSize) {
      tiffData = std::span<uint8_t>(payload).subspan(kExifHeaderSize);
    }
    auto [ifd1Offset, err] = UnlinkExifThumbnail(tiffData);
    if (err) return err;
    // Ends the whole walk, not just this segment: a later EXIF segment stays byte for byte what
    // the encoder wrote, which DoCjpeg's results have always been.
    if (!ifd1Offset) return Error();
    // ifd1Offset is counted from the start of the TIFF data, so the 6-byte EXIF header is added
    // back. For example, an offset of 800 keeps 806 payload bytes.
    payload.resize(kExifHeaderSize + *ifd1Offset);  // IFD1 and all after it go
    (void)chunk->SetData(std::move(payload));       // only shorter: always fits
    platform::log::PrintLine("get exif after " + std::to_string(chunk->Length()));
  }
  return Error();
}

}  // namespace img
