// What the quality figure costs against making the result: each encoder the service runs on a
// 24 MP photo, then, on its output in the same run, the result check alone (VerifyResult), and the
// check keeping the result's luma followed by the SSIM against the original (the original's luma
// decode included). The target: check and SSIM together under 10 % of the encoder's time. The
// driver decodes the original's luma while the encoder runs, on the worker thread that would
// otherwise only wait for it; "after enc" is what is then left after the encoder (the check with
// the result's luma and the SSIM of the two planes). Then the median SSIM per format over the real
// photos.
//
// Pictures: a synthetic 6000 x 4000 photo (a camera-like JPEG at quality 92, and the same pixels
// as a PNG), then the largest real photos among the JPEG wallpapers under /usr/share/backgrounds
// (Debian's mate-backgrounds) when they are installed. Encoders: cjpeg-mod, cwebp (lossy) and
// avifenc (when provisioned) on the JPEG, pngquant-mod alone on the PNG (the service also runs
// advpng after it, so the PNG ratio here is the pessimistic one).
//
// Usage: bench_quality_cost [BIN_DIR]   (default: $PELVO_BIN_DIR, else build/bin of the source
// tree). Each measurement runs three times in a fresh child process, as a service that never
// reuses a picture's buffers would run it; medians are printed.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/img/img.h"
#include "app/img/luma.h"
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

constexpr int kRealPhotos = 5;
constexpr int kRuns = 3;

struct QualityReport {
  bool valid = false;
  bool measured = false;  // a figure came out
  double ssim = 0;
  double verifySeconds[kRuns] = {};
  double withSsimSeconds[kRuns] = {};
  double afterEncoderSeconds[kRuns] = {};
};

QualityReport measureInChild(const std::string& original, const std::string& result,
                             const img::ExpectedResult& expected) {
  return measure::reportFromChild<QualityReport>([&] {
    QualityReport report;
    report.valid = true;
    for (int run = 0; run < kRuns; ++run) {
      Clock::time_point start = Clock::now();
      report.valid = report.valid && !img::VerifyResult(result, expected);
      report.verifySeconds[run] = secondsSince(start);

      start = Clock::now();
      img::LumaPlane luma;
      report.valid = report.valid && !img::VerifyResult(result, expected, &luma);
      const std::optional<double> ssim = img::SsimAgainstOriginal(original, luma);
      report.withSsimSeconds[run] = secondsSince(start);
      report.measured = ssim.has_value();
      report.ssim = ssim.value_or(0);

      auto [originalLuma, err] = img::DecodeLuma(original);  // while the encoder runs
      start = Clock::now();
      img::LumaPlane resultLuma;
      report.valid = report.valid && !err && !img::VerifyResult(result, expected, &resultLuma);
      (void)img::SsimOfPlanes(originalLuma, resultLuma);
      report.afterEncoderSeconds[run] = secondsSince(start);
    }
    return report;
  });
}

struct Job {
  const char* format;
  Encoder encoder;
};

double median(const double (&values)[kRuns]) { return measure::median({values, values + kRuns}); }

// The SSIM of every real photo, per format.
using Figures = std::map<std::string, std::vector<double>>;

void measurePicture(const EncoderInput& picture, const std::vector<Job>& jobs,
                    const std::string& bin, const std::string& scratch, Figures& figures) {
  for (const Job& job : jobs) {
    const img::ImageFormat made = measure::FormatMadeBy(job.encoder);
    const std::string out = scratch + "/out." + std::string(img::imageFormatName(made));
    const std::string& original = measure::SourceFor(job.encoder, picture);
    const Clock::time_point start = Clock::now();
    const Error err = measure::RunEncoder(job.encoder, bin, picture, out);
    const double encodeSeconds = secondsSince(start);
    if (err) {
      std::printf("%-26s %-12s encoder failed: %s\n", picture.name.c_str(), job.format,
                  err.Text().c_str());
      continue;
    }
    const QualityReport report = measureInChild(
        original, out, img::ExpectedResult::Exact(made, picture.width, picture.height));
    const double verify = median(report.verifySeconds);
    const double total = median(report.withSsimSeconds);
    const double ssimSeconds = std::max(0.0, total - verify);
    const double afterEncoder = median(report.afterEncoderSeconds);
    char figure[16] = "none";
    if (report.measured) std::snprintf(figure, sizeof figure, "%.4f", report.ssim);
    std::printf("%-26s %-12s %8.2f %8.3f %8.3f %7.2f %% %7.2f %% %7.2f %% %8s  %s\n",
                picture.name.c_str(), job.format, encodeSeconds, verify, ssimSeconds,
                100 * ssimSeconds / encodeSeconds, 100 * total / encodeSeconds,
                100 * afterEncoder / encodeSeconds, figure, report.valid ? "valid" : "INVALID");
    std::fflush(stdout);
    if (picture.real && report.measured) figures[job.format].push_back(report.ssim);
    fs::remove(out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bin = argc > 1 ? argv[1] : util::testing::EncoderDir();
  if (std::string missing = util::testing::MissingEncoders({"cjpeg-mod", "cwebp", "pngquant-mod"});
      argc <= 1 && !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 1;
  }
  const bool withAvif = fs::exists(fs::path(bin) / "avifenc");
  // The encoders' statistics and the service's log lines are no figures of this run.
  std::ostringstream logSink;
  platform::log::SetOutput(&logSink);

  const platform::testing::ScratchDir scratch("quality_cost");
  const std::vector<EncoderInput> pictures = measure::MakeEncoderInputs(scratch, kRealPhotos);
  if (pictures.empty()) return 1;

  std::vector<Job> jobs = {
      {"jpeg", Encoder::kCjpeg},
      {"png", Encoder::kPngquant},
      {"webp_lossy", Encoder::kCwebpLossy},
  };
  if (withAvif) jobs.push_back({"avif_lossy", Encoder::kAvifenc});
  std::printf("Result check and SSIM against the encoder that made the result (same run)\n");
  std::printf("%-26s %-12s %8s %8s %8s %9s %9s %9s %8s\n", "picture", "format", "encode s",
              "verify s", "ssim s", "ssim/enc", "both/enc", "after enc", "ssim");
  Figures figures;
  for (const EncoderInput& picture : pictures) {
    measurePicture(picture, jobs, bin, scratch.path().string(), figures);
  }
  if (!figures.empty()) std::printf("\nMedian SSIM over the real photos\n");
  for (auto& [format, values] : figures) {
    std::printf("%-12s %.4f  (%zu photos)\n", format.c_str(), measure::median(values),
                values.size());
  }
  return 0;
}
