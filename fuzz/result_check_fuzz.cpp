// The result check on untrusted bytes, as each of the five formats: sniffing, the five decoders
// run to the end of their data, and the coefficient buffer the JPEG check maps for itself. A file
// the check passes must also be what the picture decoders read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/img/img_decode.h"
#include "app/img/result_check.h"
#include "platform/log.h"
#include "platform/testing/scratch_file.h"

namespace {

// Larger pictures run the same code, only slower under the fuzzer's instrumentation; the check
// refuses them on their header.
constexpr int64_t kBox = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kQuiet = [] {
    platform::log::SetLevel(platform::log::Level::kError);  // a warn line per refused input
    return true;
  }();
  (void)kQuiet;
  const std::string& path = platform::testing::WriteScratchFile(data, size);
  for (img::ImageFormat format :
       {img::ImageFormat::kJpeg, img::ImageFormat::kPng, img::ImageFormat::kGif,
        img::ImageFormat::kWebp, img::ImageFormat::kAvif}) {
    if (img::VerifyResult(path, img::ExpectedResult::Within(format, kBox, kBox))) continue;
    // No picture decoder reads WebP or AVIF.
    if (format == img::ImageFormat::kWebp || format == img::ImageFormat::kAvif) continue;
    img::DecodeConfigResult header = img::readDecodeConfig(path);
    if (header.err || header.format != format || header.config.width > kBox ||
        header.config.height > kBox) {
      std::abort();
    }
  }
  return 0;
}
