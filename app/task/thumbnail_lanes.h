#pragma once
// Admission of the thumbnails being made: several at once, within a memory budget, each in the
// lane its picture's size decides, so that an ordinary photo's thumbnail never waits for a huge
// picture's (a 240 MP PNG takes seconds) and a folder's grid fills on every processor.
#include <cstdint>

#include "platform/thread_annotations.h"

namespace task {

// Pictures of more pixels than this take the large lane; every camera photo stays below.
inline constexpr int64_t kLargeThumbnailPixels = 50'000'000;

// What making one thumbnail takes: its picture's declared pixel count, which decides the lane,
// and what it may hold at its peak, charged against the lane's budget.
struct ThumbnailCost {
  int64_t pixels = 0;
  int64_t bytes = 0;
};

// The cost of the thumbnail of a picture of `pixels` pixels (0: a header that cannot be read).
// Pictures up to img::kThumbnailPixelLimit may take a path that holds them whole (GIF, interlaced
// PNG, a multi-scan JPEG's coefficients), so they are charged for that; larger ones are only ever
// made a few rows at a time, whatever their size.
ThumbnailCost ThumbnailCostOf(int64_t pixels);

// The slots and the memory budget of one lane.
struct LaneLimits {
  int slots = 1;
  int64_t budgetBytes = 0;
};

struct ThumbnailLaneLimits {
  LaneLimits small;
  LaneLimits large;
  // Every thumbnail in the small lane: with one slot, one at a time in the whole process (the
  // baseline the benchmarks compare against).
  bool oneLane = false;
};

// A slot per processor for the small lane and half as many for the large one, which holds only
// row-by-row paths (about 13 MB each); 1 GiB bounds what the small lane's whole decodes hold.
ThumbnailLaneLimits DefaultThumbnailLaneLimits();

// The two lanes. Thread-safe; a thumbnail holds its Pass while it is made.
class ThumbnailLanes {
 public:
  explicit ThumbnailLanes(ThumbnailLaneLimits limits);
  ThumbnailLanes(const ThumbnailLanes&) = delete;
  ThumbnailLanes& operator=(const ThumbnailLanes&) = delete;

  // A place in a lane; given back when destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass();

   private:
    friend class ThumbnailLanes;
    Pass(ThumbnailLanes* lanes, bool large, int64_t bytes);
    ThumbnailLanes* lanes_;  // null once moved from
    bool large_;
    int64_t bytes_;
  };

  // Waits until the lane of cost.pixels has a free slot and room for cost.bytes in its budget. A
  // thumbnail alone in its lane always has room, so one costlier than the budget is still made,
  // by itself. Waits only for thumbnails of its own lane.
  Pass Enter(ThumbnailCost cost) EXCLUDES(mu_);

  // New limits for the passes given from now on; those held keep their place.
  void SetLimits(ThumbnailLaneLimits limits) EXCLUDES(mu_);
  ThumbnailLaneLimits Limits() const EXCLUDES(mu_);

  // What each lane is doing, for tests and benchmarks.
  struct LaneCounts {
    int running = 0;
    int waiting = 0;
    int64_t bytesInUse = 0;
    int64_t admitted = 0;  // passes given since the start
  };
  struct Counts {
    LaneCounts small;
    LaneCounts large;
  };
  Counts Snapshot() const EXCLUDES(mu_);

 private:
  bool isLarge(const ThumbnailCost& cost) const REQUIRES(mu_);
  bool hasRoom(const LaneCounts& lane, const LaneLimits& limits, int64_t bytes) const;
  void leave(bool large, int64_t bytes) EXCLUDES(mu_);

  // Guards the limits and the counts; a leaf: taken after a record's thumbnail lock
  // (TaskImage::thumbnailMu_) and never while taking another lock.
  mutable platform::Mutex mu_;
  platform::CondVar left_;  // a pass was given back or the limits changed
  ThumbnailLaneLimits limits_ GUARDED_BY(mu_);
  Counts counts_ GUARDED_BY(mu_);
};

// The lanes every record's thumbnails go through, with DefaultThumbnailLaneLimits at first.
ThumbnailLanes& SharedThumbnailLanes();

}  // namespace task
