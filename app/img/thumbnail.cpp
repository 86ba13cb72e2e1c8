// The preview of a picture, by the path its header calls for: the EXIF preview or the scaled
// decode of a JPEG, the image fitted into the box for PNG and GIF.
#include "app/img/thumbnail.h"

#include <algorithm>
#include <istream>
#include <streambuf>

#include "app/epeg/epeg_binding.h"
#include "app/img/img_resize.h"
#include "app/img/png_stream_thumbnail.h"
#include "platform/log.h"

namespace img {
namespace {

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

int64_t thumbnailPixelLimit(ImageFormat format, const DecodeConfig& config) {
  // A multi-scan JPEG that must be buffered whole is held to the smaller limit by the scaled
  // decode itself (thumbnailByEpeg): only the decode knows which road it takes.
  // Resampling weights follow the longer side whatever the path: a sliver a pixel high and
  // millions wide is no photo, and would cost gigabytes of them.
  if (std::max(config.width, config.height) > kMaxStreamedSide) return 0;
  if (format == ImageFormat::kJpeg) return kMaxPicturePixels;
  const bool streamed = format == ImageFormat::kPng && !config.interlaced;
  return streamed ? kMaxPicturePixels : kThumbnailPixelLimit;
}

std::pair<Image, Error> makeThumbnailFromFile(std::FILE* file) {
  DecodeConfigResult header = readDecodeConfig(file);
  if (header.err) return {Image(), header.err};
  if (int64_t{header.config.width} * header.config.height >
      thumbnailPixelLimit(header.format, header.config)) {
    return {Image(), ErrNoThumbnail};
  }
  if (header.format != ImageFormat::kJpeg) return thumbnailByResize(file);
  auto exifResult = thumbnailFromExifPreview(file);
  if (!exifResult.second) return exifResult;
  return thumbnailByEpeg(file);
}

std::pair<Image, Error> thumbnailFromExifPreview(std::FILE* file) {
  std::rewind(file);
  FileReadBuffer buffer(file);
  std::istream in(&buffer);
  auto [preview, err] = GetThumbnail(in);
  if (err) return {Image(), err};
  // A preview is small by nature; one declaring a huge size is refused like a huge image.
  return decodeImageBytes(preview, kThumbnailPixelLimit);
}

std::pair<Image, Error> thumbnailByEpeg(std::FILE* file) {
  auto [jpeg, err] = epeg::Thumbnail(file, kThumbnailBox, kThumbnailQuality,
                                     epeg::ScaleType::kFitMax, kThumbnailPixelLimit);
  if (err == epeg::ErrTooLargeToBuffer) return {Image(), ErrNoThumbnail};
  if (err) return {Image(), err};
  return decodeImageBytes(jpeg);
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
