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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/util/file.h"
#include "app/util/img/compress.h"
#include "app/util/img/img.h"
#include "app/util/img/img_decode.h"
#include "app/util/img/png_encode.h"
#include "app/util/img/result_check.h"
#include "app/util/testing/encoders.h"
#include "app/util/testing/jpeg.h"
#include "app/util/testing/photo.h"
#include "bench/thumbnail/measure.h"
#include "platform/log.h"
#include "platform/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSyntheticWidth = 6000, kSyntheticHeight = 4000;
constexpr int kRealPhotos = 3;
constexpr int kVerifyRuns = 3;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long maxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One picture as both encoders' inputs.
struct Picture {
  std::string name;
  std::string jpeg, png;
  int width = 0, height = 0;
};

bool writeSyntheticJpeg(const std::string& path) {
  const util::testing::PhotoPainter painter(kSyntheticWidth, kSyntheticHeight);
  const std::vector<uint8_t> jpeg = util::testing::EncodeJpegRows(
      kSyntheticWidth, kSyntheticHeight, 3, JCS_RGB,
      [&](int y, uint8_t* row) { painter.Row(y, row); }, {.quality = 92});
  return !util::WriteFile(path, jpeg);
}

// The JPEG's pixels as an RGB PNG, made in a child so that the parent never holds the picture.
bool writePngOf(const std::string& jpegPath, const std::string& pngPath) {
  return measure::inChild([&] {
    auto [image, err] = img::openImage(jpegPath);
    if (err) return false;
    auto [png, encodeErr] = img::PNGImageToBytes(image);
    return !encodeErr && !util::WriteFile(pngPath, png);
  });
}

// The largest JPEG wallpapers by pixel count.
std::vector<std::pair<std::string, img::DecodeConfig>> realPhotos() {
  std::vector<std::pair<std::string, img::DecodeConfig>> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it("/usr/share/backgrounds", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string ext = it->path().extension().string();
    if (ext != ".jpg" && ext != ".jpeg") continue;
    img::DecodeConfigResult header = img::readDecodeConfig(it->path().string());
    if (!header.err) found.emplace_back(it->path().string(), header.config);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return int64_t{a.second.width} * a.second.height > int64_t{b.second.width} * b.second.height;
  });
  if (found.size() > kRealPhotos) found.resize(kRealPhotos);
  return found;
}

struct VerifyReport {
  bool valid = false;
  double seconds[kVerifyRuns] = {};
  long extraRssKiB = 0;  // peak resident memory the first check added
};

VerifyReport verifyInChild(const std::string& path, const img::ExpectedResult& expected) {
  auto child = measure::forkRun<VerifyReport>([&] {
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
  if (!child.ok) return {};
  return child.report;
}

struct Job {
  const char* encoder;
  img::ImageFormat format;
  std::function<Error(const Picture&, const std::string& out)> encode;
};

void measurePicture(const Picture& picture, const std::vector<Job>& jobs,
                    const std::string& scratch) {
  const double rgbaMiB = 4.0 * picture.width * picture.height / (1 << 20);
  for (const Job& job : jobs) {
    const std::string out = scratch + "/out." + std::string(img::imageFormatName(job.format));
    const Clock::time_point start = Clock::now();
    const Error err = job.encode(picture, out);
    const double encodeSeconds = secondsSince(start);
    if (err) {
      std::printf("%-28s %-13s encoder failed: %s\n", picture.name.c_str(), job.encoder,
                  err.Text().c_str());
      continue;
    }
    const VerifyReport verify =
        verifyInChild(out, img::ExpectedResult::Exact(job.format, picture.width, picture.height));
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
  std::vector<Picture> pictures;
  {
    Picture synthetic{"synthetic 6000x4000", scratch / "synthetic.jpg", scratch / "synthetic.png",
                      kSyntheticWidth, kSyntheticHeight};
    std::fprintf(stderr, "making the synthetic photo\n");
    if (!measure::inChild([&] { return writeSyntheticJpeg(synthetic.jpeg); }) ||
        !writePngOf(synthetic.jpeg, synthetic.png)) {
      std::fprintf(stderr, "could not make the synthetic photo\n");
      return 1;
    }
    pictures.push_back(synthetic);
  }
  const auto real = realPhotos();
  if (real.empty()) std::fprintf(stderr, "no JPEG under /usr/share/backgrounds: synthetic only\n");
  for (size_t i = 0; i < real.size(); ++i) {
    const auto& [path, config] = real[i];
    Picture photo{fs::path(path).filename().string(), path,
                  scratch / ("real" + std::to_string(i) + ".png"), config.width, config.height};
    if (!writePngOf(photo.jpeg, photo.png)) {
      std::fprintf(stderr, "%s: could not make its PNG\n", path.c_str());
      continue;
    }
    pictures.push_back(photo);
  }

  const std::vector<Job> jobs = {
      {"cjpeg-mod", img::ImageFormat::kJpeg,
       [&](const Picture& p, const std::string& out) {
         return img::Cjpeg(bin, p.jpeg, out).second;
       }},
      {"cwebp", img::ImageFormat::kWebp,
       [&](const Picture& p, const std::string& out) {
         return img::CompressWebp(bin, p.jpeg, out, false).second;
       }},
      {"avifenc", img::ImageFormat::kAvif,
       [&](const Picture& p, const std::string& out) {
         return img::CompressAvif(bin, p.jpeg, out).second;
       }},
      {"pngquant-mod", img::ImageFormat::kPng,
       [&](const Picture& p, const std::string& out) {
         return img::Pngquant(bin, p.png, out).second;
       }},
  };
  std::printf("VerifyResult against the encoder that made the result (same file, same run)\n");
  std::printf("%-28s %-13s %9s %9s %9s %9s %8s\n", "picture", "encoder", "encode s", "verify s",
              "verify/enc", "check MiB", "/RGBA");
  for (const Picture& picture : pictures) measurePicture(picture, jobs, scratch.path().string());
  return 0;
}
