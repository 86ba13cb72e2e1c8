#include "app/img/jpeg_decode.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/img/jpeg_decompressor.h"

namespace img {
namespace {

// Each progressive scan re-reads the whole coefficient buffer; thousands of tiny scans turn a
// small file into minutes of work.
constexpr int kMaxJpegScans = 500;

// Everything the decoder touches after setjmp lives here, outside the frame that calls setjmp,
// so a longjmp from inside the library skips no C++ destructor. Its decompressor is destroyed
// with it, whatever stage the decode reached.
struct JpegJob {
  JpegDecompressor decompressor;
  jpeg_progress_mgr progress{};
  Source* src = nullptr;
  bool headerOnly = false;
  int64_t maxPixels = 0;
  DecodeConfig config;
  Image image;
  std::vector<uint8_t> cmykRow;
  Error refusal;  // why a check of ours stopped the decode
};

void jpegProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxJpegScans) {
    char message[64];
    std::snprintf(message, sizeof message, "too many progressive scans (over %d)", kMaxJpegScans);
    JpegFailWith(cinfo, message);
  }
}

// Photoshop stores CMYK inverted and says so with its APP14 marker.
void cmykToRgb(const uint8_t* cmyk, uint8_t* rgb, size_t width, bool inverted) {
  for (size_t x = 0; x < width; ++x) {
    unsigned c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
    if (!inverted) {
      c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    }
    rgb[3 * x] = static_cast<uint8_t>(c * k / 255);
    rgb[3 * x + 1] = static_cast<uint8_t>(m * k / 255);
    rgb[3 * x + 2] = static_cast<uint8_t>(y * k / 255);
  }
}

// kRefused leaves the reason in job->refusal. Only trivially destructible locals live in this
// frame; the job's decompressor is cleaned up by its owner after every outcome.
JpegRun runJpegDecode(JpegJob* job) {
  j_decompress_ptr cinfo = &job->decompressor.cinfo;
  if (setjmp(job->decompressor.err.jump)) return JpegRun::kLibraryError;
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = kMaxDecodeBytes;
  job->progress.progress_monitor = jpegProgress;
  cinfo->progress = &job->progress;
  if (job->src->File() != nullptr) {
    jpeg_stdio_src(cinfo, job->src->File());
  } else {
    jpeg_mem_src(cinfo, job->src->Bytes().data(), job->src->Bytes().size());
  }
  jpeg_read_header(cinfo, TRUE);

  const bool isCmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  if (cinfo->num_components == 1) {
    cinfo->out_color_space = JCS_GRAYSCALE;
    job->config.colorType = ColorType::kGray;
  } else if (isCmyk) {
    cinfo->out_color_space = JCS_CMYK;
    job->config.colorType = ColorType::kRGB;
  } else if (cinfo->num_components == 3) {
    cinfo->out_color_space = JCS_RGB;
    job->config.colorType = ColorType::kRGB;
  } else {
    job->refusal = Error::New("jpeg: unsupported colour space");
    return JpegRun::kRefused;
  }
  job->config.width = static_cast<int>(std::min<JDIMENSION>(cinfo->image_width, INT32_MAX));
  job->config.height = static_cast<int>(std::min<JDIMENSION>(cinfo->image_height, INT32_MAX));
  job->config.depth = 8;
  if (job->headerOnly) return JpegRun::kDone;
  const int channels = ChannelCount(job->config.colorType);
  job->refusal = CheckDecodeSize(cinfo->image_width, cinfo->image_height, isCmyk ? 4 : channels,
                                 job->maxPixels);
  if (job->refusal) return JpegRun::kRefused;

  jpeg_start_decompress(cinfo);
  job->image = Image(static_cast<int>(cinfo->output_width), static_cast<int>(cinfo->output_height),
                     job->config.colorType, 8);
  if (job->image.Empty()) {
    job->refusal = Error::New("jpeg: out of memory");
    return JpegRun::kRefused;
  }
  if (isCmyk) job->cmykRow.resize(static_cast<size_t>(cinfo->output_width) * 4);
  // A truncated stream makes the library warn and fill the missing rows, so every row is set.
  while (cinfo->output_scanline < cinfo->output_height) {
    const int y = static_cast<int>(cinfo->output_scanline);
    JSAMPROW row = isCmyk ? job->cmykRow.data() : job->image.Row(y);
    jpeg_read_scanlines(cinfo, &row, 1);
    if (isCmyk) {
      cmykToRgb(job->cmykRow.data(), job->image.Row(y), cinfo->output_width,
                cinfo->saw_Adobe_marker);
    }
  }
  jpeg_finish_decompress(cinfo);
  return JpegRun::kDone;
}

}  // namespace

std::pair<Image, Error> DecodeJpeg(Source& src, bool headerOnly, int64_t maxPixels,
                                   DecodeConfig* config) {
  auto job = std::make_unique<JpegJob>();
  job->src = &src;
  job->headerOnly = headerOnly;
  job->maxPixels = maxPixels;
  switch (runJpegDecode(job.get())) {
    case JpegRun::kLibraryError:
      return {Image(), Error::New(std::string("jpeg: ") + job->decompressor.err.message)};
    case JpegRun::kRefused:
      return {Image(), job->refusal};
    case JpegRun::kDone:
      break;
  }
  *config = job->config;
  return {std::move(job->image), Error()};
}

}  // namespace img
