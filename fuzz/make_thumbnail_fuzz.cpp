// Thumbnails of untrusted file contents: header sniffing, the pixel limit, the three decoders, the
// EXIF preview and scaled JPEG paths, resampling, and PNG encoding of whatever comes out.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/util/img/img.h"
#include "app/util/img/png_meta.h"

namespace {
// One scratch file per process, rewritten for every input; the thumbnail code reads files only.
const std::string& scratchPath() {
  static const std::string path = [] {
    std::error_code ec;
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / "thumbnail_fuzz_XXXXXX").string();
    int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    return pattern;
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratchPath();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  // Canvases between a megapixel and the thumbnail limit run the same code as small ones, but
  // take seconds each under the fuzzer's instrumentation; larger ones stop at the header.
  img::DecodeConfigResult header = img::readDecodeConfig(path);
  const int64_t pixels = int64_t{header.config.width} * header.config.height;
  if (!header.err && pixels > (int64_t{1} << 20) && pixels <= img::thumbnailPixelLimit) return 0;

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
