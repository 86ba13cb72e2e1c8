/*
 * Holds the two size searches of a target-size compression and the helpers they share.
 * targetSizePredictSearch narrows a window over the longer side's length in pixels, predicting
 * each next scale from a format's power law. findBestJpgQuality bisects a quality range. Each
 * probe or encoder result is sorted by fitSize into too small, accepted or too large, which moves
 * one end of the window. Every step prints a diagnostic line, with numbers formatted by
 * sixDecimals and shortestNumber.
 */
#include "app/task/target_size_search.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/img/compress.h"
#include "app/img/img.h"
#include "platform/log.h"

namespace task {

namespace {

// Below this many pixels on the longer side, a further scale step is not worth an encoder run.
constexpr double kMinScaleStep = 10;
// Below this many quality points, a further quality step is not worth an encoder run.
constexpr float kMinQualityStep = 2;

// printf's "%f" always gives six decimals, e.g. 197.584211 for 197.58421062814273, as the
// "percentValue" lines show.
std::string sixDecimals(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", value);
  return buf;
}

// Shortest digits and decimal exponent of a finite value, e.g. 2993.5 -> ("29935", 3).
template <typename F>
std::pair<std::string, int> shortestDigits(F value) {
  char buf[64];
  // Scientific form without a precision makes to_chars write the shortest text that reads back as
  // the same value of type F. A float therefore gives "1e-01" for 0.1f, not the digits of its
  // double widening.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // On a conversion failure the text is empty.
  std::string text(buf, ec == std::errc() ? end : buf);
  size_t e = text.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (text[i] >= '0' && text[i] <= '9') digits.push_back(text[i]);
  }
  return {digits, std::atoi(text.c_str() + e + 1)};
}

template <typename F>
std::string formatShortest(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string sign = std::signbit(value) ? "-" : "";
  auto [digits, exponent] = shortestDigits(std::fabs(value));
  // Exponent form outside 1e-4 up to six integer digits, e.g. digits "1" with exponent 6 gives
  // "1e+06", and 1234567 gives "1.234567e+06".
  if (exponent < -4 || exponent >= 6) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return sign + mantissa + exp;
  }
  // Exponent -4 with digits "1" gives "0." + "000" + "1" = "0.0001".
  if (exponent < 0) return sign + "0." + std::string(-exponent - 1, '0') + digits;
  size_t integerDigits = static_cast<size_t>(exponent) + 1;
  // Pads with zeros when the integer part has more places than digits, e.g. 400 gives digits "4"
  // and exponent 2, so "400".
  if (digits.size() <= integerDigits) {
    return sign + digits + std::string(integerDigits - digits.size(), '0');
  }
  return sign + digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
}

// Encoders cannot make an image without pixels: a one-pixel side stays one pixel.
int64_t atLeastOne(int64_t side) { return std::max<int64_t>(side, 1); }

}  // namespace

std::string shortestNumber(double value) { return formatShortest(value); }
std::string shortestNumber(float value) { return formatShortest(value); }

// The window is closed at both ends: with tolerantSize 0 only size == targetFileSize is accepted.
SizeFit fitSize(int64_t size, int64_t targetFileSize, int64_t tolerantSize) {
  if (size - targetFileSize > tolerantSize) return SizeFit::kTooLarge;
  if (targetFileSize - size > tolerantSize) return SizeFit::kTooSmall;
  return SizeFit::kAccepted;
}

double predictJpgScale(double r) { return std::pow(r / 1.01190624, 0.6900098946038866); }
double predictPngScale(double r) { return std::pow(r / 1.01152825, 0.5963734376201227); }
double predictGifScale(double r) { return std::pow(r / 1.01232135, 0.6466144457391677); }

std::pair<std::vector<uint8_t>, Error> targetSizePredictSearch(const std::string& input,
                                                               int64_t targetFileSize,
                                                               int64_t tolerantSize,
                                                               const ChangeSize& changeSize,
                                                               PredictScale predictScale) {
  img::Dimensions dims = img::GetDimensions(input);
  if (dims.err) return {{}, dims.err};
  const int64_t w = dims.width, h = dims.height;
  const double initMax = static_cast<double>(std::max(w, h));

  // The first probe uses 99 % of each side; the float product truncates toward zero, e.g. 400 x
  // 300 becomes 396 x 297.
  Probe first = changeSize(atLeastOne(static_cast<int64_t>(static_cast<float>(w) * 0.99f)),
                           atLeastOne(static_cast<int64_t>(static_cast<float>(h) * 0.99f)));
  std::vector<uint8_t> out = std::move(first.bytes);
  const int64_t n = first.size;
  if (first.err) return {std::move(out), first.err};
  // Already in the window, or below it while the full size was too large: nothing between 99 %
  // and 100 % is worth a probe, and predicting from it would ask for an enlarged image.
  if (fitSize(n, targetFileSize, tolerantSize) != SizeFit::kTooLarge) return {std::move(out), {}};

  // maxSize and max describe the last too-large probe, minSize and min the last too-small one. The
  // full-size end starts at the longer side, and the small end starts at 0 pixels and 0 bytes.
  int64_t maxSize = n, minSize = 0;
  double min = 0, max = initMax;
  Error err;
  while (!err) {
    // minSize < targetFileSize < maxSize here, so the prediction lies strictly between 0 and 1
    // and mid strictly inside [min, max]: the window narrows on every probe.
    double p = predictScale(static_cast<double>(targetFileSize - minSize) /
                            static_cast<double>(maxSize - minSize));
    // E.g. with min 0, max 400, minSize 0, maxSize 58806 and target 20000, r is about 0.340.
    // predictGifScale then gives ps 0.494, so mid is 197.58 and the probe is 197 x 148 of 400 x
    // 300.
    double ps = min / initMax + (max / initMax - min / initMax) * p;
    double mid = ps * initMax;
    platform::log::PrintLine("percentValue min:" + sixDecimals(min) + " max:" + sixDecimals(max) +
                             " ps:" + sixDecimals(ps) + " mid:" + sixDecimals(mid) +
                             " initMax:" + sixDecimals(initMax));
    // The step is measured from the small end. When every probe was too large, min stays 0 and out
    // still holds the 99 % result, which is returned.
    if (mid - min < kMinScaleStep) {
      if (out.empty()) err = ErrorTargetSizePredictSearchNotFound;
      break;
    }
    Probe probe = changeSize(atLeastOne(static_cast<int64_t>(ps * static_cast<double>(w))),
                             atLeastOne(static_cast<int64_t>(ps * static_cast<double>(h))));
    if (probe.err) {
      err = probe.err;
      break;
    }
    platform::log::PrintLine("n: " + std::to_string(n) +
                             " targetSize: " + std::to_string(targetFileSize) +
                             " tolerantSize: " + std::to_string(tolerantSize) +
                             " mid,min,max: " + shortestNumber(mid) + " " + shortestNumber(min) +
                             " " + shortestNumber(max) + " rs: " + std::to_string(probe.size));
    // A too-large probe only lowers max. Any other probe replaces out, so out always holds the
    // latest result that is not too large.
    SizeFit fit = fitSize(probe.size, targetFileSize, tolerantSize);
    if (fit == SizeFit::kTooLarge) {
      maxSize = probe.size;
      max = mid;
      continue;
    }
    out = std::move(probe.bytes);
    if (fit == SizeFit::kAccepted) break;
    minSize = probe.size;
    min = mid;
  }
  // Error texts get the last too-large size appended, e.g. "exit status 3|broken,58000".
  if (err && maxSize > 0) err = ErrorWithSize(err, maxSize);
  return {std::move(out), err};
}

StepResult findBestJpgQuality(const std::string& binDir, const std::string& input,
                              int64_t targetFileSize, int64_t tolerantSize, float minQuality,
                              float maxQuality) {
  float min = minQuality, max = maxQuality;
  int64_t maxSize = 0;
  StepResult result;
  while (!result.err) {
    // E.g. 20..100 probes 60, 40, 30, 25 and then 22.5, which cjpeg gets as quality 22. The next
    // mid, 21.25, is under 2 points from min and ends the search.
    float mid = (min + max) * 0.5f;
    if (mid - min < kMinQualityStep) {
      if (result.bytes.empty()) result.err = ErrorTargetSizeBinarySearchNotFound;
      break;
    }
    auto [bytes, err] = img::DoCjpeg(binDir, input, static_cast<int>(mid));
    if (err) {
      result.err = err;
      break;
    }
    int64_t size = static_cast<int64_t>(bytes.size());
    platform::log::PrintLine(
        "n: " + std::to_string(size) + " targetSize: " + std::to_string(targetFileSize) +
        " tolerantSize: " + std::to_string(tolerantSize) + " mid,min,max: " + shortestNumber(mid) +
        " " + shortestNumber(min) + " " + shortestNumber(max));
    SizeFit fit = fitSize(size, targetFileSize, tolerantSize);
    if (fit == SizeFit::kTooLarge) {
      maxSize = size;
      max = mid;
      continue;
    }
    result.bytes = std::move(bytes);
    if (fit == SizeFit::kAccepted) break;
    min = mid;
  }
  // maxSize stays 0 when no result was too large, and then the error is not extended.
  if (result.err && maxSize > 0) result.err = ErrorWithSize(result.err, maxSize);
  return result;
}

}  // namespace task
