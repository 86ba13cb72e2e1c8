#include "app/task/thumbnail_lanes.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "app/img/img.h"

namespace task {
namespace {

// A whole decode holds at most 8 bytes a pixel: 16-bit RGBA of an interlaced PNG (a GIF holds 5,
// a 4:4:4 multi-scan JPEG's coefficients 6).
constexpr int64_t kWholeDecodeBytesPerPixel = 8;
// What a row-by-row path holds at most, its rows and resampling weights for sides up to 65535:
// about 13 MB measured at 100-240 MP, with room.
constexpr int64_t kRowPathBytes = int64_t{16} << 20;
constexpr int64_t kSmallLaneBudget = int64_t{1} << 30;
constexpr int64_t kLargeLaneBudget = int64_t{256} << 20;

}  // namespace

ThumbnailCost ThumbnailCostOf(int64_t pixels) {
  if (pixels > 0 && pixels <= img::kThumbnailPixelLimit)
    return {pixels, pixels * kWholeDecodeBytesPerPixel + kRowPathBytes};
  return {pixels, kRowPathBytes};
}

ThumbnailLaneLimits DefaultThumbnailLaneLimits() {
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  return {.small = {cores, kSmallLaneBudget}, .large = {std::max(1, cores / 2), kLargeLaneBudget}};
}

ThumbnailLanes::ThumbnailLanes(ThumbnailLaneLimits limits) {
  platform::MutexLock lock(mu_);
  limits_ = limits;
}

ThumbnailLanes::Pass::Pass(ThumbnailLanes* lanes, bool large, int64_t bytes)
    : lanes_(lanes), large_(large), bytes_(bytes) {}

ThumbnailLanes::Pass::Pass(Pass&& other) noexcept
    : lanes_(std::exchange(other.lanes_, nullptr)), large_(other.large_), bytes_(other.bytes_) {}

ThumbnailLanes::Pass::~Pass() {
  if (lanes_ != nullptr) lanes_->leave(large_, bytes_);
}

bool ThumbnailLanes::isLarge(const ThumbnailCost& cost) const {
  return !limits_.oneLane && cost.pixels > kLargeThumbnailPixels;
}

bool ThumbnailLanes::hasRoom(const LaneCounts& lane, const LaneLimits& limits,
                             int64_t bytes) const {
  if (lane.running == 0) return true;
  return lane.running < limits.slots && lane.bytesInUse + bytes <= limits.budgetBytes;
}

ThumbnailLanes::Pass ThumbnailLanes::Enter(ThumbnailCost cost) {
  platform::MutexLock lock(mu_);
  const bool large = isLarge(cost);
  LaneCounts& lane = large ? counts_.large : counts_.small;
  ++lane.waiting;
  while (!hasRoom(lane, large ? limits_.large : limits_.small, cost.bytes)) left_.Wait(mu_);
  --lane.waiting;
  ++lane.running;
  ++lane.admitted;
  lane.bytesInUse += cost.bytes;
  return Pass(this, large, cost.bytes);
}

void ThumbnailLanes::leave(bool large, int64_t bytes) {
  {
    platform::MutexLock lock(mu_);
    LaneCounts& lane = large ? counts_.large : counts_.small;
    --lane.running;
    lane.bytesInUse -= bytes;
  }
  // All: the waiter with room may be any of them, in either lane.
  left_.NotifyAll();
}

void ThumbnailLanes::SetLimits(ThumbnailLaneLimits limits) {
  {
    platform::MutexLock lock(mu_);
    limits_ = limits;
  }
  left_.NotifyAll();
}

ThumbnailLaneLimits ThumbnailLanes::Limits() const {
  platform::MutexLock lock(mu_);
  return limits_;
}

ThumbnailLanes::Counts ThumbnailLanes::Snapshot() const {
  platform::MutexLock lock(mu_);
  return counts_;
}

ThumbnailLanes& SharedThumbnailLanes() {
  // Never destroyed: an HTTP thread may still be making a thumbnail while the process exits.
  static ThumbnailLanes* const lanes = new ThumbnailLanes(DefaultThumbnailLaneLimits());
  return *lanes;
}

}  // namespace task
