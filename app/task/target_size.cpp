#include "app/task/target_size.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>

#include "app/img/compress.h"
#include "app/img/img.h"
#include "app/img/jpeg_resize.h"
#include "app/img/picture_limits.h"
#include "app/task/target_size_search.h"
#include "app/util/file.h"

namespace task {

namespace {

bool hasTargetDimensions(const CompressOption& option) {
  return option.targetWidth > 0 && option.targetHeight > 0;
}

// Image sides as the image functions take them.
int side(int64_t pixels) { return static_cast<int>(std::clamp<int64_t>(pixels, 0, INT_MAX)); }

void removeFile(const std::string& path) {
  (void)std::remove(path.c_str());  // best effort: the compression's own error matters
}

// Refuses a picture beyond the pixel limit and target dimensions beyond it, before the in-process
// resize allocates whatever they ask. A target larger than the picture, or of the other
// orientation, goes on to the resize. A header that cannot be read is left to the strategy, which
// reports the picture's own fault.
Error checkPictureAndTarget(const std::string& input, const CompressOption& option) {
  auto [picture, err] = img::ReadPictureSize(input);
  if (err == img::ErrPictureTooLarge) return err;
  return img::CheckTargetDimensions(option.targetWidth, option.targetHeight);
}

StepResult noQualitySearch(const std::string&, const std::string&, int64_t, int64_t, float, float) {
  return {{}, false, ErrorNoQualityFound};
}

}  // namespace

// ---- the probes of the scale searches

Probe jpgProbe(const std::string& binDir, const std::string& input, const std::string& scratch,
               int64_t width, int64_t height) {
  auto [resized, resizeErr] = img::ResizeJPEGKeepingExif(input, scratch, width, height);
  if (resizeErr) {
    removeFile(scratch);
    return {std::move(resized), 0, resizeErr};
  }
  auto [bytes, err] = img::DoCjpeg(binDir, scratch, img::kNormalJpegQuality);
  removeFile(scratch);
  int64_t size = static_cast<int64_t>(bytes.size());
  return {std::move(bytes), size, err};
}

Probe pngProbe(const std::string& binDir, const std::string& input, const std::string& output,
               int64_t width, int64_t height) {
  auto [image, resizeErr] = img::ResizePNG(input, output, side(width), side(height));
  if (resizeErr) return {{}, 0, resizeErr};
  auto [printed, err] = img::CompressPng(binDir, output, output);
  if (err) {
    removeFile(output);
    return {std::move(printed), 0, err};
  }
  // The probe's file, not what the encoders printed: the search may settle on an earlier probe
  // than the last one written to output.
  auto [bytes, readErr] = util::ReadFile(output);
  if (readErr) {
    removeFile(output);
    return {{}, 0, readErr};
  }
  int64_t size = static_cast<int64_t>(bytes.size());
  return {std::move(bytes), size, {}};
}

namespace {

// ---- JPEG: resizes go through the fast DCT-domain resizer, then the encoder.

StepResult jpgTryNormalCompress(const std::string& binDir, const std::string& input,
                                const std::string& output, const CompressOption& option) {
  if (!hasTargetDimensions(option)) {
    auto [bytes, err] = img::DoCjpeg(binDir, input, img::kNormalJpegQuality);
    return {std::move(bytes), false, err};
  }
  auto [resized, resizeErr] =
      img::ResizeJPEGKeepingExif(input, output, option.targetWidth, option.targetHeight);
  if (resizeErr) return {std::move(resized), false, resizeErr};
  auto [bytes, err] = img::DoCjpeg(
      binDir, output, static_cast<int>(std::clamp<int64_t>(option.initQuality, 0, 100)));
  return {std::move(bytes), false, err};
}

StepResult jpgFindBestSize(const std::string& binDir, const std::string& input,
                           const std::string& output, int64_t targetFileSize,
                           int64_t tolerantSize) {
  // Named after the output, a scratch name of the caller's: the user's folder keeps no name of
  // ours after a crash, and parallel searches never share it.
  const std::string scratch = output + ".try.jpg";
  auto probe = [&](int64_t width, int64_t height) {
    return jpgProbe(binDir, input, scratch, width, height);
  };
  auto [bytes, err] =
      targetSizePredictSearch(input, targetFileSize, tolerantSize, probe, predictJpgScale);
  return {std::move(bytes), false, err};
}

// ---- PNG: the encoders work on files, so every probe is written to the output path.

StepResult pngTryNormalCompress(const std::string& binDir, const std::string& input,
                                const std::string& output, const CompressOption& option) {
  if (!hasTargetDimensions(option)) {
    auto [printed, err] = img::CompressPng(binDir, input, output);
    return {std::move(printed), true, err};
  }
  auto [image, resizeErr] =
      img::ResizePNG(input, output, side(option.targetWidth), side(option.targetHeight));
  if (resizeErr) return {{}, true, resizeErr};
  auto [printed, err] = img::CompressPng(binDir, output, output);
  return {std::move(printed), true, err};
}

StepResult pngFindBestSize(const std::string& binDir, const std::string& input,
                           const std::string& output, int64_t targetFileSize,
                           int64_t tolerantSize) {
  auto probe = [&](int64_t width, int64_t height) {
    return pngProbe(binDir, input, output, width, height);
  };
  auto [bytes, err] =
      targetSizePredictSearch(input, targetFileSize, tolerantSize, probe, predictPngScale);
  // output holds the last probe made; the chosen one is written over it.
  return {std::move(bytes), false, err};
}

// ---- GIF: the optimiser resizes by itself and prints the GIF unless told to write a file.

StepResult gifTryNormalCompress(const std::string& binDir, const std::string& input,
                                const std::string& output, const CompressOption& option) {
  if (!hasTargetDimensions(option)) {
    auto [bytes, err] = img::DoGifsicle(binDir, input, std::nullopt);
    return {std::move(bytes), false, err};
  }
  img::GifOption gif{
      .OutputPath = output, .Width = side(option.targetWidth), .Height = side(option.targetHeight)};
  auto [printed, err] = img::DoGifsicle(binDir, input, gif);
  return {std::move(printed), true, err};
}

Probe gifProbe(const std::string& binDir, const std::string& input, int64_t width, int64_t height) {
  auto [bytes, err] = img::DoGifsicle(
      binDir, input,
      img::GifOption{.OutputPath = "", .Width = side(width), .Height = side(height)});
  int64_t size = err ? 0 : static_cast<int64_t>(bytes.size());
  return {std::move(bytes), size, err};
}

StepResult gifFindBestSize(const std::string& binDir, const std::string& input, const std::string&,
                           int64_t targetFileSize, int64_t tolerantSize) {
  auto probe = [&](int64_t width, int64_t height) {
    return gifProbe(binDir, input, width, height);
  };
  auto [bytes, err] =
      targetSizePredictSearch(input, targetFileSize, tolerantSize, probe, predictGifScale);
  return {std::move(bytes), false, err};
}

// Never destroyed: a worker may still use one while the process exits.
const TargetSizeStrategy& kJpgStrategy =
    *new TargetSizeStrategy{jpgTryNormalCompress, findBestJpgQuality, jpgFindBestSize};
const TargetSizeStrategy& kPngStrategy =
    *new TargetSizeStrategy{pngTryNormalCompress, noQualitySearch, pngFindBestSize};
const TargetSizeStrategy& kGifStrategy =
    *new TargetSizeStrategy{gifTryNormalCompress, noQualitySearch, gifFindBestSize};

// The allowed deviation in bytes; never negative, or the window would be empty and the search
// could not tell a too-large result from a too-small one.
int64_t tolerantBytes(int64_t targetFileSize, double tolerance) {
  double bytes = static_cast<double>(targetFileSize) * tolerance;
  if (!(bytes > 0)) return 0;
  if (bytes >= static_cast<double>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(bytes);
}

}  // namespace

const TargetSizeStrategy& jpgTargetSizeStrategy() { return kJpgStrategy; }
const TargetSizeStrategy& pngTargetSizeStrategy() { return kPngStrategy; }
const TargetSizeStrategy& gifTargetSizeStrategy() { return kGifStrategy; }

std::pair<std::vector<uint8_t>, Error> CompressTargetSize(const std::string& binDir,
                                                          const std::string& input,
                                                          const std::string& output,
                                                          int64_t targetFileSize, double tolerance,
                                                          const CompressOption& option,
                                                          const TargetSizeStrategy& strategy) {
  // A size of 0 (or below) cannot be reached by any encoder.
  if (targetFileSize <= 0) return {{}, ErrorTargetSizeRequired};
  if (Error err = checkPictureAndTarget(input, option)) return {{}, err};

  StepResult result = strategy.tryNormalCompress(binDir, input, output, option);
  if (result.err) return {std::move(result.bytes), result.err};
  int64_t size = static_cast<int64_t>(result.bytes.size());
  if (result.fileWritten) {
    auto [fileSize, err] = util::FileSize(output);
    if (err) return {std::move(result.bytes), err};
    size = fileSize;
  }

  const int64_t tolerantSize = tolerantBytes(targetFileSize, tolerance);
  // A normal result that is not too large is taken as it is, however small.
  if (fitSize(size, targetFileSize, tolerantSize) == SizeFit::kTooLarge) {
    if (hasTargetDimensions(option)) {
      // output holds the normal result at the target dimensions: only its quality may change.
      result = strategy.findBestQuality(binDir, output, targetFileSize, tolerantSize,
                                        static_cast<float>(option.minQuality),
                                        static_cast<float>(option.maxQuality));
    } else {
      result = strategy.findBestSize(binDir, input, output, targetFileSize, tolerantSize);
    }
    if (result.err) {
      removeFile(output);
      return {std::move(result.bytes), result.err};
    }
  }
  if (!result.fileWritten) {
    if (Error err = util::WriteFile(output, result.bytes)) return {std::move(result.bytes), err};
  }
  return {std::move(result.bytes), {}};
}

}  // namespace task
