// PNG thumbnails resampled row by row as the rows are decoded. The weights are those resizeImage
// gets from its resampling library for a reduction (Mitchell-Netravali, edge pixels repeated,
// straight alpha weighting the colours), so results agree with it within rounding; the order of
// the passes differs (vertical first, so each decoded row is used once and dropped).
#include "app/img/png_stream_thumbnail.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "app/img/img_decode.h"
#include "app/img/img_resize.h"
#include "app/img/thumbnail.h"

namespace img {
namespace {

// Weights of one axis of a reduction: output i = sum over k of weight(i, k) * input(first[i] + k).
struct Axis {
  std::vector<int> first, count, offset;
  std::vector<float> weights;
  int last(int i) const { return first[i] + count[i] - 1; }
  const float* of(int i) const { return weights.data() + offset[i]; }
};

// The library computes, for every input position (with a margin past each edge), the outputs it
// reaches and their kernel values, then scales each output's weights to sum to 1; positions past
// an edge read the edge pixel. The same, gathered per output.
Axis reductionAxis(int inSize, int outSize) {
  const float scale = static_cast<float>(outSize) / static_cast<float>(inSize);
  const float radius = 2.0f / scale;
  const int margin = static_cast<int>(std::ceil(2.0f * 2 / scale)) / 2;
  struct Contribution {
    int input;
    int output;
    float weight;
  };
  std::vector<Contribution> contributions;
  std::vector<float> totals(static_cast<size_t>(outSize), 0.0f);
  for (int n = -margin; n < inSize + margin; ++n) {
    const float center = static_cast<float>(n) + 0.5f;
    const float lo = (center - radius) * scale, hi = (center + radius) * scale;
    const float outCenter = center * scale;
    const int firstOut = static_cast<int>(std::floor(lo + 0.5));
    const int lastOut = static_cast<int>(std::floor(hi - 0.5));
    const int input = std::clamp(n, 0, inSize - 1);
    for (int o = std::max(firstOut, 0); o <= std::min(lastOut, outSize - 1); ++o) {
      const float w = mitchellKernel(static_cast<float>(o) + 0.5f - outCenter) * scale;
      if (w == 0.0f) continue;
      contributions.push_back({input, o, w});
      totals[static_cast<size_t>(o)] += w;
    }
  }
  Axis axis;
  axis.first.assign(static_cast<size_t>(outSize), inSize);
  axis.count.assign(static_cast<size_t>(outSize), 0);
  std::vector<int> lastIn(static_cast<size_t>(outSize), -1);
  for (const Contribution& c : contributions) {
    axis.first[c.output] = std::min(axis.first[c.output], c.input);
    lastIn[c.output] = std::max(lastIn[c.output], c.input);
  }
  int offset = 0;
  for (int o = 0; o < outSize; ++o) {
    axis.offset.push_back(offset);
    axis.count[o] = std::max(0, lastIn[o] - axis.first[o] + 1);
    if (axis.count[o] == 0) axis.first[o] = 0;
    offset += axis.count[o];
  }
  axis.weights.assign(static_cast<size_t>(offset), 0.0f);
  for (const Contribution& c : contributions) {
    axis.weights[axis.offset[c.output] + (c.input - axis.first[c.output])] +=
        c.weight * (1 / totals[c.output]);
  }
  return axis;
}

// Buffers kept by each thread between thumbnails, so a long-running service does not pay for
// fresh pages every time; very wide images give theirs back.
struct Scratch {
  std::vector<uint8_t> row;
  std::vector<float> values, sums, out;
  void trim() {
    constexpr size_t kKeep = size_t{8} << 20;
    if (sums.capacity() * sizeof(float) > kKeep) *this = Scratch();
  }
};
thread_local Scratch scratch;

// Rows in, top to bottom; each is weighted into the output rows it reaches and dropped. An
// output row is resampled across once its last input row has come.
class RowResampler {
 public:
  RowResampler(int inWidth, int inHeight, Image& out, int alphaChannel)
      : inWidth_(inWidth),
        channels_(out.Channels()),
        alpha_(alphaChannel),
        out_(out),
        across_(reductionAxis(inWidth, out.Width())),
        down_(reductionAxis(inHeight, out.Height())) {
    // Output rows open at once: enough sums for the most that overlap.
    int open = 0, closed = 0;
    for (int y = 0; y < inHeight; ++y) {
      while (open < out.Height() && down_.first[open] <= y) ++open;
      while (closed < open && down_.last(closed) < y) ++closed;
      slots_ = std::max(slots_, open - closed);
    }
    slots_ = std::max(slots_, 1);
    const size_t width = static_cast<size_t>(inWidth) * channels_;
    scratch.values.resize(width);
    scratch.sums.resize(width * static_cast<size_t>(slots_));
    scratch.out.resize(static_cast<size_t>(out.Width()) * channels_);
  }

  // values: one input row as floats in 0..1, colours already weighted by alpha.
  void Add(const float* values) {
    const size_t width = static_cast<size_t>(inWidth_) * channels_;
    while (nextOpen_ < out_.Height() && down_.first[nextOpen_] <= y_) {
      std::fill_n(sums(nextOpen_), width, 0.0f);
      ++nextOpen_;
    }
    for (int j = nextClose_; j < nextOpen_; ++j) {
      const int k = y_ - down_.first[j];
      if (k >= down_.count[j]) continue;
      const float w = down_.of(j)[k];
      float* sum = sums(j);
      for (size_t i = 0; i < width; ++i) sum[i] += w * values[i];
    }
    while (nextClose_ < nextOpen_ && down_.last(nextClose_) <= y_) finish(nextClose_++);
    ++y_;
  }

 private:
  float* sums(int outRow) {
    return scratch.sums.data() +
           static_cast<size_t>(outRow % slots_) * static_cast<size_t>(inWidth_) * channels_;
  }

  void finish(int outRow) {
    const float* sum = sums(outRow);
    float* o = scratch.out.data();
    const int outWidth = out_.Width();
    for (int x = 0; x < outWidth; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const float* w = across_.of(x);
      const float* in = sum + static_cast<size_t>(across_.first[x]) * channels_;
      for (int k = 0; k < across_.count[x]; ++k, in += channels_) {
        for (int c = 0; c < channels_; ++c) acc[c] += w[k] * in[c];
      }
      if (alpha_ >= 0) {
        const float a = acc[alpha_];
        const float reciprocal = a != 0.0f ? 1.0f / a : 0.0f;
        for (int c = 0; c < channels_; ++c)
          if (c != alpha_) acc[c] *= reciprocal;
      }
      std::copy_n(acc, channels_, o + static_cast<size_t>(x) * channels_);
    }
    const size_t n = static_cast<size_t>(outWidth) * channels_;
    auto encode = [](float f, float max) {
      return static_cast<int>(std::clamp(f, 0.0f, 1.0f) * max + 0.5f);
    };
    if (out_.Depth() == 16) {
      auto* row = reinterpret_cast<uint16_t*>(out_.Row(outRow));
      for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint16_t>(encode(o[i], 65535.0f));
    } else {
      uint8_t* row = out_.Row(outRow);
      for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(encode(o[i], 255.0f));
    }
  }

  const int inWidth_;
  const int channels_;
  const int alpha_;
  Image& out_;
  const Axis across_, down_;
  int slots_ = 0;
  int y_ = 0;          // next input row
  int nextOpen_ = 0;   // output rows below this one have started
  int nextClose_ = 0;  // ... and below this one are finished
};

// One decoded row as the resampler's values, with the same scaling as the library.
void toValues(const uint8_t* row, const DecodeConfig& config,
              const std::vector<PaletteColor>& palette, int channels, int alpha, float* values) {
  const size_t width = static_cast<size_t>(config.width);
  if (config.colorType == ColorType::kPaletted) {
    for (size_t x = 0; x < width; ++x) {
      const PaletteColor& c = palette[row[x]];
      const uint8_t rgba[4] = {c.r, c.g, c.b, c.a};
      for (int k = 0; k < channels; ++k) values[x * channels + k] = rgba[k] * (1.0f / 255.0f);
    }
  } else if (config.depth == 16) {
    const size_t n = width * channels;
    for (size_t i = 0; i < n; ++i) {
      uint16_t v;
      std::memcpy(&v, row + 2 * i, sizeof v);
      values[i] = v * (1.0f / 65535.0f);
    }
  } else {
    const size_t n = width * channels;
    for (size_t i = 0; i < n; ++i) values[i] = row[i] * (1.0f / 255.0f);
  }
  if (alpha < 0) return;
  for (size_t x = 0; x < width; ++x) {
    float* p = values + x * channels;
    const float a = p[alpha] + kResizeAlphaEpsilon;
    p[alpha] = a;
    for (int c = 0; c < channels; ++c)
      if (c != alpha) p[c] *= a;
  }
}

}  // namespace

StreamedThumbnail streamPngThumbnail(std::FILE* file) {
  StreamedThumbnail result;
  auto [rows, err] = PngRows::Open(file);
  if (!rows && !err) return result;  // not a PNG
  result.handled = true;
  if (err) {
    result.decodeFailed = true;
    result.err = err;
    return result;
  }
  const DecodeConfig& config = rows->Config();
  if (rows->Interlaced() || (config.width <= kThumbnailBox && config.height <= kThumbnailBox)) {
    result.handled = false;
    return result;
  }

  // Paletted images come out as RGB, or RGBA when any colour is not opaque, as in resizeImage;
  // indices past the colour table show as opaque black, as in the full decode.
  std::vector<PaletteColor> palette = rows->Palette();
  ColorType type = config.colorType;
  int depth = config.depth;
  if (type == ColorType::kPaletted) {
    type = paletteExpansionType(palette);
    depth = 8;
    palette.resize(256, {0, 0, 0, 255});
  }
  const Size fit = fitThumbnailBox(config.width, config.height);
  Image out(fit.width, fit.height, type, depth);
  if (out.Empty()) {
    result.err = ErrResizeOutOfMemory;
    return result;
  }
  const int channels = out.Channels();
  const int alpha = alphaChannel(type);
  {
    RowResampler resampler(config.width, config.height, out, alpha);
    const size_t rowBytes =
        static_cast<size_t>(config.width) * ChannelCount(config.colorType) * (config.depth / 8);
    scratch.row.resize(rowBytes);
    for (int y = 0; y < config.height; ++y) {
      if (Error rowErr = rows->Next(scratch.row.data())) {
        result.decodeFailed = true;
        result.err = rowErr;
        scratch.trim();
        return result;
      }
      toValues(scratch.row.data(), config, palette, channels, alpha, scratch.values.data());
      resampler.Add(scratch.values.data());
    }
  }
  scratch.trim();
  result.image = std::move(out);
  return result;
}

}  // namespace img
