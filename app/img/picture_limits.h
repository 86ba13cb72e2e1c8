#pragma once
// How large a picture the service takes on, and what its encoders may spend on it. Every
// compression reads the picture's declared size from its header before any work, so a few hundred
// bytes claiming billions of pixels are refused at once instead of exhausting the machine; the
// encoders then run under a memory and a time limit that grow with the pixel count, up to caps that
// no claim moves.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "app/img/img.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace img {

// The largest picture compressed, and the largest one a preview is made of where its path allows
// (img.h): 250 megapixels (e.g. 20000 x 12500), above every real camera and scanner.

// "IMAGE_TOO_LARGE": the picture declares more than kMaxPicturePixels pixels, or a GIF has a
// frame that does; nothing was run.
extern const Error& ErrPictureTooLarge;
// "TARGET_DIMENSIONS_TOO_LARGE": target dimensions beyond kMaxPicturePixels or with a side beyond
// kMaxTargetSide; nothing was run.
extern const Error& ErrTargetTooLarge;

// The largest side a JPEG or a GIF can declare. A GIF whose frames reach beyond it is refused.
inline constexpr int64_t kMaxPictureSide = 65'535;
// The longest side a resize may ask for.
inline constexpr int64_t kMaxTargetSide = kMaxPictureSide;

// The size a picture's header declares, and the canvas an encoder may have to hold.
struct PictureSize {
  int64_t width = 0;  // a GIF's logical screen
  int64_t height = 0;
  // A GIF's screen grown to reach every frame's far edges (gif_frames.h); 0 or less than a side
  // above: that side.
  int64_t canvasWidth = 0;
  int64_t canvasHeight = 0;
  // The pixels an encoder works on: the canvas's.
  int64_t Pixels() const { return std::max(width, canvasWidth) * std::max(height, canvasHeight); }
};

// The declared size of the JPEG, PNG or GIF at path, read from its header alone, and for a GIF
// the canvas its frames need, from a walk of its blocks (no pixel decoded). A picture whose
// Pixels() exceed kMaxPicturePixels, or a GIF with a frame reaching beyond kMaxPictureSide, comes
// back with ErrPictureTooLarge; a header that cannot be read with its own error.
std::pair<PictureSize, Error> ReadPictureSize(const std::string& path);

// ErrTargetTooLarge when width x height (both > 0) exceeds kMaxPicturePixels or either side exceeds
// kMaxTargetSide; no error otherwise, and none when either side is 0 or below (no resize asked).
// Only the pixel limit bounds a target: one larger than the picture on either side, or of another
// orientation, is no fault of the request. Each resizer then does what it does with it (the JPEG
// resize never enlarges a side; the PNG resize and the GIF optimiser give exactly width x height).
Error CheckTargetDimensions(int64_t width, int64_t height);

// What one encoder run may spend on a picture of `pixels` pixels: measured peaks several times
// over, so that no real photo is ever stopped, but never more than EncoderLimitCaps().
platform::ProcessLimits EncoderLimitsFor(int64_t pixels);

// The most any encoder run may have, whatever a file claims: half the machine's physical memory
// and 10 minutes, unless a test set others.
platform::ProcessLimits EncoderLimitCaps();

// The limits for the picture at path, refusing one beyond kMaxPicturePixels (ErrPictureTooLarge). A
// header that cannot be read is no refusal: the encoder judges the content, under the limits of
// the largest picture allowed.
std::pair<platform::ProcessLimits, Error> EncoderLimitsForFile(const std::string& path);

// Multiplies every later EncoderLimitsFor result (time and memory apart), so that a test sees a
// limit act within a second. 1 and 1 in the service. Safe from any thread.
void ScaleEncoderLimits(double timeScale, double memoryScale);

// Replaces EncoderLimitCaps() for every later run, so that a test sees a cap act within seconds
// on a picture whose own limits are far larger; a field of 0 restores that cap. Safe from any
// thread.
void SetEncoderLimitCaps(const platform::ProcessLimits& caps);

}  // namespace img
