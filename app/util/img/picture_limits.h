#pragma once
// How large a picture the service takes on, and what its encoders may spend on it. Every
// compression reads the picture's declared size from its header before any work, so a few hundred
// bytes claiming billions of pixels are refused at once instead of exhausting the machine; the
// encoders then run under a memory and a time limit that grow with the pixel count.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "app/util/img/img.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace img {

// The largest picture compressed, and the largest one a preview is made of where its path allows
// (img.h): 250 megapixels (e.g. 20000 x 12500), above every real camera and scanner.

// "IMAGE_TOO_LARGE": the picture declares more than kMaxPicturePixels pixels; nothing was run.
extern const Error& ErrPictureTooLarge;
// "TARGET_DIMENSIONS_TOO_LARGE": target dimensions beyond kMaxPicturePixels or with a side beyond
// kMaxTargetSide; nothing was run.
extern const Error& ErrTargetTooLarge;

// The longest side a resize may ask for: the largest a JPEG or a GIF can have.
inline constexpr int64_t kMaxTargetSide = 65'535;

// The size a picture's header declares.
struct PictureSize {
  int64_t width = 0;
  int64_t height = 0;
  int64_t Pixels() const { return width * height; }
};

// The declared size of the JPEG, PNG or GIF at path, read from its header alone. A picture beyond
// kMaxPicturePixels comes back with ErrPictureTooLarge; a header that cannot be read with its own
// error.
std::pair<PictureSize, Error> ReadPictureSize(const std::string& path);

// ErrTargetTooLarge when width x height (both > 0) exceeds kMaxPicturePixels or either side exceeds
// kMaxTargetSide; no error otherwise, and none when either side is 0 or below (no resize asked).
// Only the pixel limit bounds a target: one larger than the picture on either side, or of another
// orientation, is no fault of the request. Each resizer then does what it does with it (the JPEG
// resize never enlarges a side; the PNG resize and the GIF optimiser give exactly width x height).
Error CheckTargetDimensions(int64_t width, int64_t height);

// What one encoder run may spend on a picture of `pixels` pixels: measured peaks several times
// over, so that no real photo is ever stopped.
platform::ProcessLimits EncoderLimitsFor(int64_t pixels);

// The limits for the picture at path, refusing one beyond kMaxPicturePixels (ErrPictureTooLarge). A
// header that cannot be read is no refusal: the encoder judges the content, under the limits of
// the largest picture allowed.
std::pair<platform::ProcessLimits, Error> EncoderLimitsForFile(const std::string& path);

// Multiplies every later EncoderLimitsFor result (time and memory apart), so that a test sees a
// limit act within a second. 1 and 1 in the service. Safe from any thread.
void ScaleEncoderLimits(double timeScale, double memoryScale);

}  // namespace img
