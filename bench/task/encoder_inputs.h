// The pictures the result-check benchmarks give the encoders, and the encoders the service runs
// on them. Pictures: a synthetic 6000 x 4000 photo (a camera-like JPEG at quality 92, and the same
// pixels as a PNG), then the largest real photos among the JPEG wallpapers under
// /usr/share/backgrounds (Debian's mate-backgrounds) when they are installed. Header-only because
// every .cpp in bench/ becomes an executable.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/img/compress.h"
#include "app/img/img.h"
#include "app/img/img_decode.h"
#include "app/img/png_encode.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/photo.h"
#include "app/util/file.h"
#include "bench/thumbnail/measure.h"
#include "platform/errors.h"
#include "platform/testing/scratch_dir.h"

namespace measure {

inline constexpr int kSyntheticWidth = 6000, kSyntheticHeight = 4000;
inline constexpr char kWallpaperDir[] = "/usr/share/backgrounds";

// One picture as every encoder's input.
struct EncoderInput {
  std::string name;
  std::string jpeg, png;  // the same pixels in both
  int width = 0, height = 0;
  bool real = false;  // a real photo, not the synthetic one
};

inline bool WriteSyntheticJpeg(const std::string& path) {
  const util::testing::PhotoPainter painter(kSyntheticWidth, kSyntheticHeight);
  const std::vector<uint8_t> jpeg = util::testing::EncodeJpegRows(
      kSyntheticWidth, kSyntheticHeight, 3, JCS_RGB,
      [&](int y, uint8_t* row) { painter.Row(y, row); }, {.quality = 92});
  return !util::WriteFile(path, jpeg);
}

// The JPEG's pixels as an RGB PNG, made in a child so that the parent never holds the picture.
inline bool WritePngOf(const std::string& jpegPath, const std::string& pngPath) {
  return inChild([&] {
    auto [image, err] = img::openImage(jpegPath);
    if (err) return false;
    auto [png, encodeErr] = img::PNGImageToBytes(image);
    return !encodeErr && !util::WriteFile(pngPath, png);
  });
}

// The largest JPEG wallpapers by pixel count, at most `count` of them.
inline std::vector<std::pair<std::string, img::DecodeConfig>> LargestWallpapers(size_t count) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, img::DecodeConfig>> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(kWallpaperDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string ext = it->path().extension().string();
    if (ext != ".jpg" && ext != ".jpeg") continue;
    img::DecodeConfigResult header = img::readDecodeConfig(it->path().string());
    if (!header.err) found.emplace_back(it->path().string(), header.config);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return int64_t{a.second.width} * a.second.height > int64_t{b.second.width} * b.second.height;
  });
  if (found.size() > count) found.resize(count);
  return found;
}

// The synthetic photo, then up to realCount wallpapers, their made files in scratch. Says on
// stderr what it makes and what it leaves out; empty when the synthetic photo could not be made.
inline std::vector<EncoderInput> MakeEncoderInputs(const platform::testing::ScratchDir& scratch,
                                                   size_t realCount) {
  std::vector<EncoderInput> inputs;
  EncoderInput synthetic{"synthetic 6000x4000",     scratch / "synthetic.jpg",
                         scratch / "synthetic.png", kSyntheticWidth,
                         kSyntheticHeight,          false};
  std::fprintf(stderr, "making the synthetic photo\n");
  if (!inChild([&] { return WriteSyntheticJpeg(synthetic.jpeg); }) ||
      !WritePngOf(synthetic.jpeg, synthetic.png)) {
    std::fprintf(stderr, "could not make the synthetic photo\n");
    return {};
  }
  inputs.push_back(synthetic);
  const auto real = LargestWallpapers(realCount);
  if (real.empty()) std::fprintf(stderr, "no JPEG under %s: synthetic only\n", kWallpaperDir);
  for (size_t i = 0; i < real.size(); ++i) {
    const auto& [path, config] = real[i];
    EncoderInput photo{std::filesystem::path(path).filename().string(),
                       path,
                       scratch / ("real" + std::to_string(i) + ".png"),
                       config.width,
                       config.height,
                       true};
    if (!WritePngOf(photo.jpeg, photo.png)) {
      std::fprintf(stderr, "%s: could not make its PNG\n", path.c_str());
      continue;
    }
    inputs.push_back(photo);
  }
  return inputs;
}

// The encoders the service runs: pngquant-mod on the PNG, the others on the JPEG.
enum class Encoder { kCjpeg, kPngquant, kCwebpLossy, kAvifenc };

inline img::ImageFormat FormatMadeBy(Encoder encoder) {
  switch (encoder) {
    case Encoder::kCjpeg:
      return img::ImageFormat::kJpeg;
    case Encoder::kPngquant:
      return img::ImageFormat::kPng;
    case Encoder::kCwebpLossy:
      return img::ImageFormat::kWebp;
    case Encoder::kAvifenc:
      return img::ImageFormat::kAvif;
  }
  return img::ImageFormat::kUnknown;
}

// The file of the input the encoder reads: the original its result is compared with.
inline const std::string& SourceFor(Encoder encoder, const EncoderInput& input) {
  return encoder == Encoder::kPngquant ? input.png : input.jpeg;
}

// Runs the encoder from bin on its source, writing out.
inline Error RunEncoder(Encoder encoder, const std::string& bin, const EncoderInput& input,
                        const std::string& out) {
  const std::string& source = SourceFor(encoder, input);
  switch (encoder) {
    case Encoder::kCjpeg:
      return img::Cjpeg(bin, source, out).second;
    case Encoder::kPngquant:
      return img::Pngquant(bin, source, out).second;
    case Encoder::kCwebpLossy:
      return img::CompressWebp(bin, source, out, false).second;
    case Encoder::kAvifenc:
      return img::CompressAvif(bin, source, out).second;
  }
  return Error::New("unknown encoder");
}

}  // namespace measure
