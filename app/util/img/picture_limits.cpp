#include "app/util/img/picture_limits.h"

#include <algorithm>
#include <cmath>

#include "app/util/img/img_decode.h"
#include "platform/thread_annotations.h"

namespace img {
namespace {

// Encoder budgets, from runs of every encoder on real photos of 25 and 100 megapixels: at most
// 32 bytes resident (lossless WebP; the JPEG encoder 18) and 1.6 microseconds of processor
// (lossless WebP; the PNG optimisers 0.7) per pixel, the wall time up to eight times the processor
// time on a busy machine. Memory: a floor plus four times the worst peak; time: a floor plus
// nearly twenty times the worst processor time, over twice the slowest wall time seen.
constexpr int64_t kMemoryFloorBytes = int64_t{1} << 30;
constexpr int64_t kMemoryBytesPerPixel = 128;
constexpr std::chrono::milliseconds kTimeFloor{300'000};
constexpr double kTimeMicrosecondsPerPixel = 30;

// Set by tests only; every encoder run reads it.
class LimitScale {
 public:
  void Set(double time, double memory) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    time_ = time;
    memory_ = memory;
  }
  std::pair<double, double> Get() EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return {time_, memory_};
  }

 private:
  platform::Mutex mu_;  // leaf lock
  double time_ GUARDED_BY(mu_) = 1;
  double memory_ GUARDED_BY(mu_) = 1;
};

LimitScale& limitScale() {
  static LimitScale* const scale = new LimitScale();  // never destroyed: encoders may still run
  return *scale;
}

}  // namespace

const Error& ErrPictureTooLarge = Error::Constant("IMAGE_TOO_LARGE");
const Error& ErrTargetTooLarge = Error::Constant("TARGET_DIMENSIONS_TOO_LARGE");

std::pair<PictureSize, Error> ReadPictureSize(const std::string& path) {
  DecodeConfigResult header = readDecodeConfig(path);
  if (header.err) return {{}, header.err};
  PictureSize size{header.config.width, header.config.height};
  if (size.Pixels() > kMaxPicturePixels) return {size, ErrPictureTooLarge};
  return {size, Error()};
}

Error CheckTargetDimensions(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return Error();
  // Divided, not multiplied: the sides come from a request and may be anything.
  if (width > kMaxTargetSide || height > kMaxTargetSide || width > kMaxPicturePixels / height) {
    return ErrTargetTooLarge;
  }
  return Error();
}

platform::ProcessLimits EncoderLimitsFor(int64_t pixels) {
  const double counted = static_cast<double>(std::clamp<int64_t>(pixels, 0, kMaxPicturePixels));
  auto [timeScale, memoryScale] = limitScale().Get();
  const double memory =
      (static_cast<double>(kMemoryFloorBytes) + counted * kMemoryBytesPerPixel) * memoryScale;
  const double millis =
      (static_cast<double>(kTimeFloor.count()) + counted * kTimeMicrosecondsPerPixel / 1000) *
      timeScale;
  return {.memoryBytes = std::max<int64_t>(static_cast<int64_t>(memory), 1),
          .time = std::chrono::milliseconds(std::max<int64_t>(std::llround(millis), 1))};
}

std::pair<platform::ProcessLimits, Error> EncoderLimitsForFile(const std::string& path) {
  auto [size, err] = ReadPictureSize(path);
  if (err == ErrPictureTooLarge) return {{}, err};
  return {EncoderLimitsFor(err ? kMaxPicturePixels : size.Pixels()), Error()};
}

void ScaleEncoderLimits(double timeScale, double memoryScale) {
  limitScale().Set(timeScale, memoryScale);
}

}  // namespace img
