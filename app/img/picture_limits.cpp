#include "app/img/picture_limits.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "app/img/gif_frames.h"
#include "app/img/img_decode.h"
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

// Caps over the budgets above, which reach 33 GB and over two hours at 250 megapixels. Memory:
// half the machine, since the service, the desktop and the other workers live in the rest and
// a larger run would only swap or wake the kernel's OOM killer. Time: 10 minutes, over the
// slowest encoder's processor time at 250 megapixels (about 400 s for lossless WebP); a
// longer run holds a worker slot of a batch the user is waiting for.
constexpr std::chrono::milliseconds kTimeCap = std::chrono::minutes(10);
// When the machine does not say how much memory it has: as much as a small laptop's half.
constexpr int64_t kUnknownMachineMemoryCap = int64_t{4} << 30;

int64_t halfOfPhysicalMemory() {
  static const int64_t kHalf = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return kUnknownMachineMemoryCap;
    return static_cast<int64_t>(pages) / 2 * pageSize;
  }();
  return kHalf;
}

// Set by tests only; every encoder run reads it.
class LimitSettings {
 public:
  void SetScale(double time, double memory) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    timeScale_ = time;
    memoryScale_ = memory;
  }
  std::pair<double, double> Scale() EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return {timeScale_, memoryScale_};
  }
  void SetCaps(const platform::ProcessLimits& caps) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    caps_ = caps;
  }
  platform::ProcessLimits Caps() EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return caps_;
  }

 private:
  platform::Mutex mu_;  // leaf lock
  double timeScale_ GUARDED_BY(mu_) = 1;
  double memoryScale_ GUARDED_BY(mu_) = 1;
  platform::ProcessLimits caps_ GUARDED_BY(mu_);  // 0: the machine's cap
};

LimitSettings& limitSettings() {
  // Never destroyed: encoders may still run while the process exits.
  static LimitSettings* const settings = new LimitSettings();
  return *settings;
}

// ErrPictureTooLarge for a canvas beyond the pixel limit, or a GIF frame beyond the side limit.
Error checkPictureSize(const PictureSize& size) {
  if (size.canvasWidth > kMaxPictureSide || size.canvasHeight > kMaxPictureSide ||
      size.Pixels() > kMaxPicturePixels) {
    return ErrPictureTooLarge;
  }
  return Error();
}

}  // namespace

const Error& ErrPictureTooLarge = Error::Constant("IMAGE_TOO_LARGE");
const Error& ErrTargetTooLarge = Error::Constant("TARGET_DIMENSIONS_TOO_LARGE");

std::pair<PictureSize, Error> ReadPictureSize(const std::string& path) {
  auto [file, openErr] = openRegularFile(path);
  if (openErr) return {{}, openErr};
  DecodeConfigResult header = readDecodeConfig(file.get());
  if (header.err) return {{}, header.err};
  PictureSize size{header.config.width, header.config.height};
  if (header.format == ImageFormat::kGif) {
    // The header alone would let a 10 x 10 screen hide a frame of billions of pixels.
    auto [frames, walkErr] = WalkGifFrames(file.get());
    if (walkErr) return {size, walkErr};
    size.canvasWidth = frames.canvasWidth;
    size.canvasHeight = frames.canvasHeight;
  }
  return {size, checkPictureSize(size)};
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
  auto [timeScale, memoryScale] = limitSettings().Scale();
  const platform::ProcessLimits caps = EncoderLimitCaps();
  const double memory = std::min(
      (static_cast<double>(kMemoryFloorBytes) + counted * kMemoryBytesPerPixel) * memoryScale,
      static_cast<double>(caps.memoryBytes));
  const double millis = std::min(
      (static_cast<double>(kTimeFloor.count()) + counted * kTimeMicrosecondsPerPixel / 1000) *
          timeScale,
      static_cast<double>(caps.time.count()));
  return {.memoryBytes = std::max<int64_t>(static_cast<int64_t>(memory), 1),
          .time = std::chrono::milliseconds(std::max<int64_t>(std::llround(millis), 1))};
}

platform::ProcessLimits EncoderLimitCaps() {
  platform::ProcessLimits caps = limitSettings().Caps();
  if (caps.memoryBytes <= 0) caps.memoryBytes = halfOfPhysicalMemory();
  if (caps.time.count() <= 0) caps.time = kTimeCap;
  return caps;
}

std::pair<platform::ProcessLimits, Error> EncoderLimitsForFile(const std::string& path) {
  auto [size, err] = ReadPictureSize(path);
  if (err == ErrPictureTooLarge) return {{}, err};
  return {EncoderLimitsFor(err ? kMaxPicturePixels : size.Pixels()), Error()};
}

void ScaleEncoderLimits(double timeScale, double memoryScale) {
  limitSettings().SetScale(timeScale, memoryScale);
}

void SetEncoderLimitCaps(const platform::ProcessLimits& caps) { limitSettings().SetCaps(caps); }

}  // namespace img
