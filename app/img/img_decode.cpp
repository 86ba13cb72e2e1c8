// The three decoders (PNG through libspng, JPEG through libjpeg, GIF through giflib), each able to
// stop after the header. Input comes from a file opened by openRegularFile or from memory.
#include "app/img/img_decode.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <spng.h>

#include "platform/regular_file.h"

namespace img {
namespace {

// Decoded pixels may take at most this much memory; a small file declaring a huge image is
// refused on its header instead of reserving gigabytes.
constexpr int64_t kMaxDecodeBytes = int64_t{1} << 30;
// Each progressive scan re-reads the whole coefficient buffer; thousands of tiny scans turn a
// small file into minutes of work.
constexpr int kMaxJpegScans = 500;

// The bytes of an image: an open file read from its start, or a memory range.
class Source {
 public:
  explicit Source(std::FILE* file) : file_(file) {}
  explicit Source(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  std::FILE* File() const { return file_; }
  std::span<const uint8_t> Bytes() const { return bytes_; }

  size_t Read(void* dst, size_t n) {
    if (file_ != nullptr) return std::fread(dst, 1, n, file_);
    n = std::min(n, bytes_.size() - pos_);
    if (n > 0) std::memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  // The first bytes, leaving the source at its start again.
  size_t Peek(uint8_t* dst, size_t n) {
    size_t got = Read(dst, n);
    if (file_ != nullptr) {
      std::rewind(file_);
    } else {
      pos_ = 0;
    }
    return got;
  }

 private:
  std::FILE* file_ = nullptr;
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

ImageFormat sniff(Source& src) {
  uint8_t head[8] = {};
  const size_t n = src.Peek(head, sizeof head);
  return sniffDecodableFormat({head, n});
}

Error checkSize(int64_t width, int64_t height, int64_t bytesPerPixel, int64_t maxPixels) {
  if (width <= 0 || height <= 0) return Error::New("image: zero width or height");
  if (width * height > maxPixels || width * height * bytesPerPixel > kMaxDecodeBytes) {
    return ErrImageTooLarge;
  }
  return Error();
}

// Sample x of a row stored the PNG way: big-endian, sub-byte samples packed from the high bit.
unsigned pngSample(const uint8_t* row, size_t x, int depth) {
  switch (depth) {
    case 16:
      return (unsigned{row[2 * x]} << 8) | row[2 * x + 1];
    case 8:
      return row[x];
    default: {
      size_t bit = x * static_cast<size_t>(depth);
      unsigned shift = 8 - depth - static_cast<unsigned>(bit % 8);
      return (row[bit / 8] >> shift) & ((1u << depth) - 1);
    }
  }
}

// Palette indices beyond the colour table show as opaque black rather than reading past it.
void padPalette(Image& image) {
  uint8_t maxIndex = 0;
  for (uint8_t v : std::as_const(image).Bytes()) maxIndex = std::max(maxIndex, v);
  if (image.palette.size() <= maxIndex) image.palette.resize(maxIndex + 1u, {0, 0, 0, 255});
}

// ---- PNG -----------------------------------------------------------------------------------

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;

Error pngError(int code) { return Error::New(std::string("png: ") + spng_strerror(code)); }

struct PngHeader {
  spng_ihdr ihdr{};
  bool hasTrns = false;
  spng_trns trns{};
  DecodeConfig config;
};

std::pair<SpngCtx, Error> newPngDecoder(Source& src) {
  SpngCtx ctx(spng_ctx_new(0));
  if (!ctx) return {nullptr, Error::New("png: out of memory")};
  // Ancillary chunks are kept in memory; a file must not make that unbounded.
  spng_set_chunk_limits(ctx.get(), 64 << 20, 64 << 20);
  int rc = src.File() != nullptr
               ? spng_set_png_file(ctx.get(), src.File())
               : spng_set_png_buffer(ctx.get(), src.Bytes().data(), src.Bytes().size());
  if (rc != 0) return {nullptr, pngError(rc)};
  return {std::move(ctx), Error()};
}

std::pair<PngHeader, Error> readPngHeader(spng_ctx* ctx) {
  PngHeader h;
  if (int rc = spng_get_ihdr(ctx, &h.ihdr); rc != 0) return {h, pngError(rc)};
  int rc = spng_get_trns(ctx, &h.trns);
  if (rc == 0) {
    h.hasTrns = true;
  } else if (rc != SPNG_ECHUNKAVAIL) {
    return {h, pngError(rc)};
  }
  h.config.width = static_cast<int>(h.ihdr.width);
  h.config.height = static_cast<int>(h.ihdr.height);
  h.config.depth = h.ihdr.bit_depth == 16 ? 16 : 8;
  h.config.interlaced = h.ihdr.interlace_method != 0;
  switch (h.ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      h.config.colorType = h.hasTrns ? ColorType::kGrayAlpha : ColorType::kGray;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      h.config.colorType = h.hasTrns ? ColorType::kRGBA : ColorType::kRGB;
      break;
    case SPNG_COLOR_TYPE_INDEXED:
      h.config.colorType = ColorType::kPaletted;
      h.config.depth = 8;
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      h.config.colorType = ColorType::kGrayAlpha;
      break;
    default:
      h.config.colorType = ColorType::kRGBA;
      break;
  }
  return {h, Error()};
}

// How spng delivers rows of an image: straight in our layout (SPNG_FMT_PNG gives 16-bit samples
// in host order), or big-endian and packed (SPNG_FMT_RAW) for unpackPngRow.
struct PngRowFormat {
  int fmt;
  int flags;
  bool unpack;
};

PngRowFormat pngRowFormat(const PngHeader& h) {
  const int depth = h.ihdr.bit_depth;
  const uint8_t ct = h.ihdr.color_type;
  if (ct == SPNG_COLOR_TYPE_TRUECOLOR && h.hasTrns) {
    return {depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, false};
  }
  const bool sameLayout =
      (depth == 8 || depth == 16) && !(ct == SPNG_COLOR_TYPE_GRAYSCALE && h.hasTrns);
  if (sameLayout) return {SPNG_FMT_PNG, 0, false};
  // Sub-byte samples, or gray with a transparent value: unpacked by us.
  return {SPNG_FMT_RAW, 0, true};
}

// One SPNG_FMT_RAW row into the layout of an Image row.
void unpackPngRow(const PngHeader& h, const uint8_t* in, uint8_t* out, size_t width) {
  const int depth = h.ihdr.bit_depth;
  const uint8_t ct = h.ihdr.color_type;
  const unsigned maxValue = (1u << depth) - 1;
  for (size_t x = 0; x < width; ++x) {
    unsigned v = pngSample(in, x, depth);
    if (ct == SPNG_COLOR_TYPE_INDEXED) {
      out[x] = static_cast<uint8_t>(v);
    } else if (!h.hasTrns) {
      out[x] = static_cast<uint8_t>(v * 255 / maxValue);
    } else if (depth == 16) {
      uint16_t pair[2] = {static_cast<uint16_t>(v),
                          static_cast<uint16_t>(v == h.trns.gray ? 0 : 0xFFFF)};
      std::memcpy(out + 4 * x, pair, sizeof pair);
    } else {
      out[2 * x] = static_cast<uint8_t>(v * 255 / maxValue);
      out[2 * x + 1] = v == h.trns.gray ? 0 : 255;
    }
  }
}

// Decodes into the image buffer directly when the PNG layout is ours; otherwise through a
// temporary raw copy.
Error decodePngPixels(spng_ctx* ctx, const PngHeader& h, Image& image) {
  auto decodeInto = [&](void* out, size_t len, int fmt, int flags) -> Error {
    size_t want = 0;
    if (int rc = spng_decoded_image_size(ctx, fmt, &want); rc != 0) return pngError(rc);
    if (want != len) return Error::New("png: unexpected decoded size");
    if (int rc = spng_decode_image(ctx, out, len, fmt, flags); rc != 0) return pngError(rc);
    return Error();
  };

  const PngRowFormat format = pngRowFormat(h);
  if (!format.unpack) {
    if (Error err = decodeInto(image.Bytes().data(), image.ByteSize(), format.fmt, format.flags)) {
      return err;
    }
  } else {
    size_t rawSize = 0;
    if (int rc = spng_decoded_image_size(ctx, SPNG_FMT_RAW, &rawSize); rc != 0) {
      return pngError(rc);
    }
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[rawSize]);
    if (!raw) return Error::New("png: out of memory");
    if (Error err = decodeInto(raw.get(), rawSize, SPNG_FMT_RAW, 0)) return err;
    const size_t rawStride = rawSize / h.ihdr.height;
    for (int y = 0; y < image.Height(); ++y) {
      unpackPngRow(h, raw.get() + rawStride * static_cast<size_t>(y), image.Row(y),
                   static_cast<size_t>(image.Width()));
    }
  }
  if (h.ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) padPalette(image);
  return Error();
}

// The colours of a paletted PNG, with the alpha of its tRNS chunk.
std::pair<std::vector<PaletteColor>, Error> pngPalette(spng_ctx* ctx, const PngHeader& h) {
  spng_plte plte{};
  if (int rc = spng_get_plte(ctx, &plte); rc != 0) return {{}, pngError(rc)};
  std::vector<PaletteColor> palette(plte.n_entries);
  for (uint32_t i = 0; i < plte.n_entries; ++i) {
    const spng_plte_entry& e = plte.entries[i];
    uint8_t alpha = h.hasTrns && i < h.trns.n_type3_entries ? h.trns.type3_alpha[i] : 255;
    palette[i] = {e.red, e.green, e.blue, alpha};
  }
  return {std::move(palette), Error()};
}

std::pair<Image, Error> decodePng(Source& src, bool headerOnly, int64_t maxPixels,
                                  DecodeConfig* config) {
  auto [ctx, err] = newPngDecoder(src);
  if (err) return {Image(), err};
  auto [h, headerErr] = readPngHeader(ctx.get());
  if (headerErr) return {Image(), headerErr};
  *config = h.config;
  if (headerOnly) return {Image(), Error()};

  int64_t bpp = ChannelCount(h.config.colorType) * (h.config.depth / 8);
  if (Error e = checkSize(h.ihdr.width, h.ihdr.height, bpp, maxPixels)) return {Image(), e};

  Image image(h.config.width, h.config.height, h.config.colorType, h.config.depth);
  if (image.Empty()) return {Image(), Error::New("png: out of memory")};
  if (h.ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
    auto [palette, paletteErr] = pngPalette(ctx.get(), h);
    if (paletteErr) return {Image(), paletteErr};
    image.palette = std::move(palette);
  }
  if (Error e = decodePngPixels(ctx.get(), h, image)) return {Image(), e};
  return {std::move(image), Error()};
}

}  // namespace

struct PngRows::State {
  explicit State(std::FILE* file) : src(file) {}
  Source src;
  SpngCtx ctx;
  PngHeader header;
  PngRowFormat format{};
  std::vector<PaletteColor> palette;
  std::vector<uint8_t> raw;  // one packed row, when the format needs unpacking
  size_t rowBytes = 0;       // of the rows spng delivers
  bool started = false;
};

PngRows::PngRows(std::unique_ptr<State> state) : state_(std::move(state)) {}
PngRows::~PngRows() = default;

std::pair<std::unique_ptr<PngRows>, Error> PngRows::Open(std::FILE* file) {
  std::rewind(file);
  auto state = std::make_unique<State>(file);
  if (sniff(state->src) != ImageFormat::kPng) return {nullptr, Error()};
  auto [ctx, err] = newPngDecoder(state->src);
  if (err) return {nullptr, err};
  state->ctx = std::move(ctx);
  auto [h, headerErr] = readPngHeader(state->ctx.get());
  if (headerErr) return {nullptr, headerErr};
  state->header = h;
  // Rows come one at a time, so the whole-image memory budget of checkSize does not apply.
  if (h.ihdr.width == 0 || h.ihdr.height == 0) {
    return {nullptr, Error::New("image: zero width or height")};
  }
  if (h.ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
    auto [palette, paletteErr] = pngPalette(state->ctx.get(), h);
    if (paletteErr) return {nullptr, paletteErr};
    state->palette = std::move(palette);
  }
  state->format = pngRowFormat(h);
  size_t imageBytes = 0;
  if (int rc = spng_decoded_image_size(state->ctx.get(), state->format.fmt, &imageBytes); rc != 0) {
    return {nullptr, pngError(rc)};
  }
  state->rowBytes = imageBytes / h.ihdr.height;
  if (state->format.unpack) state->raw.resize(state->rowBytes);
  return {std::unique_ptr<PngRows>(new PngRows(std::move(state))), Error()};
}

const DecodeConfig& PngRows::Config() const { return state_->header.config; }

bool PngRows::Interlaced() const { return state_->header.ihdr.interlace_method != 0; }

const std::vector<PaletteColor>& PngRows::Palette() const { return state_->palette; }

Error PngRows::Next(uint8_t* out) {
  State& s = *state_;
  if (!s.started) {
    s.started = true;
    int rc = spng_decode_image(s.ctx.get(), nullptr, 0, s.format.fmt,
                               s.format.flags | SPNG_DECODE_PROGRESSIVE);
    if (rc != 0) return pngError(rc);
  }
  uint8_t* dst = s.format.unpack ? s.raw.data() : out;
  // The last row answers SPNG_EOI.
  if (int rc = spng_decode_row(s.ctx.get(), dst, s.rowBytes); rc != 0 && rc != SPNG_EOI) {
    return pngError(rc);
  }
  if (s.format.unpack) {
    unpackPngRow(s.header, s.raw.data(), out, static_cast<size_t>(s.header.config.width));
  }
  return Error();
}

namespace {

// ---- JPEG ----------------------------------------------------------------------------------

// Everything the decoder touches after setjmp lives here, outside the frame that calls setjmp,
// so a longjmp from inside the library skips no C++ destructor.
struct JpegJob {
  jpeg_decompress_struct cinfo{};
  struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
  } err{};
  jpeg_progress_mgr progress{};
  Source* src = nullptr;
  bool headerOnly = false;
  int64_t maxPixels = 0;
  DecodeConfig config;
  Image image;
  std::vector<uint8_t> cmykRow;
  Error failure;
};

// Replaces libjpeg's exit(): report the message and return to the decoder's setjmp.
void jpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegJob::ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void jpegProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxJpegScans) {
    auto* err = reinterpret_cast<JpegJob::ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "too many progressive scans (over %d)",
                  kMaxJpegScans);
    std::longjmp(err->jump, 1);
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

// Returns 0 on success, 1 after a library error (message in job->err.message), 2 when
// job->failure holds our own error. Only trivially destructible locals live in this frame.
int runJpegDecode(JpegJob* job) {
  j_decompress_ptr cinfo = &job->cinfo;
  if (setjmp(job->err.jump)) {
    jpeg_destroy_decompress(cinfo);
    return 1;
  }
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
    jpeg_destroy_decompress(cinfo);
    job->failure = Error::New("jpeg: unsupported colour space");
    return 2;
  }
  job->config.width = static_cast<int>(std::min<JDIMENSION>(cinfo->image_width, INT32_MAX));
  job->config.height = static_cast<int>(std::min<JDIMENSION>(cinfo->image_height, INT32_MAX));
  job->config.depth = 8;
  if (job->headerOnly) {
    jpeg_destroy_decompress(cinfo);
    return 0;
  }
  const int channels = ChannelCount(job->config.colorType);
  job->failure =
      checkSize(cinfo->image_width, cinfo->image_height, isCmyk ? 4 : channels, job->maxPixels);
  if (job->failure) {
    jpeg_destroy_decompress(cinfo);
    return 2;
  }

  jpeg_start_decompress(cinfo);
  job->image = Image(static_cast<int>(cinfo->output_width), static_cast<int>(cinfo->output_height),
                     job->config.colorType, 8);
  if (job->image.Empty()) {
    jpeg_destroy_decompress(cinfo);
    job->failure = Error::New("jpeg: out of memory");
    return 2;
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
  jpeg_destroy_decompress(cinfo);
  return 0;
}

std::pair<Image, Error> decodeJpeg(Source& src, bool headerOnly, int64_t maxPixels,
                                   DecodeConfig* config) {
  auto job = std::make_unique<JpegJob>();
  job->src = &src;
  job->headerOnly = headerOnly;
  job->maxPixels = maxPixels;
  job->cinfo.err = jpeg_std_error(&job->err.pub);
  job->err.pub.error_exit = jpegErrorExit;
  switch (runJpegDecode(job.get())) {
    case 1:
      return {Image(), Error::New(std::string("jpeg: ") + job->err.message)};
    case 2:
      return {Image(), job->failure};
    default:
      *config = job->config;
      return {std::move(job->image), Error()};
  }
}

// ---- GIF -----------------------------------------------------------------------------------

int gifRead(GifFileType* gif, GifByteType* dst, int n) {
  return static_cast<int>(static_cast<Source*>(gif->UserData)->Read(dst, static_cast<size_t>(n)));
}

Error gifError(int code) {
  const char* text = GifErrorString(code);
  return Error::New(std::string("gif: ") + (text != nullptr ? text : "decode failed"));
}

struct GifClose {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifClose>;

// Reads records up to the first image descriptor, remembering the graphic control block that
// precedes it (it carries the transparent index).
Error gifSeekFirstFrame(GifFileType* gif, GraphicsControlBlock* gcb) {
  gcb->TransparentColor = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return gifError(gif->Error);
    switch (record) {
      case IMAGE_DESC_RECORD_TYPE:
        if (DGifGetImageDesc(gif) == GIF_ERROR) return gifError(gif->Error);
        return Error();
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return gifError(gif->Error);
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
          DGifExtensionToGCB(block[0], block + 1, gcb);
        }
        while (block != nullptr) {
          if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return gifError(gif->Error);
        }
        break;
      }
      case TERMINATE_RECORD_TYPE:
        return Error::New("gif: no image in file");
      default:
        return Error::New("gif: unexpected record");
    }
  }
}

std::pair<Image, Error> decodeGif(Source& src, bool headerOnly, int64_t maxPixels,
                                  DecodeConfig* config) {
  int openErr = 0;
  GifHandle gif(DGifOpen(&src, gifRead, &openErr));
  if (!gif) return {Image(), gifError(openErr)};
  *config = {gif->SWidth, gif->SHeight, ColorType::kPaletted, 8};
  if (headerOnly) return {Image(), Error()};
  if (Error err = checkSize(gif->SWidth, gif->SHeight, 1, maxPixels)) return {Image(), err};

  GraphicsControlBlock gcb{};
  if (Error err = gifSeekFirstFrame(gif.get(), &gcb)) return {Image(), err};
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colors == nullptr || colors->ColorCount <= 0) {
    return {Image(), Error::New("gif: no colour table")};
  }
  // Frame rows are read whole even where they fall off the screen; bound that work too.
  if (frame.Width < 0 || frame.Height < 0 || frame.Left < 0 || frame.Top < 0 ||
      int64_t{frame.Width} * frame.Height > maxPixels ||
      int64_t{frame.Width} * frame.Height > kMaxDecodeBytes) {
    return {Image(), ErrImageTooLarge};
  }

  Image image(gif->SWidth, gif->SHeight, ColorType::kPaletted, 8);
  if (image.Empty()) return {Image(), Error::New("gif: out of memory")};
  image.palette.resize(static_cast<size_t>(std::min(colors->ColorCount, 256)));
  for (size_t i = 0; i < image.palette.size(); ++i) {
    const GifColorType& c = colors->Colors[i];
    image.palette[i] = {c.Red, c.Green, c.Blue, 255};
  }
  const int transparent = gcb.TransparentColor;
  if (transparent >= 0 && transparent < 256) {
    if (image.palette.size() <= static_cast<size_t>(transparent)) {
      image.palette.resize(transparent + 1u, {0, 0, 0, 255});
    }
    image.palette[transparent] = {0, 0, 0, 0};
  }
  // Screen pixels outside the first frame show the transparent colour when there is one.
  const int background = transparent >= 0 && transparent < 256 ? transparent
                         : gif->SBackGroundColor < static_cast<int>(image.palette.size())
                             ? gif->SBackGroundColor
                             : 0;
  std::memset(image.Bytes().data(), background, image.ByteSize());

  std::vector<GifPixelType> line(static_cast<size_t>(frame.Width) + 1);
  const int visibleWidth = std::max(0, std::min(frame.Width, gif->SWidth - frame.Left));
  auto readRow = [&](int y) -> Error {
    if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) {
      return gifError(gif->Error);
    }
    const int screenY = frame.Top + y;
    if (screenY < gif->SHeight && visibleWidth > 0) {
      std::memcpy(image.Row(screenY) + frame.Left, line.data(), static_cast<size_t>(visibleWidth));
    }
    return Error();
  };
  if (frame.Width > 0) {
    if (frame.Interlace) {
      static constexpr int kStart[4] = {0, 4, 2, 1};
      static constexpr int kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < frame.Height; y += kStep[pass]) {
          if (Error err = readRow(y)) return {Image(), err};
        }
      }
    } else {
      for (int y = 0; y < frame.Height; ++y) {
        if (Error err = readRow(y)) return {Image(), err};
      }
    }
  }
  padPalette(image);
  return {std::move(image), Error()};
}

// ---- dispatch ------------------------------------------------------------------------------

struct Decoded {
  Image image;
  DecodeConfig config;
  ImageFormat format = ImageFormat::kUnknown;
  Error err;
};

Decoded decode(Source& src, bool headerOnly, int64_t maxPixels) {
  Decoded d;
  std::pair<Image, Error> result;
  d.format = sniff(src);
  switch (d.format) {
    case ImageFormat::kPng:
      result = decodePng(src, headerOnly, maxPixels, &d.config);
      break;
    case ImageFormat::kJpeg:
      result = decodeJpeg(src, headerOnly, maxPixels, &d.config);
      break;
    case ImageFormat::kGif:
      result = decodeGif(src, headerOnly, maxPixels, &d.config);
      break;
    case ImageFormat::kBmp:
    case ImageFormat::kWebp:
    case ImageFormat::kAvif:
    case ImageFormat::kUnknown:
      d.format = ImageFormat::kUnknown;
      d.err = ErrUnknownFormat;
      return d;
  }
  d.image = std::move(result.first);
  d.err = result.second;
  if (d.err) d.format = ImageFormat::kUnknown;
  return d;
}

Decoded decodeFile(const std::string& path, bool headerOnly) {
  auto [file, err] = openRegularFile(path);
  if (err) {
    Decoded d;
    d.err = err;
    return d;
  }
  Source src(file.get());
  return decode(src, headerOnly, INT64_MAX);
}

}  // namespace

std::pair<platform::UniqueFile, Error> openRegularFile(const std::string& path) {
  platform::RegularFile opened = platform::OpenRegularFile(path);
  if (opened.err) return {nullptr, opened.err};
  platform::UniqueFile file(::fdopen(opened.fd.Get(), "rb"));
  if (!file) return {nullptr, Error::FromErrno(errno, "fdopen", path)};
  opened.fd.Release();  // the stream owns it now
  return {std::move(file), Error()};
}

DecodeConfigResult readDecodeConfig(const std::string& path) {
  Decoded d = decodeFile(path, /*headerOnly=*/true);
  return {d.config, d.format, d.err};
}

DecodeConfigResult readDecodeConfig(std::FILE* file) {
  std::rewind(file);
  Source src(file);
  Decoded d = decode(src, /*headerOnly=*/true, INT64_MAX);
  return {d.config, d.format, d.err};
}

std::pair<Image, Error> openImage(const std::string& input) {
  Decoded d = decodeFile(input, /*headerOnly=*/false);
  return {std::move(d.image), d.err};
}

std::pair<Image, Error> decodeImageFile(std::FILE* file) {
  std::rewind(file);
  Source src(file);
  Decoded d = decode(src, /*headerOnly=*/false, INT64_MAX);
  return {std::move(d.image), d.err};
}

std::pair<Image, Error> decodeImageBytes(std::span<const uint8_t> bytes, int64_t maxPixels) {
  Source src(bytes);
  Decoded d = decode(src, /*headerOnly=*/false, maxPixels);
  return {std::move(d.image), d.err};
}

}  // namespace img
