#pragma once
// The pieces of the target-size compression: the per-format steps, the two searches and the JPEG
// resize that keeps EXIF. Declared here so that tests can drive each piece on its own.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/task/target_size.h"
#include "platform/errors.h"

namespace task {

// What one step of a strategy produced. fileWritten: the result is already in the output file
// and bytes are not the image (whatever the encoder printed); otherwise bytes are the image.
struct StepResult {
  std::vector<uint8_t> bytes;
  bool fileWritten = false;
  Error err;
};

struct TargetSizeStrategy {
  // The normal compression, resized to the target dimensions when they are given.
  StepResult (*tryNormalCompress)(const std::string& binDir, const std::string& input,
                                  const std::string& output, const CompressOption& option);
  // A search over the encoder quality at fixed dimensions.
  StepResult (*findBestQuality)(const std::string& binDir, const std::string& input,
                                int64_t targetFileSize, int64_t tolerantSize, float minQuality,
                                float maxQuality);
  // A search over the image's scale.
  StepResult (*findBestSize)(const std::string& binDir, const std::string& input,
                             const std::string& output, int64_t targetFileSize,
                             int64_t tolerantSize);
};

// Where a result size lies against the window targetFileSize +- tolerantSize (closed).
enum class SizeFit { kTooSmall, kAccepted, kTooLarge };
SizeFit fitSize(int64_t size, int64_t targetFileSize, int64_t tolerantSize);

// One probe of the scale search: the image encoded at width x height.
struct Probe {
  std::vector<uint8_t> bytes;
  int64_t size = 0;
  Error err;
};
using ChangeSize = std::function<Probe(int64_t width, int64_t height)>;
// Maps the relative position of the target size between the last too-small and the last
// too-large probe (0..1) to the relative position between their scales.
using PredictScale = double (*)(double);

// The probes the JPEG and PNG searches make. JPEG: resized into the scratch file (deleted
// afterwards), then encoded. PNG: resized into output and encoded there in place; the
// bytes are the file's.
Probe jpgProbe(const std::string& binDir, const std::string& input, const std::string& scratch,
               int64_t width, int64_t height);
Probe pngProbe(const std::string& binDir, const std::string& input, const std::string& output,
               int64_t width, int64_t height);

// The inverse of each format's power law, relative size = a * scale^k.
double predictJpgScale(double r);
double predictPngScale(double r);
double predictGifScale(double r);

// Searches the scale of the image at input (its dimensions are read from the file) for a result
// inside the window: a first probe at 99 %, then each next scale predicted from the sizes of the
// last too-small and too-large probes, until a probe is accepted or the next step on the longer
// side would be under 10 pixels. Returns the accepted result, else the largest too-small one,
// else the 99 % one. Probe errors come back extended by the size of the last too-large probe.
std::pair<std::vector<uint8_t>, Error> targetSizePredictSearch(const std::string& input,
                                                               int64_t targetFileSize,
                                                               int64_t tolerantSize,
                                                               const ChangeSize& changeSize,
                                                               PredictScale predictScale);

// Bisects the JPEG quality of input between minQuality and maxQuality (a step under 2 ends it).
// Returns the accepted result, else the highest-quality too-small one; with none at all,
// TARGET_SIZE_BINARY_SEARCH_NOT_FOUND extended by the size of the last too-large result.
StepResult findBestJpgQuality(const std::string& binDir, const std::string& input,
                              int64_t targetFileSize, int64_t tolerantSize, float minQuality,
                              float maxQuality);

// A number in its shortest round-trip form, as the diagnostic lines print it: plain up to six
// integer digits ("2993.5", "0.0001"), exponent form beyond ("1.234567e+06", "1e-05").
std::string shortestNumber(double value);
std::string shortestNumber(float value);

}  // namespace task
