// What checking a result costs against making it: each encoder the service runs on a 24 MP photo,
// then VerifyResult on its output, on the same file in the same run. The target is a check under
// 5 % of the encoder's time. Also the check's own peak memory against a whole RGBA picture of the
// same size, the buffer the check must never hold.
//
// Pictures: a synthetic 6000 x 4000 photo (a camera-like JPEG at quality 92, and the same pixels as
// a PNG), then the largest real photos among the JPEG wallpapers under /usr/share/backgrounds
// (Debian's mate-backgrounds) when they are installed. Encoders: cjpeg-mod, cwebp and avifenc on
// the JPEG, pngquant-mod alone on the PNG.
//
// Usage: bench_verify_cost [BIN_DIR]   (default: $PELVO_BIN_DIR, else build/bin of the source
// tree, from scripts/tools.sh). Each check runs three times in a fresh child process, as a
// service that never reuses a picture's buffers would run it; the median time is printed.

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/img/img.h"
#include "app/img/result_check.h"
#include "app/img/testing/encoders.h"
#include "bench/task/encoder_inputs.h"
#include "bench/thumbnail/measure.h"
#include "platform/log.h"
#include "platform/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using measure::Clock;
using measure::Encoder;
using measure::EncoderInput;
using measure::secondsSince;

constexpr int kRealPhotos = 3;
constexpr int kVerifyRuns = 3;

long maxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct VerifyReport {
  bool valid = false;
  double seconds[kVerifyRuns] = {};
  long extraRssKiB = 0;  // peak resident memory the first check added
};

VerifyReport verifyInChild(const std::string& path, const img::ExpectedResult& expected) {
  return measure::reportFromChild<VerifyReport>([&] {
    VerifyReport report;
    report.valid = true;
    for (int run = 0; run < kVerifyRuns; ++run) {
      const long before = maxRssKiB();
      const Clock::time_point start = Clock::now();
      report.valid = report.valid && !img::VerifyResult(path, expected);
      report.seconds[run] = secondsSince(start);
      if (run == 0) report.extraRssKiB = maxRssKiB() - before;
    }
    return report;
  });
}

struct Job {
  const char* encoder;
  Encoder run;
};

void measurePicture(const EncoderInput& picture, const std::vector<Job>& jobs,
                    const std::string& bin, const std::string& scratch) {
  const double rgbaMiB = 4.0 * picture.width * picture.height / (1 << 20);
  for (const Job& job : jobs) {
    const img::ImageFormat format = measure::FormatMadeBy(job.run);
    const std::string out = scratch + "/out." + std::string(img::imageFormatName(format));
    const Clock::time_point start = Clock::now();
    const Error err = measure::RunEncoder(job.run, bin, picture, out);
    const double encodeSeconds = secondsSince(start);
    if (err) {
      std::printf("%-28s %-13s encoder failed: %s\n", picture.name.c_str(), job.encoder,
                  err.Text().c_str());
      continue;
    }
    const VerifyReport verify =
        verifyInChild(out, img::ExpectedResult::Exact(format, picture.width, picture.height));
    const double verifySeconds = measure::median({verify.seconds, verify.seconds + kVerifyRuns});
    const double extraMiB = static_cast<double>(verify.extraRssKiB) / 1024;
    std::printf("%-28s %-13s %9.2f %9.3f %7.2f %% %9.1f %6.1f %%  %s\n", picture.name.c_str(),
                job.encoder, encodeSeconds, verifySeconds, 100 * verifySeconds / encodeSeconds,
                extraMiB, 100 * extraMiB / rgbaMiB, verify.valid ? "valid" : "INVALID");
    std::fflush(stdout);
    fs::remove(out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bin = argc > 1 ? argv[1] : util::testing::EncoderDir();
  if (std::string missing =
          util::testing::MissingEncoders({"cjpeg-mod", "cwebp", "avifenc", "pngquant-mod"});
      argc <= 1 && !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 1;
  }
  // The encoders' statistics and the service's log lines are no figures of this run.
  std::ostringstream logSink;
  platform::log::SetOutput(&logSink);

  const platform::testing::ScratchDir scratch("verify_cost");
  const std::vector<EncoderInput> pictures = measure::MakeEncoderInputs(scratch, kRealPhotos);
  if (pictures.empty()) return 1;

  const std::vector<Job> jobs = {
      {"cjpeg-mod", Encoder::kCjpeg},
      {"cwebp", Encoder::kCwebpLossy},
      {"avifenc", Encoder::kAvifenc},
      {"pngquant-mod", Encoder::kPngquant},
  };
  std::printf("VerifyResult against the encoder that made the result (same file, same run)\n");
  std::printf("%-28s %-13s %9s %9s %9s %9s %8s\n", "picture", "encoder", "encode s", "verify s",
              "verify/enc", "check MiB", "/RGBA");
  for (const EncoderInput& picture : pictures) {
    measurePicture(picture, jobs, bin, scratch.path().string());
  }
  return 0;
}
