#include "app/img/picture_limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/img/compress.h"
#include "app/img/testing/encoders.h"
#include "app/img/testing/gif.h"
#include "app/img/testing/gif_blocks.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/photo_files.h"
#include "app/img/testing/tool_folders.h"
#include "platform/log.h"
#include "platform/testing/files.h"
#include "platform/testing/scratch_dir.h"

namespace img {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;
using util::testing::GifBlocks;
using namespace std::chrono_literals;

// 249.6 megapixels, just under the pixel limit, claimed by a JPEG of a few kilobytes.
constexpr int kClaimedWidth = 16000, kClaimedHeight = 15600;

Bytes claimedJpeg() {
  return util::testing::ClaimingSize(util::testing::PhotoJpeg(64, 48), kClaimedWidth,
                                     kClaimedHeight);
}

// While it lives, every encoder run is capped at caps instead of the machine's caps.
class EncoderCapsForTest {
 public:
  explicit EncoderCapsForTest(const platform::ProcessLimits& caps) { SetEncoderLimitCaps(caps); }
  ~EncoderCapsForTest() { SetEncoderLimitCaps({}); }
};

class PictureLimitsTest : public util::testing::ToolFoldersTest {
 protected:
  PictureLimitsTest() : ToolFoldersTest("picture_limits_test") {}

  // Names of the tools that ran, in order.
  std::vector<std::string> ran() const {
    std::vector<std::string> names;
    for (const util::testing::ToolCall& call : tools_.Calls()) names.push_back(call.tool);
    return names;
  }
};

// Whatever a file claims, one encoder run gets at most half the machine's memory and 10 minutes;
// a picture whose own budget is smaller keeps it.
TEST(EncoderCaps, HalfThePhysicalMemoryAndTenMinutesWhateverTheClaim) {
  const int64_t physical = int64_t{::sysconf(_SC_PHYS_PAGES)} * ::sysconf(_SC_PAGESIZE);
  const platform::ProcessLimits caps = EncoderLimitCaps();
  EXPECT_NEAR(static_cast<double>(caps.memoryBytes), static_cast<double>(physical / 2),
              static_cast<double>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(caps.time, std::chrono::milliseconds(10min));

  for (int64_t pixels : {int64_t{kClaimedWidth} * kClaimedHeight, kMaxPicturePixels, INT64_MAX}) {
    SCOPED_TRACE(pixels);
    const platform::ProcessLimits limits = EncoderLimitsFor(pixels);
    EXPECT_LE(limits.memoryBytes, caps.memoryBytes);
    EXPECT_EQ(limits.time, caps.time);
  }

  const platform::testing::ScratchDir dir("picture_limits_test");
  const std::string claimed = (dir.path() / "claimed.jpg").string();
  ASSERT_TRUE(platform::testing::WriteFile(claimed, claimedJpeg()));
  auto [limits, err] = EncoderLimitsForFile(claimed);
  ASSERT_EQ(err, Error());
  EXPECT_EQ(limits.time, caps.time);
  // Its own budget is over 32 GB: on any machine of less than 64 GB the cap decides.
  if (physical < (int64_t{64} << 30)) {
    EXPECT_EQ(limits.memoryBytes, caps.memoryBytes);
  }

  const platform::ProcessLimits megapixel = EncoderLimitsFor(1'000'000);
  EXPECT_LT(megapixel.time, caps.time);
  EXPECT_LT(megapixel.memoryBytes, EncoderLimitsFor(kMaxPicturePixels).memoryBytes);
}

// The JPEG encoder on the claim of 249.6 megapixels, under caps low enough to act within seconds:
// each cap ends it with its own error, the input as it was and nothing written.
TEST_F(PictureLimitsTest, TheRealJpegEncoderEndsAtEachCap) {
  const std::string missing = util::testing::MissingEncoders({"cjpeg-mod"});
  ASSERT_TRUE(missing.empty()) << missing;
  const std::string encoders = util::testing::EncoderDir();
  struct Case {
    const char* name;
    platform::ProcessLimits caps;
    Error want;
  };
  const Case cases[] = {
      // Its whole-picture buffers alone take 1.5 GB.
      {"512 MB", {.memoryBytes = int64_t{512} << 20, .time = 60s}, ErrEncoderMemoryLimit},
      // Room for the buffers; far too little time for 249.6 megapixels.
      {"one second", {.memoryBytes = int64_t{3} << 30, .time = 1s}, ErrEncoderTimeLimit},
  };
  const Bytes picture = claimedJpeg();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderCapsForTest caps(c.caps);
    const std::string in = file("claimed.jpg", picture);
    ASSERT_EQ(EncoderLimitsForFile(in).first.memoryBytes, c.caps.memoryBytes);
    EXPECT_EQ(Cjpeg(encoders, in, work_ + "/out.jpg").second, c.want);
    EXPECT_EQ(platform::testing::ReadBytes(in), picture);
    EXPECT_THAT(platform::testing::ListDir(work_), ElementsAre("claimed.jpg"));
  }
  EXPECT_EQ(EncoderLimitCaps().time, std::chrono::milliseconds(10min));  // restored
}

// A GIF is judged by its frames as well as its screen: a frame beyond the pixel limit, or reaching
// beyond the longest side, is refused before any tool starts, as an oversized screen is. A cut
// file is judged on the frames before the cut; its content is the encoder's to judge.
TEST_F(PictureLimitsTest, GifFramesBeyondTheLimitsAreRefusedBeforeAnyTool) {
  for (const char* tool : {"gifsicle", "gif2webp"}) tools_.Fake(tool);
  GifBlocks manySmall(100, 100);
  for (int i = 0; i < 5000; ++i) manySmall.Frame(i % 90, i % 80, 10, 20);
  Bytes cutLarge = GifBlocks(10, 10).Frame(0, 0, 10, 10).Frame(0, 0, 60000, 60000).Cut();
  cutLarge.resize(cutLarge.size() - 3);
  Bytes cutPhoto = util::testing::PhotoGif(40, 30);
  ASSERT_GT(cutPhoto.size(), 1500u);  // a colour table of 768 bytes, then its pixel data
  cutPhoto.resize(cutPhoto.size() - 200);
  struct Case {
    const char* name;
    Bytes gif;
    Error want;
  };
  const Case cases[] = {
      {"frame within the screen", GifBlocks(40, 30).Frame(5, 5, 10, 10).End(), Error()},
      {"60000 x 60000 frame on a 10 x 10 screen", GifBlocks(10, 10).Frame(0, 0, 60000, 60000).End(),
       ErrPictureTooLarge},
      {"small frame reaching beyond the longest side",
       GifBlocks(10, 10).Frame(65530, 0, 10, 10).End(), ErrPictureTooLarge},
      {"cut inside a large frame's data", cutLarge, ErrPictureTooLarge},
      {"cut inside a small picture's data", cutPhoto, Error()},
      {"5000 frames within the screen", manySmall.End(), Error()},
      {"a large frame after 5000 small ones", GifBlocks(manySmall).Frame(0, 0, 60000, 60000).End(),
       ErrPictureTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.ClearCalls();
    const std::string in = file("in.gif", c.gif), out = work_ + "/out";
    EXPECT_EQ(ReadPictureSize(in).second, c.want);
    EXPECT_EQ(Gifsicle(bin_, in, out).second, c.want);
    EXPECT_EQ(DoGifsicle(bin_, in, GifOption{"", 20, 20}).second, c.want);
    EXPECT_EQ(CompressWebp(bin_, in, out, true).second, c.want);
    EXPECT_EQ(ran().size(), c.want ? 0u : 3u);
    EXPECT_EQ(platform::testing::ReadBytes(in), c.gif);
  }
}

// An encoder works on the canvas the frames need, so its limits follow the canvas, not the screen.
TEST_F(PictureLimitsTest, AGifsLimitsFollowItsFramesNotItsScreen) {
  const std::string in = file("in.gif", GifBlocks(10, 10).Frame(0, 0, 3000, 2000).End());
  auto [size, err] = ReadPictureSize(in);
  ASSERT_EQ(err, Error());
  EXPECT_EQ(size.width, 10);
  EXPECT_EQ(size.Pixels(), 6'000'000);
  const platform::ProcessLimits want = EncoderLimitsFor(6'000'000);
  auto [limits, limitsErr] = EncoderLimitsForFile(in);
  ASSERT_EQ(limitsErr, Error());
  EXPECT_EQ(limits.memoryBytes, want.memoryBytes);
  EXPECT_EQ(limits.time, want.time);
  EXPECT_GT(limits.memoryBytes, EncoderLimitsFor(100).memoryBytes);
}

}  // namespace
}  // namespace img
