// Sniffs the format and hands the source to its decoder. Also here: how every reader of the
// unit opens a file (openRegularFile).
#include "app/img/img_decode.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/img/decode_source.h"
#include "app/img/gif_decode.h"
#include "app/img/jpeg_decode.h"
#include "app/img/png_decode.h"

namespace img {
namespace {

const char* fileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISDIR(mode)) return "directory";
  return "special file";
}

Error notRegularFile(const std::string& path, mode_t mode) {
  return Error::New("open " + path + ": not a regular file (" + fileKind(mode) + ")");
}

struct Decoded {
  Image image;
  DecodeConfig config;
  ImageFormat format = ImageFormat::kUnknown;
  Error err;
};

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
  return decode(src, headerOnly, INT64_MAX);
}

}  // namespace

std::pair<platform::UniqueFile, Error> openRegularFile(const std::string& path) {
  // Looked at before opening too: opening a device may act on it (a tape rewinds, a watchdog
  // starts), and a socket cannot be opened at all, which would hide what it is.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return {nullptr, notRegularFile(path, st.st_mode)};
  }
  // Without O_NONBLOCK a FIFO put there since the look would hold open() until a writer came.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {nullptr, Error::FromErrno(errno, "open", path)};
  if (::fstat(fd.Get(), &st) != 0) return {nullptr, Error::FromErrno(errno, "fstat", path)};
  if (!S_ISREG(st.st_mode)) return {nullptr, notRegularFile(path, st.st_mode)};
  // Reads of a regular file behave alike either way; the readers expect blocking semantics.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return {nullptr, Error::FromErrno(errno, "fcntl", path)};
  }
  platform::UniqueFile file(::fdopen(fd.Get(), "rb"));
  if (!file) return {nullptr, Error::FromErrno(errno, "fdopen", path)};
  fd.Release();  // the stream owns it now
  return {std::move(file), Error()};
}

DecodeConfigResult readDecodeConfig(const std::string& path) {
  Decoded d = decodeFile(path, /*headerOnly=*/true);
  return {d.config, d.format, d.err};
}

DecodeConfigResult readDecodeConfig(std::FILE* file) {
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
