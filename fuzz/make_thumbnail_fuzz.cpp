// Thumbnails of untrusted file contents: header sniffing, the pixel limit, the three decoders, the
// EXIF preview and scaled JPEG paths, resampling, and PNG encoding of whatever comes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/img/img.h"
#include "app/img/img_decode.h"
#include "app/img/png_encode.h"
#include "platform/testing/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = platform::testing::WriteScratchFile(data, size);

  // Canvases between a megapixel and the largest a thumbnail is made of run the same code as
  // small ones, but take seconds each under the fuzzer's instrumentation; larger ones stop at the
  // header.
  img::DecodeConfigResult header = img::readDecodeConfig(path);
  const int64_t pixels = int64_t{header.config.width} * header.config.height;
  if (!header.err && pixels > (int64_t{1} << 20) && pixels <= img::kMaxPicturePixels) return 0;

  auto [thumb, err] = img::MakeThumbnail(path);
  if (err) return 0;
  // A successful thumbnail is always small enough to encode.
  if (thumb.Empty() || thumb.Width() <= 0 || thumb.Height() <= 0) std::abort();
  auto [png, pngErr] = img::PNGImageToBytes(thumb);
  if (pngErr) std::abort();
  auto [back, backErr] = img::decodeImageBytes(png);
  if (backErr || back.Width() != thumb.Width() || back.Height() != thumb.Height()) std::abort();
  return 0;
}
