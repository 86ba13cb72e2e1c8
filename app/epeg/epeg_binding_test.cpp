/*
 * Exercises the thumbnail and resize binding end to end. The size rule is checked directly, case
 * by case. Every other test writes JPEG sources into a scratch directory, runs Thumbnail or
 * Resize, and decodes the returned or written bytes to check size, quantisation, sampling, markers
 * and picture content. The EpegBinding fixture shares one scratch directory, and one source file
 * per size, across the whole suite. The failure tests check the error's identity and text, that no
 * bytes come back, and that no descriptor stays open; a threaded test runs good and fatally broken
 * decodes side by side.
 */
#include "app/epeg/epeg_binding.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/img/testing/jpeg.h"
#include "app/img/testing/picture_checks.h"
#include "platform/testing/files.h"
#include "platform/testing/scratch_dir.h"

namespace epeg {
namespace {

using platform::testing::ScratchDir;
using util::testing::Decoded;
using util::testing::DecodeJpeg;
using util::testing::EncodeJpeg;
using util::testing::ExpectQuadrants;
using util::testing::HeaderMarkers;
using util::testing::Noise;
using util::testing::Quadrants;

// Each row traces one branch of calcThumbnailSize. For example, 121 x 120 under kFitMax takes the
// wide branch and gives 120 x 120*120/121 = 120 x 119. Under kFitMin, 1000 x 100 gives
// 1000*120/100 = 1200 x 120.
TEST(CalcThumbnailSize, FollowsFitRule) {
  struct Case {
    int64_t w, h, size;
    ScaleType scaleType;
    int64_t wantW, wantH;
  };
  // 7 names no enumerator, so this case covers the rule that anything other than kFitMin fits like
  // kFitMax.
  const auto other = static_cast<ScaleType>(7);
  const Case cases[] = {
      {4000, 3000, 120, ScaleType::kFitMax, 120, 90},
      {3000, 4000, 120, ScaleType::kFitMax, 90, 120},
      {1000, 1000, 120, ScaleType::kFitMax, 120, 120},
      {100, 80, 120, ScaleType::kFitMax, 100, 80},
      {120, 120, 120, ScaleType::kFitMax, 120, 120},  // strict comparison: left alone
      {121, 120, 120, ScaleType::kFitMax, 120, 119},
      {1000, 5, 120, ScaleType::kFitMax, 120, 0},  // the engine raises 0 to 1
      {4000, 3000, 120, ScaleType::kFitMin, 160, 120},
      {3000, 4000, 120, ScaleType::kFitMin, 120, 160},
      {1000, 100, 120, ScaleType::kFitMin, 1200, 120},  // the engine limits it to the source
      {100, 80, 120, ScaleType::kFitMin, 100, 80},
      {4000, 3000, 120, other, 120, 90},          // unknown values fit like FitMax
      {3, 2, 1, ScaleType::kFitMax, 1, 0},        // product before division: 2 * 1 / 3
      {0, 500, 120, ScaleType::kFitMin, 0, 500},  // zero divisor: unchanged, no crash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.w << "x" << c.h << " size " << c.size << " type " << int(c.scaleType));
    auto [w, h] = calcThumbnailSize(c.w, c.h, c.size, c.scaleType);
    EXPECT_EQ(w, c.wantW);
    EXPECT_EQ(h, c.wantH);
  }
}

// Source files shared by the tests of this suite, made once per size.
class EpegBinding : public ::testing::Test {
 protected:
  // The directory is created once for the suite and deleted after its last test. sources_ is
  // cleared at the same time, so no cached path into the removed directory survives into a later
  // run of the suite.
  static void SetUpTestSuite() { dir_ = new ScratchDir("epeg_test"); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    sources_.clear();
  }
  // Returns the cached path for w x h and encodes a quadrant picture only on the first request, so
  // a size repeated across tests costs one write.
  static std::string source(int w, int h) {
    auto key = std::make_pair(w, h);
    auto it = sources_.find(key);
    if (it != sources_.end()) return it->second;
    std::string name = std::to_string(w) + "x" + std::to_string(h) + ".jpg";
    std::string path = dir_->write(name, EncodeJpeg(Quadrants(w, h)));
    sources_[key] = path;
    return path;
  }
  static inline ScratchDir* dir_ = nullptr;
  static inline std::map<std::pair<int, int>, std::string> sources_;
};

// Each row compares the decoded thumbnail at size 120 with calcThumbnailSize after the engine's
// limits. 1000 x 5 gives 120 x 0, which is raised to 120 x 1. 1000 x 100 under kFitMin gives 1200
// x 120, which is limited to the 1000 x 100 source. For 4000 x 3000 both ratios are 33, so the
// scale is capped at 1/8 (500 x 375) before the nearest-neighbour pass reaches 120 x 90.
TEST_F(EpegBinding, ThumbnailSizeAndPicture) {
  struct Case {
    int w, h;
    ScaleType scaleType;
    int wantW, wantH;
  };
  const Case cases[] = {
      {4000, 3000, ScaleType::kFitMax, 120, 90},  // 1/8 decode, then the pass
      {3000, 4000, ScaleType::kFitMax, 90, 120},  {1000, 1000, ScaleType::kFitMax, 120, 120},
      {100, 80, ScaleType::kFitMax, 100, 80},  // re-encode only
      {120, 120, ScaleType::kFitMax, 120, 120},   {1000, 5, ScaleType::kFitMax, 120, 1},
      {4000, 3000, ScaleType::kFitMin, 160, 120}, {1000, 100, ScaleType::kFitMin, 1000, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " type " << int(c.scaleType));
    auto [bytes, err] = Thumbnail(source(c.w, c.h), 120, 75, c.scaleType);
    ASSERT_FALSE(err) << err.Text();
    Decoded d = DecodeJpeg(bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.picture.width, c.wantW);
    EXPECT_EQ(d.picture.height, c.wantH);
    EXPECT_EQ(d.picture.components, 3);
    if (c.wantW >= 16 && c.wantH >= 16) ExpectQuadrants(d.picture);
  }
}

// Resize keeps no aspect: each side is only limited to 1..source side. For 800 x 600 to 400 x 400
// the ratios are 2 and 1, and the smaller one selects a full-size decode, so the pass squeezes
// only the width. Likewise 0 and -3 become 1, and 5000 becomes 480.
TEST_F(EpegBinding, ResizeStretchesButNeverEnlarges) {
  struct Case {
    int w, h;
    int64_t toW, toH;
    int wantW, wantH;
  };
  const Case cases[] = {
      {800, 600, 400, 400, 400, 400},    // full-size decode, then squeezed
      {800, 600, 1600, 1200, 800, 600},  // limited to the source
      {800, 600, 800, 600, 800, 600},    // no pass at all
      {900, 900, 300, 300, 300, 300},    // 3/8 decode (338 x 338), then the pass
      {1000, 1000, 500, 500, 500, 500},  // exactly 1/2
      {640, 480, 0, 5000, 1, 480},
      {640, 480, -3, 0, 1, 1},
      {640, 480, int64_t{1} << 40, 240, 640, 240},  // saturates instead of wrapping to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " to " << c.toW << "x" << c.toH);
    auto [bytes, err] = Resize(source(c.w, c.h), "", c.toW, c.toH);
    ASSERT_FALSE(err) << err.Text();
    Decoded d = DecodeJpeg(bytes);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.picture.width, c.wantW);
    EXPECT_EQ(d.picture.height, c.wantH);
    // Quality 100: no quantisation and no chroma subsampling.
    EXPECT_EQ(d.lumaQuant, std::vector<int>(64, 1));
    // sampling[0] is the luma factor pair; at quality 90 and above the engine sets the first three
    // components to 1 x 1.
    EXPECT_EQ(d.sampling[0], std::make_pair(1, 1));
    if (c.wantW >= 16 && c.wantH >= 16) ExpectQuadrants(d.picture);
  }
}

TEST_F(EpegBinding, ResizeToFileWritesWhatMemoryOutputReturns) {
  // Noise at quality 100 encodes to many staging buffers' worth, so the growth path is used.
  std::string input = dir_->write("noise.jpg", EncodeJpeg(Noise(700, 500), {.quality = 95}));
  std::string output = (dir_->path() / "resized.jpg").string();

  auto [inMemory, memErr] = Resize(input, "", 600, 400);
  ASSERT_FALSE(memErr) << memErr.Text();
  auto [none, fileErr] = Resize(input, output, 600, 400);
  ASSERT_FALSE(fileErr) << fileErr.Text();

  EXPECT_TRUE(none.empty());
  // More than 3 * 65536 bytes means _epeg_mem_empty appended at least three full staging blocks
  // before the final partial one, so the realloc growth path ran.
  EXPECT_GT(inMemory.size(), 3u * 65536);
  // File and memory output use the same encoder settings, so the file must match the memory bytes
  // exactly.
  EXPECT_EQ(platform::testing::ReadBytes(output), inMemory);
}

TEST_F(EpegBinding, OutputIsABareStreamOfTheLibrary) {
  std::string input =
      dir_->write("commented.jpg", EncodeJpeg(Quadrants(400, 300), {.withComment = true}));
  std::vector<int> sourceMarkers = HeaderMarkers(platform::testing::ReadBytes(input));
  // 0xFE is the comment marker and 0xE1 is the APP1 segment that carries EXIF. The source must
  // contain both, or the checks below would prove nothing.
  ASSERT_NE(std::find(sourceMarkers.begin(), sourceMarkers.end(), 0xFE), sourceMarkers.end());
  ASSERT_NE(std::find(sourceMarkers.begin(), sourceMarkers.end(), 0xE1), sourceMarkers.end());

  auto [bytes, err] = Thumbnail(input, 120, 75, ScaleType::kFitMax);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_GE(bytes.size(), 4u);
  // The output must begin with SOI (FF D8) and end with EOI (FF D9).
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
  EXPECT_EQ(bytes.back(), 0xD9);
  for (int marker : HeaderMarkers(bytes)) {
    EXPECT_NE(marker, 0xFE) << "comment carried over";
    EXPECT_NE(marker, 0xE1) << "EXIF carried over";
  }
}

TEST_F(EpegBinding, QualityAndSampling) {
  std::string input = source(640, 480);
  auto thumb = [&](int quality) {
    auto [bytes, err] = Thumbnail(input, 320, quality, ScaleType::kFitMax);
    EXPECT_FALSE(err) << err.Text();
    return bytes;
  };
  using Sampling = std::vector<std::pair<int, int>>;
  // A 640 x 480 source at size 320 becomes 320 x 240. Quality 90 is the first value where all
  // three components are 1 x 1; at 89 the library default remains, with 2 x 2 luma, i.e. 4:2:0
  // chroma.
  EXPECT_EQ(DecodeJpeg(thumb(90)).sampling, (Sampling{{1, 1}, {1, 1}, {1, 1}}));
  EXPECT_EQ(DecodeJpeg(thumb(89)).sampling, (Sampling{{2, 2}, {1, 1}, {1, 1}}));
  EXPECT_EQ(DecodeJpeg(thumb(100)).lumaQuant, std::vector<int>(64, 1));
  EXPECT_NE(DecodeJpeg(thumb(75)).lumaQuant, DecodeJpeg(thumb(100)).lumaQuant);
  // The engine limits quality to 0..100, so an out-of-range value must give the same bytes as its
  // limit. This relies on the encoder producing the same bytes for the same input and settings.
  EXPECT_EQ(thumb(300), thumb(100));
  EXPECT_EQ(thumb(-5), thumb(0));
}

TEST_F(EpegBinding, OpenFailuresNameThePath) {
  std::vector<uint8_t> valid = EncodeJpeg(Quadrants(64, 48));
  std::vector<uint8_t> zeroWidth = valid;
  // SOF0 payload: length(2) precision(1) height(2) width(2).
  for (size_t i = 2; i + 8 < zeroWidth.size(); ++i) {
    if (zeroWidth[i] == 0xFF && zeroWidth[i + 1] == 0xC0) {
      zeroWidth[i + 7] = 0;
      zeroWidth[i + 8] = 0;
      break;
    }
  }
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Every case fails at open, so both entry points must report the full path, and Thumbnail must
  // return no bytes.
  const Case cases[] = {
      {"empty.jpg", {}},
      {"png.jpg", png},
      {"soi-only.jpg", {0xFF, 0xD8}},
      {"header-cut.jpg", std::vector<uint8_t>(valid.begin(), valid.begin() + 100)},
      {"zero-width.jpg", zeroWidth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_->write(c.name, c.bytes);
    auto [bytes, err] = Thumbnail(path, 120, 75, ScaleType::kFitMax);
    EXPECT_EQ(err.Text(), "Epeg could not open image " + path);
    EXPECT_TRUE(bytes.empty());
    auto [resized, resizeErr] = Resize(path, "", 10, 10);
    EXPECT_EQ(resizeErr.Text(), "Epeg could not open image " + path);
  }
  std::string missing = (dir_->path() / "missing.jpg").string();
  EXPECT_EQ(Thumbnail(missing, 120, 75, ScaleType::kFitMax).second.Text(),
            "Epeg could not open image " + missing);
  // An embedded NUL must not open the file named by the prefix.
  std::string prefixed = source(100, 80) + std::string(1, '\0') + "x";
  EXPECT_EQ(Thumbnail(prefixed, 120, 75, ScaleType::kFitMax).second.Text(),
            "Epeg could not open image " + prefixed);
}

// A progressive stream whose second scan has an impossible spectral selection: the header reads
// fine and the library fails fatally only while decoding.
std::vector<uint8_t> brokenProgressive() {
  std::vector<uint8_t> bytes = EncodeJpeg(Quadrants(256, 192), {.progressive = true});
  int scans = 0;
  for (size_t i = 2; i + 4 < bytes.size(); ++i) {
    // Only the second SOS marker (FF DA) is edited. Byte i + 4 is its component count, which fixes
    // where the Ss and Se bytes sit.
    if (bytes[i] != 0xFF || bytes[i + 1] != 0xDA || ++scans != 2) continue;
    size_t count = bytes[i + 4];
    size_t ss = i + 5 + 2 * count;  // after length, count and the component selectors
    bytes[ss] = 63;                 // Ss > Se
    bytes[ss + 1] = 1;
    break;
  }
  return bytes;
}

// The broken source is 256 x 192 decoded towards 120 x 90, a scale of 1/2, so the DC-only path is
// not taken. The library then decodes every scan and hits the fatal error, which the binding maps
// to ErrEncode. The Resize into a missing directory fails when the output file is opened.
TEST_F(EpegBinding, EncodeFailuresReleaseEverything) {
  std::string broken = dir_->write("broken.jpg", brokenProgressive());
  std::string good = source(800, 600);
  // The count is taken after both sources are written, so only a descriptor left open by the calls
  // under test can change it.
  const int descriptors = platform::testing::OpenDescriptorCount();

  auto [bytes, err] = Thumbnail(broken, 120, 75, ScaleType::kFitMax);
  EXPECT_EQ(err, ErrEncode);
  EXPECT_EQ(err.Text(), "Epeg encode error");
  EXPECT_TRUE(bytes.empty());

  auto [none, fileErr] = Resize(good, (dir_->path() / "no-such-dir" / "x.jpg").string(), 10, 10);
  EXPECT_EQ(fileErr, ErrEncode);

  EXPECT_EQ(platform::testing::OpenDescriptorCount(), descriptors);
  // The input is closed at once: it can be removed and the name reused.
  std::filesystem::remove(broken);
  EXPECT_FALSE(std::filesystem::exists(broken));
}

// Each handle carries its own error manager and jump buffer, so a fatal error in one thread must
// resume in that thread's handle only.
TEST_F(EpegBinding, ConcurrentCallsKeepTheirOwnErrorContexts) {
  std::string broken = dir_->write("broken-concurrent.jpg", brokenProgressive());
  std::string good = source(1000, 1000);
  auto expected = Thumbnail(good, 120, 75, ScaleType::kFitMax);
  ASSERT_FALSE(expected.second);
  // want refers into expected, which outlives the threads because they are all joined before the
  // test returns.
  const auto& want = expected.first;

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        // (t + i) % 2 alternates per iteration and per thread. Each thread therefore runs four
        // good and four broken calls, and at every step two threads are on each file.
        if ((t + i) % 2 == 0) {
          auto [bytes, err] = Thumbnail(good, 120, 75, ScaleType::kFitMax);
          if (err || bytes != want) ++mismatches;
        } else {
          auto [bytes, err] = Thumbnail(broken, 120, 75, ScaleType::kFitMax);
          if (err != ErrEncode || !bytes.empty()) ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace epeg
