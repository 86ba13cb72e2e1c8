#include "app/img/compress.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "app/exif/exif.h"
#include "app/img/img.h"
#include "app/img/jpg_meta.h"
#include "app/img/png_meta.h"
#include "app/util/file.h"
#include "app/util/util.h"
#include "platform/log.h"
#include "platform/path.h"
#include "platform/process.h"

namespace img {
namespace {

std::string toolPath(const std::string& binDir, const std::string& name) {
  if (binDir.empty()) return name;
  std::string path = util::JoinPath(binDir, name);
  // binDir "." still means that directory, not a search of PATH.
  if (path.find('/') == std::string::npos) path = "./" + path;
  return path;
}

// A tool runs in binDir, so a relative path would name a file there; made absolute it names the
// caller's file and cannot start with '-', which a tool would read as an option. When the working
// directory cannot be read there is no right absolute path: the command line is not run and the
// first such failure is kept.
class FileArgs {
 public:
  std::string operator()(const std::string& path) {
    auto [absolute, err] = platform::AbsolutePath(path);
    if (err && !err_) err_ = err;
    return absolute;
  }
  const Error& err() const { return err_; }

 private:
  Error err_;
};

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

const Error& ErrWebpFormat = Error::Constant("unsupported format for webp compressions");
const Error& ErrAvifFormat = Error::Constant("unsupported format for avif compressions");

// avifenc's settings for avif_lossy. A fixed colour quantizer (0 lossless .. 63): on every real
// photo measured its SSIM was at or above that of cwebp's default lossy result, at 35 to 98 % of
// its size (about half on most); 30 fell below it on a detailed one. Speed 6, the encoder's
// default, takes about 16 s for a 24-megapixel photo on two threads.
constexpr int kAvifQuantizer = 28;
constexpr int kAvifSpeed = 6;
constexpr int kAvifThreads = 2;

// The rotation (quarter turns anticlockwise) and mirror (0 top-to-bottom, 1 left-to-right) that
// show a picture of each EXIF orientation upright, as avifenc derives them from an EXIF block it
// keeps; -1 for none. The block itself is not kept: camera blocks run to tens of kilobytes, often
// more than the AV1 data of a photo.
struct AvifTransform {
  int rotation = -1;
  int mirror = -1;
};
constexpr AvifTransform kAvifTransforms[] = {
    {},     {},      {-1, 1}, {2, -1}, {-1, 0},  // orientations 0 (none) to 4
    {1, 0}, {3, -1}, {3, 0},  {1, -1},           // 5 to 8
};

// The EXIF orientation of a JPEG, 1 (upright) when it has none or it cannot be read.
int jpegOrientation(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  auto [exif, err] = exif::Decode(in);
  if (!exif) return 1;
  auto [tag, tagErr] = exif->Get("Orientation");
  if (tagErr) return 1;
  auto [orientation, intErr] = tag.Int(0);
  return !intErr && orientation >= 1 && orientation <= 8 ? orientation : 1;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A run that failed under a memory limit saying it lacked memory ("Insufficient memory", "Out of
// memory", std::bad_alloc...) was stopped by the limit: budgets are several times any real peak.
// The kernel keeps no record of a refused allocation, so the tool's own words are all there is.
bool stoppedByMemoryLimit(const platform::ProcessResult& run,
                          const platform::ProcessLimits& limits) {
  if (limits.memoryBytes <= 0 || platform::ExitText(run).empty()) return false;
  std::string said = lowerCase(run.err);
  return contains(said, "memory") || contains(said, "alloc");
}

std::string megabytes(int64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

}  // namespace

const Error& ErrEncoderTimeLimit = Error::Constant("ENCODER_TIME_LIMIT");
const Error& ErrEncoderMemoryLimit = Error::Constant("ENCODER_MEMORY_LIMIT");

std::pair<std::vector<uint8_t>, Error> Execute(const std::string& binDir, const std::string& name,
                                               const std::vector<std::string>& args,
                                               const platform::ProcessLimits& limits) {
  std::string path = toolPath(binDir, name);
  platform::ProcessResult run = platform::RunProcess(path, args, binDir, limits);

  std::vector<uint8_t> out;
  Error err;
  if (run.startError) {
    err = run.startError;
  } else if (run.timedOut) {
    err = ErrEncoderTimeLimit;
    platform::log::Error("[cmd] " + path + ": stopped after " +
                         std::to_string(limits.time.count()) + " ms");
  } else if (stoppedByMemoryLimit(run, limits)) {
    err = ErrEncoderMemoryLimit;
    platform::log::Error("[cmd] " + path + ": " + platform::ExitText(run) + " under a limit of " +
                         megabytes(limits.memoryBytes));
  } else if (std::string exitText = platform::ExitText(run); !exitText.empty()) {
    err = Error::New(run.err.empty() ? exitText : exitText + "|" + run.err);
  } else {
    out.assign(run.out.begin(), run.out.end());
    if (!run.err.empty()) err = Error::New(run.err);
  }
  if (err) {
    platform::log::Error("[cmd] " + path + ": " + err.Text(), {{"std", run.out}, {"err", run.err}});
  }
  return {std::move(out), err};
}

Error resumeInWarningList(Error err, const std::vector<std::string>& warningWhitelist) {
  if (!err) return err;
  // A tool ended by a signal was stopped mid-work: whatever it printed, its output is partial.
  if (err.Text().rfind("signal: ", 0) == 0) return err;
  if (err == ErrEncoderTimeLimit || err == ErrEncoderMemoryLimit) return err;
  for (const std::string& warning : warningWhitelist) {
    if (err.Text().find(warning) != std::string::npos) return Error();
  }
  return err;
}

namespace {

// The PNG tools under limits their caller read once for the picture: CompressPng runs three of
// them on one picture (the quantiser's output has the original's size).
std::pair<std::vector<uint8_t>, Error> runPngquant(const std::string& binDir,
                                                   const std::string& fullPath,
                                                   const std::string& outputPath,
                                                   const platform::ProcessLimits& limits) {
  FileArgs file;
  std::vector<std::string> args = {file(fullPath), "--output=" + file(outputPath),
                                   "--quality=10-98", "-f"};
  if (file.err()) return {{}, file.err()};
  return Execute(binDir, "pngquant-mod", args, limits);
}

// advdef or advpng: both recompress the file's deflate streams in place with the same options.
std::pair<std::vector<uint8_t>, Error> runRecompressor(const std::string& binDir,
                                                       const std::string& tool,
                                                       const std::string& path,
                                                       const platform::ProcessLimits& limits) {
  FileArgs file;
  std::vector<std::string> args = {"-z", "-3", file(path)};
  if (file.err()) return {{}, file.err()};
  return Execute(binDir, tool, args, limits);
}

}  // namespace

std::pair<std::vector<uint8_t>, Error> Pngquant(const std::string& binDir,
                                                const std::string& fullPath,
                                                const std::string& outputPath) {
  auto [limits, sizeErr] = EncoderLimitsForFile(fullPath);
  if (sizeErr) return {{}, sizeErr};
  return runPngquant(binDir, fullPath, outputPath, limits);
}

std::pair<std::vector<uint8_t>, Error> Advdef(const std::string& binDir, const std::string& path) {
  auto [limits, sizeErr] = EncoderLimitsForFile(path);
  if (sizeErr) return {{}, sizeErr};
  return runRecompressor(binDir, "advdef", path, limits);
}

std::pair<std::vector<uint8_t>, Error> Advpng(const std::string& binDir, const std::string& path) {
  auto [limits, sizeErr] = EncoderLimitsForFile(path);
  if (sizeErr) return {{}, sizeErr};
  return runRecompressor(binDir, "advpng", path, limits);
}

std::pair<std::vector<uint8_t>, Error> CompressPng(const std::string& binDir,
                                                   const std::string& fullPath,
                                                   const std::string& outputPath) {
  // Refused before the quantiser's output or the copy below touches outputPath.
  auto [limits, sizeErr] = EncoderLimitsForFile(fullPath);
  if (sizeErr) return {{}, sizeErr};
  auto [input, readErr] = util::ReadFile(fullPath);
  if (readErr) return {{}, readErr};

  auto [out, err] = runPngquant(binDir, fullPath, outputPath, limits);
  // 99: no palette meets the quality floor; the original goes on to the lossless step. Matched in
  // the text because Execute reports an exit only as "exit status N".
  if (err && contains(err.Text(), "status 99")) err = util::WriteFile(outputPath, input);
  if (err) return {std::move(out), err};

  // The colour chunks of the original decide, whatever the quantiser kept.
  return runRecompressor(binDir, PNGExistColorProfile(input) ? "advdef" : "advpng", outputPath,
                         limits);
}

std::pair<std::vector<uint8_t>, Error> DoCjpeg(const std::string& binDir,
                                               const std::string& fullPath, int quality) {
  auto [limits, sizeErr] = EncoderLimitsForFile(fullPath);
  if (sizeErr) return {{}, sizeErr};
  FileArgs file;
  std::vector<std::string> args = {
      "-optimize", "-quant-baseline", "-quality", std::to_string(quality), "-sample",
      "1x1",       "-quant-table",    "3",        file(fullPath)};
  if (file.err()) return {{}, file.err()};
  auto [out, err] = Execute(binDir, "cjpeg-mod", args, limits);
  err = resumeInWarningList(err, {"Corrupt JPEG data"});
  if (err) return {std::move(out), err};

  auto [jpeg, parseErr] = ParseJPGChunks(out);
  if (parseErr) return {std::move(out), parseErr};
  jpeg.StripXMP();
  if (Error stripErr = jpeg.StripThumbnail()) {
    platform::log::PrintLine("warning: DoCjpeg StripThumbnail err: " + stripErr.Text());
  }
  return jpeg.Bytes();
}

std::pair<std::vector<uint8_t>, Error> Cjpeg(const std::string& binDir, const std::string& fullPath,
                                             const std::string& outputPath) {
  auto [out, err] = DoCjpeg(binDir, fullPath, kNormalJpegQuality);
  if (err) {
    platform::log::PrintLine("DoCjpeg " + outputPath + " err: " + err.Text());
    return {std::move(out), err};
  }
  if (Error writeErr = util::WriteFile(outputPath, out)) {
    platform::log::PrintLine("WriteFile " + outputPath + " err: " + writeErr.Text());
    return {std::move(out), writeErr};
  }
  return {std::move(out), Error()};
}

std::pair<std::vector<uint8_t>, Error> DoGifsicle(const std::string& binDir,
                                                  const std::string& fullPath,
                                                  const std::optional<GifOption>& option) {
  const bool resizing = option && option->Width > 0 && option->Height > 0;
  auto [picture, sizeErr] = ReadPictureSize(fullPath);
  if (sizeErr == ErrPictureTooLarge) return {{}, sizeErr};
  int64_t pixels = sizeErr ? kMaxPicturePixels : picture.Pixels();
  if (resizing) {
    if (Error err = CheckTargetDimensions(option->Width, option->Height)) return {{}, err};
    // An enlarged GIF needs the memory and time of its new size.
    pixels = std::max(pixels, int64_t{option->Width} * option->Height);
  }
  FileArgs file;
  std::vector<std::string> args = {"-O5", "--lossy=30"};
  if (option && !option->OutputPath.empty()) {
    args.push_back("-o");
    args.push_back(file(option->OutputPath));
  }
  if (resizing) {
    args.push_back("--resize=" + std::to_string(option->Width) + "x" +
                   std::to_string(option->Height));
  }
  args.push_back(file(fullPath));
  if (file.err()) return {{}, file.err()};
  auto [out, err] = Execute(binDir, "gifsicle", args, EncoderLimitsFor(pixels));
  err = resumeInWarningList(err, {"too many colors", "huge GIF, conserving memory",
                                  "trailing garbage after GIF ignored"});
  return {std::move(out), err};
}

std::pair<std::vector<uint8_t>, Error> Gifsicle(const std::string& binDir,
                                                const std::string& fullPath,
                                                const std::string& outputPath) {
  return DoGifsicle(binDir, fullPath, GifOption{.OutputPath = outputPath});
}

std::pair<std::vector<uint8_t>, Error> CompressWebp(const std::string& binDir,
                                                    const std::string& inputPath,
                                                    const std::string& outputPath, bool lossless) {
  auto [format, detectErr] = DetectFileFormat(inputPath);
  if (detectErr) return {{}, detectErr};

  std::string tool;
  std::vector<std::string> args;
  if (format == "gif") {
    tool = "gif2webp";
    if (!lossless) args.push_back("-lossy");
  } else if (format == "jpg" || format == "png") {
    tool = "cwebp";
    if (lossless) args.push_back("-lossless");
  } else {
    return {{}, ErrWebpFormat};
  }
  auto [limits, sizeErr] = EncoderLimitsForFile(inputPath);
  if (sizeErr) return {{}, sizeErr};
  FileArgs file;
  for (std::string arg :
       {std::string("-o"), file(outputPath), std::string("--"), file(inputPath)}) {
    args.push_back(std::move(arg));
  }
  if (file.err()) return {{}, file.err()};
  auto [out, err] = Execute(binDir, tool, args, limits);
  // cwebp reports its statistics (sizes in "bytes") on standard error even when it succeeds.
  err = resumeInWarningList(err, {"bytes"});
  return {std::move(out), err};
}

namespace {

// Every line of a tool's error text is a warning of the PNG library it reads with. A failed
// run's text starts with how it ended, so it never qualifies.
bool onlyLibpngWarnings(std::string_view text) {
  constexpr std::string_view kWarning = "libpng warning: ";
  bool any = false;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      if (text.substr(start, kWarning.size()) != kWarning) return false;
      any = true;
    }
    start = end + 1;
  }
  return any;
}

}  // namespace

std::pair<std::vector<uint8_t>, Error> CompressAvif(const std::string& binDir,
                                                    const std::string& inputPath,
                                                    const std::string& outputPath) {
  auto [format, detectErr] = DetectFileFormat(inputPath);
  if (detectErr) return {{}, detectErr};
  if (format != "jpg" && format != "png") return {{}, ErrAvifFormat};
  auto [limits, sizeErr] = EncoderLimitsForFile(inputPath);
  if (sizeErr) return {{}, sizeErr};
  FileArgs file;
  const std::string quantizer = std::to_string(kAvifQuantizer);
  std::vector<std::string> args = {"--jobs",        std::to_string(kAvifThreads),
                                   "--speed",       std::to_string(kAvifSpeed),
                                   "--min",         quantizer,
                                   "--max",         quantizer,
                                   "--ignore-exif", "--ignore-xmp"};
  if (format == "jpg") {
    const AvifTransform& upright = kAvifTransforms[jpegOrientation(inputPath)];
    if (upright.rotation >= 0)
      args.insert(args.end(), {"--irot", std::to_string(upright.rotation)});
    if (upright.mirror >= 0) args.insert(args.end(), {"--imir", std::to_string(upright.mirror)});
  }
  args.insert(args.end(), {"--output", file(outputPath), "--", file(inputPath)});
  if (file.err()) return {{}, file.err()};
  auto [out, err] = Execute(binDir, "avifenc", args, limits);
  // libpng warns about what it mends (an sRGB profile it knows to be wrong) and reading goes on;
  // a run that ended well saying nothing else succeeded (its result is still decoded whole).
  if (err && onlyLibpngWarnings(err.Text())) err = Error();
  return {std::move(out), err};
}

}  // namespace img
