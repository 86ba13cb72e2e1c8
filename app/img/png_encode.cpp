/*
 * Turns an Image into PNG bytes through libspng's progressive encoder. PNGImageToBytes chooses the
 * header (colour type, bit depth, palette and tRNS) from the image, starts the encoder without a
 * buffer, then feeds it rows that packRow has rewritten into the file's layout. Encoded bytes
 * reach BufferedWriter through the stream callback, so the writer must outlive the last row. Its
 * final partial block is appended only by the Flush before Take.
 */
#include "app/img/png_encode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <spng.h>

namespace img {
namespace {

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

Error pngError(int code) { return Error::New(std::string("png: ") + spng_strerror(code)); }

// Collects the encoder's output in 4096-byte pieces before appending them to the result.
class BufferedWriter {
 public:
  // libspng calls this with each piece of output. A piece larger than the free space is split,
  // flushing whenever the block fills: a 10000-byte piece into an empty block appends two full
  // blocks and leaves 1808 bytes pending. Returning 0 reports success.
  static int Write(spng_ctx*, void* user, void* src, size_t length) {
    auto* self = static_cast<BufferedWriter*>(user);
    const auto* bytes = static_cast<const uint8_t*>(src);
    while (length > 0) {
      size_t n = std::min(length, sizeof self->buf_ - self->used_);
      std::memcpy(self->buf_ + self->used_, bytes, n);
      self->used_ += n;
      bytes += n;
      length -= n;
      if (self->used_ == sizeof self->buf_) self->Flush();
    }
    return 0;
  }
  // Appends whatever is pending, full block or not, so the last call before Take keeps the tail.
  void Flush() {
    out_.insert(out_.end(), buf_, buf_ + used_);
    used_ = 0;
  }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  uint8_t buf_[4096];
  size_t used_ = 0;
  std::vector<uint8_t> out_;
};

// Gray, RGB and paletted images count as opaque. Otherwise the image is opaque only when the last
// channel of each pixel is at its maximum. A 16-bit alpha is read as a native uint16_t, the same
// way packRow reads samples.
bool isOpaque(const Image& img) {
  const int channels = img.Channels();
  if (img.Type() != ColorType::kGrayAlpha && img.Type() != ColorType::kRGBA) return true;
  for (int y = 0; y < img.Height(); ++y) {
    const uint8_t* row = img.Row(y);
    for (int x = 0; x < img.Width(); ++x) {
      if (img.Depth() == 16) {
        uint16_t a;
        std::memcpy(&a, row + 2 * (static_cast<size_t>(x) * channels + channels - 1), 2);
        if (a != 0xFFFF) return false;
      } else if (row[static_cast<size_t>(x) * channels + channels - 1] != 0xFF) {
        return false;
      }
    }
  }
  return true;
}

// The fewest bits per index that reach every palette entry.
int paletteDepth(size_t entries) {
  // Example: 3 entries give 2 bits, 16 give 4, and 17 give 8.
  if (entries <= 2) return 1;
  if (entries <= 4) return 2;
  if (entries <= 16) return 4;
  return 8;
}

// The row of img in the chosen PNG layout: big-endian samples, alpha dropped when the image is
// opaque, indices packed from the high bit.
void packRow(const Image& img, int y, bool dropAlpha, int indexDepth, uint8_t* out) {
  const uint8_t* in = img.Row(y);
  const size_t width = static_cast<size_t>(img.Width());
  if (img.Type() == ColorType::kPaletted) {
    if (indexDepth == 8) {
      std::memcpy(out, in, width);
      return;
    }
    // The row is zeroed first because indices are ORed in. At depth 2 with indices 0, 2, 1 the
    // shifts are 6, 4 and 2, so the single byte is 0x24.
    std::memset(out, 0, (width * indexDepth + 7) / 8);
    for (size_t x = 0; x < width; ++x) {
      size_t bit = x * indexDepth;
      out[bit / 8] |= static_cast<uint8_t>(in[x] << (8 - indexDepth - bit % 8));
    }
    return;
  }
  const size_t bytesPerSample = img.Depth() / 8;
  const size_t channels = img.Channels();
  const size_t keep = dropAlpha ? channels - 1 : channels;
  for (size_t x = 0; x < width; ++x) {
    const uint8_t* px = in + x * channels * bytesPerSample;
    uint8_t* dst = out + x * keep * bytesPerSample;
    // Copying only keep bytes leaves out the trailing alpha byte of an opaque image.
    if (bytesPerSample == 1) {
      std::memcpy(dst, px, keep);
      continue;
    }
    // Native 16-bit samples are written high byte first, as PNG stores them: 0x1234 becomes 0x12,
    // 0x34.
    for (size_t c = 0; c < keep; ++c) {
      uint16_t v;
      std::memcpy(&v, px + 2 * c, 2);
      dst[2 * c] = static_cast<uint8_t>(v >> 8);
      dst[2 * c + 1] = static_cast<uint8_t>(v);
    }
  }
}

}  // namespace

std::pair<std::vector<uint8_t>, Error> PNGImageToBytes(const Image& img) {
  if (img.Empty() || img.Width() <= 0 || img.Height() <= 0) {
    return {{}, Error::New("png: cannot encode an empty image")};
  }
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return {{}, Error::New("png: out of memory")};
  auto writer = std::make_unique<BufferedWriter>();
  if (int rc = spng_set_png_stream(ctx.get(), BufferedWriter::Write, writer.get()); rc != 0) {
    return {{}, pngError(rc)};
  }
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 6);

  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(img.Width());
  ihdr.height = static_cast<uint32_t>(img.Height());
  // Paletted images replace this depth with the index width.
  ihdr.bit_depth = static_cast<uint8_t>(img.Depth());
  bool dropAlpha = false;
  int indexDepth = 8;
  switch (img.Type()) {
    case ColorType::kGray:
      ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
      break;
    case ColorType::kRGB:
      ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
      break;
    case ColorType::kGrayAlpha:
    case ColorType::kRGBA: {
      const bool gray = img.Type() == ColorType::kGrayAlpha;
      // A fully opaque alpha is dropped, so gray+alpha becomes gray and RGBA becomes RGB. Any
      // lower alpha keeps the channel.
      dropAlpha = isOpaque(img);
      if (dropAlpha) {
        ihdr.color_type = gray ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_TRUECOLOR;
      } else {
        ihdr.color_type = gray ? SPNG_COLOR_TYPE_GRAYSCALE_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
      }
      break;
    }
    case ColorType::kPaletted: {
      if (img.palette.empty() || img.palette.size() > 256) {
        return {{}, Error::New("png: palette must have 1 to 256 colours")};
      }
      ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
      indexDepth = paletteDepth(img.palette.size());
      ihdr.bit_depth = static_cast<uint8_t>(indexDepth);
      spng_plte plte{};
      plte.n_entries = static_cast<uint32_t>(img.palette.size());
      spng_trns trns{};
      // n_type3_entries ends one past the last non-opaque colour, so trailing opaque colours stay
      // out of tRNS and an opaque palette writes none. Alphas 0, 128, 255 give 2.
      for (size_t i = 0; i < img.palette.size(); ++i) {
        const PaletteColor& c = img.palette[i];
        plte.entries[i] = {c.r, c.g, c.b, 255};
        trns.type3_alpha[i] = c.a;
        if (c.a != 255) trns.n_type3_entries = static_cast<uint32_t>(i + 1);
      }
      // The palette chunks are checked against the header, so it goes first.
      if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc != 0) return {{}, pngError(rc)};
      if (int rc = spng_set_plte(ctx.get(), &plte); rc != 0) return {{}, pngError(rc)};
      if (trns.n_type3_entries > 0) {
        if (int rc = spng_set_trns(ctx.get(), &trns); rc != 0) return {{}, pngError(rc)};
      }
      break;
    }
  }
  if (img.Type() != ColorType::kPaletted) {
    if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc != 0) return {{}, pngError(rc)};
  }

  // SPNG_FMT_RAW: rows as stored in the file, 16-bit samples big-endian.
  int rc = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_RAW,
                             SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  // A null buffer with SPNG_ENCODE_PROGRESSIVE only starts the image; the pixels follow through
  // spng_encode_row. FINALIZE completes the file after the last row.
  if (rc != 0) return {{}, pngError(rc)};
  // The row size must match the header. A 3-pixel 2-bit paletted row is (6 + 7) / 8 = 1 byte, and
  // a 1-pixel opaque 16-bit RGBA row is 1 * 3 * 2 = 6 bytes.
  const size_t channelsOut = img.Channels() - (dropAlpha ? 1 : 0);
  const size_t rowBytes = img.Type() == ColorType::kPaletted
                              ? (static_cast<size_t>(img.Width()) * indexDepth + 7) / 8
                              : static_cast<size_t>(img.Width()) * channelsOut * (img.Depth() / 8);
  std::vector<uint8_t> row(rowBytes);
  for (int y = 0; y < img.Height(); ++y) {
    packRow(img, y, dropAlpha, indexDepth, row.data());
    rc = spng_encode_row(ctx.get(), row.data(), row.size());
    if (rc == SPNG_EOI) break;
    if (rc != 0) return {{}, pngError(rc)};
  }
  // Bytes are returned only once the encoder has answered SPNG_EOI.
  if (rc != SPNG_EOI) return {{}, Error::New("png: encoder did not finish the image")};
  writer->Flush();
  return {writer->Take(), Error()};
}

}  // namespace img
