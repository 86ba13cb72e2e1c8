/*
 * Tests WalkGifFrames on GIFs built block by block with GifBlocks and on some made by giflib. The
 * cases cover canvas growth from frames anywhere, frame counts, whether the trailer was reached,
 * refusal of data that is no GIF, every truncated prefix, damaged lengths, and a file walking
 * exactly as its bytes do in memory across 64 KiB chunk edges.
 */
#include "app/img/gif_frames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/img/testing/gif.h"
#include "app/img/testing/gif_blocks.h"
#include "platform/fd.h"
#include "platform/testing/files.h"
#include "platform/testing/scratch_dir.h"

namespace img {
namespace {

using Bytes = std::vector<uint8_t>;
using util::testing::GifBlocks;

// Only the canvas, the frame count and the trailer flag are compared; the screen size is not.
struct Want {
  int64_t canvasWidth, canvasHeight, frames;
  bool reachedTrailer;
};

void expectFrames(const GifFrames& got, const Want& want) {
  EXPECT_EQ(got.canvasWidth, want.canvasWidth);
  EXPECT_EQ(got.canvasHeight, want.canvasHeight);
  EXPECT_EQ(got.frames, want.frames);
  EXPECT_EQ(got.reachedTrailer, want.reachedTrailer);
}

// Frames wherever they lie, behind whatever other blocks: the canvas is the screen grown to each
// frame's far edges.
TEST(WalkGifFrames, FindsEveryFrameWhereverItLies) {
  // If the walk read these bytes as blocks rather than skipping them by length, each would open a
  // bogus image and change the count.
  const Bytes comment(255, 0x2C);  // a full sub-block of image introducers, to be skipped
  struct Case {
    const char* name;
    Bytes gif;
    Want want;
  };
  // The far corner case needs 64-bit sums: a frame at 65535, 65535 sized 65535 reaches 131070,
  // past any u16.
  const Case cases[] = {
      {"one frame filling the screen",
       GifBlocks(40, 30).Frame(0, 0, 40, 30).End(),
       {40, 30, 1, true}},
      {"frame within a larger screen",
       GifBlocks(40, 30).Frame(5, 5, 10, 10).End(),
       {40, 30, 1, true}},
      {"60000 x 60000 frame on a 10 x 10 screen",
       GifBlocks(10, 10).Frame(0, 0, 60000, 60000).End(),
       {60000, 60000, 1, true}},
      {"frame placed at the far corner",
       GifBlocks(10, 10).Frame(65535, 65535, 65535, 65535).End(),
       {131070, 131070, 1, true}},
      {"frames reaching right, then down",
       GifBlocks(8, 8).Frame(0, 0, 8, 8).Frame(100, 0, 5, 5).Frame(0, 200, 5, 5).End(),
       {105, 205, 3, true}},
      {"no frame at all", GifBlocks(3, 4).End(), {3, 4, 0, true}},
      {"extensions and local colour tables skipped by their lengths",
       GifBlocks(8, 8)
           .Extension(0xF9, {{0x01, 0x00, 0x00, 0x00}})
           .Extension(0xFE, {comment, comment, {0x2C}})
           .Frame(0, 0, 8, 8, /*localTable=*/true)
           .Extension(0xFF, {Bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'},
                             {0x01, 0x00, 0x00}})
           .Frame(0, 0, 9, 9, /*localTable=*/true)
           .End(),
       {9, 9, 2, true}},
      {"bytes after the trailer ignored",
       GifBlocks(8, 8).Frame(0, 0, 8, 8).Raw({0x3B}).Frame(0, 0, 60000, 60000).End(),
       {8, 8, 1, true}},
      {"a byte that opens no block ends the walk",
       GifBlocks(8, 8).Frame(0, 0, 8, 8).Raw({0x00}).Frame(0, 0, 60000, 60000).End(),
       {8, 8, 1, false}},
      {"three frames made by giflib", util::testing::PhotoGif(20, 10, 3), {20, 10, 3, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A walk that finds frames, or stops early, is still no error.
    auto [frames, err] = WalkGifFrames(c.gif);
    ASSERT_EQ(err, Error());
    expectFrames(frames, c.want);
  }
}

TEST(WalkGifFrames, ManyFramesAreAllCounted) {
  GifBlocks gif(100, 100);
  for (int i = 0; i < 20'000; ++i) {
    // Each 1 x 10 frame at (i % 100, i % 90) reaches at most 100 across and 99 down, inside the
    // 100 x 100 screen, so only the final frame grows the canvas.
    gif.Extension(0xF9, {{0x04, 0x0A, 0x00, 0x00}}).Frame(i % 100, i % 90, 1, 10);
  }
  gif.Frame(0, 0, 60000, 60000);  // the last one still counts
  auto [frames, err] = WalkGifFrames(gif.End());
  ASSERT_EQ(err, Error());
  expectFrames(frames, {60000, 60000, 20'001, true});
}

TEST(WalkGifFrames, RefusesWhatIsNoGif) {
  const Bytes whole = GifBlocks(8, 8).Frame(0, 0, 8, 8).End();
  // The first 16 bytes of a PNG, which do not begin with "GIF".
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The header and screen descriptor together are 13 bytes; both cuts stop short of that.
  const Case cases[] = {
      {"empty", {}},
      {"header alone", Bytes(whole.begin(), whole.begin() + 6)},
      {"cut inside the screen descriptor", Bytes(whole.begin(), whole.begin() + 12)},
      {"a PNG", png},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WalkGifFrames(c.bytes).second, ErrNotGif);
  }
}

// A file cut anywhere after its screen descriptor is judged on the frames before the cut: a frame
// counts once its descriptor is whole, since a decoder may allocate it from that alone.
TEST(WalkGifFrames, EveryPrefixIsWalkedWithinItsBytes) {
  GifBlocks gif(10, 10);
  gif.Extension(0xFE, {{'h', 'i'}}).Frame(0, 0, 10, 10, /*localTable=*/true);
  // The next frame's descriptor ends one introducer byte plus nine descriptor bytes past the
  // current size.
  const size_t secondDescriptorEnd = gif.Size() + 10;
  gif.Frame(0, 0, 60000, 60000);
  const Bytes whole = gif.End();
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    auto [frames, err] = WalkGifFrames(prefix);
    // Fewer than 13 bytes lack a whole header and screen descriptor.
    if (n < 13) {
      EXPECT_EQ(err, ErrNotGif);
      continue;
    }
    ASSERT_EQ(err, Error());
    // Every prefix stops before the final byte, the trailer, so it is never reached.
    EXPECT_FALSE(frames.reachedTrailer);
    // The canvas reaches 60000 exactly once the second descriptor is whole, whatever follows it.
    EXPECT_EQ(frames.canvasWidth, n >= secondDescriptorEnd ? 60000 : 10);
  }
}

// Damaged bytes where the walk takes a length or a kind from the data: it stops at the end of the
// data and keeps what it read before.
TEST(WalkGifFrames, DamagedLengthsStopAtTheEndOfTheData) {
  GifBlocks gif(10, 10);
  gif.Frame(0, 0, 10, 10);
  const size_t second = gif.Size();
  gif.Frame(0, 0, 20, 20, /*localTable=*/true).Extension(0xFE, {{'x'}});
  const Bytes whole = gif.End();
  // Offsets into the layout: the flags byte is the last of the introducer and eight descriptor
  // bytes; the image data's first length byte follows those 10 bytes, a 6-byte local table and the
  // LZW code size byte; the comment's first length byte follows 4 bytes of image data, the
  // extension introducer and its label.
  const size_t localFlags = second + 9, lzwData = second + 10 + 6 + 1, comment = lzwData + 4 + 2;
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
    Want want;
  };
  const Case cases[] = {
      {"global table of 768 bytes", 10, 0x87, {10, 10, 0, false}},
      {"local table of 768 bytes", localFlags, 0x87, {20, 20, 2, false}},
      {"image data sub-block of 255 bytes", lzwData, 0xFF, {20, 20, 2, false}},
      {"comment sub-block of 255 bytes", comment, 0xFF, {20, 20, 2, false}},
      {"second frame's introducer", second, 0x00, {10, 10, 1, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = whole;
    damaged.at(c.offset) = c.value;
    auto [frames, err] = WalkGifFrames(damaged);
    ASSERT_EQ(err, Error());
    expectFrames(frames, c.want);
  }
}

// The file is read in chunks: cuts on either side of a chunk's end, and a file read to its end
// before, walk as the same bytes in memory do.
TEST(WalkGifFrames, FileWalksAsItsBytesInMemory) {
  const platform::testing::ScratchDir dir("gif_frames_test");
  const Bytes big = util::testing::PhotoGif(300, 200, 6);
  // More than three 64 KiB chunks, so the walk refills several times.
  ASSERT_GT(big.size(), 3u * 64 * 1024);
  const Bytes small = GifBlocks(10, 10).Frame(0, 0, 30, 30).End();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"many chunks", big},
      {"one byte short of a chunk", Bytes(big.begin(), big.begin() + 64 * 1024 - 1)},
      {"one chunk", Bytes(big.begin(), big.begin() + 64 * 1024)},
      {"one byte past a chunk", Bytes(big.begin(), big.begin() + 64 * 1024 + 1)},
      {"a few bytes", small},
      {"not a GIF", Bytes{'G', 'I', 'F'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / "in.gif").string();
    ASSERT_TRUE(platform::testing::WriteFile(path, c.bytes));
    platform::UniqueFile file(std::fopen(path.c_str(), "rb"));
    ASSERT_NE(file, nullptr);
    // The position is moved to the end first, so a walk that did not rewind would find nothing.
    std::fseek(file.get(), 0, SEEK_END);
    auto [fromFile, fileErr] = WalkGifFrames(file.get());
    auto [inMemory, memoryErr] = WalkGifFrames(c.bytes);
    // The errors must match too, including ErrNotGif for the three bytes "GIF".
    EXPECT_EQ(fileErr, memoryErr);
    expectFrames(fromFile, {inMemory.canvasWidth, inMemory.canvasHeight, inMemory.frames,
                            inMemory.reachedTrailer});
  }
}

}  // namespace
}  // namespace img
