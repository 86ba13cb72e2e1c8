#include "app/task/target_size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/epeg/epeg_binding.h"
#include "app/img/compress.h"
#include "app/img/img.h"
#include "app/img/jpeg_resize.h"
#include "app/img/jpg_meta.h"
#include "app/img/picture_limits.h"
#include "app/img/png_encode.h"
#include "app/img/result_check.h"
#include "app/img/testing/encoders.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/tool_folder.h"
#include "app/task/target_size_search.h"
#include "app/task/task.h"
#include "app/util/file.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/scratch_dir.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Bytes = std::vector<uint8_t>;

// ---- fixtures ----

// Gradients with grain: encoders have real work to do, and smaller scales give smaller files.
uint8_t photoSample(int x, int y, int channel) {
  uint32_t noise = (static_cast<uint32_t>(x) * 73856093u) ^ (static_cast<uint32_t>(y) * 19349663u) ^
                   (static_cast<uint32_t>(channel) * 83492791u);
  return static_cast<uint8_t>((x + y * (channel + 1) / 2 + static_cast<int>(noise % 29)) % 256);
}

Bytes makeJpeg(int width, int height) {
  util::testing::Picture picture{width, height, 3, JCS_RGB,
                                 Bytes(static_cast<size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        picture.samples[(static_cast<size_t>(y) * width + x) * 3 + c] = photoSample(x, y, c);
      }
    }
  }
  return util::testing::EncodeJpeg(picture, {.quality = 92});
}

Bytes makePng(int width, int height) {
  img::Image image(width, height, img::ColorType::kRGB, 8);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width * 3; ++x) image.Row(y)[x] = photoSample(x / 3, y, x % 3);
  }
  auto [png, err] = img::PNGImageToBytes(image);
  EXPECT_FALSE(err) << err.Text();
  return png;
}

// A GIF whose logical screen is width x height, holding one black 1 x 1 frame: its dimensions
// are the screen's, and it is tiny whatever the screen.
Bytes makeGif(int width, int height) {
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
  gif.insert(gif.end(), {static_cast<uint8_t>(width & 0xFF), static_cast<uint8_t>(width >> 8),
                         static_cast<uint8_t>(height & 0xFF), static_cast<uint8_t>(height >> 8)});
  gif.insert(gif.end(), {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});  // two-colour palette
  gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0});        // the 1 x 1 frame at 0,0
  gif.insert(gif.end(), {0x02, 0x02, 0x44, 0x01, 0x00, 0x3B});     // its LZW data, trailer
  return gif;
}

// jpeg with an APP1 segment carrying payload right after its SOI.
Bytes withApp1(const Bytes& jpeg, const std::string& payload) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  size_t length = payload.size() + 2;
  out.insert(out.end(),
             {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// Fake encoders whose output size is a known function of what they are asked: the quality for
// cjpeg-mod, the pixels (width * height / 2 bytes) for gifsicle and pngquant-mod.
const char* const kFill = "fill() { head -c \"$1\" /dev/zero | tr '\\0' x; }\n";

// cjpeg-mod: -optimize -quant-baseline -quality Q -sample 1x1 -quant-table 3 FILE.
const char* const kCjpegByQuality = "fill $(( $4 * 1000 ))\n";

// gifsicle: -O5 --lossy=30 [-o OUT] [--resize=WxH] IN; without a resize the logical screen counts.
const char* const kGifsicleByPixels = R"(out=; size=; prev=
for a in "$@"; do
  case "$a" in --resize=*) r=${a#--resize=}; size=$(( ${r%x*} * ${r#*x} / 2 ));; esac
  [ "$prev" = -o ] && out=$a
  prev=$a
done
if [ -z "$size" ]; then
  set -- $(od -An -tu1 -j6 -N4 "$a")
  size=$(( ($1 + $2 * 256) * ($3 + $4 * 256) / 2 ))
fi
if [ -n "$out" ]; then fill $size > "$out"; else fill $size; fi
)";

// pngquant-mod: IN --output=OUT --quality=10-98 -f; the size follows the PNG header of IN.
const char* const kPngquantByPixels = R"(out=${2#--output=}
set -- $(od -An -tu1 -j16 -N8 "$1")
fill $(( (($1 << 24) | ($2 << 16) | ($3 << 8) | $4) * (($5 << 24) | ($6 << 16) | ($7 << 8) | $8) / 2 )) > "$out"
)";

class TargetSizeTest : public ::testing::Test {
 protected:
  void fake(const std::string& tool, const std::string& body) {
    tools_.Fake(tool, std::string(kFill) + body);
  }
  void fakePngTools(const std::string& pngquantBody = kPngquantByPixels) {
    fake("pngquant-mod", pngquantBody);
    fake("advpng", "");
    fake("advdef", "");
  }

  std::string file(const std::string& name, const Bytes& data) {
    std::string path = root_ + "/" + name;
    EXPECT_FALSE(util::WriteFile(path, data));
    return path;
  }

  // Each tool call as "tool arg..." with the scratch folder written as "~".
  std::vector<std::string> calls() const {
    std::vector<std::string> result;
    for (const util::testing::ToolCall& call : tools_.Calls()) {
      std::string line = call.Line();
      for (size_t at; (at = line.find(root_)) != std::string::npos;)
        line.replace(at, root_.size(), "~");
      result.push_back(line);
    }
    return result;
  }

  struct Run {
    Bytes bytes;
    Error err;
    std::vector<std::string> lines;  // what the search printed
  };
  Run compress(const std::string& input, int64_t target, double tolerance,
               const CompressOption& option, const TargetSizeStrategy& strategy) {
    log_.Clear();
    auto [bytes, err] =
        CompressTargetSize(bin_, input, output(), target, tolerance, option, strategy);
    return {std::move(bytes), err, searchLines()};
  }

  // The lines the searches printed, without log entries and other units' lines.
  std::vector<std::string> searchLines() const {
    std::vector<std::string> lines;
    std::istringstream printed(log_.Text());
    for (std::string line; std::getline(printed, line);) {
      if (line.starts_with("percentValue ") || line.starts_with("n: ")) lines.push_back(line);
    }
    return lines;
  }

  std::string output() const { return root_ + "/out"; }
  int64_t outputSize() const {
    std::error_code ec;
    auto size = fs::file_size(output(), ec);
    return ec ? -1 : static_cast<int64_t>(size);
  }

  platform::testing::LogCapture log_;
  const platform::testing::ScratchDir scratch_{"target_size_test"};
  const std::string root_ = scratch_.path().string();
  util::testing::ToolFolder tools_{root_ + "/bin"};
  std::string bin_ = tools_.Dir();  // or the real encoders' folder
};

// ---- the pieces ----

TEST(ShortestNumberTest, PrintsTheShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},       {400, "400"},       {197.58421062814273, "197.58421062814273"},
      {0.1, "0.1"},   {123456, "123456"}, {1234567, "1.234567e+06"},
      {1e6, "1e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-2.5, "-2.5"}, {1e21, "1e+21"},    {1.0 / 3, "0.3333333333333333"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortestNumber(c.value), c.text) << c.text;
  // Single precision has its own shortest form: 0.1f is not 0.10000000149011612.
  EXPECT_EQ(shortestNumber(0.1f), "0.1");
  EXPECT_EQ(shortestNumber(22.5f), "22.5");
}

TEST(FitSizeTest, WindowOfARequestOf100000Bytes) {
  // The driver aims at 95 % of the request and allows 5000 bytes either way.
  const int64_t target = 95000;
  const int64_t tolerant = static_cast<int64_t>(static_cast<double>(target) * kTargetSizeTolerance);
  ASSERT_EQ(tolerant, 5000);
  EXPECT_EQ(fitSize(89999, target, tolerant), SizeFit::kTooSmall);
  EXPECT_EQ(fitSize(90000, target, tolerant), SizeFit::kAccepted);
  EXPECT_EQ(fitSize(100000, target, tolerant), SizeFit::kAccepted);
  EXPECT_EQ(fitSize(100001, target, tolerant), SizeFit::kTooLarge);
}

TEST_F(TargetSizeTest, ResizeKeepsTheExifSegmentInFront) {
  std::string exif("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20);
  std::string input = file("photo.jpg", withApp1(makeJpeg(64, 48), exif));

  auto [bytes, err] = img::ResizeJPEGKeepingExif(input, output(), 32, 24);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(util::ReadFile(output()).first, bytes);
  auto [chunks, parseErr] = img::ParseJPGChunks(bytes);
  ASSERT_FALSE(parseErr);
  ASSERT_NE(chunks.GetExif(), nullptr);
  EXPECT_EQ(chunks.GetFirstApp1().second, 1) << "EXIF right after the start of image";
  EXPECT_EQ(chunks.GetExif()->App1()->Value, Bytes(exif.begin() + 5, exif.end()));
  img::Dimensions dims = img::GetDimensions(output());
  EXPECT_EQ(dims.width, 32);
  EXPECT_EQ(dims.height, 24);

  // Without EXIF the resizer's output passes unchanged, and no file is asked for.
  std::string plain = file("plain.jpg", makeJpeg(64, 48));
  auto [plainBytes, plainErr] = img::ResizeJPEGKeepingExif(plain, "", 32, 24);
  ASSERT_FALSE(plainErr);
  EXPECT_EQ(plainBytes, epeg::Resize(plain, "", 32, 24).first);
}

// ---- the normal compression and its window ----

TEST_F(TargetSizeTest, NormalResultNotTooLargeIsTakenWithoutSearch) {
  // A request of 100000 bytes: 95000 to aim at, results up to 100000 bytes accepted as they are.
  struct Case {
    int quality;  // the normal compression runs at 67: size 67000
    int64_t request;
    bool searched;
  } cases[] = {
      {67, 100000, false},  // 67000: far below the window, still taken
      {67, 67000, false},   // exactly the upper end of the window
      {67, 66999, true},    // one byte over it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    tools_.ClearCalls();
    fake("cjpeg-mod", kCjpegByQuality);
    std::string input = file("photo.jpg", makeJpeg(64, 48));
    auto target = static_cast<int64_t>(static_cast<double>(c.request) * kTargetSizeAim);
    Run run = compress(input, target, kTargetSizeTolerance, {}, jpgTargetSizeStrategy());
    if (c.searched) {
      EXPECT_GT(calls().size(), 1u);
      continue;
    }
    ASSERT_FALSE(run.err) << run.err.Text();
    EXPECT_THAT(calls(), ElementsAre("cjpeg-mod -optimize -quant-baseline -quality 67 -sample 1x1 "
                                     "-quant-table 3 ~/photo.jpg"));
    EXPECT_EQ(outputSize(), 67000);
    EXPECT_THAT(run.lines, IsEmpty());
  }
}

TEST_F(TargetSizeTest, ZeroBytesToAimAtIsRefusedBeforeAnyEncoder) {
  fake("cjpeg-mod", kCjpegByQuality);
  std::string input = file("photo.jpg", makeJpeg(64, 48));
  for (int64_t target : {0, -1}) {
    Run run = compress(input, target, kTargetSizeTolerance, {}, jpgTargetSizeStrategy());
    EXPECT_EQ(run.err, ErrorTargetSizeRequired);
  }
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_EQ(outputSize(), -1);
}

// ---- JPEG at target dimensions: the quality bisection ----

TEST_F(TargetSizeTest, JpegAtTargetDimensionsBisectsTheQualityOfTheResizedFile) {
  const CompressOption option{.targetWidth = 32,
                              .targetHeight = 24,
                              .initQuality = 67,
                              .minQuality = 20,
                              .maxQuality = 100};
  const std::string prefix = "cjpeg-mod -optimize -quant-baseline -quality ";
  const std::string resized = " -sample 1x1 -quant-table 3 ~/out";
  struct Case {
    int64_t target;
    std::vector<int> qualities;  // after the normal run at 67
    const char* error;           // "" for success
    int64_t size;                // of the output file, -1 for none
    std::string cjpeg = kCjpegByQuality;
  } cases[] = {
      {45000, {60, 40, 50, 45}, "", 45000},
      {10000, {60, 40, 30, 25, 22}, "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,22000", -1},
      // All too small once the normal result was too large: the best of them.
      {120000,
       {60, 80, 90, 95, 97},
       "",
       97000,
       "if [ $4 = 67 ]; then fill 200000; else fill $(( $4 * 1000 )); fi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    tools_.ClearCalls();
    fs::remove(output());
    fake("cjpeg-mod", c.cjpeg);
    std::string input = file("photo.jpg", makeJpeg(64, 48));

    Run run = compress(input, c.target, kTargetSizeTolerance, option, jpgTargetSizeStrategy());
    EXPECT_EQ(run.err.Text(), c.error);
    std::vector<std::string> expected = {prefix + "67" + resized};
    for (int q : c.qualities) expected.push_back(prefix + std::to_string(q) + resized);
    EXPECT_THAT(calls(), ElementsAreArray(expected));
    EXPECT_EQ(outputSize(), c.size);
  }
}

TEST_F(TargetSizeTest, QualityBisectionPrintsEachStep) {
  fake("cjpeg-mod", kCjpegByQuality);
  std::string input = file("photo.jpg", makeJpeg(64, 48));
  StepResult result = findBestJpgQuality(bin_, input, 10000, 526, 20, 100);
  EXPECT_EQ(result.err.Text(), "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,22000");
  EXPECT_NE(result.err, ErrorTargetSizeBinarySearchNotFound) << "an extended error is a new value";
  EXPECT_THAT(searchLines(),
              ElementsAre("n: 60000 targetSize: 10000 tolerantSize: 526 mid,min,max: 60 20 100",
                          "n: 40000 targetSize: 10000 tolerantSize: 526 mid,min,max: 40 20 60",
                          "n: 30000 targetSize: 10000 tolerantSize: 526 mid,min,max: 30 20 40",
                          "n: 25000 targetSize: 10000 tolerantSize: 526 mid,min,max: 25 20 30",
                          "n: 22000 targetSize: 10000 tolerantSize: 526 mid,min,max: 22.5 20 25"));
}

// ---- PNG and GIF at target dimensions: no quality to search ----

TEST_F(TargetSizeTest, PngAndGifAtTargetDimensions) {
  const CompressOption option{.targetWidth = 40, .targetHeight = 30};
  struct Case {
    const char* name;
    int64_t target;
    const char* error;
    int64_t size;
  } cases[] = {
      {"png fits", 600, "", 600},  // 40 x 30 / 2
      {"png too large", 400, "NO_QUALITY_FOUND", -1},
      {"gif fits", 600, "", 600},
      {"gif too large", 400, "NO_QUALITY_FOUND", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(output());
    bool isGif = std::string(c.name).starts_with("gif");
    fakePngTools();
    fake("gifsicle", kGifsicleByPixels);
    std::string input =
        isGif ? file("anim.gif", makeGif(80, 60)) : file("pic.png", makePng(80, 60));
    Run run = compress(input, c.target, kTargetSizeTolerance, option,
                       isGif ? gifTargetSizeStrategy() : pngTargetSizeStrategy());
    EXPECT_EQ(run.err.Text(), c.error);
    EXPECT_EQ(outputSize(), c.size);
    EXPECT_THAT(run.lines, IsEmpty());
  }
}

// ---- the scale search ----

TEST_F(TargetSizeTest, GifScaleSearchPredictsEachScale) {
  fake("gifsicle", kGifsicleByPixels);
  std::string input = file("anim.gif", makeGif(400, 300));
  Run run = compress(input, 20000, kTargetSizeTolerance, {}, gifTargetSizeStrategy());
  ASSERT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(outputSize(), 20680);  // 235 x 176 / 2, inside 18948..21052
  EXPECT_THAT(calls(), ElementsAre("gifsicle -O5 --lossy=30 ~/anim.gif",
                                   "gifsicle -O5 --lossy=30 --resize=396x297 ~/anim.gif",
                                   "gifsicle -O5 --lossy=30 --resize=197x148 ~/anim.gif",
                                   "gifsicle -O5 --lossy=30 --resize=249x186 ~/anim.gif",
                                   "gifsicle -O5 --lossy=30 --resize=235x176 ~/anim.gif"));
  EXPECT_THAT(
      run.lines,
      ElementsAre(
          "percentValue min:0.000000 max:400.000000 ps:0.493961 mid:197.584211 "
          "initMax:400.000000",
          "n: 58806 targetSize: 20000 tolerantSize: 1052 mid,min,max: 197.58421062814273 0 400 "
          "rs: 14578",
          "percentValue min:197.584211 max:400.000000 ps:0.623181 mid:249.272473 "
          "initMax:400.000000",
          "n: 58806 targetSize: 20000 tolerantSize: 1052 mid,min,max: 249.27247308706376 "
          "197.58421062814273 400 rs: 23157",
          "percentValue min:197.584211 max:249.272473 ps:0.589248 mid:235.699348 "
          "initMax:400.000000",
          "n: 58806 targetSize: 20000 tolerantSize: 1052 mid,min,max: 235.6993484551001 "
          "197.58421062814273 249.27247308706376 rs: 20680"));
}

TEST_F(TargetSizeTest, PngScaleSearchKeepsTheLargestResultBelowTheWindow) {
  // No tolerance: nothing is accepted and the 10-pixel rule ends the search right after a probe
  // that was too large (360 x 270). The file must hold the too-small 344 x 258 result instead.
  fakePngTools();
  std::string input = file("pic.png", makePng(400, 300));
  Run run = compress(input, 46197, 0, {}, pngTargetSizeStrategy());
  ASSERT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(outputSize(), 344 * 258 / 2);
  std::vector<std::string> quantised;
  for (const std::string& call : calls()) {
    if (call.starts_with("pngquant-mod")) quantised.push_back(call.substr(0, call.find(" --")));
  }
  EXPECT_THAT(quantised, ElementsAre("pngquant-mod ~/pic.png", "pngquant-mod ~/out",
                                     "pngquant-mod ~/out", "pngquant-mod ~/out"));
  EXPECT_EQ(run.lines.back(),
            "percentValue min:344.022310 max:360.200596 ps:0.884377 mid:353.750691 "
            "initMax:400.000000");
}

TEST_F(TargetSizeTest, JpegScaleSearchProbesThroughAScratchFileNamedAfterTheOutput) {
  // The fake's size follows the file it is given: half of it.
  fake("cjpeg-mod", "fill $(( $(wc -c < \"$9\") / 2 ))");
  std::string exif("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20);
  std::string input = file("photo.jpg", withApp1(makeJpeg(320, 240), exif));
  int64_t normal = static_cast<int64_t>(fs::file_size(input)) / 2;

  Run run = compress(input, normal / 3, kTargetSizeTolerance, {}, jpgTargetSizeStrategy());
  ASSERT_FALSE(run.err) << run.err.Text();
  std::vector<std::string> probed = calls();
  ASSERT_GE(probed.size(), 3u);
  EXPECT_THAT(probed[0], ::testing::EndsWith(" ~/photo.jpg"));
  for (size_t i = 1; i < probed.size(); ++i) {
    EXPECT_THAT(probed[i], ::testing::EndsWith(" ~/out.try.jpg"));
  }
  EXPECT_FALSE(fs::exists(output() + ".try.jpg"));
  EXPECT_LE(outputSize(), normal / 3 + static_cast<int64_t>(normal / 3 * kTargetSizeTolerance));
}

TEST_F(TargetSizeTest, ScaleSearchEndsWithoutEndlessProbing) {
  struct Case {
    const char* name;
    int width, height;
    std::string gifsicle;  // body of the fake
    int64_t target;
    std::vector<std::string> resizes;  // in order, after the normal run
    const char* error;
    int64_t size;
  } cases[] = {
      // Every probe too large: the window closes on 0 and the 99 % result is taken.
      {"all too large", 400, 300, "fill 50000", 1000, {"396x297", "31x23"}, "", 50000},
      // One pixel wide: no probe may ask for a width of 0.
      {"one pixel wide",
       1,
       300,
       kGifsicleByPixels,
       50,
       {"1x297", "1x147", "1x114", "1x104"},
       "",
       52},
      // The 99 % result already in the window: no further probe.
      {"99 % accepted", 400, 300, kGifsicleByPixels, 56000, {"396x297"}, "", 58806},
      // The 99 % result below the window: taken, never a probe above the image's own size.
      {"99 % too small",
       400,
       300,
       "case \"$*\" in *resize*) fill 100;; *) fill 60000;; esac",
       30000,
       {"396x297"},
       "",
       100},
      // A failing probe: its error, extended by the size of the last too-large result.
      {"probe fails",
       400,
       300,
       "case \"$*\" in *resize=396*) fill 58000;; *resize*) printf broken >&2; exit 3;; "
       "*) fill 60000;; esac",
       20000,
       {"396x297", "199x149"},
       "exit status 3|broken,58000",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.ClearCalls();
    fs::remove(output());
    fake("gifsicle", c.gifsicle);
    std::string input = file("anim.gif", makeGif(c.width, c.height));
    Run run = compress(input, c.target, kTargetSizeTolerance, {}, gifTargetSizeStrategy());
    EXPECT_EQ(run.err.Text(), c.error);
    std::vector<std::string> expected = {"gifsicle -O5 --lossy=30 ~/anim.gif"};
    for (const std::string& r : c.resizes) {
      expected.push_back("gifsicle -O5 --lossy=30 --resize=" + r + " ~/anim.gif");
    }
    EXPECT_THAT(calls(), ElementsAreArray(expected));
    EXPECT_EQ(outputSize(), c.size);
  }
}

// ---- with the real encoders ----

TEST_F(TargetSizeTest, RealEncodersLandInTheWindow) {
  struct Case {
    const char* name;
    Bytes data;
    const TargetSizeStrategy& strategy;
  } cases[] = {
      {"photo.jpg", makeJpeg(320, 240), jpgTargetSizeStrategy()},
      {"pic.png", makePng(400, 300), pngTargetSizeStrategy()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(output());
    std::string input = file(c.name, c.data);
    bin_ = util::testing::EncoderDir();
    // 40 % of the normal result: reachable by scaling alone.
    Run normal = compress(input, INT64_MAX / 2, kTargetSizeTolerance, {}, c.strategy);
    ASSERT_FALSE(normal.err) << normal.err.Text();
    int64_t target = outputSize() * 2 / 5;
    fs::remove(output());

    Run run = compress(input, target, kTargetSizeTolerance, {}, c.strategy);
    ASSERT_FALSE(run.err) << run.err.Text();
    int64_t tolerant = static_cast<int64_t>(static_cast<double>(target) * kTargetSizeTolerance);
    EXPECT_EQ(fitSize(outputSize(), target, tolerant), SizeFit::kAccepted)
        << outputSize() << "\n"
        << ::testing::PrintToString(run.lines);
    img::Dimensions dims = img::GetDimensions(output());
    EXPECT_FALSE(dims.err) << dims.err.Text();
  }
}

TEST_F(TargetSizeTest, RealGifsicleAtTooLargeDimensionsLeavesNoOutput) {
  std::string input = file("anim.gif", makeGif(80, 60));
  bin_ = util::testing::EncoderDir();
  Run run = compress(input, 10, kTargetSizeTolerance, {.targetWidth = 40, .targetHeight = 30},
                     gifTargetSizeStrategy());
  EXPECT_EQ(run.err, ErrorNoQualityFound);
  EXPECT_FALSE(fs::exists(output()));
}

// Target dimensions are refused only beyond the pixel limit: a batch target fits portrait and
// small photos too. Through the real encoders, each result is checked whole at the size its
// resizer gives: the JPEG resize never enlarges a side, PNG and GIF take the target exactly.
TEST_F(TargetSizeTest, TargetDimensionsApplyToAnyPictureWithinThePixelLimit) {
  bin_ = util::testing::EncoderDir();
  struct Case {
    const char* name;
    const char* file;
    Bytes picture;
    CompressOption option;
    const TargetSizeStrategy& strategy;
    Error want;
    img::ImageFormat format;
    int64_t width, height;  // of the result
  };
  const CompressOption landscape{.targetWidth = 80, .targetHeight = 60, .initQuality = 67};
  const CompressOption larger{.targetWidth = 160, .targetHeight = 120, .initQuality = 67};
  const Case cases[] = {
      {"portrait jpeg, landscape target", "photo.jpg", makeJpeg(48, 64), landscape,
       jpgTargetSizeStrategy(), Error(), img::ImageFormat::kJpeg, 48, 60},
      {"jpeg smaller than the target", "photo.jpg", makeJpeg(64, 48), larger,
       jpgTargetSizeStrategy(), Error(), img::ImageFormat::kJpeg, 64, 48},
      {"portrait png, landscape target", "pic.png", makePng(48, 64), landscape,
       pngTargetSizeStrategy(), Error(), img::ImageFormat::kPng, 80, 60},
      {"png smaller than the target", "pic.png", makePng(64, 48), larger, pngTargetSizeStrategy(),
       Error(), img::ImageFormat::kPng, 160, 120},
      {"portrait gif, landscape target", "anim.gif", makeGif(48, 64), landscape,
       gifTargetSizeStrategy(), Error(), img::ImageFormat::kGif, 80, 60},
      {"gif smaller than the target", "anim.gif", makeGif(64, 48), larger, gifTargetSizeStrategy(),
       Error(), img::ImageFormat::kGif, 160, 120},
      {"target over 250 MP",
       "pic.png",
       makePng(64, 48),
       {.targetWidth = 25000, .targetHeight = 10001},
       pngTargetSizeStrategy(),
       img::ErrTargetTooLarge,
       img::ImageFormat::kUnknown,
       0,
       0},
      {"target side over 65535",
       "anim.gif",
       makeGif(64, 48),
       {.targetWidth = 100, .targetHeight = 65536},
       gifTargetSizeStrategy(),
       img::ErrTargetTooLarge,
       img::ImageFormat::kUnknown,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(output());
    std::string input = file(c.file, c.picture);
    // A size no normal result exceeds: the normal compression at the target dimensions is kept.
    Run run = compress(input, INT64_MAX / 2, kTargetSizeTolerance, c.option, c.strategy);
    EXPECT_EQ(run.err, c.want);
    EXPECT_EQ(util::ReadFile(input).first, c.picture);
    if (c.want) {
      EXPECT_FALSE(fs::exists(output()));
      continue;
    }
    EXPECT_EQ(img::VerifyResult(output(), img::ExpectedResult::Exact(c.format, c.width, c.height)),
              Error());
  }
}

// ---- pictures and requests beyond the limits ----

// png with the sides of its header replaced (and the header's CRC made right again).
Bytes pngClaiming(Bytes png, uint32_t width, uint32_t height) {
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
  }
  uint32_t crc = static_cast<uint32_t>(crc32(0, png.data() + 12, 17));  // type and data
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return png;
}

TEST_F(TargetSizeTest, PicturesAndTargetsBeyondTheLimitsAreRefusedBeforeAnyWork) {
  fake("cjpeg-mod", kCjpegByQuality);
  fake("gifsicle", kGifsicleByPixels);
  fakePngTools();
  struct Case {
    const char* name;
    Bytes picture;
    CompressOption option;
    const TargetSizeStrategy& strategy;
    Error want;
  };
  const Case cases[] = {
      {"jpeg claiming 65000 x 65000",
       util::testing::ClaimingSize(makeJpeg(8, 8), 65000, 65000),
       {},
       jpgTargetSizeStrategy(),
       img::ErrPictureTooLarge},
      {"png claiming 20000 x 20000",
       pngClaiming(makePng(8, 8), 20000, 20000),
       {},
       pngTargetSizeStrategy(),
       img::ErrPictureTooLarge},
      {"png to 30000 x 30000",
       makePng(80, 60),
       {.targetWidth = 30000, .targetHeight = 30000},
       pngTargetSizeStrategy(),
       img::ErrTargetTooLarge},
      {"png to one row over 250 MP",
       makePng(80, 60),
       {.targetWidth = 20000, .targetHeight = 12501},
       pngTargetSizeStrategy(),
       img::ErrTargetTooLarge},
      {"jpeg to a side over 65535",
       makeJpeg(64, 48),
       {.targetWidth = 65536, .targetHeight = 48},
       jpgTargetSizeStrategy(),
       img::ErrTargetTooLarge},
      {"gif to a side beyond any picture",
       makeGif(80, 60),
       {.targetWidth = 80, .targetHeight = int64_t{1} << 40},
       gifTargetSizeStrategy(),
       img::ErrTargetTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = file("in", c.picture);
    Run run = compress(input, 100'000, kTargetSizeTolerance, c.option, c.strategy);
    EXPECT_EQ(run.err, c.want);
    EXPECT_EQ(util::ReadFile(input).first, c.picture);
    EXPECT_FALSE(fs::exists(output()));
  }
  EXPECT_THAT(calls(), IsEmpty());
}

// While it lives, a small picture's encoders get `time` and 256 MB, so that a test sees each
// limit act at once.
class SmallEncoderLimits {
 public:
  explicit SmallEncoderLimits(std::chrono::milliseconds time) {
    platform::ProcessLimits base = img::EncoderLimitsFor(0);
    img::ScaleEncoderLimits(
        static_cast<double>(time.count()) / static_cast<double>(base.time.count()),
        static_cast<double>(int64_t{256} << 20) / static_cast<double>(base.memoryBytes));
  }
  ~SmallEncoderLimits() { img::ScaleEncoderLimits(1, 1); }
};

// The whole compression of one file, as CompressSync and the queue run it: every hostile picture,
// request or encoder ends in its own error, with the original as it was and nothing written
// beside the output.
TEST_F(TargetSizeTest, HostileInputsFailThroughTheWholeCompressionAndLeaveNothing) {
  SmallEncoderLimits small(std::chrono::seconds(1));
  const std::string outDir = root_ + "/out.d", cacheDir = root_ + "/cache";
  fs::create_directories(outDir);
  auto options = [&](uint64_t targetSize, uint32_t width, uint32_t height) {
    auto o = std::make_shared<CompressOptions>();
    o->set_output_dir(outDir);
    o->set_targetsize(targetSize);
    o->set_targetwidth(width);
    o->set_targetheight(height);
    return Options(o);
  };
  struct Case {
    const char* name;
    const char* file;
    Bytes picture;
    Options option;
    const char* cjpeg;
    Error want;
  };
  const Case cases[] = {
      {"jpeg claiming 65000 x 65000", "bomb.jpg",
       util::testing::ClaimingSize(makeJpeg(8, 8), 65000, 65000), nullptr, "",
       img::ErrPictureTooLarge},
      {"png bomb at a target size", "bomb.png", pngClaiming(makePng(8, 8), 20000, 20000),
       options(100'000, 0, 0), "", img::ErrPictureTooLarge},
      {"png to 30000 x 30000", "small.png", makePng(80, 60), options(100'000, 30000, 30000), "",
       img::ErrTargetTooLarge},
      {"jpeg encoder that never ends", "photo.jpg", makeJpeg(64, 48), nullptr, "sleep 30",
       img::ErrEncoderTimeLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake("cjpeg-mod", c.cjpeg);
    fakePngTools();
    std::string input = file(c.file, c.picture);
    CompressSyncResult result = CompressSync(Dirs{bin_, cacheDir}, input, c.option);
    EXPECT_EQ(result.err, c.want);
    EXPECT_EQ(util::ReadFile(input).first, c.picture);
    EXPECT_TRUE(fs::is_empty(outDir));
  }
}

}  // namespace
}  // namespace task
