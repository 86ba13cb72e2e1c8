#include "app/util/img/img.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "app/util/epeg/epeg.h"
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

std::pair<std::vector<uint8_t>, Error> readUpTo(int fd, size_t n) {
  std::vector<uint8_t> buf(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // a read error counts as the end of the file
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return {buf, Error()};
}

}  // namespace

std::pair<std::string, Error> DetectFileFormat(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    Error err = Error::FromErrno(errno, "open", path);
    // Exact text, marks included: log lines are part of what the service shows its operators.
    platform::log::Warn("!!!DetectFileFormat " + err.Text());
    return {"", err};
  }
  auto [head, ignored] = readUpTo(fd.Get(), 4);
  (void)ignored;
  return {DetectBytesFormat(head), Error()};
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

std::pair<Image, Error> MakeThumbnail(const std::string& path) {
  DecodeConfigResult header = readDecodeConfig(path);
  if (header.err) return {Image(), header.err};
  if (int64_t{header.config.width} * header.config.height > kThumbnailPixelLimit) {
    return {Image(), ErrNoThumbnail};
  }
  if (header.format != "jpg") return ThumbnailByResize(path);
  auto exifResult = ThumbnailByExif(path);
  if (!exifResult.second) return exifResult;
  return ThumbnailByEpeg(path);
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
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return {Image(), Error::FromErrno(errno != 0 ? errno : EIO, "open", path)};
  auto [preview, err] = GetThumbnail(file);
  if (err) return {Image(), err};
  // A preview is small by nature; one declaring a huge size is refused like a huge image.
  return decodeImageBytes(preview, kThumbnailPixelLimit);
}

std::pair<Image, Error> ThumbnailByEpeg(const std::string& path) {
  auto [jpeg, err] = epeg::Thumbnail(path, kThumbnailBox, kThumbnailQuality, epeg::ScaleTypeFitMax);
  if (err) return {Image(), err};
  return decodeImageBytes(jpeg);
}

std::pair<Image, Error> ThumbnailByResize(const std::string& path) {
  errno = 0;
  platform::UniqueFile file(std::fopen(path.c_str(), "rbe"));
  if (!file) return {Image(), Error::FromErrno(errno, "open", path)};
  // Large PNGs are resampled as their rows come, never whole in memory.
  if (StreamedThumbnail streamed = streamPngThumbnail(file.get()); streamed.handled) {
    if (streamed.decodeFailed) platform::log::PrintLine("decode failed");
    return {std::move(streamed.image), streamed.err};
  }
  auto [decoded, err] = decodeImageFile(file.get());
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
