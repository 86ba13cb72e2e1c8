/*
 * Decode picks one of three paths from the first four bytes: a TIFF byte-order mark is kept and
 * the rest of the stream appended to it; "Exif" must complete the six-byte intro before the rest
 * is taken; anything else is scanned as a JPEG for its first non-empty APP1, whose payload loses
 * the intro. tiff::Decode parses the bytes, IFD0 and IFD1 fill one name-to-tag map, and the Exif,
 * GPS and Interoperability pointers found in that map are followed in turn into the same map. Raw
 * and JpegThumbnail return spans of the shared buffer held in raw_.
 */
#include "app/exif/exif.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/text.h"

namespace exif {
namespace {

const Error& errStreamRead = Error::Constant("exif: stream read failed");
const Error& errRawHeaderRead = Error::Constant("exif: unexpected raw exif header read error");
const Error& errIntroMarker = Error::Constant("exif: failed to find exif intro marker");

// Stripped before tiff::Decode in both the raw-block and the JPEG path, so Raw begins at the
// byte-order mark in all three containers.
constexpr uint8_t kExifIntro[6] = {'E', 'x', 'i', 'f', 0, 0};

// Reads exactly out.size() bytes straight from the stream, nothing more.
std::pair<size_t, Error> readExact(std::istream& in, std::span<uint8_t> out) {
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
  size_t got = size_t(in.gcount());
  if (got == out.size()) return {got, Error()};
  if (in.bad()) return {got, errStreamRead};
  // Nothing read is the end-of-data error, some bytes the unexpected one: "MM\0" alone gives got 3
  // and unexpected EOF.
  return {got, got == 0 ? tiff::ErrEOF : tiff::ErrUnexpectedEOF};
}

// The rest of the stream after prefix.
std::pair<std::shared_ptr<const std::vector<uint8_t>>, Error> readRest(
    std::istream& in, std::span<const uint8_t> prefix) {
  // For a bare TIFF stream the prefix is its header, so offset 0 in the data is the byte-order
  // mark that tag offsets count from.
  auto data = std::make_shared<std::vector<uint8_t>>(prefix.begin(), prefix.end());
  char buf[64 * 1024];
  // Stops after the first short read at the end of the stream, whose bytes are still appended
  // because gcount counts them.
  while (in) {
    in.read(buf, sizeof buf);
    data->insert(data->end(), buf, buf + in.gcount());
  }
  if (in.bad()) return {nullptr, tiff::ErrCouldNotReadData};
  return {std::move(data), Error()};
}

// A read buffer of 4096 bytes over the stream, primed with the bytes already taken from it.
class bufferedReader {
 public:
  // Decode primes this with its four header bytes, so markers among them are scanned before
  // anything more is read from the stream.
  bufferedReader(std::istream& in, std::span<const uint8_t> primed) : in_(in) {
    std::memcpy(buf_, primed.data(), primed.size());
    end_ = primed.size();
  }

  Error readByte(uint8_t& b) {
    if (Error err = fill()) return err;
    b = buf_[start_++];
    return Error();
  }

  // Consumes bytes up to and including the next one equal to want.
  Error skipPast(uint8_t want) {
    for (;;) {
      if (Error err = fill()) return err;
      // Searches only the unread bytes; when the value is absent all of them are dropped and the
      // next fill reads a new block, until a match or the end of data.
      const uint8_t* found =
          static_cast<const uint8_t*>(std::memchr(buf_ + start_, want, end_ - start_));
      if (found != nullptr) {
        start_ = size_t(found - buf_) + 1;
        return Error();
      }
      start_ = end_;
    }
  }

  // Fills out completely: the end-of-data error when nothing was left, the unexpected one when
  // only part of it was.
  Error readFull(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
      if (Error err = fill()) {
        // Running out after a partial copy means a cut field: FF E1 01 followed by the end of the
        // stream gives unexpected EOF, while nothing copied passes ErrEOF through.
        return err == tiff::ErrEOF && done > 0 ? tiff::ErrUnexpectedEOF : err;
      }
      // A field straddling the buffer edge is copied in two pieces across a refill.
      size_t n = std::min(out.size() - done, end_ - start_);
      std::memcpy(out.data() + done, buf_ + start_, n);
      start_ += n;
      done += n;
    }
    return Error();
  }

 private:
  Error fill() {
    if (start_ < end_) return Error();
    in_.read(reinterpret_cast<char*>(buf_), sizeof buf_);
    start_ = 0;
    end_ = size_t(in_.gcount());
    if (end_ > 0) return Error();
    return in_.bad() ? errStreamRead : tiff::ErrEOF;
  }

  std::istream& in_;
  // Reading in whole blocks lets Decode consume up to one block past the APP1 segment it returns.
  uint8_t buf_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
};

// The payload of the first APP1 segment with a length field other than 2. The scan goes byte by
// byte and does not follow segment lengths, so it also looks into other segments.
std::pair<std::vector<uint8_t>, Error> findApp1(bufferedReader& r) {
  for (;;) {
    uint8_t marker = 0;
    // The byte after any FF is taken as the marker code, so in FF FF E1 the second FF becomes the
    // code and the E1 is passed over.
    if (Error err = r.skipPast(0xFF)) return {{}, err};
    if (Error err = r.readByte(marker)) return {{}, err};
    if (marker != 0xE1) continue;
    uint8_t lengthBytes[2];
    if (Error err = r.readFull(lengthBytes)) return {{}, err};
    // Big-endian and counting its own two bytes: 00 10 means a 14-byte payload.
    size_t length = size_t(lengthBytes[0]) << 8 | lengthBytes[1];
    if (length == 2) continue;
    // Lengths 0 and 1 give an empty payload, which Decode then rejects as shorter than the intro.
    std::vector<uint8_t> payload(length < 2 ? 0 : length - 2);  // at most 64 KiB
    if (Error err = r.readFull(payload)) return {{}, err};
    // The first non-empty APP1 ends the search whatever it holds, so an XMP segment ahead of the
    // EXIF one makes Decode fail.
    return {std::move(payload), Error()};
  }
}

void loadDir(const tiff::Dir& dir, FieldTable table, std::map<FieldName, Tag>& fields) {
  for (const Tag& tag : dir.Tags) {
    if (auto name = LookupField(table, tag.Id)) fields.insert_or_assign(*name, tag);
  }
}

}  // namespace

std::span<const uint8_t> Exif::Raw() const {
  if (!raw_) return {};
  return {raw_->data(), raw_->size()};
}

std::pair<Tag, Error> Exif::Get(const FieldName& name) const {
  auto it = main_.find(name);
  if (it == main_.end()) {
    return {Tag(), Error::New("exif: tag " + platform::Quote(name) + " is not present")};
  }
  return {it->second, Error()};
}

std::pair<std::span<const uint8_t>, Error> Exif::JpegThumbnail() const {
  auto [startTag, err] = Get(kThumbJPEGInterchangeFormat);
  if (err) return {{}, err};
  // Only value 0 is used; a tag of non-integer type fails here with the conversion error.
  auto [start, startErr] = startTag.Int64(0);
  if (startErr) return {{}, startErr};
  auto [lengthTag, lengthTagErr] = Get(kThumbJPEGInterchangeFormatLength);
  if (lengthTagErr) return {{}, lengthTagErr};
  auto [length, lengthErr] = lengthTag.Int64(0);
  if (lengthErr) return {{}, lengthErr};

  std::span<const uint8_t> raw = Raw();
  // Comparing start with the size first keeps raw.size() - start from wrapping and never forms
  // start + length: offset 0xFFFFFFF0 with length 0x20 fails the first test. A start equal to the
  // size with length 0 gives an empty span.
  if (start < 0 || length < 0 || uint64_t(start) > raw.size() ||
      uint64_t(length) > raw.size() - uint64_t(start)) {
    return {{},
            Error::New("exif: thumbnail at offset " + std::to_string(start) + " with length " +
                       std::to_string(length) + " lies outside the " + std::to_string(raw.size()) +
                       " bytes of EXIF data")};
  }
  return {raw.subspan(size_t(start), size_t(length)), Error()};
}

std::pair<std::optional<Exif>, Error> Decode(std::istream& in) {
  uint8_t header[4];
  auto [got, headerErr] = readExact(in, header);
  if (headerErr) {
    return {std::nullopt, Error::New("exif: error reading 4 byte header, got " +
                                     std::to_string(got) + ", " + headerErr.Text())};
  }

  std::shared_ptr<const std::vector<uint8_t>> data;
  const bool isTiff =
      std::memcmp(header, "II\x2A\x00", 4) == 0 || std::memcmp(header, "MM\x00\x2A", 4) == 0;
  if (isTiff) {
    auto [rest, err] = readRest(in, header);
    if (err) return {std::nullopt, Error::New("exif: decode failed (" + err.Text() + ") ")};
    data = std::move(rest);
  } else if (std::memcmp(header, "Exif", 4) == 0) {
    uint8_t intro[6];
    std::memcpy(intro, header, 4);
    // Whether none or one of the last two intro bytes arrives, the same error is returned.
    if (readExact(in, std::span<uint8_t>(intro + 4, 2)).second) {
      return {std::nullopt, errRawHeaderRead};
    }
    if (std::memcmp(intro, kExifIntro, sizeof intro) != 0) {
      const auto text = [](const uint8_t* bytes) {
        return platform::Quote(std::string_view(reinterpret_cast<const char*>(bytes), 6));
      };
      return {std::nullopt, Error::New("exif: unexpected raw exif header; got " + text(intro) +
                                       ", want " + text(kExifIntro))};
    }
    auto [rest, err] = readRest(in, {});
    if (err) return {std::nullopt, Error::New("exif: decode failed (" + err.Text() + ") ")};
    data = std::move(rest);
  } else {
    bufferedReader reader(in, header);
    auto [payload, err] = findApp1(reader);
    // Passed on unwrapped, so a JPEG with no APP1 yields tiff::ErrEOF itself.
    if (err) return {std::nullopt, err};
    if (payload.size() < sizeof kExifIntro ||
        std::memcmp(payload.data(), kExifIntro, sizeof kExifIntro) != 0) {
      return {std::nullopt, errIntroMarker};
    }
    data = std::make_shared<const std::vector<uint8_t>>(payload.begin() + sizeof kExifIntro,
                                                        payload.end());
  }

  auto [parsed, tiffErr] = tiff::Decode(data);
  if (tiffErr) {
    return {std::nullopt, Error::New("exif: decode failed (" + tiffErr.Text() + ") ")};
  }

  Exif x;
  x.Tiff = std::move(parsed);
  x.raw_ = std::move(data);
  // Returned with the error so that Raw stays reachable.
  if (x.Tiff.Dirs.empty()) {
    return {std::move(x), Error::New("exif: parser 0 failed (Invalid exif data)")};
  }
  loadDir(x.Tiff.Dirs[0], FieldTable::kMain, x.main_);
  if (x.Tiff.Dirs.size() > 1) loadDir(x.Tiff.Dirs[1], FieldTable::kThumbnail, x.main_);

  // Exif first: the Interoperability pointer normally sits in the Exif directory.
  struct Stage {
    const FieldName& pointer;
    FieldTable table;
    const char* prefix;
  };
  const Stage stages[] = {
      {kExifIFDPointer, FieldTable::kMain, "loading EXIF sub-IFD"},
      {kGPSInfoIFDPointer, FieldTable::kGps, "loading GPS sub-IFD"},
      {kInteroperabilityIFDPointer, FieldTable::kInterop, "loading Interoperability sub-IFD"},
  };
  std::string failures;
  for (const Stage& stage : stages) {
    // Searched after earlier stages have loaded their tags, so an Interoperability pointer loaded
    // from the Exif directory is found in the last stage.
    auto it = x.main_.find(stage.pointer);
    // A missing pointer, one not stored as an integer, or one that fails to convert is skipped
    // without a message.
    if (it == x.main_.end() || it->second.Fmt != tiff::Format::kInt) continue;
    auto [offset, err] = it->second.Int64(0);
    if (err) continue;
    std::string message;
    if (offset < 0) {
      message = "exif: seek to sub-IFD " + stage.pointer + " failed: negative position";
    } else {
      tiff::Reader reader(x.raw_, uint64_t(offset));
      tiff::DirResult dir = tiff::DecodeDir(reader, x.Tiff.Order);
      if (dir.err) {
        message = "exif: sub-IFD " + stage.pointer + " decode failed: " + dir.err.Text();
      } else {
        loadDir(dir.dir, stage.table, x.main_);
      }
    }
    if (!message.empty()) {
      // Each message ends in a newline and messages are joined by one more, so two failures are
      // separated by an empty line.
      if (!failures.empty()) failures += "\n";
      failures += std::string(stage.prefix) + ": " + message + "\n";
    }
  }
  if (!failures.empty()) return {std::move(x), Error::New(std::move(failures))};
  return {std::move(x), Error()};
}

}  // namespace exif
