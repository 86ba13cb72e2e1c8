#pragma once
// The check an encoder's result passes before it replaces an original or is delivered: an encoder
// that was stopped, ran out of disk or wrote garbage must never cost the user a picture. The file
// is decoded whole, not only its header: a result cut anywhere, or damaged in its compressed data,
// fails.
//
// What is decoded, and what a decode holds in memory:
//   JPEG  every scanline through libjpeg, to the end of image; any libjpeg warning (premature end
//         of data, corrupt data...) fails. Rows come a few at a time; a progressive file also
//         needs the library's coefficient buffer (2 bytes per sample).
//   PNG   every row through libspng with every chunk CRC checked, up to IEND; a row at a time.
//   GIF   the first frame whole, a row at a time, then the record structure up to the trailer.
//   WebP  every frame's bitstream through libwebp (a still image is one frame); the container is
//         read whole. Every frame is decoded into a one-pixel-wide, full-height strip, so every
//         row is rebuilt while almost nothing is kept; lossless ones still need the library's own
//         picture (4 bytes per pixel).
//   AVIF  every image's colour and alpha through libavif and its AV1 decoder (dav1d where
//         present); the container is read whole, and the decoded planes are held whole (1.5 to 3
//         bytes per pixel at 8 bits).
#include <cstdint>
#include <string>

#include "app/img/image_format.h"
#include "app/img/luma.h"
#include "platform/errors.h"

namespace img {

// "RESULT_INVALID": the result is not a whole picture of the expected format and dimensions.
extern const Error& ErrResultInvalid;

// What a result must be.
struct ExpectedResult {
  ImageFormat format = ImageFormat::kUnknown;  // kJpeg, kPng, kGif, kWebp or kAvif
  int64_t width = 0;
  int64_t height = 0;
  // false: exactly width x height. true: any size from 1 x 1 up to width x height, as a resize
  // to target dimensions or a target-size scale search may leave.
  bool withinBox = false;

  static ExpectedResult Exact(ImageFormat format, int64_t width, int64_t height) {
    return {format, width, height, false};
  }
  static ExpectedResult Within(ImageFormat format, int64_t maxWidth, int64_t maxHeight) {
    return {format, maxWidth, maxHeight, true};
  }
};

// No error when the file at path is a whole picture of expected.format whose dimensions meet
// expected. Otherwise ErrResultInvalid, and one warn line saying which check failed (open, format,
// dimensions, decode) for which path, with the reason. A file that cannot be opened, is not a
// regular file, or an expectation naming no checkable format all fail the same way. Reads the file
// only; safe to call from several threads at once.
//
// With luma, the same decode also gives the picture's luma (luma.h) in *luma, so that a quality
// figure costs no second decode of the result: JPEG through libjpeg's grayscale output (chroma is
// still entropy decoded, so the check is as strict) and the accurate integer transform; PNG rows
// as RGBA; a still WebP into YUV planes, its Y becoming the luma, instead of the strip; a still
// AVIF's Y plane where its matrix is BT.601 (avifenc's default); GIF by a
// second, cheap decode of its first frame. *luma stays empty where there is none (a CMYK JPEG, an
// animated WebP or AVIF, no memory for the plane) and after a failure.
Error VerifyResult(const std::string& path, const ExpectedResult& expected,
                   LumaPlane* luma = nullptr);

// The decode behind VerifyResult, without its warn line: the error's text says which check failed
// and why. expected.format kUnknown accepts whichever of the formats above the file is.
Error DecodeWhole(const std::string& path, const ExpectedResult& expected, LumaPlane* luma);

}  // namespace img
