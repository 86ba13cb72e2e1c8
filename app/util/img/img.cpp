#include "app/util/img/img.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <istream>
#include <streambuf>

#include "app/util/epeg/epeg_binding.h"
#include "app/util/exif/exif.h"
#include "app/util/file.h"
#include "app/util/img/img_internal.h"
#include "app/util/img/png_encode.h"
#include "app/util/img/png_rows.h"
#include "platform/fd.h"
#include "platform/log.h"

namespace img {

const Error& ErrNoThumbnail = Error::Constant("image should not produce thumbnail");
const Error& ErrUnknownFormat = Error::Constant("image: unknown format");
const Error& ErrImageTooLarge = Error::Constant("image: too large to decode");

int ChannelCount(ColorType type) {
  switch (type) {
    case ColorType::kGray:
    case ColorType::kPaletted:
      return 1;
    case ColorType::kGrayAlpha:
      return 2;
    case ColorType::kRGB:
      return 3;
    case ColorType::kRGBA:
      return 4;
  }
  return 4;
}

Image::Image(int width, int height, ColorType type, int depth)
    : width_(width),
      height_(height),
      type_(type),
      depth_(depth == 16 && type != ColorType::kPaletted ? 16 : 8) {
  // A size past any real image (or one whose byte count would overflow) stays Empty().
  constexpr uint64_t kMaxBytes = uint64_t{1} << 40;
  if (width <= 0 || height <= 0 ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxBytes / BytesPerPixel()) {
    width_ = height_ = 0;
    return;
  }
  // Left uninitialised: every decoder writes all rows, and a header that lies about the size of
  // a truncated file then costs address space only.
  pixels_.reset(new (std::nothrow) uint8_t[ByteSize()]);
}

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

// An open file read through its stdio buffer, for readers that take a stream.
class FileReadBuffer : public std::streambuf {
 public:
  explicit FileReadBuffer(std::FILE* file) : file_(file) {}

 protected:
  int_type underflow() override {
    const size_t got = std::fread(buffer_, 1, sizeof buffer_, file_);
    if (got == 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  std::FILE* file_;
  char buffer_[8192];
};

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

std::pair<std::string, Error> DetectFileFormat(const std::string& path) {
  auto [file, err] = openRegularFile(path);
  if (err) {
    // Exact text, marks included: log lines are part of what the service shows its operators.
    platform::log::Warn("!!!DetectFileFormat " + err.Text());
    return {"", err};
  }
  uint8_t head[4];
  const size_t got = std::fread(head, 1, sizeof head, file.get());  // an error counts as the end
  return {DetectBytesFormat({head, got}), Error()};
}

std::string DetectBytesFormat(std::span<const uint8_t> chunk) {
  if (chunk.size() < 4) return "";
  if (chunk[0] == 0x89 && chunk[1] == 'P' && chunk[2] == 'N' && chunk[3] == 'G') return "png";
  if (chunk[0] == 0xFF && chunk[1] == 0xD8) return "jpg";
  if (chunk[0] == 'G' && chunk[1] == 'I' && chunk[2] == 'F' && chunk[3] == '8') return "gif";
  if (chunk[0] == 'B' && chunk[1] == 'M') return "bmp";
  return "";
}

Dimensions GetDimensions(const std::string& input) {
  auto [image, err] = openImage(input);
  if (err) return {0, 0, err};
  return {image.Width(), image.Height(), Error()};
}

std::pair<Image, Error> ResizePNG(const std::string& input, const std::string& output, int w,
                                  int h) {
  auto [decoded, err] = openImage(input);
  if (err) return {Image(), err};
  auto [resized, resizeErr] = resizeImage(decoded, w, h);
  if (resizeErr) return {Image(), resizeErr};
  if (output.empty()) return {std::move(resized), Error()};
  auto [bytes, encodeErr] = PNGImageToBytes(resized);
  if (encodeErr) return {std::move(resized), encodeErr};
  Error writeErr = util::WriteFile(output, bytes);
  return {std::move(resized), writeErr};
}

Size fitThumbnailBox(int w, int h) {
  int64_t width = w;
  int64_t height = h;
  if (width > kThumbnailBox) {
    height = std::max<int64_t>(height * kThumbnailBox / width, 1);
    width = kThumbnailBox;
  }
  if (height > kThumbnailBox) {
    width = std::max<int64_t>(width * kThumbnailBox / height, 1);
    height = kThumbnailBox;
  }
  return {static_cast<int>(width), static_cast<int>(height)};
}

int64_t thumbnailPixelLimit(const std::string& format, const DecodeConfig& config) {
  // A multi-scan JPEG that must be buffered whole is held to the smaller limit by the scaled
  // decode itself (thumbnailByEpeg): only the decode knows which road it takes.
  // Resampling weights follow the longer side whatever the path: a sliver a pixel high and
  // millions wide is no photo, and would cost gigabytes of them.
  if (std::max(config.width, config.height) > kMaxStreamedSide) return 0;
  if (format == "jpg") return kMaxPicturePixels;
  const bool streamed = format == "png" && !config.interlaced;
  return streamed ? kMaxPicturePixels : kThumbnailPixelLimit;
}

std::pair<Image, Error> MakeThumbnail(const std::string& path) {
  auto [file, err] = openRegularFile(path);
  if (err) return {Image(), err};
  return makeThumbnail(file.get());
}

std::pair<Image, Error> makeThumbnail(std::FILE* file) {
  DecodeConfigResult header = readDecodeConfig(file);
  if (header.err) return {Image(), header.err};
  if (int64_t{header.config.width} * header.config.height >
      thumbnailPixelLimit(header.format, header.config)) {
    return {Image(), ErrNoThumbnail};
  }
  if (header.format != "jpg") return thumbnailByResize(file);
  auto exifResult = thumbnailByExif(file);
  if (!exifResult.second) return exifResult;
  return thumbnailByEpeg(file);
}

std::pair<std::vector<uint8_t>, Error> GetThumbnail(std::istream& r) {
  auto [decoded, err] = exif::Decode(r);
  if (err) return {{}, err};
  if (!decoded) return {{}, Error::New("exif: no data")};
  auto [bytes, thumbErr] = decoded->JpegThumbnail();
  if (thumbErr) return {{}, thumbErr};
  return {std::vector<uint8_t>(bytes.begin(), bytes.end()), Error()};
}

std::pair<Image, Error> ThumbnailByExif(const std::string& path) {
  auto [file, err] = openRegularFile(path);
  if (err) return {Image(), err};
  return thumbnailByExif(file.get());
}

std::pair<Image, Error> thumbnailByExif(std::FILE* file) {
  std::rewind(file);
  FileReadBuffer buffer(file);
  std::istream in(&buffer);
  auto [preview, err] = GetThumbnail(in);
  if (err) return {Image(), err};
  // A preview is small by nature; one declaring a huge size is refused like a huge image.
  return decodeImageBytes(preview, kThumbnailPixelLimit);
}

std::pair<Image, Error> ThumbnailByEpeg(const std::string& path) {
  auto [file, err] = openRegularFile(path);
  if (err) return {Image(), err};
  return thumbnailByEpeg(file.get());
}

std::pair<Image, Error> thumbnailByEpeg(std::FILE* file) {
  auto [jpeg, err] = epeg::Thumbnail(file, kThumbnailBox, kThumbnailQuality, epeg::ScaleTypeFitMax,
                                     kThumbnailPixelLimit);
  if (err == epeg::ErrTooLargeToBuffer) return {Image(), ErrNoThumbnail};
  if (err) return {Image(), err};
  return decodeImageBytes(jpeg);
}

std::pair<Image, Error> ThumbnailByResize(const std::string& path) {
  auto [file, err] = openRegularFile(path);
  if (err) return {Image(), err};
  return thumbnailByResize(file.get());
}

std::pair<Image, Error> thumbnailByResize(std::FILE* file) {
  // Large PNGs are resampled as their rows come, never whole in memory.
  if (StreamedThumbnail streamed = streamPngThumbnail(file); streamed.handled) {
    if (streamed.decodeFailed) platform::log::PrintLine("decode failed");
    return {std::move(streamed.image), streamed.err};
  }
  auto [decoded, err] = decodeImageFile(file);
  if (err) {
    platform::log::PrintLine("decode failed");
    return {Image(), err};
  }
  if (decoded.Width() <= kThumbnailBox && decoded.Height() <= kThumbnailBox) {
    return {std::move(decoded), Error()};
  }
  Size fit = fitThumbnailBox(decoded.Width(), decoded.Height());
  return resizeImage(decoded, fit.width, fit.height);
}

}  // namespace img
