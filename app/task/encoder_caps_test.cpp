// A compression in place of pictures whose headers claim more than they hold: it ends at the
// encoders' caps or is refused before any work, and the original stays, with no backup left.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>

#include "app/img/compress.h"
#include "app/img/picture_limits.h"
#include "app/img/testing/gif_blocks.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/photo.h"
#include "app/img/testing/tool_folder.h"
#include "app/task/task.h"
#include "platform/testing/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// While it lives, every encoder run is capped at caps instead of the machine's caps.
class EncoderCapsForTest {
 public:
  explicit EncoderCapsForTest(const platform::ProcessLimits& caps) {
    img::SetEncoderLimitCaps(caps);
  }
  ~EncoderCapsForTest() { img::SetEncoderLimitCaps({}); }
};

TEST(EncoderCaps, ACompressionInPlaceEndsAtACapOrIsRefusedAndKeepsTheOriginal) {
  const platform::testing::ScratchDir scratch("encoder_caps_test");
  const std::string root = scratch.path().string(), images = root + "/images",
                    cache = root + "/cache";
  fs::create_directories(images);
  util::testing::ToolFolder tools(root + "/bin");
  ASSERT_EQ(tools.LinkReal({"cjpeg-mod"}), "");
  for (const char* tool : {"gifsicle", "gif2webp"}) tools.Fake(tool);
  const platform::testing::LogCapture log;  // keeps the encoders' failures out of the output

  const Bytes rgb = util::testing::PhotoRgb(64, 48);
  // 249.6 megapixels, just under the pixel limit, in a few kilobytes.
  const Bytes claimedJpeg = util::testing::ClaimingSize(
      util::testing::EncodeJpeg({64, 48, 3, JCS_RGB, rgb}), 16000, 15600);
  struct Case {
    const char* name;
    const char* file;
    Bytes picture;
    platform::ProcessLimits caps;
    Error want;
  };
  const Case cases[] = {
      {"jpeg claiming 16000 x 15600 under 512 MB",
       "claimed.jpg",
       claimedJpeg,
       {.memoryBytes = int64_t{512} << 20, .time = 60s},
       img::ErrEncoderMemoryLimit},
      {"jpeg claiming 16000 x 15600 for one second",
       "claimed.jpg",
       claimedJpeg,
       {.memoryBytes = int64_t{3} << 30, .time = 1s},
       img::ErrEncoderTimeLimit},
      {"gif with a 60000 x 60000 frame on a 10 x 10 screen",
       "frame.gif",
       util::testing::GifBlocks(10, 10).Frame(0, 0, 60000, 60000).End(),
       {},
       img::ErrPictureTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderCapsForTest caps(c.caps);
    const std::string path = images + "/" + c.file;
    ASSERT_TRUE(platform::testing::WriteFile(path, c.picture));
    auto record = std::make_shared<TaskImage>(1, path, static_cast<int64_t>(c.picture.size()),
                                              Dirs{tools.Dir(), cache});
    auto options = std::make_shared<CompressOptions>();  // no output folder: in place
    EXPECT_EQ(record->Compress(options), c.want);
    EXPECT_EQ(platform::testing::ReadBytes(path), c.picture);
    EXPECT_THAT(platform::testing::ListDir(images), ElementsAre(c.file));
    EXPECT_THAT(platform::testing::ListDir(cache + "/backup"), IsEmpty());
    fs::remove(path);
  }
  EXPECT_THAT(tools.Calls(), IsEmpty());  // the GIF never reached its tools
}

}  // namespace
}  // namespace task
