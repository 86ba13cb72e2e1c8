/*
 * Public entry points of the image unit: its error constants, channel counts, the Image pixel
 * buffer, format detection, dimensions, resizing to PNG and the thumbnail routes. The path-based
 * functions open the file with openRegularFile and pass the open file to a helper; each returns a
 * value paired with an Error, an empty Image standing beside any failure.
 */
#include "app/img/img.h"

#include <cstdio>
#include <istream>

#include "app/exif/exif.h"
#include "app/img/image_format.h"
#include "app/img/img_decode.h"
#include "app/img/img_resize.h"
#include "app/img/png_encode.h"
#include "app/img/thumbnail.h"
#include "app/util/file.h"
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
  // A value outside the enumerators counts as four channels.
  return 4;
}

Image::Image(int width, int height, ColorType type, int depth)
    : width_(width),
      height_(height),
      type_(type),
      depth_(depth == 16 && type != ColorType::kPaletted ? 16 : 8) {
  // A size past any real image (or one whose byte count would overflow) stays Empty().
  constexpr uint64_t kMaxBytes = uint64_t{1} << 40;
  // Dividing kMaxBytes by BytesPerPixel bounds the pixel count so ByteSize stays within 2^40 and
  // the product cannot overflow: at 4 bytes per pixel that is at most 2^38 pixels.
  if (width <= 0 || height <= 0 ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxBytes / BytesPerPixel()) {
    // Both sizes are zeroed and no buffer is allocated.
    width_ = height_ = 0;
    return;
  }
  // Left uninitialised: every decoder writes all rows, and a header that lies about the size of
  // a truncated file then costs address space only.
  pixels_.reset(new (std::nothrow) uint8_t[ByteSize()]);
}

std::pair<std::string, Error> DetectFileFormat(const std::string& path) {
  auto [file, err] = openRegularFile(path);
  if (err) {
    // Exact text, marks included: log lines are part of what the service shows its operators.
    platform::log::Warn("!!!DetectFileFormat " + err.Text());
    return {"", err};
  }
  uint8_t head[4];
  // A file shorter than four bytes yields fewer, which sniffFormat reports as unknown, giving ""
  // with no error.
  const size_t got = std::fread(head, 1, sizeof head, file.get());  // an error counts as the end
  return {DetectBytesFormat({head, got}), Error()};
}

std::string DetectBytesFormat(std::span<const uint8_t> chunk) {
  return std::string(imageFormatName(sniffFormat(chunk)));
}

Dimensions GetDimensions(const std::string& input) {
  auto [image, err] = openImage(input);
  // On error both sizes are 0 and the error is passed on.
  if (err) return {0, 0, err};
  return {image.Width(), image.Height(), Error()};
}

std::pair<Image, Error> ResizePNG(const std::string& input, const std::string& output, int w,
                                  int h) {
  auto [decoded, err] = openImage(input);
  if (err) return {Image(), err};
  auto [resized, resizeErr] = resizeImage(decoded, w, h);
  if (resizeErr) return {Image(), resizeErr};
  // An empty output path returns the resized image without encoding or writing it.
  if (output.empty()) return {std::move(resized), Error()};
  auto [bytes, encodeErr] = PNGImageToBytes(resized);
  // On an encode or write failure the resized image is still returned beside the error.
  if (encodeErr) return {std::move(resized), encodeErr};
  Error writeErr = util::WriteFile(output, bytes);
  return {std::move(resized), writeErr};
}

std::pair<Image, Error> MakeThumbnail(const std::string& path) {
  auto [file, err] = openRegularFile(path);
  if (err) return {Image(), err};
  return makeThumbnailFromFile(file.get());
}

std::pair<std::vector<uint8_t>, Error> GetThumbnail(std::istream& r) {
  auto [decoded, err] = exif::Decode(r);
  if (err) return {{}, err};
  // A stream with no error but no EXIF data is reported as its own error.
  if (!decoded) return {{}, Error::New("exif: no data")};
  auto [bytes, thumbErr] = decoded->JpegThumbnail();
  if (thumbErr) return {{}, thumbErr};
  return {std::vector<uint8_t>(bytes.begin(), bytes.end()), Error()};
}

std::pair<Image, Error> ThumbnailByExif(const std::string& path) {
  auto [file, err] = openRegularFile(path);
  if (err) return {Image(), err};
  return thumbnailFromExifPreview(file.get());
}

std::pair<Image, Error> ThumbnailByEpeg(const std::string& path) {
  auto [file, err] = openRegularFile(path);
  if (err) return {Image(), err};
  return thumbnailByEpeg(file.get());
}

std::pair<Image, Error> ThumbnailByResize(const std::string& path) {
  auto [file, err] = openRegularFile(path);
  if (err) return {Image(), err};
  return thumbnailByResize(file.get());
}

}  // namespace img
