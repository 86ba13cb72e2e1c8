/*
 * Tests the encoder layer declared in compress.h: how Execute maps a tool's exit, signal and
 * streams to an out value, an error and a log line; the warning whitelist; each codec's rules and
 * exact command lines; path handling; and the pixel, memory and time limits. Pictures are built in
 * memory (a photo JPEG, hand-assembled PNG chunks, EXIF and XMP APP1 segments, GIFs with a
 * rewritten screen size) and written with file() into work_. Most tests replace tools in bin_ with
 * shell-script fakes through tools_.Fake, which records each run as a ToolCall; wrapRealTools
 * makes every fake exec the real encoder instead, so exact arguments and real output are both
 * checked.
 */
#include "app/img/compress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/img/img.h"
#include "app/img/jpg_meta.h"
#include "app/img/testing/encoders.h"
#include "app/img/testing/gif.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/photo.h"
#include "app/img/testing/photo_files.h"
#include "app/img/testing/tool_folders.h"
#include "app/util/file.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/testing/files.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scratch_dir.h"

namespace img {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Bytes = std::vector<uint8_t>;

using util::testing::kEncoderNames;

// ---- fixtures, made in memory ----

// A photo-like picture, so encoders have real work to do.
Bytes makeJpeg(int width, int height) {
  // Quality 95 leaves room for a re-encode at kNormalJpegQuality to come out smaller, which
  // CjpegShrinksAPhotoAndKeepsItsExifWithoutThumbnailOrXmp checks.
  return util::testing::PhotoJpeg(width, height, {.quality = 95});
}

// Writes the low `bytes` bytes of value, most significant first: value 0x0102 with bytes 2 appends
// 0x01 then 0x02, as PNG fields and JPEG segment lengths need.
void appendBE(Bytes& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
// Least significant byte first, as the little-endian TIFF data inside the EXIF payload needs:
// value 0x0102 with bytes 2 appends 0x02 then 0x01.
void appendLE(Bytes& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
// Appends every byte of the view, embedded NUL bytes included, since a string_view carries its own
// length.
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// An EXIF payload: IFD0 with one entry, linked to IFD1 that points at a 200-byte thumbnail.
// Without the thumbnail it is exactly what removing IFD1 must leave: cut at IFD1, link zeroed.
Bytes exifPayload(bool withThumbnail, uint32_t orientation = 6) {
  // TIFF offsets count from the byte-order mark after the 6-byte Exif prefix: an 8-byte header, a
  // 2-byte entry count, one 12-byte entry and a 4-byte link put IFD1 at offset 26.
  const uint32_t ifd1Offset = 8 + 2 + 12 + 4;
  Bytes p;
  // Ten bytes: the Exif identifier with its two NUL bytes, then the little-endian TIFF byte-order
  // mark and magic number.
  append(p, std::string_view("Exif\0\0II*\0", 10));
  appendLE(p, 8, 4);  // IFD0 offset
  appendLE(p, 1, 2);  // IFD0: one entry
  // The standard Orientation tag, type SHORT, count 1, its value held in the entry's own 4-byte
  // value field; CompressAvif turns 6 and 7 into the rotations the command-line test expects.
  appendLE(p, 0x0112, 2), appendLE(p, 3, 2), appendLE(p, 1, 4), appendLE(p, orientation, 4);
  // With no thumbnail the link is 0 and the payload ends here, so exifPayload(false) is the exact
  // byte sequence a thumbnail strip must produce from exifPayload(true).
  appendLE(p, withThumbnail ? ifd1Offset : 0, 4);
  if (!withThumbnail) return p;
  // 26 + 2 (count) + 24 (two entries) + 4 (link) = 56, so the thumbnail bytes start right after
  // IFD1.
  const uint32_t thumbOffset = ifd1Offset + 2 + 24 + 4;
  appendLE(p, 2, 2);
  // The thumbnail offset tag, type LONG, pointing at the 56 computed above.
  appendLE(p, 0x0201, 2), appendLE(p, 4, 2), appendLE(p, 1, 4), appendLE(p, thumbOffset, 4);
  // The thumbnail length tag: 200, the number of filler bytes appended below.
  appendLE(p, 0x0202, 2), appendLE(p, 4, 2), appendLE(p, 1, 4), appendLE(p, 200, 4);
  // A zero link ends the IFD chain after IFD1.
  appendLE(p, 0, 4);
  p.insert(p.end(), 200, 0xAB);
  return p;
}

// The XMP namespace identifier, its NUL separator, then a minimal packet; the real-encoder test
// finds XMP segments by this namespace prefix.
Bytes xmpPayload() {
  Bytes p;
  append(p, std::string_view("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
  return p;
}

// jpeg with APP1 segments carrying the given payloads inserted right after its SOI.
Bytes withApp1(const Bytes& jpeg, const std::vector<Bytes>& payloads) {
  // Copies only the 2-byte SOI marker, so the new segments come before every segment of the
  // original.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  for (const Bytes& payload : payloads) {
    out.push_back(0xFF), out.push_back(0xE1);
    // A JPEG segment length counts its own two bytes but not the marker: a 200-byte payload is
    // written as 202.
    appendBE(out, static_cast<uint32_t>(payload.size() + 2), 2);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// Writes one PNG chunk: a big-endian data length (type excluded), the type and data, then zlib's
// CRC-32 over type and data together, as PNG requires.
void appendPngChunk(Bytes& out, std::string_view type, const Bytes& data) {
  appendBE(out, static_cast<uint32_t>(data.size()), 4);
  Bytes typed(type.begin(), type.end());
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  appendBE(out, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))), 4);
}

// An RGB PNG, with one extra chunk (e.g. "sRGB") before the image data when colourChunk is set.
Bytes makePng(int width, int height, std::string_view colourChunk = "") {
  // The 8-byte PNG signature that format detection reads first.
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  // IHDR: width and height, bit depth 8, colour type 2 (truecolour RGB), then compression, filter
  // and interlace methods all 0.
  appendBE(ihdr, width, 4), appendBE(ihdr, height, 4);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  appendPngChunk(png, "IHDR", ihdr);
  // An sRGB chunk holds one rendering-intent byte; CompressPng picks advdef over advpng when an
  // sRGB or gAMA chunk is present.
  if (colourChunk == "sRGB") appendPngChunk(png, "sRGB", {0});
  if (colourChunk == "gAMA") appendPngChunk(png, "gAMA", {0, 0, 0xB1, 0x8F});
  const Bytes rgb = util::testing::PhotoRgb(width, height);
  // Three bytes per RGB pixel at bit depth 8: a 16-pixel row is 48 bytes.
  const size_t stride = static_cast<size_t>(width) * 3;
  Bytes raw;
  for (int y = 0; y < height; ++y) {
    // Every scanline starts with its filter-type byte, so the raw stream is height * (stride + 1)
    // bytes.
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), rgb.begin() + y * stride, rgb.begin() + (y + 1) * stride);
  }
  // compressBound gives the worst-case packed size; compress2 then lowers packedSize to what it
  // wrote and the buffer is cut to match.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(packedSize);
  compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6);
  packed.resize(packedSize);
  appendPngChunk(png, "IDAT", packed);
  appendPngChunk(png, "IEND", {});
  return png;
}

Bytes readBytes(const std::string& path) {
  return util::ReadFile(path).first;  // empty when missing, which the checks then report
}

// Byte-for-byte conversion so gmock string matchers and equality can compare tool output and error
// text.
std::string text(const Bytes& data) { return std::string(data.begin(), data.end()); }

using platform::testing::ScopedEnv;
using platform::testing::ScopedWorkingDir;
using util::testing::ToolCall;

// ---- the test fixture: a scratch bin dir and a files dir beside it ----

class CompressTest : public util::testing::ToolFoldersTest {
 protected:
  CompressTest() : ToolFoldersTest("compress_test") {}

  // Every tool recorded and then run for real.
  void wrapRealTools() {
    // Fails at once with the list of absent real encoders rather than with confusing failures from
    // each codec check.
    const std::string missing = util::testing::MissingEncoders();
    ASSERT_TRUE(missing.empty()) << missing;
    // exec replaces the fake's shell with the real encoder, so the call is still recorded while
    // the encoder's output, streams and exit status reach Execute unchanged.
    for (std::string_view tool : kEncoderNames) tools_.Fake(tool, "exec \"$REAL\" \"$@\"");
  }
};

// ---- Execute ----

TEST_F(CompressTest, ExecuteMapsHowTheToolEnded) {
  // One way a tool can end; wantLogFields must appear in the log line as a substring, with err
  // holding standard error and std holding standard output.
  struct Case {
    const char* name;
    const char* body;
    std::string wantOut;
    std::string wantErr;  // "" for no error
    std::string wantLogFields;
  };
  // kill -KILL $$ kills the fake's own shell, so Execute sees a signal, not an exit status; an
  // exit 0 that printed to standard error still keeps standard output as out.
  const Case cases[] = {
      {"clean run", "printf out", "out", "", ""},
      {"exit 0 with a warning", "printf out; printf warn >&2", "out", "warn", "err=warn std=out"},
      {"exit status", "printf out; exit 2", "", "exit status 2", "err=\"\" std=out"},
      {"exit status and stderr", "printf out; printf boom >&2; exit 2", "", "exit status 2|boom",
       "err=boom std=out"},
      {"killed", "kill -KILL $$", "", "signal: killed", "err=\"\" std=\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so a previous case's log line cannot satisfy this case's checks.
    log_.str("");
    tools_.Fake("tool", c.body);
    auto [out, err] = Execute(bin_, "tool", {});
    EXPECT_EQ(text(out), c.wantOut);
    EXPECT_EQ(err.Text(), c.wantErr);
    // A clean exit with an empty standard error must log nothing at all.
    if (c.wantErr.empty()) {
      EXPECT_EQ(log_.str(), "");
    } else {
      EXPECT_THAT(log_.str(), HasSubstr("[cmd] " + bin_ + "/tool: " + c.wantErr));
      EXPECT_THAT(log_.str(), HasSubstr(c.wantLogFields));
    }
  }
}

// A tool that cannot start: the start error names the full path under bin_ and carries no "|"
// part, since no standard error was read.
TEST_F(CompressTest, ExecuteReturnsTheStartErrorOfAMissingToolAndLogsItsPath) {
  auto [out, err] = Execute(bin_, "missing-tool", {"x"});
  ASSERT_TRUE(err);
  EXPECT_THAT(out, IsEmpty());
  EXPECT_THAT(err.Text(), HasSubstr(bin_ + "/missing-tool"));
  EXPECT_THAT(err.Text(), Not(HasSubstr("|")));
  EXPECT_THAT(log_.str(), HasSubstr("[cmd] " + bin_ + "/missing-tool: " + err.Text()));
}

// 10485760 bytes (10 MiB) on each stream; with exit 0 and a non-empty standard error, out is all
// of standard output and the error text is all of standard error, so neither stream is cut short.
TEST_F(CompressTest, ExecuteCollectsTenMegabytesOnEachStream) {
  tools_.Fake("chatty",
              "head -c 10485760 /dev/zero | tr '\\0' e >&2\n"
              "head -c 10485760 /dev/zero | tr '\\0' o");
  auto [out, err] = Execute(bin_, "chatty", {});
  EXPECT_EQ(out.size(), 10485760u);
  EXPECT_EQ(err.Text(), std::string(10485760, 'e'));
}

// The untidy bin dir resolves to bin_ once its doubled slashes, ".." and "." are cleaned, so pwd
// prints exactly bin_ and the start error of an absent tool names bin_ + "/absent".
TEST_F(CompressTest, ExecuteRunsInTheBinDirFoundThroughACleanedPath) {
  tools_.Fake("where", "pwd");
  struct Case {
    const char* name;
    std::string binDir;
  };
  const Case cases[] = {
      {"plain", bin_},
      {"untidy", root_ + "//files/../bin/./"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, err] = Execute(c.binDir, "where", {});
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(text(out), bin_ + "\n");
    // Cleared so the check below sees only the absent tool's log line.
    log_.str("");
    (void)Execute(c.binDir, "absent", {});
    EXPECT_THAT(log_.str(), HasSubstr("[cmd] " + bin_ + "/absent: "));
  }
}

// A relative bin dir is resolved against the service's working directory at call time; pwd in the
// tool then prints the absolute bin_.
TEST_F(CompressTest, ExecuteWithARelativeBinDirStartsTheToolBesideTheService) {
  tools_.Fake("where", "pwd");
  // Held outside the scope so the working directory is restored before the assertions run.
  std::pair<Bytes, Error> ran;
  {
    ScopedWorkingDir inRoot(root_);
    ASSERT_TRUE(inRoot);
    ran = Execute("bin", "where", {});  // as given on the command line
  }
  auto& [out, err] = ran;
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(text(out), bin_ + "\n");
}

// With PATH pointing nowhere, "where" can only be found as a file in ".", which shows "." counts
// as a bin dir and not as the empty one that searches PATH.
TEST_F(CompressTest, ExecuteWithBinDirDotRunsTheToolThereNotFromPath) {
  tools_.Fake("where", "pwd");
  std::pair<Bytes, Error> ran;
  {
    ScopedWorkingDir inBin(bin_);
    ASSERT_TRUE(inBin);
    ScopedEnv path("PATH", "/nonexistent");
    ASSERT_TRUE(path);
    ran = Execute(".", "where", {});
  }
  auto& [out, err] = ran;
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(text(out), bin_ + "\n");
}

// An empty bin dir looks the bare name up in PATH (bin_ put first) and runs it in the service's
// own directory, so pwd prints work_, not bin_.
TEST_F(CompressTest, ExecuteWithoutBinDirSearchesPathAndRunsInTheServiceDirectory) {
  tools_.Fake("where", "pwd");
  const char* oldPath = std::getenv("PATH");
  std::pair<Bytes, Error> ran, missing;
  {
    ScopedEnv path("PATH", bin_ + ":" + (oldPath ? oldPath : ""));
    ASSERT_TRUE(path);
    ScopedWorkingDir inWork(work_);
    ASSERT_TRUE(inWork);
    ran = Execute("", "where", {});
    missing = Execute("", "surely-not-a-tool", {});
  }
  auto& [out, err] = ran;
  const Error& missingErr = missing.second;
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(text(out), work_ + "\n");
  EXPECT_TRUE(missingErr);
  // With no bin dir the log names the bare tool name with no directory before it.
  EXPECT_THAT(log_.str(), HasSubstr("[cmd] surely-not-a-tool: "));
}

// Error() is none and stays none; the corrupt error contains a listed entry and is cleared; a
// differently cased entry or an empty list returns err itself.
TEST(ResumeInWarningList, ClearsOnlyErrorsNamingAListedWarning) {
  const Error corrupt = Error::New("exit status 1|Corrupt JPEG data: 4 extraneous bytes");
  const std::vector<std::string> list = {"too many colors", "Corrupt JPEG data"};
  EXPECT_FALSE(resumeInWarningList(Error(), list));
  EXPECT_FALSE(resumeInWarningList(corrupt, list));
  EXPECT_EQ(resumeInWarningList(corrupt, {"corrupt jpeg data"}), corrupt);  // case matters
  EXPECT_EQ(resumeInWarningList(corrupt, {}), corrupt);                     // the same value
  // A tool killed after it printed a listed text still failed.
  const Error killed = Error::New("signal: killed|Output: 324 bytes");
  EXPECT_EQ(resumeInWarningList(killed, {"bytes"}), killed);
}

// ---- the rules of each codec, with fake tools ----

TEST_F(CompressTest, CompressPngCopiesTheInputWhenTheQuantiserGivesUp) {
  // Exit status 99 is the quantiser giving up on quality, so the input is copied to the output
  // path and the run goes on.
  tools_.Fake("pngquant-mod", "echo 'quality too low' >&2; exit 99");
  tools_.Fake("advdef", "");
  tools_.Fake("advpng", "");
  const Bytes input = makePng(16, 16, "sRGB");
  std::string in = file("in.png", input), out = work_ + "/out.png";
  auto [printed, err] = CompressPng(bin_, in, out);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(readBytes(out), input);
  // The quantiser and one optimiser ran; the input's sRGB chunk chose advdef, run on the output
  // path with "-z -3".
  ASSERT_EQ(tools_.Calls().size(), 2u);
  EXPECT_EQ(tools_.Calls()[1], (ToolCall{"advdef", bin_, {"-z", "-3", out}}));
}

TEST_F(CompressTest, CompressPngStopsOnAnyQuantiserComplaint) {
  struct Case {
    const char* name;
    const char* body;
    std::string wantErr;
  };
  const Case cases[] = {
      {"warning with exit 0", "cp \"$1\" \"${2#--output=}\"; echo 'libpng warning: iCCP' >&2",
       "libpng warning: iCCP\n"},
      {"failure", "exit 1", "exit status 1"},
      {"killed", "kill -KILL $$", "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so the count below holds only this case's runs.
    tools_.ClearCalls();
    tools_.Fake("pngquant-mod", c.body);
    tools_.Fake("advdef", "");
    tools_.Fake("advpng", "");
    auto [printed, err] = CompressPng(bin_, file("in.png", makePng(8, 8)), work_ + "/out.png");
    EXPECT_EQ(err.Text(), c.wantErr);
    // Any quantiser complaint ends CompressPng before an optimiser starts.
    ASSERT_EQ(tools_.Calls().size(), 1u);  // no optimiser ran
  }
}

// The fake advdef fails, so a clean run proves advpng was chosen from the plain input, not from
// the sRGB chunk in the quantised file.
TEST_F(CompressTest, CompressPngChoosesTheOptimiserFromTheInputNotTheQuantisedFile) {
  // The quantiser writes a PNG with an sRGB chunk; the input has none.
  std::string withProfile = file("profile.png", makePng(8, 8, "sRGB"));
  tools_.Fake("pngquant-mod", "cp '" + withProfile + "' \"${2#--output=}\"");
  tools_.Fake("advpng", "echo optimised");
  tools_.Fake("advdef", "exit 1");
  auto [printed, err] = CompressPng(bin_, file("in.png", makePng(8, 8)), work_ + "/out.png");
  EXPECT_FALSE(err) << err.Text();
  // out is what the last tool, the optimiser, printed.
  EXPECT_EQ(text(printed), "optimised\n");
  ASSERT_EQ(tools_.Calls().size(), 2u);
  EXPECT_EQ(tools_.Calls()[1].tool, "advpng");
}

TEST_F(CompressTest, CompressPngReportsTheOptimiserFailureAndAnUnreadableInput) {
  tools_.Fake("pngquant-mod", "cp \"$1\" \"${2#--output=}\"");
  tools_.Fake("advpng", "echo 'bad crc' >&2; exit 1");
  auto [printed, err] = CompressPng(bin_, file("in.png", makePng(8, 8)), work_ + "/out.png");
  // The optimiser's failure comes back as its exit status joined by "|" to its standard error.
  EXPECT_EQ(err.Text(), "exit status 1|bad crc\n");

  tools_.ClearCalls();
  // A missing input fails while its declared size is read, before any tool starts and before the
  // output path is created.
  auto [missingOut, missingErr] = CompressPng(bin_, work_ + "/none.png", work_ + "/out2.png");
  EXPECT_THAT(missingErr.Text(), HasSubstr("No such file or directory"));
  EXPECT_TRUE(tools_.Calls().empty());
  EXPECT_FALSE(fs::exists(work_ + "/out2.png"));
}

// A cjpeg-mod that prints its input file back, then runs body.
const char* const kEchoLastArg = "for last; do :; done; cat \"$last\"\n";

// The fake echoes its input, so the result is the input re-emitted: the EXIF thumbnail and XMP
// must go, the warning on standard error must be forgiven.
TEST_F(CompressTest, DoCjpegAcceptsCorruptDataWarningsAndCleansTheResult) {
  const Bytes base = makeJpeg(16, 16);
  tools_.Fake("cjpeg-mod",
              std::string(kEchoLastArg) +
                  "echo 'Corrupt JPEG data: 12 extraneous bytes before marker 0xd9' >&2");
  std::string in = file("in.jpg", withApp1(base, {exifPayload(true), xmpPayload()}));
  auto [out, err] = DoCjpeg(bin_, in, 67);
  EXPECT_FALSE(err) << err.Text();
  // The XMP segment is gone and the EXIF segment equals exifPayload(false): cut at IFD1 with its
  // link zeroed.
  EXPECT_EQ(out, withApp1(base, {exifPayload(false)}));
  // Execute logs the warning as an error before DoCjpeg forgives it.
  EXPECT_THAT(log_.str(), HasSubstr("Corrupt JPEG data"));  // logged before being forgiven
}

// The exit-1 error contains "Corrupt JPEG data" and is forgiven, leaving an empty standard output;
// parsing that empty JPEG fails with ErrEOF.
TEST_F(CompressTest, DoCjpegWithCorruptDataAndAFailedRunHasNothingToParse) {
  tools_.Fake("cjpeg-mod", "echo 'Corrupt JPEG data: premature end' >&2; exit 1");
  auto [out, err] = DoCjpeg(bin_, file("in.jpg", makeJpeg(8, 8)), 67);
  EXPECT_EQ(err, ErrEOF);
  EXPECT_THAT(out, IsEmpty());
}

// The EXIF payload has no valid TIFF header, so stripping the thumbnail fails; DoCjpeg only logs a
// warning, removes the XMP and keeps the EXIF segment as it was.
TEST_F(CompressTest, DoCjpegKeepsTheJpegWhenTheThumbnailCannotBeStripped) {
  const Bytes base = makeJpeg(16, 16);
  Bytes brokenExif;
  append(brokenExif, std::string_view("Exif\0\0NOTATIFF", 14));
  tools_.Fake("cjpeg-mod", kEchoLastArg);
  std::string in = file("in.jpg", withApp1(base, {brokenExif, xmpPayload()}));
  auto [out, err] = DoCjpeg(bin_, in, 67);
  std::string printed = log_.str();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(out, withApp1(base, {brokenExif}));
  EXPECT_THAT(printed, HasSubstr("warning: DoCjpeg StripThumbnail err: "));
}

// Standard error with exit 0 and text no whitelist entry matches: the text is the error and no
// output file is written.
TEST_F(CompressTest, CjpegWritesNothingWhenTheEncoderOrTheWriteFails) {
  tools_.Fake("cjpeg-mod", std::string(kEchoLastArg) + "echo 'Unsupported marker' >&2");
  std::string in = file("in.jpg", makeJpeg(8, 8)), out = work_ + "/out.jpg";
  auto [encoded, err] = Cjpeg(bin_, in, out);
  std::string printed = log_.str();
  EXPECT_EQ(err.Text(), "Unsupported marker\n");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_THAT(printed, HasSubstr("DoCjpeg " + out + " err: Unsupported marker"));

  // Here encoding succeeds but the output directory does not exist; the encoded bytes are still
  // returned, equal to the input because the fake echoes it and it has no metadata to strip.
  tools_.Fake("cjpeg-mod", kEchoLastArg);
  std::string unwritable = work_ + "/no/such/dir/out.jpg";
  log_.str("");
  auto [written, writeErr] = Cjpeg(bin_, in, unwritable);
  printed = log_.str();
  EXPECT_THAT(writeErr.Text(), HasSubstr("No such file or directory"));
  EXPECT_EQ(written, readBytes(in));
  EXPECT_THAT(printed, HasSubstr(unwritable + " err: " + writeErr.Text()));
}

// Each fake exits 0 with one line on standard error; only gifsicle's known warnings are forgiven,
// and out keeps standard output either way.
TEST_F(CompressTest, GifsicleForgivesOnlyItsKnownWarnings) {
  struct Case {
    const char* warning;
    bool fails;
  };
  const Case cases[] = {
      {"gifsicle: warning: too many colors, using local colormaps", false},
      {"gifsicle: warning: huge GIF, conserving memory (processing may take a while)", false},
      {"gifsicle: warning: trailing garbage after GIF ignored", false},
      {"gifsicle: read error: unexpected end of file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    tools_.Fake("gifsicle", std::string("printf GIF89a; echo '") + c.warning + "' >&2");
    auto [out, err] = DoGifsicle(bin_, file("in.gif", util::testing::PhotoGif(4, 4)), std::nullopt);
    EXPECT_EQ(bool(err), c.fails);
    EXPECT_EQ(text(out), "GIF89a");  // exit 0: the output is kept either way
  }
}

// Format comes from the first bytes, not the name: a BMP signature, a cut-off PNG signature and
// text named .jpg are refused in both modes, a missing file fails with the open error, and no tool
// runs.
TEST_F(CompressTest, CompressWebpRefusesOtherContentBeforeStartingATool) {
  tools_.Fake("cwebp", "");
  tools_.Fake("gif2webp", "");
  struct Case {
    const char* name;
    std::string path;
    std::string wantErr;
  };
  const Case cases[] = {
      {"bmp", file("in.bmp", {'B', 'M', 0x36, 0, 0, 0}),
       "unsupported format for webp compressions"},
      {"three bytes", file("short.png", {0x89, 'P', 'N'}),
       "unsupported format for webp compressions"},
      {"text", file("notes.jpg", {'h', 'e', 'l', 'l', 'o'}),
       "unsupported format for webp compressions"},
      {"missing", work_ + "/none.png", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool lossless : {true, false}) {
      auto [out, err] = CompressWebp(bin_, c.path, work_ + "/out.webp", lossless);
      EXPECT_THAT(err.Text(), HasSubstr(c.wantErr));
    }
  }
  EXPECT_TRUE(tools_.Calls().empty());
}

// avifenc reads no GIF, and a GIF's animation would be lost: refused like any other content.
TEST_F(CompressTest, CompressAvifRefusesGifAndOtherContentBeforeStartingATool) {
  // An empty fake that would succeed if reached; every case must fail before it is called.
  tools_.Fake("avifenc", "");
  struct Case {
    const char* name;
    std::string path;
    std::string wantErr;
  };
  const Case cases[] = {
      {"gif", file("in.gif", util::testing::PhotoGif(4, 4)),
       "unsupported format for avif compressions"},
      {"bmp", file("in.bmp", {'B', 'M', 0x36, 0, 0, 0}),
       "unsupported format for avif compressions"},
      {"three bytes", file("short.png", {0x89, 'P', 'N'}),
       "unsupported format for avif compressions"},
      {"missing", work_ + "/none.png", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, err] = CompressAvif(bin_, c.path, work_ + "/out.avif");
    EXPECT_THAT(err.Text(), HasSubstr(c.wantErr));
  }
  EXPECT_TRUE(tools_.Calls().empty());
}

// Repeated libpng warnings with exit 0 are forgiven, but a non-zero exit or any other text on
// standard error still fails the run.
TEST_F(CompressTest, CompressAvifForgivesThePngLibrarysWarningsOnly) {
  const std::string in = file("in.png", makePng(8, 8));
  const std::string warn = "printf 'libpng warning: iCCP: known incorrect sRGB profile\\n' >&2";
  struct Case {
    const char* name;
    std::string body;
    bool wantErr;
  };
  const Case cases[] = {
      {"warnings, then success", warn + "; " + warn, false},
      {"a warning and a failure", warn + "; exit 1", true},
      {"a warning and other words", warn + "; echo 'Cannot read input' >&2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.Fake("avifenc", c.body);
    auto [out, err] = CompressAvif(bin_, in, work_ + "/out.avif");
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << err.Text();
  }
}

// cwebp prints statistics on standard error after a good run; those are forgiven, while a failing
// run keeps its status and text.
TEST_F(CompressTest, CompressWebpForgivesTheEncoderStatistics) {
  tools_.Fake("cwebp", "echo 'Output: 768 bytes Y-U-V-All-PSNR 36.57' >&2");
  auto [out, err] = CompressWebp(bin_, file("in.png", makePng(8, 8)), work_ + "/out.webp", false);
  EXPECT_FALSE(err) << err.Text();
  tools_.Fake("cwebp", "echo 'Could not process file' >&2; exit 255");
  auto [failedOut, failedErr] =
      CompressWebp(bin_, file("in.png", makePng(8, 8)), work_ + "/out.webp", false);
  EXPECT_EQ(failedErr.Text(), "exit status 255|Could not process file\n");
}

// ---- exact command lines, recorded on the way to the real encoders ----

TEST_F(CompressTest, EveryCodecRunsItsToolsWithExactlyTheseArguments) {
  // Real encoders under recording fakes: each case must succeed and record exactly its list of
  // calls.
  wrapRealTools();
  std::string srgbPng = file("srgb.png", makePng(32, 32, "sRGB"));
  std::string plainPng = file("plain.png", makePng(32, 32));
  std::string jpg = file("in.jpg", makeJpeg(32, 32));
  std::string turnedJpg = file("turned.jpg", withApp1(makeJpeg(32, 32), {exifPayload(false, 6)}));
  std::string mirroredJpg =
      file("mirrored.jpg", withApp1(makeJpeg(32, 32), {exifPayload(false, 7)}));
  std::string gif = file("in.gif", util::testing::PhotoGif(32, 32));
  std::string out = work_ + "/out";

  struct Case {
    const char* name;
    std::function<std::pair<Bytes, Error>()> run;
    std::vector<ToolCall> want;
  };
  // Every call is expected to be recorded with bin_ as its directory.
  const auto call = [&](const char* tool, std::vector<std::string> args) {
    return ToolCall{tool, bin_, std::move(args)};
  };
  const std::vector<std::string> cjpegArgs = {"-optimize", "-quant-baseline", "-quality"};
  // A PNG with an sRGB chunk ends with advdef and one without ends with advpng; both quantise with
  // "--quality=10-98 -f" into "--output=<path>".
  const Case cases[] = {
      {"png with a colour chunk",
       [&] { return CompressPng(bin_, srgbPng, out + ".png"); },
       {call("pngquant-mod", {srgbPng, "--output=" + out + ".png", "--quality=10-98", "-f"}),
        call("advdef", {"-z", "-3", out + ".png"})}},
      {"png without",
       [&] { return CompressPng(bin_, plainPng, out + "2.png"); },
       {call("pngquant-mod", {plainPng, "--output=" + out + "2.png", "--quality=10-98", "-f"}),
        call("advpng", {"-z", "-3", out + "2.png"})}},
      {"DoCjpeg",
       [&] { return DoCjpeg(bin_, jpg, 55); },
       {call("cjpeg-mod", {"-optimize", "-quant-baseline", "-quality", "55", "-sample", "1x1",
                           "-quant-table", "3", jpg})}},
      {"Cjpeg",
       [&] { return Cjpeg(bin_, jpg, out + ".jpg"); },
       {call("cjpeg-mod", {"-optimize", "-quant-baseline", "-quality", "67", "-sample", "1x1",
                           "-quant-table", "3", jpg})}},
      {"DoGifsicle without options",
       [&] { return DoGifsicle(bin_, gif, std::nullopt); },
       {call("gifsicle", {"-O5", "--lossy=30", gif})}},
      {"DoGifsicle with output and size",
       [&] {
         return DoGifsicle(bin_, gif, GifOption{out + ".gif", 16, 12});
       },
       {call("gifsicle", {"-O5", "--lossy=30", "-o", out + ".gif", "--resize=16x12", gif})}},
      {"DoGifsicle with half a size",
       [&] {
         return DoGifsicle(bin_, gif, GifOption{"", 100, 0});
       },
       {call("gifsicle", {"-O5", "--lossy=30", gif})}},
      {"Gifsicle",
       [&] { return Gifsicle(bin_, gif, out + "2.gif"); },
       {call("gifsicle", {"-O5", "--lossy=30", "-o", out + "2.gif", gif})}},
      {"webp from gif, lossless",
       [&] { return CompressWebp(bin_, gif, out + "1.webp", true); },
       {call("gif2webp", {"-o", out + "1.webp", "--", gif})}},
      {"webp from gif, lossy",
       [&] { return CompressWebp(bin_, gif, out + "2.webp", false); },
       {call("gif2webp", {"-lossy", "-o", out + "2.webp", "--", gif})}},
      {"webp from png, lossless",
       [&] { return CompressWebp(bin_, plainPng, out + "3.webp", true); },
       {call("cwebp", {"-lossless", "-o", out + "3.webp", "--", plainPng})}},
      {"webp from jpg, lossy",
       [&] { return CompressWebp(bin_, jpg, out + "4.webp", false); },
       {call("cwebp", {"-o", out + "4.webp", "--", jpg})}},
      {"avif from jpg",
       [&] { return CompressAvif(bin_, jpg, out + "1.avif"); },
       {call("avifenc", {"--jobs", "2", "--speed", "6", "--min", "28", "--max", "28",
                         "--ignore-exif", "--ignore-xmp", "--output", out + "1.avif", "--", jpg})}},
      {"avif from png",
       [&] { return CompressAvif(bin_, plainPng, out + "2.avif"); },
       {call("avifenc",
             {"--jobs", "2", "--speed", "6", "--min", "28", "--max", "28", "--ignore-exif",
              "--ignore-xmp", "--output", out + "2.avif", "--", plainPng})}},
      // The EXIF block is dropped, so its orientation is kept as the picture's own rotation.
      {"avif from a jpg turned a quarter by its exif",
       [&] { return CompressAvif(bin_, turnedJpg, out + "3.avif"); },
       {call("avifenc",
             {"--jobs", "2", "--speed", "6", "--min", "28", "--max", "28", "--ignore-exif",
              "--ignore-xmp", "--irot", "3", "--output", out + "3.avif", "--", turnedJpg})}},
      {"avif from a jpg turned and mirrored by its exif",
       [&] { return CompressAvif(bin_, mirroredJpg, out + "4.avif"); },
       {call("avifenc", {"--jobs", "2", "--speed", "6", "--min", "28", "--max", "28",
                         "--ignore-exif", "--ignore-xmp", "--irot", "3", "--imir", "0", "--output",
                         out + "4.avif", "--", mirroredJpg})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so each comparison holds only that case's calls.
    tools_.ClearCalls();
    auto [bytes, err] = c.run();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(tools_.Calls(), c.want);
  }
}

// Relative names beginning with "-" are made absolute against work_ before the tools start in
// bin_, so each is read as a file and the results land in work_.
TEST_F(CompressTest, APathStartingWithADashIsPassedAsAFile) {
  wrapRealTools();
  Error gifErr, webpErr, pngErr;
  {
    ScopedWorkingDir inWork(work_);
    ASSERT_TRUE(inWork);
    EXPECT_TRUE(platform::testing::WriteFile("-in.gif", util::testing::PhotoGif(16, 16)));
    EXPECT_TRUE(platform::testing::WriteFile("-in.png", makePng(16, 16)));
    gifErr = Gifsicle(bin_, "-in.gif", "-out.gif").second;
    webpErr = CompressWebp(bin_, "-in.png", "-out.webp", true).second;
    pngErr = CompressPng(bin_, "-in.png", "-out.png").second;
  }

  EXPECT_FALSE(gifErr) << gifErr.Text();
  EXPECT_FALSE(webpErr) << webpErr.Text();
  EXPECT_FALSE(pngErr) << pngErr.Text();
  // Results land in the caller's directory, not in the tools' working directory.
  for (const char* name : {"-out.gif", "-out.webp", "-out.png"}) {
    EXPECT_GT(fs::file_size(work_ + "/" + name), 0u) << name;
  }
  // The recorded gifsicle call carries both paths in their absolute form.
  EXPECT_EQ(
      tools_.Calls()[0],
      (ToolCall{
          "gifsicle", bin_, {"-O5", "--lossy=30", "-o", work_ + "/-out.gif", work_ + "/-in.gif"}}));
}

// Making a relative path absolute needs the working directory; once it has been removed that
// lookup fails with "getcwd for ..." and no tool starts.
TEST_F(CompressTest, ARelativePathFailsWhenTheWorkingDirectoryIsGone) {
  for (std::string_view tool : kEncoderNames) tools_.Fake(tool, "");
  const std::string gone = root_ + "/gone";
  fs::create_directories(gone);
  struct Case {
    const char* name;
    std::pair<Bytes, Error> result;
  };
  std::vector<Case> cases;
  {
    ScopedWorkingDir inGone(gone);
    ASSERT_TRUE(inGone);
    // Removed while still current, so the calls below run without a working directory; each case
    // has a relative path in a different argument position.
    fs::remove(gone);
    cases = {
        {"Pngquant output", Pngquant(bin_, work_ + "/in.png", "out.png")},
        {"Advdef", Advdef(bin_, "in.png")},
        {"Advpng", Advpng(bin_, "in.png")},
        {"DoCjpeg", DoCjpeg(bin_, "in.jpg", 67)},
        {"Gifsicle input", Gifsicle(bin_, "in.gif", work_ + "/out.gif")},
    };
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not a file inside the tool directory: the run does not happen at all.
    EXPECT_THAT(c.result.second.Text(), HasSubstr("getcwd for "));
  }
  EXPECT_TRUE(tools_.Calls().empty());
}

// ---- the real encoders ----

TEST_F(CompressTest, CjpegShrinksAPhotoAndKeepsItsExifWithoutThumbnailOrXmp) {
  // A real cjpeg run: the result is smaller than the input, written to out byte for byte, still
  // 256 x 256, with its EXIF cut at IFD1 and no XMP left.
  wrapRealTools();
  const Bytes input = withApp1(makeJpeg(256, 256), {exifPayload(true), xmpPayload()});
  std::string in = file("photo.jpg", input), out = work_ + "/photo.out.jpg";
  auto [encoded, err] = Cjpeg(bin_, in, out);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_LT(encoded.size(), input.size());
  EXPECT_EQ(readBytes(out), encoded);
  Dimensions dims = GetDimensions(out);
  EXPECT_FALSE(dims.err) << dims.err.Text();
  EXPECT_EQ(dims.width, 256);
  EXPECT_EQ(dims.height, 256);

  auto [jpeg, parseErr] = ParseJPGChunks(encoded);
  ASSERT_FALSE(parseErr) << parseErr.Text();
  std::shared_ptr<JPGChunk> exif = jpeg.GetExif();
  ASSERT_NE(exif, nullptr);
  EXPECT_EQ(exif->Data(), exifPayload(false));
  // Looks for any APP1 segment whose data starts with the Adobe namespace; Next gives index -1
  // when none matches.
  auto [xmp, xmpIndex] = jpeg.Next([](const JPGChunk& c) {
    return c.isApp1() && text(c.Data()).rfind("http://ns.adobe.com/", 0) == 0;
  });
  EXPECT_EQ(xmpIndex, -1);
}

// Real tools: an sRGB or gAMA chunk ends with advdef, no colour chunk with advpng, and each result
// is smaller than the input at unchanged dimensions.
TEST_F(CompressTest, CompressPngFinishesWithTheOptimiserTheInputAsksFor) {
  wrapRealTools();
  struct Case {
    const char* chunk;
    const char* wantOptimiser;
  };
  const Case cases[] = {{"sRGB", "advdef"}, {"gAMA", "advdef"}, {"", "advpng"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantOptimiser + std::string(" for ") + c.chunk);
    tools_.ClearCalls();
    const Bytes input = makePng(96, 64, c.chunk);
    std::string in = file("in.png", input), out = work_ + "/out.png";
    auto [printed, err] = CompressPng(bin_, in, out);
    ASSERT_FALSE(err) << err.Text();
    std::vector<ToolCall> ran = tools_.Calls();
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[1].tool, c.wantOptimiser);
    EXPECT_LT(fs::file_size(out), input.size());
    Dimensions dims = GetDimensions(out);
    EXPECT_FALSE(dims.err) << dims.err.Text();
    EXPECT_EQ(dims.width, 96);
    EXPECT_EQ(dims.height, 64);
  }
}

// Gifsicle with an output path writes the file and prints nothing; DoGifsicle with no output path
// returns the resized GIF as out, written out here only to measure it.
TEST_F(CompressTest, GifsicleWritesAFileAndDoGifsicleReturnsAResizedGif) {
  wrapRealTools();
  std::string in = file("in.gif", util::testing::PhotoGif(64, 48)), out = work_ + "/out.gif";
  auto [printed, err] = Gifsicle(bin_, in, out);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(printed, IsEmpty());
  Dimensions dims = GetDimensions(out);
  EXPECT_FALSE(dims.err) << dims.err.Text();
  EXPECT_EQ(dims.width, 64);

  auto [resized, resizeErr] = DoGifsicle(bin_, in, GifOption{"", 32, 24});
  ASSERT_FALSE(resizeErr) << resizeErr.Text();
  std::string resizedPath = file("resized.gif", resized);
  dims = GetDimensions(resizedPath);
  EXPECT_FALSE(dims.err) << dims.err.Text();
  EXPECT_EQ(dims.width, 32);
  EXPECT_EQ(dims.height, 24);
}

// Each result must start with the RIFF and WEBP tags (bytes 0-3 and 8-11) and decode with dwebp
// back to 40 x 30.
TEST_F(CompressTest, CompressWebpMakesDecodableWebpFromEachInputFormat) {
  wrapRealTools();
  auto [dwebp, lookErr] = platform::LookPath("dwebp");
  ASSERT_FALSE(lookErr) << "dwebp (Debian webp) is needed to check the results";
  struct Case {
    const char* name;
    std::string input;
    bool lossless;
  };
  const Case cases[] = {
      {"jpeg", file("in.jpg", makeJpeg(40, 30)), false},
      {"png lossless", file("in.png", makePng(40, 30)), true},
      {"png lossy", file("in2.png", makePng(40, 30, "sRGB")), false},
      {"gif lossless", file("in.gif", util::testing::PhotoGif(40, 30)), true},
      {"gif lossy", file("in2.gif", util::testing::PhotoGif(40, 30)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = work_ + "/out.webp", decoded = work_ + "/decoded.png";
    auto [printed, err] = CompressWebp(bin_, c.input, out, c.lossless);
    ASSERT_FALSE(err) << err.Text();
    Bytes webp = readBytes(out);
    ASSERT_GE(webp.size(), 12u);
    EXPECT_EQ(text(Bytes(webp.begin(), webp.begin() + 4)), "RIFF");
    EXPECT_EQ(text(Bytes(webp.begin() + 8, webp.begin() + 12)), "WEBP");
    platform::ProcessResult run = platform::RunProcess(dwebp, {out, "-o", decoded}, "");
    EXPECT_TRUE(run.exited && run.exitStatus == 0) << run.err;
    Dimensions dims = GetDimensions(decoded);
    EXPECT_EQ(dims.width, 40);
    EXPECT_EQ(dims.height, 30);
  }
}

// ---- pictures and tools beyond the limits ----

// A PNG whose header claims width x height over a few compressed rows of zeros.
Bytes pngClaiming(uint32_t width, uint32_t height) {
  // The header claims width x height while IDAT holds only 4096 zero bytes packed at level 9, so
  // the file stays tiny and only its declared size can trigger a refusal.
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  appendBE(ihdr, width, 4), appendBE(ihdr, height, 4);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  appendPngChunk(png, "IHDR", ihdr);
  Bytes zeros(4096), packed(compressBound(4096));
  uLongf packedSize = packed.size();
  compress2(packed.data(), &packedSize, zeros.data(), zeros.size(), 9);
  packed.resize(packedSize);
  appendPngChunk(png, "IDAT", packed);
  appendPngChunk(png, "IEND", {});
  return png;
}

// gif with its logical screen set to width x height; the frame stays as it was.
Bytes gifClaiming(Bytes gif, uint16_t width, uint16_t height) {
  // The GIF logical screen width and height are little-endian 16-bit fields in bytes 6 to 9, right
  // after the 6-byte signature; 65535 becomes 0xFF, 0xFF.
  gif[6] = width & 0xFF, gif[7] = width >> 8, gif[8] = height & 0xFF, gif[9] = height >> 8;
  return gif;
}

// The names in the files dir, to see that nothing was left beside the input.
std::vector<std::string> namesIn(const std::string& dir) {
  // Lists work_ so a test can show that a refused or failed operation left no file beside the
  // input.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// Fakes print "ran" so any call that slips through is recorded; each operation must return
// ErrPictureTooLarge from the declared size alone, leave the input unchanged and create nothing.
TEST_F(CompressTest, PicturesBeyondThePixelLimitAreRefusedBeforeAnyTool) {
  for (std::string_view tool : kEncoderNames) tools_.Fake(tool, "echo ran");
  using Operation = std::function<Error(const std::string& in, const std::string& out)>;
  const Operation webp = [&](auto& in, auto& out) {
    return CompressWebp(bin_, in, out, false).second;
  };
  const Operation avif = [&](auto& in, auto& out) { return CompressAvif(bin_, in, out).second; };
  struct Case {
    const char* name;
    Bytes picture;
    std::vector<Operation> operations;
  };
  const Case cases[] = {
      {"jpeg claiming 65000 x 65000",
       util::testing::ClaimingSize(makeJpeg(8, 8), 65000, 65000),
       {[&](auto& in, auto& out) { return Cjpeg(bin_, in, out).second; },
        [&](auto& in, auto&) { return DoCjpeg(bin_, in, 67).second; }, webp, avif}},
      {"png claiming 20000 x 20000",
       pngClaiming(20000, 20000),
       {[&](auto& in, auto& out) { return CompressPng(bin_, in, out).second; },
        [&](auto& in, auto& out) { return Pngquant(bin_, in, out).second; },
        [&](auto& in, auto&) { return Advpng(bin_, in).second; },
        [&](auto& in, auto&) { return Advdef(bin_, in).second; }, webp, avif}},
      {"gif claiming 65535 x 65535",
       gifClaiming(util::testing::PhotoGif(4, 4), 65535, 65535),
       {[&](auto& in, auto& out) { return Gifsicle(bin_, in, out).second; },
        [&](auto& in, auto&) {
          // Even a 2 x 2 target is refused, because the input picture itself is beyond the limit.
          return DoGifsicle(bin_, in, GifOption{"", 2, 2}).second;
        },
        [&](auto& in, auto& out) { return CompressWebp(bin_, in, out, true).second; }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps each fixture under 1000 bytes, so the refusal cannot come from the file's own size.
    ASSERT_LT(c.picture.size(), 1000u);
    std::string in = file("in", c.picture);
    for (const Operation& operation : c.operations) {
      EXPECT_EQ(operation(in, work_ + "/out"), ErrPictureTooLarge);
    }
    EXPECT_EQ(readBytes(in), c.picture);
    EXPECT_THAT(namesIn(work_), ElementsAre("in"));
  }
  EXPECT_THAT(tools_.Calls(), IsEmpty());
}

// Only the pixel limit bounds a resize: a target wider, taller or of the other orientation than the
// picture goes to the optimiser as asked.
TEST_F(CompressTest, GifsicleResizesToAnySizeWithinThePixelLimit) {
  // The fake exits 0, so every accepted target succeeds and only refused targets never reach
  // gifsicle.
  tools_.Fake("gifsicle", "printf ran");
  std::string in = file("in.gif", util::testing::PhotoGif(40, 30));
  struct Case {
    const char* name;
    int width, height;
    Error want;
  };
  const Case cases[] = {
      {"one column wider", 41, 30, Error()},
      {"portrait target for a landscape picture", 30, 40, Error()},
      {"four times the pixels", 80, 60, Error()},
      {"longest side allowed", 65535, 3000, Error()},
      {"exactly the pixel limit", 20000, 12500, Error()},
      {"one row over the pixel limit", 20000, 12501, ErrTargetTooLarge},
      {"one side too long", 65536, 1, ErrTargetTooLarge},
  };
  // Collects one expected call per accepted target, in order; refused targets add nothing.
  std::vector<ToolCall> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DoGifsicle(bin_, in, GifOption{"", c.width, c.height}).second, c.want);
    if (!c.want) {
      want.push_back(
          {"gifsicle",
           bin_,
           {"-O5", "--lossy=30",
            "--resize=" + std::to_string(c.width) + "x" + std::to_string(c.height), in}});
    }
  }
  EXPECT_EQ(tools_.Calls(), want);
}

// While it lives, a small picture's encoders get `time` and 256 MB, so that a test sees each
// limit act at once.
class SmallEncoderLimits {
 public:
  // Scales the zero-pixel base limits so a small picture's tools get exactly `time` and
  // 268,435,456 bytes (256 MiB): each factor is the wanted value divided by the base one.
  explicit SmallEncoderLimits(std::chrono::milliseconds time) {
    platform::ProcessLimits base = EncoderLimitsFor(0);
    ScaleEncoderLimits(
        static_cast<double>(time.count()) / static_cast<double>(base.time.count()),
        static_cast<double>(int64_t{256} << 20) / static_cast<double>(base.memoryBytes));
  }
  // Sets both factors back to 1, so later tests run with unscaled limits.
  ~SmallEncoderLimits() { ScaleEncoderLimits(1, 1); }
};

// A tool stopped at a limit fails with the limit's error, whatever it printed (a warning that is
// otherwise forgiven included), and the operation writes nothing of its own.
TEST_F(CompressTest, AToolStoppedAtALimitFailsWithThatLimit) {
  // Asks for 1 GB in 16 MB strings, as an encoder asks for row buffers.
  const std::string grabMemory =
      "exec perl -e 'my @a; push @a, \"x\" x (16 << 20) for 1 .. 64; print \"done\"'";
  using Operation = std::function<Error(const std::string& in, const std::string& out)>;
  struct Case {
    const char* name;
    const char* tool;
    std::string body;
    Bytes picture;
    Operation operation;
    Error want;
    // One second for the time cases; the memory cases get a minute so that the memory limit, not
    // the time limit, stops them.
    std::chrono::milliseconds time = std::chrono::seconds(1);
  };
  // The cwebp statistics and the gifsicle memory warning are normally forgiven, but a limit's
  // error still wins over them.
  const Case cases[] = {
      {"jpeg encoder never ends", "cjpeg-mod", "sleep 30", makeJpeg(8, 8),
       [&](auto& in, auto& out) { return Cjpeg(bin_, in, out).second; }, ErrEncoderTimeLimit},
      {"webp encoder printed its statistics, then never ends", "cwebp",
       "echo 'Output: 768 bytes' >&2; sleep 30", makePng(8, 8),
       [&](auto& in, auto& out) { return CompressWebp(bin_, in, out, true).second; },
       ErrEncoderTimeLimit},
      {"quantiser grabs memory", "pngquant-mod", grabMemory, makePng(8, 8),
       [&](auto& in, auto& out) { return CompressPng(bin_, in, out).second; },
       ErrEncoderMemoryLimit, std::chrono::minutes(1)},
      {"gif optimiser warns, then grabs memory", "gifsicle",
       "echo 'huge GIF, conserving memory' >&2; " + grabMemory, util::testing::PhotoGif(8, 8),
       [&](auto& in, auto& out) { return Gifsicle(bin_, in, out).second; }, ErrEncoderMemoryLimit,
       std::chrono::minutes(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to one case, so the scaled limits end before the next case sets its own.
    SmallEncoderLimits limits(c.time);
    tools_.Fake(c.tool, c.body);
    std::string in = file("in", c.picture);
    EXPECT_EQ(c.operation(in, work_ + "/out"), c.want);
    // The input is untouched and no partial output remains beside it.
    EXPECT_EQ(readBytes(in), c.picture);
    EXPECT_THAT(namesIn(work_), ElementsAre("in"));
  }
}

}  // namespace
}  // namespace img
