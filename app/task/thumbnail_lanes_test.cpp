#include "app/task/thumbnail_lanes.h"

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/img/img_decode.h"
#include "app/img/testing/quick_pictures.h"
#include "app/task/errors.h"
#include "app/task/task.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr auto kPatience = 60s;  // only a broken build waits this long

// Polls until done() holds; false after kPatience.
bool eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + kPatience; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void appendBigEndian(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void appendChunk(std::string& out, const char* type, const std::string& data) {
  appendBigEndian(out, static_cast<uint32_t>(data.size()));
  const std::string typed = type + data;
  out += typed;
  appendBigEndian(out, crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size())));
}

// A black one-bit PNG of width x height: tens of megapixels in a few kilobytes, made at once.
std::string blackPng(uint32_t width, uint32_t height) {
  const size_t rowBytes = 1 + (width + 7) / 8;  // the filter byte, then the pixels
  const std::string raw(rowBytes * height, '\0');
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::string packed(packedSize, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                     reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size())),
            Z_OK);
  packed.resize(packedSize);
  std::string header;
  appendBigEndian(header, width);
  appendBigEndian(header, height);
  header += std::string("\x01\x00\x00\x00\x00", 5);  // depth 1, grey, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  appendChunk(png, "IHDR", header);
  appendChunk(png, "IDAT", packed);
  appendChunk(png, "IEND", "");
  return png;
}

// ---- the lanes alone ----

TEST(ThumbnailLanes, TheBudgetAdmitsWhatFitsAndALoneThumbnailAlways) {
  ThumbnailLanes lanes({.small = {3, 100}, .large = {1, 100}});
  {
    ThumbnailLanes::Pass costly = lanes.Enter({1, 500});  // over the budget, but alone
    EXPECT_EQ(lanes.Snapshot().small.running, 1);
  }
  std::optional<ThumbnailLanes::Pass> first(lanes.Enter({1, 60}));
  auto second = std::async(std::launch::async, [&] { return lanes.Enter({1, 60}); });
  ASSERT_TRUE(eventually([&] { return lanes.Snapshot().small.waiting == 1; }));
  EXPECT_EQ(lanes.Snapshot().small.running, 1) << "60 + 60 is over 100";
  ThumbnailLanes::Pass cheap = lanes.Enter({1, 40});  // still fits beside the first
  EXPECT_EQ(lanes.Snapshot().small.running, 2);
  first.reset();
  ThumbnailLanes::Pass admitted = second.get();
  ThumbnailLanes::Counts now = lanes.Snapshot();
  EXPECT_EQ(now.small.running, 2);
  EXPECT_EQ(now.small.bytesInUse, 100);
  EXPECT_EQ(now.small.admitted, 4);
}

TEST(ThumbnailLanes, ALaneWaitsOnlyForItsOwnThumbnails) {
  ThumbnailLanes lanes({.small = {1, int64_t{1} << 30}, .large = {1, int64_t{1} << 30}});
  const ThumbnailCost small = ThumbnailCostOf(24'000'000);
  const ThumbnailCost large = ThumbnailCostOf(kLargeThumbnailPixels + 1);

  std::optional<ThumbnailLanes::Pass> largeHeld(lanes.Enter(large));
  { ThumbnailLanes::Pass smallOne = lanes.Enter(small); }  // no wait for the large lane
  std::optional<ThumbnailLanes::Pass> smallHeld(lanes.Enter(small));
  auto nextLarge = std::async(std::launch::async, [&] { return lanes.Enter(large); });
  ASSERT_TRUE(eventually([&] { return lanes.Snapshot().large.waiting == 1; }));
  smallHeld.reset();  // frees nothing the large lane needs
  EXPECT_EQ(lanes.Snapshot().large.waiting, 1);
  largeHeld.reset();
  ThumbnailLanes::Pass entered = nextLarge.get();

  // One lane: a large picture waits for a small one's slot, as everything did one at a time.
  lanes.SetLimits(
      {.small = {1, int64_t{1} << 30}, .large = {1, int64_t{1} << 30}, .oneLane = true});
  std::optional<ThumbnailLanes::Pass> smallAgain(lanes.Enter(small));
  auto largeInOneLane = std::async(std::launch::async, [&] { return lanes.Enter(large); });
  ASSERT_TRUE(eventually([&] { return lanes.Snapshot().small.waiting == 1; }));
  smallAgain.reset();
  ThumbnailLanes::Pass last = largeInOneLane.get();
  EXPECT_EQ(lanes.Snapshot().small.running, 1);
}

TEST(ThumbnailLanes, CostFollowsThePathThePictureTakes) {
  // Up to the whole-decode limit a picture may be held whole; beyond it only rows are.
  EXPECT_GT(ThumbnailCostOf(img::kThumbnailPixelLimit).bytes, img::kThumbnailPixelLimit * 4);
  EXPECT_LT(ThumbnailCostOf(img::kThumbnailPixelLimit + 1).bytes,
            ThumbnailCostOf(img::kThumbnailPixelLimit).bytes / 8);
  EXPECT_EQ(ThumbnailCostOf(200'000'000).bytes, ThumbnailCostOf(0).bytes);
}

// ---- records making their thumbnails through the shared lanes ----

class RecordThumbnails : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = SharedThumbnailLanes().Limits();
    // One slot in each lane, so a test can fill a lane with a pass of its own.
    SharedThumbnailLanes().SetLimits(
        {.small = {1, int64_t{1} << 30}, .large = {1, int64_t{1} << 30}});
  }
  void TearDown() override { SharedThumbnailLanes().SetLimits(saved_); }

  std::shared_ptr<TaskImage> record(const std::string& name, const std::string& bytes) {
    const std::string path = (scratch_.path() / "images" / name).string();
    EXPECT_TRUE(platform::testing::WriteFile(path, bytes));
    return std::make_shared<TaskImage>(++lastId_, path, static_cast<int64_t>(bytes.size()),
                                       Dirs{"", cache()});
  }
  std::string cache() const { return (scratch_.path() / "cache").string(); }

  static ThumbnailLanes::Counts lanes() { return SharedThumbnailLanes().Snapshot(); }

  const platform::testing::LogCapture log_;  // first in, last out: workers log until they end
  platform::testing::ScratchDir scratch_{"thumbnail_lanes"};
  ThumbnailLaneLimits saved_;
  uint64_t lastId_ = 0;
};

TEST_F(RecordThumbnails, ASmallPictureAnswersWhileALargeOneIsMade) {
  auto large = record("large.png", blackPng(8000, 6400));  // 51.2 MP
  auto small = record("small.png", util::testing::QuickPng());
  std::optional<ThumbnailLanes::Pass> largeLaneFull(
      SharedThumbnailLanes().Enter(ThumbnailCostOf(kLargeThumbnailPixels + 1)));

  auto largeThumbnail = std::async(std::launch::async, [&] { return large->ThumbnailImagePath(); });
  ASSERT_TRUE(eventually([] { return lanes().large.waiting == 1; }));
  auto smallThumbnail = std::async(std::launch::async, [&] { return small->ThumbnailImagePath(); });
  ASSERT_EQ(smallThumbnail.wait_for(kPatience), std::future_status::ready)
      << "the small picture waited for the large lane";
  auto [smallPath, smallErr] = smallThumbnail.get();
  EXPECT_EQ(smallErr, Error());
  EXPECT_TRUE(fs::exists(smallPath));
  EXPECT_EQ(largeThumbnail.wait_for(0s), std::future_status::timeout);

  largeLaneFull.reset();
  auto [largePath, largeErr] = largeThumbnail.get();
  ASSERT_EQ(largeErr, Error());
  auto [thumbnail, decodeErr] = img::openImage(largePath);
  ASSERT_EQ(decodeErr, Error());
  EXPECT_EQ(thumbnail.Width(), 120);
  EXPECT_EQ(thumbnail.Height(), 96);
}

TEST_F(RecordThumbnails, ConcurrentFirstRequestsMakeOneThumbnail) {
  auto photo = record("photo.png", util::testing::QuickPng());
  // The first request waits in the lane, so the others arrive while it is being made.
  std::optional<ThumbnailLanes::Pass> smallLaneFull(SharedThumbnailLanes().Enter({1, 0}));
  const int64_t admittedBefore = lanes().small.admitted;
  constexpr int kRequests = 8;
  std::atomic<int> started = 0;
  std::vector<std::future<std::pair<std::string, Error>>> requests;
  for (int i = 0; i < kRequests; ++i) {
    requests.push_back(std::async(std::launch::async, [&] {
      ++started;
      return photo->ThumbnailImagePath();
    }));
  }
  ASSERT_TRUE(eventually([&] { return started == kRequests && lanes().small.waiting == 1; }));
  std::this_thread::sleep_for(20ms);  // lets the others reach the record's lock
  smallLaneFull.reset();
  for (auto& request : requests) {
    auto [path, err] = request.get();
    EXPECT_EQ(err, Error());
    EXPECT_EQ(path, cache() + "/thumbnail/" + cacheFileName(photo->Path));
  }
  EXPECT_EQ(lanes().small.admitted - admittedBefore, 1);
}

// The record's clean-up waits for a thumbnail being made and removes it after; none is made later.
TEST_F(RecordThumbnails, RemoveWaitsForAThumbnailBeingMadeAndEndsThem) {
  auto photo = record("photo.png", util::testing::QuickPng());
  std::optional<ThumbnailLanes::Pass> smallLaneFull(SharedThumbnailLanes().Enter({1, 0}));
  auto thumbnail = std::async(std::launch::async, [&] { return photo->ThumbnailImagePath(); });
  ASSERT_TRUE(eventually([] { return lanes().small.waiting == 1; }));
  auto removing = std::async(std::launch::async, [&] { photo->RemoveCacheFiles(); });
  std::this_thread::sleep_for(20ms);  // lets it reach the record's thumbnail lock first
  smallLaneFull.reset();
  removing.get();
  EXPECT_EQ(thumbnail.get().second, Error());

  EXPECT_THAT(platform::testing::ListDir(cache() + "/thumbnail"), IsEmpty());
  EXPECT_EQ(photo->Snapshot().ThumbnailPath, "");
  EXPECT_EQ(photo->ThumbnailImagePath().second, ErrorRemoved);
  EXPECT_THAT(platform::testing::ListDir(cache() + "/thumbnail"), IsEmpty());
}

}  // namespace
}  // namespace task
