#pragma once
// Format detection, decoding of PNG, JPEG and GIF (first frame), dimensions, resizing and the
// small preview images shown for every registered file.
//
// Format names are "png", "jpg", "gif" and "bmp" wherever they appear.
//
// Every operation here is stateless and opens and closes its files within the call, so calls may
// run concurrently on several threads. Files are opened without waiting (a FIFO or a device never
// blocks a call) and anything but a regular file is refused, with an error saying so.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace img {

// How the samples of one pixel are laid out. Alpha is straight (not premultiplied). A paletted
// pixel is one index byte into Image::palette.
enum class ColorType : uint8_t { kGray, kGrayAlpha, kRGB, kRGBA, kPaletted };

struct PaletteColor {
  uint8_t r, g, b, a;
  friend bool operator==(const PaletteColor&, const PaletteColor&) = default;
};

// Samples per pixel of a colour type (1 for Paletted: the index).
int ChannelCount(ColorType type);

// A decoded image at origin 0,0: rows top to bottom without padding, samples of `depth` bits
// (8, or 16 stored as uint16_t in host byte order; Paletted is always 8). Move-only; the pixel
// buffer is allocated uninitialised, so a fresh Image must be written in full. An Image whose
// buffer could not be had (non-positive or absurd size, no memory) is Empty().
class Image {
 public:
  Image() = default;
  Image(int width, int height, ColorType type, int depth);

  bool Empty() const { return pixels_ == nullptr; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  ColorType Type() const { return type_; }
  int Depth() const { return depth_; }
  int Channels() const { return ChannelCount(type_); }
  size_t BytesPerPixel() const { return static_cast<size_t>(Channels()) * (depth_ / 8); }
  size_t Stride() const { return BytesPerPixel() * static_cast<size_t>(width_); }
  size_t ByteSize() const { return Stride() * static_cast<size_t>(height_); }

  uint8_t* Row(int y) { return pixels_.get() + Stride() * static_cast<size_t>(y); }
  const uint8_t* Row(int y) const { return pixels_.get() + Stride() * static_cast<size_t>(y); }
  std::span<uint8_t> Bytes() { return {pixels_.get(), ByteSize()}; }
  std::span<const uint8_t> Bytes() const { return {pixels_.get(), ByteSize()}; }

  // Paletted images only; every index in the pixels is below palette.size().
  std::vector<PaletteColor> palette;

 private:
  int width_ = 0;
  int height_ = 0;
  ColorType type_ = ColorType::kRGBA;
  int depth_ = 8;
  std::unique_ptr<uint8_t[]> pixels_;
};

// Bounds of the preview box and the JPEG quality of the scaled preview.
inline constexpr int kThumbnailBox = 120;
inline constexpr int kThumbnailQuality = 75;

// Pixel limits of a preview, judged on the header before any pixel is decoded. What decides is
// whether the memory of the preview's path grows with the picture:
// - kMaxPicturePixels: paths that hold a few rows, never the picture. A JPEG is decoded at 1/8
//   scale (a progressive one from its DC scans alone); a non-interlaced PNG is resampled row by
//   row as it is decoded. Their memory follows the longer side instead, which kMaxStreamedSide
//   bounds (the largest side a JPEG can have), so a 200 MP picture stays within tens of MB.
// - kThumbnailPixelLimit: paths whose buffers grow with the picture: interlaced PNG and GIF
//   (decoded whole), a multi-scan JPEG that the DC decode does not serve (every coefficient held),
//   an EXIF preview.
// A picture with a side over kMaxStreamedSide gets no preview on any path: resampling weights
// follow the longer side.
inline constexpr int64_t kMaxPicturePixels = 250'000'000;
inline constexpr int kMaxStreamedSide = 65'535;
inline constexpr int64_t kThumbnailPixelLimit = 26'214'400;  // 5120 x 5120

// "image should not produce thumbnail": the image has more pixels than its path takes (see the
// limits above).
extern const Error& ErrNoThumbnail;
// "image: unknown format": no decoder recognises the content (BMP, text, empty files...).
extern const Error& ErrUnknownFormat;
// "image: too large to decode": the decoded pixels would exceed the decode memory budget.
// Checked on the header, before any pixel buffer is allocated.
extern const Error& ErrImageTooLarge;

// Format by the first bytes of the file, never by its name. A file of 0 to 3 bytes gives "" and
// no error; a file that cannot be opened gives "" and the open error (also logged at warn).
std::pair<std::string, Error> DetectFileFormat(const std::string& path);

// "png", "jpg", "gif", "bmp" or "" for the first four bytes of a file (fewer gives "").
std::string DetectBytesFormat(std::span<const uint8_t> chunk);

struct Dimensions {
  int width = 0;
  int height = 0;
  Error err;
};
// Width and height of the fully decoded image; 0, 0 and the error when decoding fails.
Dimensions GetDimensions(const std::string& input);

// Decodes input (PNG, JPEG or GIF), resizes it to exactly w x h and, unless output is empty,
// writes it there as a PNG file. Returns the resized image also when encoding or writing fails.
std::pair<Image, Error> ResizePNG(const std::string& input, const std::string& output, int w,
                                  int h);

// The preview of the image at path: refused with ErrNoThumbnail above the pixel limit of its path
// (judged on the header alone); for a JPEG the embedded EXIF preview at its own size, else the
// scaled JPEG thumbnail; for PNG and GIF the image fitted into the thumbnail box. The file is
// opened once and every read comes from that descriptor.
std::pair<Image, Error> MakeThumbnail(const std::string& path);

// The embedded EXIF preview of the JPEG at path, decoded.
std::pair<Image, Error> ThumbnailByExif(const std::string& path);

// The DCT-scaled JPEG thumbnail of the file at path (longer side at most kThumbnailBox), decoded.
std::pair<Image, Error> ThumbnailByEpeg(const std::string& path);

// The image at path fitted into the thumbnail box, never enlarged; an image that already fits is
// returned as decoded. Prints "decode failed" on standard output when decoding fails.
std::pair<Image, Error> ThumbnailByResize(const std::string& path);

// The JPEG bytes of the EXIF preview found in a stream (a JPEG file or raw EXIF data).
std::pair<std::vector<uint8_t>, Error> GetThumbnail(std::istream& r);

}  // namespace img
