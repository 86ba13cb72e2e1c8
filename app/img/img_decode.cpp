// Sniffs the format and hands the source to its decoder. Also here: how every reader of the
// unit opens a file (openRegularFile).
#include "app/img/img_decode.h"

#include <cerrno>

#include "app/img/decode_source.h"
#include "app/img/gif_decode.h"
#include "app/img/jpeg_decode.h"
#include "app/img/png_decode.h"
#include "platform/regular_file.h"

namespace img {
namespace {

// The outcome of one decode pass. format is set back to kUnknown whenever err is set, so a caller
// may test either field to learn whether the decode failed.
struct Decoded {
  Image image;
  DecodeConfig config;
  ImageFormat format = ImageFormat::kUnknown;
  Error err;
};

// Sniffs the leading bytes of src and runs the matching decoder, which fills config from the
// header and also decodes the pixels unless headerOnly is set; maxPixels goes through unchanged
// for the decoder to check. BMP, WebP and AVIF are told apart by the sniffer but have no decoder
// here, so they get the same ErrUnknownFormat as content nothing recognises.
Decoded decode(Source& src, bool headerOnly, int64_t maxPixels) {
  Decoded d;
  std::pair<Image, Error> result;
  d.format = SniffSource(src);
  switch (d.format) {
    case ImageFormat::kPng:
      result = DecodePng(src, headerOnly, maxPixels, &d.config);
      break;
    case ImageFormat::kJpeg:
      result = DecodeJpeg(src, headerOnly, maxPixels, &d.config);
      break;
    case ImageFormat::kGif:
      result = DecodeGif(src, headerOnly, maxPixels, &d.config);
      break;
    case ImageFormat::kBmp:
    case ImageFormat::kWebp:
    case ImageFormat::kAvif:
    case ImageFormat::kUnknown:
      d.format = ImageFormat::kUnknown;
      d.err = ErrUnknownFormat;
      return d;
  }
  d.image = std::move(result.first);
  d.err = result.second;
  // A decoder can fail after the sniff has named its format; resetting it keeps a known format
  // from ever being paired with an error.
  if (d.err) d.format = ImageFormat::kUnknown;
  return d;
}

Decoded decodeFile(const std::string& path, bool headerOnly) {
  auto [file, err] = openRegularFile(path);
  if (err) {
    Decoded d;
    d.err = err;
    return d;
  }
  Source src(file.get());
  // Decodes from files carry no pixel cap (INT64_MAX); only decodeImageBytes passes one on.
  return decode(src, headerOnly, INT64_MAX);
}

}  // namespace

std::pair<platform::UniqueFile, Error> openRegularFile(const std::string& path) {
  platform::RegularFile opened = platform::OpenRegularFile(path);
  if (opened.err) return {nullptr, opened.err};
  // fdopen takes over the descriptor only when it succeeds; on failure opened.fd still owns it, so
  // it is closed with opened and does not leak.
  platform::UniqueFile file(::fdopen(opened.fd.Get(), "rb"));
  if (!file) return {nullptr, Error::FromErrno(errno, "fdopen", path)};
  // Released only after fdopen succeeded: the FILE now closes the descriptor, and keeping
  // ownership in opened.fd as well would close it a second time.
  opened.fd.Release();  // the stream owns it now
  return {std::move(file), Error()};
}

DecodeConfigResult readDecodeConfig(const std::string& path) {
  Decoded d = decodeFile(path, /*headerOnly=*/true);
  return {d.config, d.format, d.err};
}

DecodeConfigResult readDecodeConfig(std::FILE* file) {
  // Rewound so that a file which an earlier call has already read is parsed again from its first
  // byte.
  std::rewind(file);
  Source src(file);
  Decoded d = decode(src, /*headerOnly=*/true, INT64_MAX);
  return {d.config, d.format, d.err};
}

std::pair<Image, Error> openImage(const std::string& input) {
  Decoded d = decodeFile(input, /*headerOnly=*/false);
  return {std::move(d.image), d.err};
}

std::pair<Image, Error> decodeImageFile(std::FILE* file) {
  std::rewind(file);
  Source src(file);
  Decoded d = decode(src, /*headerOnly=*/false, INT64_MAX);
  return {std::move(d.image), d.err};
}

std::pair<Image, Error> decodeImageBytes(std::span<const uint8_t> bytes, int64_t maxPixels) {
  Source src(bytes);
  Decoded d = decode(src, /*headerOnly=*/false, maxPixels);
  return {std::move(d.image), d.err};
}

}  // namespace img
