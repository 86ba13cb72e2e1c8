// Feeds arbitrary file contents to the scaled JPEG engine, through the thumbnail binding and
// directly with other target sizes and qualities, all with memory output.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/epeg/Epeg.h"
#include "app/epeg/epeg_binding.h"
#include "app/img/img.h"
#include "platform/testing/scratch_file.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A finished stream runs from start-of-image to end-of-image.
void checkStream(const unsigned char* data, size_t size) {
  check(data != nullptr && size >= 4);
  check(data[0] == 0xFF && data[1] == 0xD8 && data[size - 2] == 0xFF && data[size - 1] == 0xD9);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = platform::testing::WriteScratchFile(data, size);

  Epeg_Image* im = epeg_file_open(path.c_str());
  if (!im) {
    auto [bytes, err] =
        epeg::Thumbnail(path, img::kThumbnailBox, img::kThumbnailQuality, epeg::ScaleType::kFitMax);
    check(err && bytes.empty());
    return 0;
  }
  int w = 0, h = 0;
  epeg_size_get(im, &w, &h);
  check(w >= 1 && h >= 1);
  // The service makes no thumbnail of larger pictures; a header can claim 65500 x 65500.
  if (int64_t{w} * h > img::kThumbnailPixelLimit) {
    epeg_close(im);
    return 0;
  }

  // The choice of road follows the input, so the corpus spreads over all of them.
  switch (size % 5) {
    case 0: {
      epeg_close(im);
      auto [bytes, err] = epeg::Thumbnail(path, img::kThumbnailBox, img::kThumbnailQuality,
                                          epeg::ScaleType::kFitMax);
      if (!err) checkStream(bytes.data(), bytes.size());
      return 0;
    }
    case 1:
      epeg_decode_size_set(im, w / 3, h / 5);  // 1/2 or 3/8 decode, uneven squeeze
      epeg_quality_set(im, 95);
      break;
    case 2:
      epeg_decode_size_set(im, 1, h);
      epeg_quality_set(im, static_cast<int>(size % 101));
      break;
    case 3:  // 1/8: progressive files take the DC-only decode even when small
      epeg_decode_size_set(im, w / 8, h / 8);
      break;
    default:
      if (int64_t{w} * h > 4 << 20) epeg_decode_size_set(im, w / 8, h / 8);  // bound the time
      epeg_quality_set(im, 100);
      break;
  }
  unsigned char* out = nullptr;
  int outSize = 0;
  epeg_memory_output_set(im, &out, &outSize);
  int status = epeg_encode(im);
  check(status == EPEG_OK || status == EPEG_ENCODE_FAILED || status == EPEG_DECODE_NOT_RUN ||
        status == EPEG_DECODE_FATAL);
  if (status == EPEG_OK) checkStream(out, static_cast<size_t>(outSize));
  check(epeg_encode(im) == EPEG_DECODE_NOT_RUN);
  epeg_close(im);
  std::free(out);
  return 0;
}
