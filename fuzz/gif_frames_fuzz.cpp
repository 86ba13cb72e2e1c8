// The GIF frame walk and the picture-size check on untrusted bytes: the walk must stay within its
// data, read a file as it reads the same bytes in memory, and only ever grow the screen.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "app/img/gif_frames.h"
#include "app/img/picture_limits.h"
#include "platform/fd.h"
#include "platform/testing/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [inMemory, memoryErr] = img::WalkGifFrames(std::span<const uint8_t>(data, size));
  if (!memoryErr && (inMemory.canvasWidth < inMemory.screenWidth ||
                     inMemory.canvasHeight < inMemory.screenHeight || inMemory.frames < 0)) {
    std::abort();
  }

  const std::string& path = platform::testing::WriteScratchFile(data, size);
  platform::UniqueFile file(std::fopen(path.c_str(), "rb"));
  if (!file) std::abort();
  auto [fromFile, fileErr] = img::WalkGifFrames(file.get());
  if (fileErr != memoryErr || fromFile.canvasWidth != inMemory.canvasWidth ||
      fromFile.canvasHeight != inMemory.canvasHeight || fromFile.frames != inMemory.frames ||
      fromFile.reachedTrailer != inMemory.reachedTrailer) {
    std::abort();
  }

  // Any verdict will do, as long as a refusal is one the walk explains.
  auto [picture, sizeErr] = img::ReadPictureSize(path);
  if (sizeErr == img::ErrPictureTooLarge && picture.Pixels() <= img::kMaxPicturePixels &&
      picture.canvasWidth <= img::kMaxPictureSide && picture.canvasHeight <= img::kMaxPictureSide) {
    std::abort();
  }
  return 0;
}
