#include "app/epeg/epeg_binding.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include "app/epeg/Epeg.h"

namespace epeg {

const Error& ErrEncode = Error::Constant("Epeg encode error");
const Error& ErrTooLargeToBuffer = Error::Constant("Epeg: picture too large to buffer");

namespace {

struct ImageCloser {
  void operator()(Epeg_Image* im) const { epeg_close(im); }
};
using ImagePtr = std::unique_ptr<Epeg_Image, ImageCloser>;

// The engine grows its memory output with realloc.
struct MallocFree {
  void operator()(unsigned char* p) const { std::free(p); }
};

// The engine takes 32-bit sizes; saturate instead of wrapping, so a huge request means "as
// large as possible" rather than some unrelated small number.
int toEngineInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// The size rule multiplies before it divides; an absurd size must not overflow into a small or
// negative side.
int64_t mulSaturated(int64_t a, int64_t b) {
  int64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
}

// A path with an embedded NUL would reach the engine as a different, shorter path.
bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

std::pair<ImagePtr, Error> open(const std::string& input) {
  ImagePtr im(hasNul(input) ? nullptr : epeg_file_open(input.c_str()));
  if (!im) return {nullptr, Error::New("Epeg could not open image " + input)};
  return {std::move(im), Error()};
}

// Runs the configured encode into memory and returns a private copy of the stream.
std::pair<std::vector<uint8_t>, Error> encodeToMemory(ImagePtr im) {
  unsigned char* data = nullptr;
  int size = 0;
  epeg_memory_output_set(im.get(), &data, &size);
  int status = epeg_encode(im.get());
  std::unique_ptr<unsigned char, MallocFree> owned(data);  // also a partial stream on failure
  im.reset();
  if (status == EPEG_TOO_LARGE) return {{}, ErrTooLargeToBuffer};
  if (status != EPEG_OK) return {{}, ErrEncode};
  return {std::vector<uint8_t>(owned.get(), owned.get() + size), Error()};
}

// Sets up the thumbnail of an opened source and runs it.
std::pair<std::vector<uint8_t>, Error> thumbnailOf(ImagePtr im, int64_t size, int quality,
                                                   ScaleType scaleType) {
  int w = 0, h = 0;
  epeg_size_get(im.get(), &w, &h);
  auto [thumbWidth, thumbHeight] = calcThumbnailSize(w, h, size, scaleType);
  epeg_decode_size_set(im.get(), toEngineInt(thumbWidth), toEngineInt(thumbHeight));
  epeg_quality_set(im.get(), quality);
  return encodeToMemory(std::move(im));
}

}  // namespace

ThumbnailSize calcThumbnailSize(int64_t w, int64_t h, int64_t size, ScaleType scaleType) {
  const ThumbnailSize unchanged{w, h};
  const bool fitMin = scaleType == ScaleType::kFitMin;
  if (w > h && w > size) {
    if (fitMin) return h == 0 ? unchanged : ThumbnailSize{mulSaturated(w, size) / h, size};
    return w == 0 ? unchanged : ThumbnailSize{size, mulSaturated(h, size) / w};
  }
  if (w <= h && h > size) {
    if (fitMin) return w == 0 ? unchanged : ThumbnailSize{size, mulSaturated(h, size) / w};
    return h == 0 ? unchanged : ThumbnailSize{mulSaturated(w, size) / h, size};
  }
  return unchanged;
}

std::pair<std::vector<uint8_t>, Error> Thumbnail(const std::string& input, int64_t size,
                                                 int quality, ScaleType scaleType) {
  auto [im, err] = open(input);
  if (err) return {{}, err};
  return thumbnailOf(std::move(im), size, quality, scaleType);
}

std::pair<std::vector<uint8_t>, Error> Thumbnail(std::FILE* input, int64_t size, int quality,
                                                 ScaleType scaleType, int64_t maxBufferedPixels) {
  std::rewind(input);
  ImagePtr im(epeg_stream_open(input));
  if (!im) return {{}, Error::New("Epeg could not open image from stream")};
  // 0 would mean no limit to the engine; the smallest limit refuses every buffered decode.
  epeg_buffered_pixel_limit_set(im.get(), std::max<int64_t>(maxBufferedPixels, 1));
  return thumbnailOf(std::move(im), size, quality, scaleType);
}

std::pair<std::vector<uint8_t>, Error> Resize(const std::string& input, const std::string& output,
                                              int64_t w, int64_t h) {
  auto [im, err] = open(input);
  if (err) return {{}, err};
  epeg_decode_size_set(im.get(), toEngineInt(w), toEngineInt(h));
  epeg_quality_set(im.get(), 100);
  if (output.empty()) return encodeToMemory(std::move(im));

  if (hasNul(output)) return {{}, ErrEncode};
  epeg_file_output_set(im.get(), output.c_str());
  if (epeg_encode(im.get()) != EPEG_OK) return {{}, ErrEncode};
  return {{}, Error()};
}

}  // namespace epeg
