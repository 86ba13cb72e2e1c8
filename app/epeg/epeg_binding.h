#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"

// Fast JPEG thumbnails and resizes on top of the scaled engine of Epeg.h. Every call runs the
// engine from open to close and returns a private copy of the produced JPEG; no state is kept
// between calls, so calls may run concurrently on several threads.
namespace epeg {

// How a thumbnail fits a square of the target size. Any value other than kFitMin behaves as
// kFitMax.
enum class ScaleType : int {
  kFitMax = 0,  // the longer side becomes the size: the result fits inside the square
  kFitMin = 1,  // the shorter side becomes the size: the result covers the square
};

struct ThumbnailSize {
  int64_t thumbWidth;
  int64_t thumbHeight;
};

// Thumbnail dimensions for a w x h source; unchanged unless the longer side exceeds size
// (strictly). The result may exceed the source with kFitMin; the engine later limits
// each side to the source. A zero divisor (a source side of 0) leaves the source size unchanged.
ThumbnailSize calcThumbnailSize(int64_t w, int64_t h, int64_t size, ScaleType scaleType);

// Error of every failed encode, compared by identity.
extern const Error& ErrEncode;  // "Epeg encode error"
// A decode that would hold every coefficient of a source larger than the caller allows (see
// maxBufferedPixels below); nothing was decoded.
extern const Error& ErrTooLargeToBuffer;  // "Epeg: picture too large to buffer"

// A re-encoded copy of the JPEG file input whose size follows calcThumbnailSize, at quality
// (limited to 0..100). Errors: "Epeg could not open image <input>" (missing, unreadable, not a
// JPEG, zero-sized) or ErrEncode; the bytes are empty on failure. The output carries no marker
// segment of the source (no EXIF, no comment).
std::pair<std::vector<uint8_t>, Error> Thumbnail(const std::string& input, int64_t size,
                                                 int quality, ScaleType scaleType);

// The same for the JPEG in an open file, read from its start; the caller keeps the file. A decode
// that must hold every coefficient of the source (a multi-scan file that the DC-only 1/8 decode
// does not serve) is refused with ErrTooLargeToBuffer when the source has more than
// maxBufferedPixels pixels; every other decode keeps a few rows at the target scale. Errors
// otherwise as above, with "Epeg could not open image from stream".
std::pair<std::vector<uint8_t>, Error> Thumbnail(std::FILE* input, int64_t size, int quality,
                                                 ScaleType scaleType, int64_t maxBufferedPixels);

// Re-encodes input at exactly w x h (each side limited to 1..source side, aspect not kept) at
// quality 100. With a non-empty output the JPEG is written there and no bytes are returned;
// otherwise the bytes are returned. Same errors as Thumbnail; after an encode error no file is
// promised at output.
std::pair<std::vector<uint8_t>, Error> Resize(const std::string& input, const std::string& output,
                                              int64_t w, int64_t h);

}  // namespace epeg
