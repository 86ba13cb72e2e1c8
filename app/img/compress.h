#pragma once
// The external encoders and the command line of each. Every encoder runs through Execute as the
// caller's tool directory binDir joined with its file name, in binDir as working directory (a
// bare name looked up in PATH and the service's own working directory when binDir is empty).
//
// File paths handed to a tool are made absolute first when they are relative: the tool runs in
// binDir, not in the service's directory, and an absolute path can never be read as an option
// (a name such as "-photo.png" stays a file name).
//
// Every operation first reads the declared size of the picture it is given and refuses one beyond
// kMaxPicturePixels (ErrPictureTooLarge) before any tool starts; every tool then runs under the
// memory and time limits of that size (picture_limits.h).
//
// Every operation returns the bytes it produced ("out") with an error value. All are safe to call
// from several threads at once; two calls must not share an output path.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/img/picture_limits.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace img {

// "ENCODER_TIME_LIMIT": the tool ran past its time limit and was killed.
extern const Error& ErrEncoderTimeLimit;
// "ENCODER_MEMORY_LIMIT": the tool failed for want of memory under its memory limit.
extern const Error& ErrEncoderMemoryLimit;

// Options of one gifsicle run.
struct GifOption {
  std::string OutputPath;  // empty: the GIF comes back as out
  int Width = 0;           // a resize happens only when Width and Height are both > 0
  int Height = 0;
};

// Runs one tool to its end, or to one of `limits`, and maps how it ended:
//   did not start            -> (empty, the start error unchanged)
//   killed at the time limit -> (empty, ErrEncoderTimeLimit)
//   failed under a memory    -> (empty, ErrEncoderMemoryLimit) when its standard error speaks of
//   limit                       memory or allocation
//   non-zero exit or signal  -> (empty, "exit status N" / "signal: NAME"), plus "|" and the
//                               standard error when it wrote any
//   exit 0                   -> (standard output, none), or the standard error as the error text
//                               when it wrote any
// Every error is also logged at error level as "[cmd] <tool path>: <error>" with the fields std
// and err holding both streams whole.
std::pair<std::vector<uint8_t>, Error> Execute(const std::string& binDir, const std::string& name,
                                               const std::vector<std::string>& args,
                                               const platform::ProcessLimits& limits = {});

// none when err is none or its text contains one of the entries (case-sensitive); else err. A
// tool ended by a signal or stopped at a limit is never forgiven, whatever it printed before.
Error resumeInWarningList(Error err, const std::vector<std::string>& warningWhitelist);

// Quantises fullPath into outputPath, then recompresses outputPath losslessly in place: advdef
// when the input carries an sRGB, gAMA or iCCP chunk, advpng otherwise. When the quantiser gives
// up on quality (exit status 99) the input is copied to outputPath instead. out is what the last
// tool printed. A failure may leave a partly processed file at outputPath.
std::pair<std::vector<uint8_t>, Error> CompressPng(const std::string& binDir,
                                                   const std::string& fullPath,
                                                   const std::string& outputPath);
// The three steps of CompressPng, each a single tool run without any whitelist.
std::pair<std::vector<uint8_t>, Error> Pngquant(const std::string& binDir,
                                                const std::string& fullPath,
                                                const std::string& outputPath);
std::pair<std::vector<uint8_t>, Error> Advdef(const std::string& binDir, const std::string& path);
std::pair<std::vector<uint8_t>, Error> Advpng(const std::string& binDir, const std::string& path);

// Re-encodes the JPEG at fullPath at quality and returns the result with its XMP packets and EXIF
// thumbnail removed; every other byte the encoder wrote is kept. A failure to strip the thumbnail
// is only printed as a warning.
std::pair<std::vector<uint8_t>, Error> DoCjpeg(const std::string& binDir,
                                               const std::string& fullPath, int quality);
// The quality of every JPEG compression that does not search for one: small results that still
// look like the original for photos.
inline constexpr int kNormalJpegQuality = 67;

// DoCjpeg at kNormalJpegQuality, the result also written to outputPath (untouched on failure).
std::pair<std::vector<uint8_t>, Error> Cjpeg(const std::string& binDir, const std::string& fullPath,
                                             const std::string& outputPath);

// Optimises a GIF (lossy), optionally resized; written to option->OutputPath when set, else
// returned as out. The resize gives exactly Width x Height, enlarging when asked; only a size
// beyond the pixel limit is refused (ErrTargetTooLarge, picture_limits.h).
std::pair<std::vector<uint8_t>, Error> DoGifsicle(const std::string& binDir,
                                                  const std::string& fullPath,
                                                  const std::optional<GifOption>& option);
// DoGifsicle writing to outputPath, no resize.
std::pair<std::vector<uint8_t>, Error> Gifsicle(const std::string& binDir,
                                                const std::string& fullPath,
                                                const std::string& outputPath);

// Converts a JPEG, PNG or GIF (detected from its first bytes) to WebP at outputPath. Any other
// content fails with "unsupported format for webp compressions" before a tool starts.
std::pair<std::vector<uint8_t>, Error> CompressWebp(const std::string& binDir,
                                                    const std::string& inputPath,
                                                    const std::string& outputPath, bool lossless);

// Converts a JPEG or PNG (detected from its first bytes) to a lossy AVIF at outputPath with
// avifenc, at a fixed quantizer chosen to look at least as good as CompressWebp's lossy result on
// photos. A JPEG's EXIF orientation becomes the picture's rotation and mirror, so it still shows
// upright; the EXIF and XMP blocks are dropped, an ICC profile is kept. A GIF, or any other
// content, fails with "unsupported format for avif compressions" before a tool starts: avifenc
// reads no GIF, and an animation would be lost.
std::pair<std::vector<uint8_t>, Error> CompressAvif(const std::string& binDir,
                                                    const std::string& inputPath,
                                                    const std::string& outputPath);

}  // namespace img
