#pragma once
// Compression aimed at a file size: a normal compression first, then, when its result is too
// large, a search over the encoder quality (JPEG at fixed target dimensions) or over the image's
// scale. The scale search predicts each next scale from a per-format power law instead of halving,
// since every probe is a full resize plus an external encoder run.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/task/errors.h"

namespace task {

// How a request for a file size is aimed: 5 % below the request with a 5 % window around that
// aim, so results land at about 90-100 % of the request and rarely above it.
inline constexpr double kTargetSizeAim = 0.95;
inline constexpr double kTargetSizeTolerance = 0.05 / 0.95;
// The JPEG quality search: its range, and where it starts (the quality a normal compression uses).
inline constexpr int kJpegSearchMinQuality = 20;
inline constexpr int kJpegSearchMaxQuality = 100;

// Options of one target-size compression. Target dimensions count only when both are > 0;
// the qualities matter to the JPEG strategy alone.
struct CompressOption {
  int64_t targetWidth = 0, targetHeight = 0, initQuality = 0, minQuality = 0, maxQuality = 0;
};

// The per-format steps of a target-size compression (tryNormalCompress / findBestQuality /
// findBestSize). Stateless.
struct TargetSizeStrategy;
const TargetSizeStrategy& jpgTargetSizeStrategy();
const TargetSizeStrategy& pngTargetSizeStrategy();
const TargetSizeStrategy& gifTargetSizeStrategy();

// Compresses input into output with a result size within targetFileSize +- targetFileSize *
// tolerance when it can. Returns the result bytes and the error; the result file is at `output`
// on success. On failure `output` may hold a partial file, which the caller deletes. A picture
// beyond img::kMaxPicturePixels (img::ErrPictureTooLarge) and target dimensions beyond that limit
// or with a side beyond img::kMaxTargetSide (img::ErrTargetTooLarge) are refused before anything
// is written. Other target dimensions go to each format's resize: a JPEG never grows (each side
// at most the picture's); a PNG or GIF becomes exactly targetWidth x targetHeight.
std::pair<std::vector<uint8_t>, Error> CompressTargetSize(const std::string& binDir,
                                                          const std::string& input,
                                                          const std::string& output,
                                                          int64_t targetFileSize, double tolerance,
                                                          const CompressOption& option,
                                                          const TargetSizeStrategy& strategy);

}  // namespace task
